// Error's chain, and OS errors as "text (os error N)"; std::system_category texts are taken from
// Boost.System, which gives them in UTF-8 on Windows too.
#include "masque/engine/error.hpp"

namespace masque::engine {

Error Error::os(const std::error_code& ec) {
  // The standard library's Windows texts come in the ANSI code page; Boost.System's are UTF-8
  // like the rest of the log.
  if (ec.category() == std::system_category()) {
    return os(boost::system::error_code(ec.value(), boost::system::system_category()));
  }
  return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

Error Error::os(const boost::system::error_code& ec) {
  // Only system codes show their number; other categories, such as TLS or resolver errors, give
  // just their text.
  if (ec.category() == boost::system::system_category()) {
    return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  return Error(ec.message());
}

Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

Error Error::context(std::string outer) && {
  Error e(std::move(outer));
  // The present error becomes the cause of the new one, so the latest context is outermost.
  e.cause_ = std::make_shared<const Error>(std::move(*this));
  return e;
}

const Error& Error::innermost() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

// Joins outermost first: "timed out" wrapped in "fetch failed" reads "fetch failed: timed out".
std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause_.get(); e; e = e->cause_.get()) {
    out += ": ";
    out += e->message_;
  }
  return out;
}

}  // namespace masque::engine
