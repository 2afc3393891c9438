#pragma once
// The OS call behind the log's descriptor sink. One .cpp per OS (platform/posix, platform/win32);
// CMake compiles the one of the target.

#include <string_view>

namespace masque::core::platform {

// Writes all of `data` to the file descriptor, repeating interrupted and partial writes. False
// when the OS refuses a write.
bool write_all(int fd, std::string_view data);

}  // namespace masque::core::platform
