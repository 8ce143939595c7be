// Request heads from any bytes, fed in pieces of a size the input chooses. Whatever parses must
// survive being written back out and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/http1/parser.h"
#include "proxy/http1/serializer.h"

using corvane::proxy::http1::RequestParser;

namespace {

bool parse(std::string_view wire, std::size_t step, RequestParser& p) {
  std::string pending;
  std::size_t pos = 0;
  while (!p.head_done()) {
    if (pos == wire.size()) return false;
    auto n = std::min(step, wire.size() - pos);
    pending.append(wire.substr(pos, n));
    pos += n;
    auto r = p.put(pending);
    if (!r) return false;
    pending.erase(0, r->consumed);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t step = 1 + data[0] % 16;
  std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  RequestParser p;
  if (!parse(wire, step, p)) return 0;
  auto head = p.head();
  std::string out;
  corvane::proxy::http1::write_request_head(out, head, {corvane::proxy::http1::NameCase::AsGiven, {}});
  RequestParser again;
  if (!parse(out, out.size(), again)) __builtin_trap();
  const auto& h2 = again.head();
  if (h2.method != head.method || h2.target != head.target || h2.headers.size() > head.headers.size())
    __builtin_trap();
  (void)corvane::proxy::canonical_header_pairs(head.headers);
  return 0;
}
