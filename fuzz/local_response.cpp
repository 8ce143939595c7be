// Reads arbitrary bytes as a map-local response file. Whatever the file holds, the answer carries
// exactly one Content-Length equal to its body's length and no Transfer-Encoding, and a plain file
// is served whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/ascii.h"
#include "rules/map_local_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto content = rules::parse_local_response(bytes, "fuzz/reply.json");
  int lengths = 0;
  for (const auto& [name, value] : content.headers) {
    if (base::equals_ignore_ascii_case(name, "transfer-encoding")) std::abort();
    if (base::equals_ignore_ascii_case(name, "content-length")) {
      ++lengths;
      if (value != std::to_string(content.body.size())) std::abort();
    }
  }
  if (lengths != 1) std::abort();
  if (content.body.size() > size) std::abort();
  if (content.status == 200 && content.body.size() == size && content.body.view() != bytes) std::abort();
  return 0;
}
