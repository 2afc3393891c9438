// Windows: the processors of the process's affinity mask (GetProcessAffinityMask, which covers one processor group).
#include "platform/cpu_count.hpp"

#include <windows.h>

#include <bit>

namespace masque::core::platform {

std::size_t usable_cpus() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  return static_cast<std::size_t>(std::popcount(static_cast<unsigned long long>(process)));
}

}  // namespace masque::core::platform
