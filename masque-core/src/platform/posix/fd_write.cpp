// POSIX: one write(2), repeated after EINTR; a failure counts as nothing written.
#include "platform/fd_write.hpp"

#include <unistd.h>

#include <cerrno>

namespace masque::core::platform {

std::size_t write_some(int fd, const char* p, std::size_t n) {
  for (;;) {
    const ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }
}

}  // namespace masque::core::platform
