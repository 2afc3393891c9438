// tune_heap on glibc: a fixed 4 MiB trim threshold, which also pins the mmap threshold; other C
// libraries keep their defaults.
#include "masque/core/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace masque::core {

void tune_heap() {
#if defined(__GLIBC__)
  // Also fixes the mmap threshold at its 128 KiB default instead of letting it grow.
  constexpr int TRIM_THRESHOLD = 4 * 1024 * 1024;
  mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
#endif
}

}  // namespace masque::core
