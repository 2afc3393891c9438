#pragma once
// Error: the engine's and the desktop's error value. A message plus an optional cause; a
// context text is put in front of its cause. Displayed as "outer: inner: innermost".

#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "masque/core/error.hpp"

namespace masque::engine {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An operating-system error: its system text, then " (os error N)".
  static Error os(const std::error_code& ec);
  static Error os(const boost::system::error_code& ec);
  // A tunnel error, by its display text.
  static Error from(const masque::core::TunnelError& e) { return Error(e.display()); }

  // A new error with `outer` as its message and this error as its cause.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const Error& innermost() const;
  // The message followed by each cause's message, joined with ": ", outermost first.
  std::string chain() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace masque::engine

template <>
struct fmt::formatter<masque::engine::Error> : fmt::formatter<std::string_view> {
  // Formats the whole chain.
  auto format(const masque::engine::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.chain(), ctx);
  }
};
