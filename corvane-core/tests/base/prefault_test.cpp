// Prefaulting backs every page of a large fresh buffer and leaves it writable; small or missing
// buffers are left alone.
#include "base/prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace corvane::base {
namespace {

std::size_t resident_pages(void* data, std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> state((size + page - 1) / page);
  if (::mincore(data, size, state.data()) != 0) return 0;
  std::size_t n = 0;
  for (unsigned char s : state) n += s & 1;
  return n;
}

TEST(Prefault, BacksTheWholePagesOfALargeFreshBufferAndKeepsItWritable) {
  const std::size_t size = 1 << 20;
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(map);
  ASSERT_EQ(resident_pages(map, size), 0u);
  // Starting one byte in: the first, partly covered page is not touched.
  if (!prefault_for_write(bytes + 1, size - 1)) GTEST_SKIP() << "the kernel cannot populate pages";
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(resident_pages(map, size), size / page - 1);
  EXPECT_EQ(bytes[size - 1], 0);  // populated memory reads as zero, like any fresh memory
  std::memset(bytes, 0xAB, size);
  EXPECT_EQ(bytes[size / 2], 0xAB);
  ::munmap(map, size);
}

TEST(Prefault, LeavesSmallOrMissingBuffersAlone) {
  std::vector<unsigned char> small(kPrefaultMinBytes - 1);
  EXPECT_FALSE(prefault_for_write(small.data(), small.size()));
  EXPECT_FALSE(prefault_for_write(nullptr, 1 << 20));
}

}  // namespace
}  // namespace corvane::base
