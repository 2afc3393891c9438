// POSIX: the soft RLIMIT_NOFILE raised to the hard one; a refusal leaves the limit as it was.
#include "masque/core/process_limits.hpp"

#include <sys/resource.h>

namespace masque::core {

void raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace masque::core
