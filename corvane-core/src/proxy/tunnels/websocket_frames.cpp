// WebSocket frame capture from forwarded bytes, with permessage-deflate inflated for display.

#include "proxy/tunnels/websocket_frames.h"

#include <spdlog/spdlog.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/timestamp.h"

namespace corvane::proxy::websocket_tunnel {

using models::WebSocketOpcode;

namespace {

const char* variant_name(models::WebSocketDirection d) {
  return d == models::WebSocketDirection::ClientToServer ? "ClientToServer" : "ServerToClient";
}

models::WebSocketFrame stamped(const FrameCapture& capture) {
  models::WebSocketFrame out;
  out.seq = capture.seq->fetch_add(1, std::memory_order_relaxed);
  out.direction = capture.direction;
  out.timestamp = capture.clock ? base::Timestamp::now(*capture.clock) : base::Timestamp::now();
  return out;
}

std::optional<models::Bytes> kept_prefix(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::size_t n = std::min(bytes.size(), kCaptureCap);
  return models::Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

WebSocketOpcode opcode_of(uint8_t wire_opcode) {
  switch (wire_opcode) {
    case 0:
      return WebSocketOpcode::Continuation;
    case 1:
      return WebSocketOpcode::Text;
    case 2:
      return WebSocketOpcode::Binary;
    case 8:
      return WebSocketOpcode::Close;
    case 9:
      return WebSocketOpcode::Ping;
    case 10:
      return WebSocketOpcode::Pong;
    default:
      return WebSocketOpcode::Other;
  }
}

void ParserState::append(std::span<const char> bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  buffer_.insert(buffer_.end(), data, data + bytes.size());
}

void ParserState::clear() {
  buffer_ = {};
  start_ = 0;
}

std::expected<std::vector<ParsedFrame>, std::string> ParserState::drain_frames() {
  std::vector<ParsedFrame> frames;
  // The consumed front is cut once per call, not once per frame.
  struct Compact {
    ~Compact() {
      self->buffer_.erase(self->buffer_.begin(),
                          self->buffer_.begin() + static_cast<std::ptrdiff_t>(self->start_));
      self->start_ = 0;
    }
    ParserState* self;
  } compact{this};
  while (buffer_.size() - start_ >= 2) {
    const uint8_t* p = buffer_.data() + start_;
    const std::size_t have = buffer_.size() - start_;
    const bool fin = (p[0] & 0x80) != 0;
    const bool rsv1 = (p[0] & 0x40) != 0;
    const uint8_t wire_opcode = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    std::uint64_t length = p[1] & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      if (have < 4) break;
      length = (std::uint64_t{p[2]} << 8) | p[3];
      header = 4;
    } else if (length == 127) {
      if (have < 10) break;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
      header = 10;
      if (length > kFramePayloadCap) return std::unexpected(std::string(kFrameTooLarge));
    }
    const std::size_t key_bytes = masked ? 4 : 0;
    const std::size_t total = header + key_bytes + static_cast<std::size_t>(length);
    if (have < total) break;
    const uint8_t* key = p + header;
    const uint8_t* payload = p + header + key_bytes;
    const std::size_t copied = keep_whole_
                                   ? static_cast<std::size_t>(length)
                                   : std::min<std::size_t>(static_cast<std::size_t>(length), kCaptureCap);
    ParsedFrame frame;
    frame.payload.assign(payload, payload + copied);
    if (masked)
      for (std::size_t i = 0; i < copied; ++i) frame.payload[i] ^= key[i % 4];
    frame.payload_size = length;
    frame.opcode = opcode_of(wire_opcode);
    frame.fin = fin;
    frame.compressed = rsv1 && wire_opcode <= 2;
    start_ += total;
    frames.push_back(std::move(frame));
  }
  return frames;
}

struct DeflateState::Inflater {
  Inflater() { ok = inflateInit2(&stream, -15) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&stream);
  }
  z_stream stream{};
  bool ok = false;
};

DeflateState::DeflateState(bool reset_after_each_message)
    : inflater_(std::make_unique<Inflater>()), reset_after_each_message_(reset_after_each_message) {}
DeflateState::~DeflateState() = default;
DeflateState::DeflateState(DeflateState&&) noexcept = default;
DeflateState& DeflateState::operator=(DeflateState&&) noexcept = default;

void DeflateState::reset() {
  if (inflater_->ok) inflateReset(&inflater_->stream);
}

std::expected<std::vector<uint8_t>, std::string> DeflateState::inflate_message(
    std::span<const uint8_t> compressed) {
  if (!inflater_->ok) return std::unexpected(std::string("inflater could not be set up"));
  std::vector<uint8_t> input(compressed.begin(), compressed.end());
  // The tail RFC 7692 strips from every message.
  for (uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) input.push_back(b);
  std::vector<uint8_t> output;
  output.reserve(compressed.size() * 2);
  std::size_t pos = 0;
  z_stream& zs = inflater_->stream;
  for (;;) {
    const std::size_t old_size = output.size();
    const std::size_t new_size = std::min(old_size + kInflateStep, kInflatedMessageCap);
    output.resize(new_size);
    zs.next_in = input.data() + pos;
    zs.avail_in = static_cast<uInt>(input.size() - pos);
    zs.next_out = output.data() + old_size;
    zs.avail_out = static_cast<uInt>(new_size - old_size);
    const int rc = inflate(&zs, Z_SYNC_FLUSH);
    const std::size_t consumed = input.size() - pos - zs.avail_in;
    const std::size_t produced = new_size - old_size - zs.avail_out;
    const bool free_space_left = zs.avail_out != 0;
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR)
      return std::unexpected(std::string(zs.msg ? zs.msg : zError(rc)));
    pos += consumed;
    output.resize(old_size + produced);
    const bool all_in = pos == input.size();
    if (rc == Z_STREAM_END) {
      // A final block ends the stream; the next message needs a fresh one.
      inflateReset(&zs);
      return output;
    }
    // Looked at before the stall test: a message whose output filled the last step exactly ends
    // with a call that has nothing left to do.
    if ((rc == Z_OK && all_in && free_space_left) || (rc == Z_BUF_ERROR && all_in)) return output;
    if (consumed == 0 && produced == 0) return std::unexpected(std::string(kInflateStalled));
    if (output.size() >= kInflatedMessageCap) return std::unexpected(std::string(kInflatedTooLarge));
  }
}

void record_frame(const FrameCapture& capture, const ParsedFrame& frame, std::span<const uint8_t> payload) {
  models::WebSocketFrame out = stamped(capture);
  out.opcode = frame.opcode;
  out.fin = frame.fin;
  out.compressed = frame.compressed;
  out.payload_size = frame.payload_size;
  out.payload = kept_prefix(payload);
  out.truncated = payload.size() < frame.payload_size || frame.payload_size > kCaptureCap;
  capture.record(std::move(out));
}

void record_compressed_fallback(const FrameCapture& capture, WebSocketOpcode opcode,
                                std::span<const uint8_t> compressed) {
  models::WebSocketFrame out = stamped(capture);
  out.opcode = opcode;
  out.fin = true;
  out.compressed = true;
  out.payload_size = compressed.size();
  out.payload = kept_prefix(compressed);
  out.truncated = compressed.size() > kCaptureCap;
  capture.record(std::move(out));
}

void finalize_compressed_message(const FrameCapture& capture, DeflateState& deflate, WebSocketOpcode opcode,
                                 std::span<const uint8_t> compressed) {
  auto inflated = deflate.inflate_message(compressed);
  if (!inflated) {
    spdlog::debug("permessage-deflate inflate failed for request {} ({}): {}", capture.request_id,
                  variant_name(capture.direction), inflated.error());
    deflate.reset();
    record_compressed_fallback(capture, opcode, compressed);
    return;
  }
  models::WebSocketFrame out = stamped(capture);
  out.opcode = opcode;
  out.fin = true;
  out.compressed = false;
  out.payload_size = inflated->size();
  // An inflated message always carries a payload, an empty one included.
  out.payload = kept_prefix(*inflated).value_or(models::Bytes{});
  out.truncated = inflated->size() > kCaptureCap;
  capture.record(std::move(out));
  if (deflate.reset_after_each_message()) deflate.reset();
}

void handle_parsed_frame(const FrameCapture& capture, DeflateState* deflate, ParsedFrame frame) {
  if (!deflate) {
    record_frame(capture, frame, frame.payload);
    return;
  }
  if (!deflate->pending) {
    if (!frame.compressed) {
      record_frame(capture, frame, frame.payload);
    } else if (frame.fin) {
      finalize_compressed_message(capture, *deflate, frame.opcode, frame.payload);
    } else {
      deflate->pending = DeflateState::Pending{std::move(frame.payload), frame.opcode};
    }
    return;
  }
  switch (frame.opcode) {
    case WebSocketOpcode::Text:
    case WebSocketOpcode::Binary: {
      // A new message while one is open: the open one cannot be completed any more.
      auto pending = std::move(*deflate->pending);
      deflate->pending.reset();
      record_compressed_fallback(capture, pending.opcode, pending.bytes);
      record_frame(capture, frame, frame.payload);
      return;
    }
    case WebSocketOpcode::Continuation: {
      auto& pending = *deflate->pending;
      if (pending.bytes.size() + frame.payload.size() > kCompressedMessageCap) {
        auto closed = std::move(pending);
        deflate->pending.reset();
        deflate->reset();
        record_compressed_fallback(capture, closed.opcode, closed.bytes);
        record_frame(capture, frame, frame.payload);
        return;
      }
      pending.bytes.insert(pending.bytes.end(), frame.payload.begin(), frame.payload.end());
      if (frame.fin) {
        auto done = std::move(pending);
        deflate->pending.reset();
        finalize_compressed_message(capture, *deflate, done.opcode, done.bytes);
      }
      return;
    }
    default:
      // Control frames come between the fragments of a message; the message stays open.
      record_frame(capture, frame, frame.payload);
      return;
  }
}

}  // namespace corvane::proxy::websocket_tunnel
