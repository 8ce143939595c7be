// Throttle, breakpoint and script rules as JSON: where each field stands, script text escaped and
// read back unchanged, and what the canonical form follows.
#include "models/conditioning_rules.h"

#include <gtest/gtest.h>

#include "models/test_time.h"

namespace corvane::models {
namespace {

using json_form::write_compact;

constexpr std::string_view kHead = R"({"id":"r","name":"n","urlPattern":"*",)";
constexpr std::string_view kConditioningTimes =
    R"("createdAt":"1970-01-01T00:00:00Z","updatedAt":"1970-01-01T00:00:00Z"})";

template <class R>
R named() {
  R r;
  r.common.id = "r";
  r.common.name = "n";
  r.common.url_pattern = "*";
  return r;
}

std::string framed(std::string_view middle) {
  return std::string(kHead) + std::string(middle) + std::string(kConditioningTimes);
}

TEST(ConditioningRules, OwnFieldsStandWhereEachRecordPlacesThem) {
  ThrottleRule slow = named<ThrottleRule>();
  slow.request_delay_ms = 400000;  // above what the library stores; written as it is
  slow.common.method = "PUT";
  BreakpointRule both_off = named<BreakpointRule>();
  ScriptRule empty_script = named<ScriptRule>();
  ScriptRule get_script = named<ScriptRule>();
  get_script.script = "x";
  get_script.run_on_response = true;
  get_script.common.method = "GET";

  EXPECT_EQ(write_compact(slow),
            framed(R"("enabled":true,"method":"PUT","requestDelayMs":400000,"responseDelayMs":0,)"));
  EXPECT_EQ(write_compact(both_off), framed(R"("breakRequest":false,"breakResponse":false,"enabled":true,)"));
  EXPECT_EQ(write_compact(empty_script),
            framed(R"("script":"","enabled":true,"runOnRequest":false,"runOnResponse":false,)"));
  EXPECT_EQ(
      write_compact(get_script),
      framed(R"("script":"x","enabled":true,"runOnRequest":false,"runOnResponse":true,"method":"GET",)"));
}

TEST(ConditioningRules, ScriptTextIsEscapedAndReadsBackUnchanged) {
  ScriptRule r = named<ScriptRule>();
  r.script = "if x == \"a\\b\" {\n\tlog(\"\x01\");\n}";
  const std::string text = write_compact(r);
  EXPECT_NE(text.find(R"("script":"if x == \"a\\b\" {\n\tlog(\"\u0001\");\n}")"), std::string::npos) << text;
  EXPECT_EQ(nlohmann::json::parse(text)["script"], r.script);
}

TEST(ConditioningRules, CanonicalFormFollowsEverythingButIdentityAndTimes) {
  ScriptRule r = named<ScriptRule>();
  r.script = "a";
  ScriptRule same = r;
  same.common.id = "other";
  same.common.created_at = testing::at(1, 1);
  EXPECT_EQ(canonical_digest(r), canonical_digest(same));
  ScriptRule text = r, flag = r, tags = r;
  text.script = "b";
  flag.run_on_request = true;
  tags.common.tags = {{"k", ""}};
  for (const ScriptRule* changed : {&text, &flag, &tags})
    EXPECT_NE(canonical_digest(*changed), canonical_digest(r));
}

}  // namespace
}  // namespace corvane::models
