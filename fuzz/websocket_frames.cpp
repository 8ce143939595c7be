// The WebSocket frame parser and the permessage-deflate assembly from any bytes, split into reads
// where the input says: no crash, no frame beyond the caps, every record within the capture cap.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/tunnels/websocket_frames.h"

using namespace corvane::proxy::websocket_tunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool deflated = data[0] & 1;
  const bool reset = data[0] & 2;
  const std::size_t step = 1 + data[1];  // bytes per read
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::atomic<std::uint64_t> seq{0};
  std::uint64_t records = 0;
  FrameCapture capture;
  capture.request_id = "fuzz";
  capture.seq = &seq;
  capture.record = [&](corvane::models::WebSocketFrame frame) {
    if (frame.payload && frame.payload->size() > kCaptureCap) __builtin_trap();
    if (frame.truncated != (frame.payload_size > kCaptureCap)) __builtin_trap();
    if (frame.seq != records++) __builtin_trap();
  };
  ParserState parser(deflated);
  DeflateState deflate(reset);
  for (std::size_t off = 0; off < bytes.size(); off += step) {
    parser.append(bytes.substr(off, step));
    auto frames = parser.drain_frames();
    if (!frames) return 0;
    for (auto& frame : *frames) {
      if (frame.payload_size > kFramePayloadCap) __builtin_trap();
      handle_parsed_frame(capture, deflated ? &deflate : nullptr, std::move(frame));
    }
  }
  return 0;
}
