// Windows: one _write on a C runtime descriptor, at most INT_MAX bytes at a time.
#include "platform/fd_write.hpp"

#include <io.h>

#include <algorithm>
#include <climits>

namespace masque::core::platform {

std::size_t write_some(int fd, const char* p, std::size_t n) {
  // The C runtime's descriptors take int counts.
  const auto chunk = static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX));
  const int r = ::_write(fd, p, chunk);
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}

}  // namespace masque::core::platform
