#pragma once
// The process's allocator: glibc's, or jemalloc where the program is linked with it.

namespace corvane::base {

// Hands pages that freed memory left unused back to the system now, rather than when the allocator
// would on its own: glibc keeps them in the middle of its heaps for good, jemalloc after a delay.
void release_free_memory();

}  // namespace corvane::base
