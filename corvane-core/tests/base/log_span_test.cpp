// Log spans: nested spans prefix their lines outermost first, and nothing is formatted while debug
// lines are off.
#include "base/log_span.h"

#include "base/log_url.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace corvane::base {
namespace {

struct LogSpanTest : ::testing::Test {
  LogSpanTest() {
    logger.set_pattern("%v");
    logger.set_level(spdlog::level::debug);
  }
  std::string lines() {
    logger.flush();
    return out.str();
  }

  std::ostringstream out;
  spdlog::logger logger{"span-test", std::make_shared<spdlog::sinks::ostream_sink_st>(out)};
};

TEST_F(LogSpanTest, NestedSpansPrefixTheirLinesOutermostFirst) {
  const LogSpan outer(logger, nullptr, "proxy.upstream.acquire", LogField{"host", std::string_view("a.test")},
                      LogField{"port", 80}, LogField{"force_http1", true});
  const LogSpan inner(logger, &outer, "proxy.connect.via_state", LogField{"port", 80});
  LogSpan::debug(&inner, logger, "Connected to {}", "a.test:80");
  LogSpan::debug(&outer, logger, "reusing pooled connection");
  LogSpan::debug(nullptr, logger, "no span");
  EXPECT_EQ(lines(),
            "proxy.upstream.acquire{host=a.test port=80 force_http1=true}:proxy.connect.via_state{port=80}: "
            "Connected to a.test:80\n"
            "proxy.upstream.acquire{host=a.test port=80 force_http1=true}: reusing pooled connection\n"
            "no span\n");
}

TEST_F(LogSpanTest, FieldsOfEveryKindShowAsFmtWritesThem) {
  const std::string name = "req-1";
  const std::uint16_t status = 204;
  const LogSpan span(logger, nullptr, "proxy.response.stream", LogField{"request_id", name},
                     LogField{"status", status}, LogField{"delta", -5L}, LogField{"max", UINT64_MAX},
                     LogField{"flag", false}, LogField{"mark", 'x'}, LogField{"ratio", 0.5},
                     LogField{"uri", LogUrl{"http://u:pw@h/"}}, LogField{"empty", std::string_view()});
  EXPECT_EQ(span.prefix(),
            "proxy.response.stream{request_id=req-1 status=204 delta=-5 max=18446744073709551615 flag=false "
            "mark=x ratio=0.5 uri=http://u:***@h/ empty=}: ");
}

TEST_F(LogSpanTest, ATextFieldIsCutAndEscapedAsAnOutsideField) {
  // A host a client gave leads every line of its span: it is cut, and a line end in it is escaped.
  const std::string host = "a\nb" + std::string(5000, 'h');
  const LogSpan span(logger, nullptr, "proxy.mitm_request", LogField{"host", host});
  EXPECT_EQ(span.prefix(), "proxy.mitm_request{host=a\\x0ab" + std::string(kLogFieldBytes - 6, 'h') +
                               "\xe2\x80\xa6(5003 bytes)}: ");
}

// The formatters write a field whole when it is short and clean, and only then: a control anywhere
// in it, or a byte past the limit, still takes the escaped and cut form, on a span's line too.
TEST_F(LogSpanTest, OnlyAShortCleanFieldIsWrittenWhole) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const std::string at_limit(kLogFieldBytes, 't');
  const Case cases[] = {
      {"clean", "GET", "GET"},
      {"a control first", "\x01" + std::string("ab"), "\\x01ab"},
      {"a control last", "ab\n", "ab\\x0a"},
      {"DEL in the middle", "a\x7f" + std::string("b"), "a\\x7fb"},
      {"exactly the limit", at_limit, at_limit},
      {"one byte past it", at_limit + "t", at_limit + "\xe2\x80\xa6(1025 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fmt::format("{}", LogText{c.text}), c.shown);
    EXPECT_EQ(fmt::format("{}", LogUrl{c.text}), c.shown);
  }
  // A URL's secrets are hidden whether it is written whole or not, and again when it comes twice.
  const LogSpan span(logger, nullptr, "proxy.handle_request", LogField{"method", std::string_view("GET")});
  LogSpan::debug(&span, logger, "{} {}", LogUrl{"http://u:pw@h/a"}, LogUrl{"http://u:pw@h/a\r\n"});
  LogSpan::debug(&span, logger, "{}", LogUrl{"http://u:pw@h/a"});
  EXPECT_EQ(lines(),
            "proxy.handle_request{method=GET}: http://u:***@h/a http://u:***@h/a\\x0d\\x0a\n"
            "proxy.handle_request{method=GET}: http://u:***@h/a\n");
}

TEST_F(LogSpanTest, NothingIsFormattedWhileDebugLinesAreOff) {
  logger.set_level(spdlog::level::info);
  const LogSpan off(logger, nullptr, "proxy.upstream.acquire", LogField{"port", 80});
  EXPECT_EQ(off.prefix(), "");
  LogSpan::debug(&off, logger, "hidden");
  EXPECT_EQ(lines(), "");
  // A span inside one that was never made starts the prefix itself.
  logger.set_level(spdlog::level::debug);
  const LogSpan inner(logger, &off, "proxy.connect.via_state", LogField{"port", 80});
  EXPECT_EQ(inner.prefix(), "proxy.connect.via_state{port=80}: ");
}

}  // namespace
}  // namespace corvane::base
