#pragma once
// Limits of the process that a proxy outgrows.

namespace masque::core {

// Raises the soft limit of open descriptors to the hard one. Each relayed connection holds two
// or three descriptors, and the usual soft limit of 1024 would refuse new connections after a
// few hundred. Does nothing where the system sets no such limit.
void raise_descriptor_limit();

}  // namespace masque::core
