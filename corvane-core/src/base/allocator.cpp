// The process's allocator.

#include "base/allocator.h"

#include <malloc.h>

#include <cstddef>

// Resolved only when jemalloc is linked into the program; test programs run on glibc's allocator.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

namespace corvane::base {

void release_free_memory() {
  if (mallctl != nullptr) {
    // Every arena at once (jemalloc's MALLCTL_ARENAS_ALL).
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

}  // namespace corvane::base
