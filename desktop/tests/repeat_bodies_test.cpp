// The repeat editor's codec bodies: only the first coding of the encoding text counts, and every
// supported coding round-trips.
#include "commands/repeat_bodies.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace corvane::commands::repeat {
namespace {

models::Bytes bytes(std::string_view text) {
  return models::to_bytes(text);
}

// Raw deflate data, without the zlib wrapper the encoder writes.
models::Bytes raw_deflate(std::string_view text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  models::Bytes out(text.size() + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(RepeatBodies, EverySupportedCodingRoundTrips) {
  const auto plain = bytes("{\"hello\":\"world\",\"n\":[1,2,3,4,5,6,7,8,9,10]}");
  for (const std::string coding : {"gzip", "x-gzip", "deflate", "br", "zstd", " GZIP , br"}) {
    auto coded = encode_repeat_body(plain, coding);
    ASSERT_TRUE(coded) << coding << ": " << coded.error();
    EXPECT_NE(*coded, plain) << coding;
    auto decoded = decode_repeat_body(*coded, coding);
    ASSERT_TRUE(decoded) << coding << ": " << decoded.error();
    EXPECT_EQ(*decoded, plain) << coding;
  }
}

TEST(RepeatBodies, OnlyTheFirstCodingIsRead) {
  const auto plain = bytes("only gzip was applied");
  const auto gzipped = *encode_repeat_body(plain, "gzip");
  // The codings after the first comma are not undone: Brotli over gzip is not what this is.
  EXPECT_EQ(decode_repeat_body(gzipped, "GZIP, br"), plain);
  EXPECT_EQ(decode_repeat_body(gzipped, "compress"), gzipped);
  EXPECT_EQ(decode_repeat_body(gzipped, std::nullopt), gzipped);
  EXPECT_EQ(decode_repeat_body(gzipped, " Identity "), gzipped);
  EXPECT_EQ(decode_repeat_body(raw_deflate("raw"), "deflate"), bytes("raw"));
  EXPECT_EQ(decode_repeat_body(*encode_repeat_body(bytes("wrapped"), "deflate"), "Deflate"),
            bytes("wrapped"));
}

TEST(RepeatBodies, FailuresAreTheCodecsSentences) {
  EXPECT_EQ(decode_repeat_body({}, "gzip").error(), "Failed to decompress gzip");
  EXPECT_EQ(decode_repeat_body({}, "br").error(), "Failed to decompress brotli");
  EXPECT_EQ(decode_repeat_body({}, "identity"), models::Bytes());
  EXPECT_EQ(decode_repeat_body(bytes("not gzip"), "x-gzip").error(), "Failed to decompress gzip");
  EXPECT_EQ(decode_repeat_body(bytes("not deflate"), "deflate").error(),
            "Failed to decompress deflate as raw or zlib-wrapped data");
  EXPECT_EQ(decode_repeat_body(bytes("not zstd"), "zstd").error(), "Failed to decompress zstd");
  EXPECT_EQ(encode_repeat_body(bytes("x"), " Identity "), bytes("x"));
  EXPECT_EQ(encode_repeat_body(bytes("x"), "   "), bytes("x"));
  EXPECT_EQ(encode_repeat_body(bytes("x"), " COMPRESS, gzip").error(),
            "Unsupported content-encoding for compression: compress");
}

TEST(RepeatBodies, DecodingKeepsTheDisplayCap) {
  // 64 MiB of zeros and one byte more, which gzip shrinks to about 64 KiB.
  const auto bomb = *encode_repeat_body(models::Bytes((64u << 20) + 1, 0), "gzip");
  EXPECT_LT(bomb.size(), 1u << 20);
  EXPECT_FALSE(decode_repeat_body(bomb, "gzip"));
}

}  // namespace
}  // namespace corvane::commands::repeat
