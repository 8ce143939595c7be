// jemalloc's settings, read once at its start. A background thread gives pages freed memory left
// behind back to the system within about a second, so the resident size follows what the capture
// holds (its bodies within their memory budget) even while the proxy is idle.
#include "allocator_settings.h"

#include <fmt/format.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/limits.h"

#ifdef CORVANE_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>

extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

namespace corvane::desktop {

#ifdef CORVANE_WITH_JEMALLOC
namespace {

// The usual decay, as malloc_conf sets it, and the one while the process is near its memory aim.
constexpr ssize_t kUsualDecayMs = 1000;
constexpr ssize_t kPressedDecayMs = 0;
constexpr auto kLookEvery = std::chrono::milliseconds(50);
// The aim is the captured bodies' budget and 128 MiB for everything else: past the budget and
// 96 MiB freed pages go back at once, and the usual decay returns 32 MiB below that.
constexpr std::uint64_t kPressedAboveBytes = base::kBodyLimits.memory_budget_bytes + (32ull << 20);
constexpr std::uint64_t kRelaxedBelowBytes = kPressedAboveBytes - (32ull << 20);

// The process's resident memory, 0 when it cannot be read.
std::uint64_t resident_bytes() {
  static const long page = ::sysconf(_SC_PAGESIZE);
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page) : 0;
}

// Every arena's dirty decay; setting it also purges what that arena holds dirty now. An arena
// not made yet refuses and takes the default when it is.
void set_dirty_decay(ssize_t ms) {
  ssize_t value = ms;
  mallctl("arenas.dirty_decay_ms", nullptr, nullptr, &value, sizeof(value));
  unsigned arenas = 0;
  std::size_t length = sizeof(arenas);
  if (mallctl("arenas.narenas", &arenas, &length, nullptr, 0) != 0) return;
  for (unsigned i = 0; i < arenas; ++i) {
    const std::string name = fmt::format("arena.{}.dirty_decay_ms", i);
    value = ms;
    mallctl(name.c_str(), nullptr, nullptr, &value, sizeof(value));
  }
}

}  // namespace

struct AllocatorPressureWatch::Thread {
  std::jthread thread{[](const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    bool pressed = false;
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, stop, kLookEvery, [&stop] { return stop.stop_requested(); })) {
      const std::uint64_t resident = resident_bytes();
      const bool now = pressed ? resident >= kRelaxedBelowBytes : resident > kPressedAboveBytes;
      if (now == pressed) continue;
      pressed = now;
      set_dirty_decay(pressed ? kPressedDecayMs : kUsualDecayMs);
    }
  }};
};

AllocatorPressureWatch::AllocatorPressureWatch() : thread_(std::make_unique<Thread>()) {}
#else
struct AllocatorPressureWatch::Thread {};

AllocatorPressureWatch::AllocatorPressureWatch() = default;
#endif

AllocatorPressureWatch::~AllocatorPressureWatch() = default;

}  // namespace corvane::desktop
