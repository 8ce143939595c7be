#pragma once
// WebSocket frame capture (RFC 6455) from the bytes a tunnel direction has already forwarded, with
// permessage-deflate messages (RFC 7692) inflated for display. Nothing here alters what is
// forwarded: a parse failure only turns capture off for that direction, an inflate failure records
// the compressed bytes instead.
// fuzz-target: websocket_frames

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/exchange.h"

namespace corvane::base {
class Clock;
}

namespace corvane::proxy::websocket_tunnel {

// A frame declaring a longer payload stops parsing; exactly this much is accepted.
inline constexpr std::uint64_t kFramePayloadCap = 16'777'216;
// Payload bytes kept per record; longer payloads are cut and marked truncated.
inline constexpr std::size_t kCaptureCap = 65'536;
// The compressed bytes gathered for one fragmented message, and what one message may inflate to.
inline constexpr std::size_t kCompressedMessageCap = 16'777'216;
inline constexpr std::size_t kInflatedMessageCap = 16'777'216;
// The inflate output grows by this much before each inflater call.
inline constexpr std::size_t kInflateStep = 8192;

inline constexpr std::string_view kFrameTooLarge = "frame exceeds parser size cap";
inline constexpr std::string_view kInflateStalled = "inflate stalled";
inline constexpr std::string_view kInflatedTooLarge = "decompressed message exceeds size cap";

struct ParsedFrame {
  std::vector<uint8_t> payload;    // unmasked; all of it, or its first kCaptureCap bytes
  std::uint64_t payload_size = 0;  // as the header declares it
  models::WebSocketOpcode opcode = models::WebSocketOpcode::Text;
  bool fin = true;
  bool compressed = false;  // RSV1 on a continuation, text or binary frame
};

models::WebSocketOpcode opcode_of(uint8_t wire_opcode);

// The parser of one tunnel direction: bytes are appended as they are forwarded, whole frames taken
// out. A frame stays buffered until its last byte has arrived.
class ParserState {
 public:
  // With `keep_whole_payload` (permessage-deflate negotiated) every payload is copied whole, as
  // inflating needs it; otherwise at most kCaptureCap bytes of each.
  explicit ParserState(bool keep_whole_payload) : keep_whole_(keep_whole_payload) {}

  void append(std::span<const char> bytes);
  // Every complete frame in stream order, or kFrameTooLarge; on the error the frames of this call
  // are dropped with it.
  std::expected<std::vector<ParsedFrame>, std::string> drain_frames();
  void clear();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  bool keep_whole_;
  std::vector<uint8_t> buffer_;
  std::size_t start_ = 0;  // bytes before it are consumed; compacted after each drain
};

// The permessage-deflate state of one direction: a raw deflate inflater whose window carries over
// from message to message unless the sender promised no context takeover.
class DeflateState {
 public:
  explicit DeflateState(bool reset_after_each_message);
  ~DeflateState();
  DeflateState(DeflateState&&) noexcept;
  DeflateState& operator=(DeflateState&&) noexcept;

  // Inflates one whole message (its frames' payloads joined, without the stripped tail).
  std::expected<std::vector<uint8_t>, std::string> inflate_message(std::span<const uint8_t> compressed);
  void reset();
  bool reset_after_each_message() const { return reset_after_each_message_; }

  struct Pending {
    std::vector<uint8_t> bytes;
    models::WebSocketOpcode opcode = models::WebSocketOpcode::Text;
  };
  std::optional<Pending> pending;  // a fragmented compressed message still open

 private:
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
  bool reset_after_each_message_ = false;
};

// Where one direction's records go and what stamps them.
struct FrameCapture {
  std::string request_id;
  models::WebSocketDirection direction = models::WebSocketDirection::ClientToServer;
  std::atomic<std::uint64_t>* seq = nullptr;  // shared by both directions of the tunnel
  std::function<void(models::WebSocketFrame)> record;
  const base::Clock* clock = nullptr;  // the system clock when none
};

// Records `frame` as parsed, with `payload` as the bytes to keep.
void record_frame(const FrameCapture& capture, const ParsedFrame& frame, std::span<const uint8_t> payload);
// Inflates a whole compressed message and records it, or records the fallback.
void finalize_compressed_message(const FrameCapture& capture, DeflateState& deflate,
                                 models::WebSocketOpcode opcode, std::span<const uint8_t> compressed);
// Records a message's compressed bytes as they came.
void record_compressed_fallback(const FrameCapture& capture, models::WebSocketOpcode opcode,
                                std::span<const uint8_t> compressed);
// Records the frame, or feeds it to the compressed-message assembly when `deflate` is given.
void handle_parsed_frame(const FrameCapture& capture, DeflateState* deflate, ParsedFrame frame);

}  // namespace corvane::proxy::websocket_tunnel
