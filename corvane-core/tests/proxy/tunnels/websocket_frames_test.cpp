// WebSocket frame capture without I/O: the parser over split and joined reads, the caps, and the
// permessage-deflate assembly against messages compressed here with zlib.
#include "proxy/tunnels/websocket_frames.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "proxy/tunnels/websocket_test_frames.h"

namespace corvane::proxy::websocket_tunnel {
namespace {

using models::WebSocketDirection;
using models::WebSocketFrame;
using models::WebSocketOpcode;
using test::ws::frame;
using test::ws::MessageDeflater;

struct Recorder {
  std::atomic<std::uint64_t> seq{0};
  std::vector<WebSocketFrame> frames;
  FrameCapture capture(WebSocketDirection direction = WebSocketDirection::ClientToServer) {
    FrameCapture c;
    c.request_id = "7";
    c.direction = direction;
    c.seq = &seq;
    c.record = [this](WebSocketFrame f) { frames.push_back(std::move(f)); };
    return c;
  }
};

std::vector<ParsedFrame> parse_all(ParserState& parser, const std::string& bytes) {
  parser.append(bytes);
  auto frames = parser.drain_frames();
  EXPECT_TRUE(frames) << frames.error();
  return frames ? std::move(*frames) : std::vector<ParsedFrame>{};
}

models::Bytes ws_bytes(std::string_view s) {
  return models::Bytes(s.begin(), s.end());
}

TEST(WebSocketParser, EveryLengthFormMaskedOrNotGivesTheSameFrame) {
  struct Case {
    std::size_t length;
    std::size_t header;  // 2, 4 or 10 bytes before the key
  };
  const Case cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {70000, 10}};
  for (const auto& c : cases) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.length << (masked ? " masked" : " unmasked"));
      std::string payload(c.length, '\0');
      for (std::size_t i = 0; i < c.length; ++i) payload[i] = static_cast<char>(i * 7);
      const std::string wire = frame(0x2, payload, {.masked = masked});
      EXPECT_EQ(wire.size(), c.header + (masked ? 4 : 0) + c.length);
      ParserState parser(false);
      auto frames = parse_all(parser, wire);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].payload_size, c.length);
      EXPECT_EQ(frames[0].opcode, WebSocketOpcode::Binary);
      EXPECT_TRUE(frames[0].fin);
      EXPECT_FALSE(frames[0].compressed);
      // Past the capture cap only the first 65,536 bytes are copied.
      EXPECT_EQ(frames[0].payload, ws_bytes(std::string_view(payload).substr(0, kCaptureCap)));
      EXPECT_EQ(parser.buffered(), 0u);
    }
  }
}

TEST(WebSocketParser, AFrameSplitOverReadsComesOnceAtItsLastByteAndJoinedFramesInOrder) {
  const std::string wire = frame(0x1, "hello", {.masked = true}) + frame(0x9, "") + frame(0x1, "world");
  ParserState parser(false);
  std::vector<ParsedFrame> seen;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    parser.append(std::string_view(wire).substr(i, 1));
    auto frames = parser.drain_frames();
    ASSERT_TRUE(frames);
    // The first frame is whole only with its 11th byte.
    if (i < 10) {
      EXPECT_TRUE(frames->empty());
    }
    for (auto& f : *frames) seen.push_back(std::move(f));
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].payload, ws_bytes("hello"));
  EXPECT_EQ(seen[1].opcode, WebSocketOpcode::Ping);
  EXPECT_TRUE(seen[1].payload.empty());
  EXPECT_EQ(seen[2].payload, ws_bytes("world"));

  ParserState joined(false);
  auto all = parse_all(joined, wire);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].payload, ws_bytes("world"));
}

TEST(WebSocketParser, OpcodesAndTheCompressedBit) {
  struct Case {
    std::uint8_t wire_opcode;
    bool rsv1;
    WebSocketOpcode opcode;
    bool compressed;
  };
  const Case cases[] = {
      {0x0, true, WebSocketOpcode::Continuation, true}, {0x1, true, WebSocketOpcode::Text, true},
      {0x2, false, WebSocketOpcode::Binary, false},     {0x3, false, WebSocketOpcode::Other, false},
      {0x8, true, WebSocketOpcode::Close, false},       {0x9, false, WebSocketOpcode::Ping, false},
      {0xA, false, WebSocketOpcode::Pong, false},       {0xB, true, WebSocketOpcode::Other, false},
  };
  for (const auto& c : cases) {
    ParserState parser(false);
    auto frames = parse_all(parser, frame(c.wire_opcode, "x", {.fin = false, .rsv1 = c.rsv1}));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, c.opcode) << int(c.wire_opcode);
    EXPECT_EQ(frames[0].compressed, c.compressed) << int(c.wire_opcode);
    EXPECT_FALSE(frames[0].fin);
  }
}

TEST(WebSocketParser, TheFrameCapAcceptsItsOwnSizeAndRefusesOneMoreWithTheFramesOfThatCall) {
  {
    ParserState parser(true);
    auto frames = parse_all(parser, frame(0x2, std::string(kFramePayloadCap, 'a')));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.size(), kFramePayloadCap);
  }
  ParserState parser(false);
  // Only the header of the oversized frame has arrived; the error needs no more.
  parser.append(frame(0x1, "before") + frame(0x2, std::string(kFramePayloadCap + 1, 'b')).substr(0, 10));
  auto frames = parser.drain_frames();
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error(), kFrameTooLarge);
}

TEST(WebSocketCapture, RecordsCarryTheCapsTruncationAndOneSequence) {
  Recorder rec;
  const auto up = rec.capture(WebSocketDirection::ClientToServer);
  const auto down = rec.capture(WebSocketDirection::ServerToClient);
  ParserState parser(false);
  for (auto& f : parse_all(parser, frame(0x2, std::string(kCaptureCap, 'x')) +
                                       frame(0x2, std::string(kCaptureCap + 1, 'y')) + frame(0x9, "")))
    handle_parsed_frame(up, nullptr, std::move(f));
  for (auto& f : parse_all(parser, frame(0x1, "back", {.rsv1 = true})))
    handle_parsed_frame(down, nullptr, std::move(f));
  ASSERT_EQ(rec.frames.size(), 4u);
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(rec.frames[i].seq, i);
  EXPECT_EQ(rec.frames[0].payload->size(), kCaptureCap);
  EXPECT_FALSE(rec.frames[0].truncated);
  EXPECT_EQ(rec.frames[1].payload->size(), kCaptureCap);
  EXPECT_EQ(rec.frames[1].payload_size, kCaptureCap + 1);
  EXPECT_TRUE(rec.frames[1].truncated);
  EXPECT_EQ(rec.frames[2].opcode, WebSocketOpcode::Ping);
  EXPECT_FALSE(rec.frames[2].payload.has_value());
  EXPECT_FALSE(rec.frames[2].truncated);
  // Without permessage-deflate an RSV1 frame is recorded as parsed, marked compressed.
  EXPECT_EQ(rec.frames[3].direction, WebSocketDirection::ServerToClient);
  EXPECT_TRUE(rec.frames[3].compressed);
  EXPECT_EQ(rec.frames[3].payload, ws_bytes("back"));
}

std::vector<WebSocketFrame> capture_deflated(const std::string& wire, bool reset_after_each_message) {
  Recorder rec;
  const auto cap = rec.capture();
  DeflateState deflate(reset_after_each_message);
  ParserState parser(true);
  for (auto& f : parse_all(parser, wire)) handle_parsed_frame(cap, &deflate, std::move(f));
  return std::move(rec.frames);
}

TEST(WebSocketDeflate, AFragmentedMessageIsOneInflatedRecordAfterThePingBetweenItsFrames) {
  MessageDeflater deflater(false);
  const std::string text = "a message in three frames, compressed as one";
  const std::string compressed = deflater.compress(text);
  const std::size_t third = compressed.size() / 3;
  const std::string wire =
      frame(0x1, compressed.substr(0, third), {.fin = false, .rsv1 = true, .masked = true}) +
      frame(0x0, compressed.substr(third, third), {.fin = false}) + frame(0x9, "p") +
      frame(0x0, compressed.substr(2 * third)) + frame(0x2, "plain");
  auto frames = capture_deflated(wire, false);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].opcode, WebSocketOpcode::Ping);
  EXPECT_EQ(frames[1].opcode, WebSocketOpcode::Text);
  EXPECT_TRUE(frames[1].fin);
  EXPECT_FALSE(frames[1].compressed);
  EXPECT_EQ(frames[1].payload, ws_bytes(text));
  EXPECT_EQ(frames[1].payload_size, text.size());
  EXPECT_EQ(frames[2].payload, ws_bytes("plain"));
  EXPECT_EQ(frames[2].seq, 2u);
}

TEST(WebSocketDeflate, TheWindowCarriesOverUnlessTheSenderResetsIt) {
  const std::string text(300, 'z');
  for (bool no_takeover : {false, true}) {
    SCOPED_TRACE(no_takeover ? "no context takeover" : "context takeover");
    MessageDeflater deflater(no_takeover);
    const std::string first = deflater.compress(text);
    const std::string second = deflater.compress(text);
    const std::string wire = frame(0x1, first, {.rsv1 = true}) + frame(0x1, second, {.rsv1 = true});
    auto frames = capture_deflated(wire, no_takeover);
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& f : frames) {
      EXPECT_FALSE(f.compressed);
      EXPECT_EQ(f.payload, ws_bytes(text));
    }
  }
  // A message that leans on the window of the one before fails on a reset inflater.
  MessageDeflater deflater(false);
  const std::string first = deflater.compress(text);
  const std::string second = deflater.compress(text);
  const std::string wire = frame(0x1, first, {.rsv1 = true}) + frame(0x1, second, {.rsv1 = true});
  auto frames = capture_deflated(wire, true);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(frames[0].compressed);
  EXPECT_TRUE(frames[1].compressed);
}

TEST(WebSocketDeflate, GarbageIsRecordedCompressedAndTheNextMessageInflatesFresh) {
  MessageDeflater deflater(false);
  const std::string garbage = "\xff\xfe\xfd not deflate";
  const std::string after = deflater.compress("after");
  const std::string wire = frame(0x2, garbage, {.rsv1 = true}) + frame(0x1, after, {.rsv1 = true});
  auto frames = capture_deflated(wire, false);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].compressed);
  EXPECT_EQ(frames[0].opcode, WebSocketOpcode::Binary);
  EXPECT_EQ(frames[0].payload, ws_bytes(garbage));
  EXPECT_EQ(frames[1].payload, ws_bytes("after"));
  EXPECT_EQ(frames[1].seq, 1u);
}

TEST(WebSocketDeflate, LongInflatedMessagesAreCutAndANewMessageClosesAnOpenOne) {
  MessageDeflater deflater(true);
  // A whole number of inflate steps: the last call finds nothing left to do.
  const std::string big(kCaptureCap * 2, 'q');
  auto frames = capture_deflated(frame(0x2, deflater.compress(big), {.rsv1 = true}), true);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload_size, big.size());
  EXPECT_EQ(frames[0].payload->size(), kCaptureCap);
  EXPECT_TRUE(frames[0].truncated);

  const std::string open = deflater.compress("never finished");
  frames = capture_deflated(frame(0x1, open, {.fin = false, .rsv1 = true}) + frame(0x1, "next"), true);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].compressed);
  EXPECT_EQ(frames[0].payload, ws_bytes(open));
  EXPECT_EQ(frames[1].payload, ws_bytes("next"));
  // Still open when the direction ends: nothing at all.
  EXPECT_TRUE(capture_deflated(frame(0x1, open, {.fin = false, .rsv1 = true}), true).empty());
}

}  // namespace
}  // namespace corvane::proxy::websocket_tunnel
