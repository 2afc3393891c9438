// Compiled into each Linux program that allocates through tcmalloc (olvex_use_allocator), not
// into a library. tcmalloc keeps freed spans for reuse and hands them back to the system only
// over later frees: after a burst of bulk transfers the proxy's memory stayed at its peak (75 MB
// against 27 MB with the C library's allocator). Freed spans now go back to the system at once.
#include <gperftools/malloc_extension_c.h>

namespace {

[[maybe_unused]] const int decommit_at_once =
    MallocExtension_SetNumericProperty("tcmalloc.aggressive_memory_decommit", 1);

}  // namespace
