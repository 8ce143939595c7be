// Prefaulting backs every page of a large fresh buffer and leaves it writable; giving unwritten
// pages back leaves the edges and whatever lies before the range alone; small or missing buffers
// are left alone by both.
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

// A buffer handed out again with its pages still backed: the part not written yet goes back to the
// system, the bytes before it and the partly covered pages at its edges stay as they were, and the
// released part is writable again, reading zero.
TEST(Prefault, GivesBackTheWholeUnwrittenPagesOfABackedBuffer) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = 1 << 20;
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(map);
  std::memset(bytes, 0xCD, size);
  ASSERT_EQ(resident_pages(map, size), size / page);
  // Written up to half a page past the first quarter; the rest is released up to a byte short of
  // the end, so the last page is only partly covered.
  const std::size_t written = size / 4 + page / 2;
  ASSERT_TRUE(release_unwritten(bytes + written, size - written - 1));
  EXPECT_EQ(resident_pages(map, size), (size / 4) / page + 2);
  EXPECT_EQ(bytes[written - 1], 0xCD);
  EXPECT_EQ(bytes[written], 0xCD);  // the partly covered page at the start is kept whole
  EXPECT_EQ(bytes[size / 2], 0);
  EXPECT_EQ(bytes[size - 1], 0xCD);
  bytes[size / 2] = 0x11;
  EXPECT_EQ(bytes[size / 2], 0x11);
  ::munmap(map, size);
}

TEST(Prefault, LeavesSmallOrMissingBuffersAlone) {
  std::vector<unsigned char> small(kPrefaultMinBytes - 1);
  EXPECT_FALSE(prefault_for_write(small.data(), small.size()));
  EXPECT_FALSE(prefault_for_write(nullptr, 1 << 20));
  std::memset(small.data(), 1, small.size());
  EXPECT_FALSE(release_unwritten(small.data(), small.size()));
  EXPECT_EQ(small.back(), 1);
  EXPECT_FALSE(release_unwritten(nullptr, 1 << 20));
}

}  // namespace
}  // namespace corvane::base
