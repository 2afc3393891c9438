#pragma once
// The OS call behind the log's descriptor sink. One .cpp per OS (platform/posix, platform/win32);
// CMake compiles the one of the target.

#include <cstddef>

namespace masque::core::platform {

// Writes up to `n` bytes to the file descriptor, repeating interrupted writes. Returns how many
// were written; 0 when the OS refuses.
std::size_t write_some(int fd, const char* p, std::size_t n);

}  // namespace masque::core::platform
