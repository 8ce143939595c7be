// Feeds arbitrary bytes to the PROXY v1 line parser as one line and checks the invariants a
// successful parse must keep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "network/proxy_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto header = corvane::network::proxy_protocol::parse_v1(line);
  if (header) {
    // Only a line that begins with the token PROXY can parse.
    if (!line.starts_with("PROXY ")) std::abort();
    if (std::holds_alternative<corvane::network::proxy_protocol::TcpHeader>(*header) &&
        !(line.starts_with("PROXY TCP4 ") || line.starts_with("PROXY TCP6 "))) {
      std::abort();
    }
  } else if (header.error().message.empty()) {
    std::abort();
  }
  return 0;
}
