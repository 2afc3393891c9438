// io_backend_problem: an io_uring-only build tries to set up a small ring; an epoll build has nothing to check.
#include "masque/core/io_backend.hpp"

#include <system_error>

#include <fmt/format.h>

#if defined(BOOST_ASIO_HAS_IO_URING) && defined(BOOST_ASIO_DISABLE_EPOLL)
#include <liburing.h>
#endif

namespace masque::core {

std::optional<std::string> io_backend_problem() {
#if defined(BOOST_ASIO_HAS_IO_URING) && defined(BOOST_ASIO_DISABLE_EPOLL)
  io_uring ring{};
  // A failed init returns a negated errno, hence -rv for the text.
  if (const int rv = io_uring_queue_init(4, &ring, 0); rv < 0) {
    return fmt::format("io_uring is not available here ({}); this build needs it (build with -DOLVEX_IO_URING=OFF)",
                       std::system_category().message(-rv));
  }
  io_uring_queue_exit(&ring);
#endif
  return std::nullopt;
}

}  // namespace masque::core
