#pragma once
// Backs a freshly reserved buffer with memory in one system call instead of one page fault per
// page as it is first written. Large captured bodies are written once and kept, so every page of
// them is new memory; on a virtual machine each fault is expensive.

#include <cstddef>

namespace corvane::base {

// Buffers below this are left to fault in as they are written.
inline constexpr std::size_t kPrefaultMinBytes = 256 * 1024;

// Asks the kernel to back the whole pages inside [data, data + size) for writing. A hint only:
// returns false, changing nothing, when the kernel cannot (older kernels, memory pressure).
bool prefault_for_write(void* data, std::size_t size);

// Gives back to the system the whole pages inside [data, data + size) of a buffer that holds
// nothing there yet: an allocator that reuses freed memory hands out pages that are still backed,
// which would be memory for bytes not written. They come back zeroed when written. Returns false,
// changing nothing, below kPrefaultMinBytes or when the kernel refuses.
bool release_unwritten(void* data, std::size_t size);

}  // namespace corvane::base
