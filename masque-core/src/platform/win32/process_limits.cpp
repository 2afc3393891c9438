// Windows: nothing to raise.
#include "masque/core/process_limits.hpp"

namespace masque::core {

// Windows sets no per-process limit on sockets.
void raise_descriptor_limit() {}

}  // namespace masque::core
