// Lines that no other test reads come through their modules' loggers: the body codecs, the tunnel
// budget and a refused tunnel.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "proxy/compress.h"
#include "proxy/decompress.h"
#include "proxy/pipeline/tunnel_slot.h"
#include "proxy/server/fd_budget.h"
#include "support/log_capture.h"

namespace corvane::proxy {
namespace {

using spdlog::level::level_enum;

std::string plain_text() {
  return std::string(4096, 'a');
}

TEST(LogTargets, EachLineComesThroughItsModulesLogger) {
  struct Case {
    const char* what;
    std::function<void()> cause;
    level_enum level;
    const char* part;
    const char* logger;
  };
  const Case cases[] = {
      {"gzip encoding", [] { (void)compress::compress_body(plain_text(), "gzip"); }, level_enum::debug,
       "Compressed gzip: 4096 -> ", "corvane_core::proxy::compress"},
      {"brotli encoding", [] { (void)compress::compress_body(plain_text(), "br"); }, level_enum::debug,
       "Compressed brotli: 4096 -> ", "corvane_core::proxy::compress"},
      {"gzip decoding",
       [] { (void)decompress::decompress_body(*compress::compress_body(plain_text(), "gzip"), "gzip"); },
       level_enum::debug, "Decompressed gzip: ", "corvane_core::proxy::decompress"},
      {"unknown coding", [] { (void)decompress::decompress_body(plain_text(), "snappy"); }, level_enum::debug,
       "Unknown content-encoding: snappy, returning raw body", "corvane_core::proxy::decompress"},
      {"damaged body", [] { (void)decompress::decompress_body("not gzip", "gzip"); }, level_enum::warn,
       "Failed to decompress body, returning raw bytes (error: ", "corvane_core::proxy::decompress"},
      {"budget sizing", [] { (void)TunnelBudget::from_process_limits(); }, level_enum::debug,
       "Tunnel budget sized to ", "corvane_core::proxy::fd_budget"},
      {"tunnel refused",
       [] {
         auto budget = TunnelBudget::with_capacity(1);
         auto held = pipeline::acquire_tunnel_slot(*budget, "127.0.0.1:9");
         ASSERT_TRUE(held);
         EXPECT_FALSE(pipeline::acquire_tunnel_slot(*budget, "127.0.0.1:9"));
       },
       level_enum::warn, "Refusing tunnel to 127.0.0.1:9: all 1 tunnel slots are in use",
       "corvane_core::proxy::helpers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    corvane::testing::LogCapture log;
    c.cause();
    EXPECT_EQ(log.logger_of(c.level, c.part), std::optional<std::string>(c.logger));
  }
}

}  // namespace
}  // namespace corvane::proxy
