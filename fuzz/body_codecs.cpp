// Decoders from any bytes under a small output cap; whatever decodes must encode and decode back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "proxy/compress.h"
#include "proxy/decompress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kCodings[] = {"gzip",     "deflate",  "br",     "zstd",
                                   "gzip, br", "identity", "x-gzip", "zstd, gzip"};
  // The first byte picks the coding and the rest is the body: 10 % 8 = 2 selects "br".
  std::string coding = kCodings[data[0] % 8];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Input that does not decode within 1 MiB is an ordinary outcome and ends the run quietly.
  auto decoded = corvane::proxy::decompress::try_decompress_body(body, coding, 1 << 20);
  if (!decoded) return 0;
  auto encoded = corvane::proxy::compress::compress_body(*decoded, coding);
  if (!encoded) __builtin_trap();
  // The cap is doubled to 2 MiB, so output the first pass accepted fits again.
  auto again = corvane::proxy::decompress::try_decompress_body(*encoded, coding, 1 << 21);
  if (!again || *again != *decoded) __builtin_trap();
  return 0;
}
