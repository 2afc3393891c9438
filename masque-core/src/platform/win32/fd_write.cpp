#include "platform/fd_write.hpp"

#include <io.h>

#include <algorithm>
#include <climits>

namespace masque::core::platform {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // The C runtime's descriptors take int counts.
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(data.size(), INT_MAX));
    const int n = ::_write(fd, data.data(), chunk);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace masque::core::platform
