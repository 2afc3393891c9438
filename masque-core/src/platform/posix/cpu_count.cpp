// Linux: the processors of the process's affinity mask (sched_getaffinity).
#include "platform/cpu_count.hpp"

#include <sched.h>

namespace masque::core::platform {

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

}  // namespace masque::core::platform
