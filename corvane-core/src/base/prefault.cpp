// Backs a freshly reserved buffer with memory in one system call instead of one page fault per page as it is
// first written.

#include "base/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace corvane::base {

namespace {

// Only whole pages inside the buffer: the pages at its edges may hold other allocations.
bool advise_whole_pages(void* data, std::size_t size, int advice) {
  if (data == nullptr || size < kPrefaultMinBytes) return false;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + size) & ~(page - 1);
  if (last <= first) return false;
  return ::madvise(reinterpret_cast<void*>(first), last - first, advice) == 0;
}

}  // namespace

bool prefault_for_write(void* data, std::size_t size) {
  return advise_whole_pages(data, size, MADV_POPULATE_WRITE);
}

bool release_unwritten(void* data, std::size_t size) {
  return advise_whole_pages(data, size, MADV_DONTNEED);
}

}  // namespace corvane::base
