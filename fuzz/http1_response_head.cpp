// Response heads and bodies from any bytes, in pieces of a size the input chooses, with and
// without a body expected; the body pieces must never add up to more than was fed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/http1/parser.h"

using corvane::proxy::http1::ResponseParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t step = 1 + data[0] % 16;
  bool no_body = data[0] & 0x80;
  std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  ResponseParser p(no_body);
  std::string pending;
  std::size_t pos = 0;
  std::size_t body = 0;
  while (!p.done()) {
    if (pos == wire.size()) {
      if (p.head_done()) (void)p.put_eof();
      break;
    }
    auto n = std::min(step, wire.size() - pos);
    pending.append(wire.substr(pos, n));
    pos += n;
    while (!p.done()) {
      auto r = p.put(pending);
      if (!r) return 0;
      body += r->body.size();
      pending.erase(0, r->consumed);
      if (r->consumed == 0) break;
    }
  }
  if (body > wire.size()) __builtin_trap();
  if (p.head_done()) (void)p.head().headers.size();
  return 0;
}
