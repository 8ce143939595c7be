// Body content codings: every coding round-trips, minimal gzip headers, stacked codings undone in
// reverse, raw and zlib deflate, damaged data, unknown codings, and the decoded size cap.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "proxy/compress.h"
#include "proxy/decompress.h"

namespace corvane::proxy {
namespace {

using compress::compress_body;
using decompress::decompress_body;
using decompress::try_decompress_body;

std::string sample() {
  std::string s;
  for (int i = 0; i < 2000; ++i) s += "line " + std::to_string(i) + " of a compressible body\n";
  return s;
}

std::string raw_deflate(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(BodyCodecs, EveryCodingRoundTrips) {
  const auto body = sample();
  for (const char* coding : {"gzip", "x-gzip", "deflate", "br", "zstd", "identity", "", " GZIP ", "gzip, br",
                             "zstd, deflate, gzip"}) {
    auto encoded = compress_body(body, coding);
    ASSERT_TRUE(encoded) << coding;
    auto decoded = try_decompress_body(*encoded, std::string(coding));
    ASSERT_TRUE(decoded) << coding << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, body) << coding;
  }
}

TEST(BodyCodecs, GzipOutputHasTheFixedMinimalHeader) {
  auto out = compress_body("hello", "gzip");
  ASSERT_TRUE(out);
  ASSERT_GE(out->size(), 10u);
  const unsigned char expected[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};
  EXPECT_EQ(std::memcmp(out->data(), expected, 10), 0);
}

TEST(BodyCodecs, StackedCodingsAreUndoneLastAppliedFirst) {
  // "gzip, br" means gzip was applied first, so Brotli is undone first.
  auto gz = compress_body("stacked", "gzip");
  auto br_over_gz = compress_body(*gz, "br");
  auto decoded = try_decompress_body(*br_over_gz, std::string("gzip, br"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "stacked");
  // Empty list elements are no coding.
  EXPECT_EQ(try_decompress_body(*gz, std::string(" , gzip")).value(), "stacked");
  EXPECT_EQ(try_decompress_body("plain", std::string(",")).value(), "plain");
}

TEST(BodyCodecs, DeflateAcceptsRawAndZlibWrappedData) {
  const auto body = sample();
  EXPECT_EQ(try_decompress_body(raw_deflate(body), std::string("deflate")).value(), body);
  EXPECT_EQ(try_decompress_body(compress_body(body, "deflate").value(), std::string("deflate")).value(),
            body);
}

TEST(BodyCodecs, EveryGzipMemberIsDecoded) {
  auto two = compress_body("first;", "gzip").value() + compress_body("second", "gzip").value();
  EXPECT_EQ(try_decompress_body(two, std::string("gzip")).value(), "first;second");
  // Bytes after the last member that start no member are ignored.
  EXPECT_EQ(try_decompress_body(two + "\n", std::string("gzip")).value(), "first;second");
}

TEST(BodyCodecs, DamagedDataFailsWithTheCodingsMessage) {
  struct Case {
    const char* coding;
    const char* message;
  };
  const Case cases[] = {
      {"gzip", "Failed to decompress gzip"},
      {"deflate", "Failed to decompress deflate as raw or zlib-wrapped data"},
      {"br", "Failed to decompress brotli"},
      {"zstd", "Failed to decompress zstd"},
  };
  for (const auto& c : cases) {
    auto good = compress_body(sample(), c.coding).value();
    for (const std::string& bad : {std::string("not compressed at all"), good.substr(0, good.size() / 2)}) {
      auto out = try_decompress_body(bad, std::string(c.coding));
      ASSERT_FALSE(out) << c.coding;
      EXPECT_EQ(out.error().text(), c.message);
      // The fallback keeps the raw bytes.
      EXPECT_EQ(decompress_body(bad, std::string(c.coding)), bad);
    }
  }
}

TEST(BodyCodecs, UnknownCodingsPassThroughOrAreRefusedForEncoding) {
  EXPECT_EQ(try_decompress_body("raw", std::string("compress")).value(), "raw");
  EXPECT_EQ(try_decompress_body("raw", std::string("gzip;q=1")).value(), "raw");
  EXPECT_EQ(try_decompress_body("raw", std::nullopt).value(), "raw");
  auto refused = compress_body("raw", " Compress ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Unsupported content-encoding for compression: compress");
  EXPECT_FALSE(compress_body("raw", "gzip, compress"));
}

TEST(BodyCodecs, DecodedOutputStopsAtTheCap) {
  // 64 MiB of zeros compress to a few kilobytes: a bomb must fail at the cap, not fill memory.
  const std::string zeros(1 << 20, '\0');
  for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
    auto bomb = compress_body(zeros, coding).value();
    auto capped = try_decompress_body(bomb, std::string(coding), (1 << 20) - 1);
    ASSERT_FALSE(capped) << coding;
    EXPECT_NE(capped.error().text().find("exceeds"), std::string::npos) << capped.error().text();
    EXPECT_EQ(decompress_body(bomb, std::string(coding), (1 << 20) - 1), bomb);
    // Exactly the cap is accepted.
    EXPECT_EQ(try_decompress_body(bomb, std::string(coding), 1 << 20).value().size(), zeros.size()) << coding;
  }
}

TEST(BodyCodecs, FirstContentEncodingFieldWins) {
  EXPECT_EQ(decompress::get_content_encoding({{"Content-Encoding", "br"}, {"content-encoding", "gzip"}}),
            "br");
  EXPECT_EQ(decompress::get_content_encoding({{"content-type", "x"}}), std::nullopt);
  EXPECT_EQ(decompress::get_content_encoding({{"CONTENT-ENCODING", " GZip "}}), " GZip ");
}

}  // namespace
}  // namespace corvane::proxy
