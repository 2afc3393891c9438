#pragma once
// Process-wide allocator settings, applied once at start-up by each program.

namespace masque::core {

// A bulk transfer frees and allocates a few hundred KiB per batch. With glibc's defaults each
// heap hands its free top back to the kernel once it passes 128 KiB, and the next batch pays a
// page fault per 4 KiB to get it back; a higher threshold keeps it. No effect elsewhere.
void tune_heap();

}  // namespace masque::core
