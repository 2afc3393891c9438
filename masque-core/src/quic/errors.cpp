// The ngtcp2 and nghttp3 error categories: each code's text is the library's own strerror.
#include "masque/internal/quic/errors.hpp"

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

namespace masque::core {

namespace {

class Ngtcp2Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ngtcp2"; }
  std::string message(int ev) const override { return ngtcp2_strerror(ev); }
};

class Nghttp3Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "nghttp3"; }
  std::string message(int ev) const override { return nghttp3_strerror(ev); }
};

}  // namespace

const std::error_category& ngtcp2_category() {
  // One instance per process is required, because error categories are compared by address.
  static const Ngtcp2Category c;
  return c;
}

const std::error_category& nghttp3_category() {
  static const Nghttp3Category c;
  return c;
}

}  // namespace masque::core
