#pragma once
// How many logical processors the process may run on. One .cpp per OS (platform/posix,
// platform/win32).

#include <cstddef>

namespace masque::core::platform {

// The processors in the process's affinity mask; 0 when the system cannot tell.
std::size_t usable_cpus();

}  // namespace masque::core::platform
