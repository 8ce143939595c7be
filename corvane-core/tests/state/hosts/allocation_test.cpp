// Counts heap allocations on the calling thread, to hold the per-request checks to none.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "state/hosts/passthrough.h"
#include "state/hosts/ssl_hosts.h"

namespace {
thread_local std::size_t allocations = 0;
}

// Every plain form is replaced together, so whatever the library allocates with one form and frees
// with another (a nothrow buffer freed by the sized delete, say) stays on malloc and free.
// g++ 12 inlines these deletes after a new-expression and takes their free() for a mismatch with the
// operator new replaced here; the pairs do match, so its warning is off for these definitions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace corvane::state {
namespace {

TEST(PerRequestChecks, AllocateNothing) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 63; ++i) patterns.push_back("host" + std::to_string(i) + ".example.net");
  patterns.push_back("*.example.com");
  const PassthroughPolicy policy{PassthroughMode::DenyAll, PassthroughSource::Manual,
                                 *normalize_allow_hosts(patterns)};
  const std::string hosts[] = {"A.B.Example.COM.", "nowhere.org", "host62.example.net", "example.com"};

  const std::size_t before = allocations;
  int allowed = 0;
  for (const auto& host : hosts) {
    allowed += policy.allows_host(host);
    allowed += normalized_host_matches("*.example.com", host);
  }
  EXPECT_EQ(allocations, before);
  EXPECT_EQ(allowed, 3 + 1);

  // The counter itself sees allocations.
  std::string long_text(100, 'x');
  EXPECT_GT(allocations, before);
}

}  // namespace
}  // namespace corvane::state
