#pragma once
// The heap this test program holds through operator new, and the most it held since a mark, so a
// test can bound what one call keeps at once. Counts every thread: measure only while the fixture is
// otherwise quiet.

#include <cstdint>

namespace corvane::mcp::tools::testing {

class HeapWatch {
 public:
  // Starts watching from what is held now.
  HeapWatch();
  // How far the heap rose above the mark at most since then, in bytes.
  int64_t peak_rise() const;

 private:
  int64_t mark_;
};

}  // namespace corvane::mcp::tools::testing
