#pragma once
// WebSocket frames as a client or server of ours writes them, and permessage-deflate messages
// compressed the way RFC 7692 senders do (raw deflate, sync flush, the 00 00 FF FF tail cut off).

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::proxy::test::ws {

struct FrameOptions {
  bool fin = true;
  bool rsv1 = false;
  bool masked = false;
  // The shortest length form unless a wider one is asked for: 0, 16 or 64.
  int length_bits = 0;
};

inline std::string frame(std::uint8_t opcode, std::string_view payload, FrameOptions o = {}) {
  std::string out;
  out.push_back(static_cast<char>((o.fin ? 0x80 : 0) | (o.rsv1 ? 0x40 : 0) | (opcode & 0x0F)));
  const std::uint64_t n = payload.size();
  const char mask_bit = o.masked ? char(0x80) : 0;
  if (o.length_bits == 64 || (o.length_bits == 0 && n > 0xFFFF)) {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  } else if (o.length_bits == 16 || (o.length_bits == 0 && n > 125)) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
  }
  if (!o.masked) return out.append(payload);
  const char key[4] = {0x37, char(0xFA), 0x21, 0x3D};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

// One sender's compressor; with `no_context_takeover` every message starts with an empty window.
class MessageDeflater {
 public:
  explicit MessageDeflater(bool no_context_takeover) : reset_(no_context_takeover) {
    if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
  }
  ~MessageDeflater() { deflateEnd(&zs_); }
  MessageDeflater(const MessageDeflater&) = delete;
  MessageDeflater& operator=(const MessageDeflater&) = delete;

  std::string compress(std::string_view message) {
    std::string out;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    zs_.avail_in = static_cast<uInt>(message.size());
    char buf[16384];
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      deflate(&zs_, Z_SYNC_FLUSH);
      out.append(buf, sizeof buf - zs_.avail_out);
    } while (zs_.avail_out == 0);
    if (out.size() < 4 || out.compare(out.size() - 4, 4, std::string("\0\0\xff\xff", 4)) != 0)
      throw std::runtime_error("no sync flush tail");
    out.resize(out.size() - 4);
    if (reset_) deflateReset(&zs_);
    return out;
  }

 private:
  z_stream zs_{};
  bool reset_;
};

}  // namespace corvane::proxy::test::ws
