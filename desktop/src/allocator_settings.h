#pragma once
// The allocator's settings (allocator_settings.cpp) and how they follow the proxy's memory pressure.

#include <memory>

namespace corvane::desktop {

// While the process's resident memory is near its aim (the captured bodies' budget and 128 MiB
// for everything else), pages the allocator frees are given back to the system at once rather
// than over about a second. Thousands of clients arriving together take and free memory in waves,
// and the second's worth of freed pages kept resident was the largest share of the peak; the usual
// decay costs fewer system calls under heavy traffic, so it comes back once the memory is lower
// again. Looks every 50 ms on a thread of its own, which ends with the object. Does nothing in a
// build without jemalloc.
class AllocatorPressureWatch {
 public:
  AllocatorPressureWatch();
  ~AllocatorPressureWatch();
  AllocatorPressureWatch(const AllocatorPressureWatch&) = delete;
  AllocatorPressureWatch& operator=(const AllocatorPressureWatch&) = delete;

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace corvane::desktop
