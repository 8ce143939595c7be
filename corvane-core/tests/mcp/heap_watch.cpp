// Replaces the plain forms of operator new and delete for this test program, counting the bytes each
// block holds (as malloc sized it, so a delete without a size subtracts what its new added).

#include "mcp/heap_watch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> held{0};
std::atomic<int64_t> most{0};

void* counted(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return p;
  const auto bytes = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  int64_t seen = most.load(std::memory_order_relaxed);
  while (now > seen && !most.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  held.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// g++ inlines these deletes after a new-expression and takes their free() for a mismatch with the
// operator new replaced here; the pairs do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* p = counted(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted(size);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
#pragma GCC diagnostic pop

namespace corvane::mcp::tools::testing {

HeapWatch::HeapWatch() : mark_(held.load(std::memory_order_relaxed)) {
  most.store(mark_, std::memory_order_relaxed);
}

int64_t HeapWatch::peak_rise() const {
  return most.load(std::memory_order_relaxed) - mark_;
}

}  // namespace corvane::mcp::tools::testing
