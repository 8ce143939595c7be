// The rule lists of a scenario bundle: all five always written in tool order, and the files it
// carries with their extensions and canonical base64.
#include "models/bundle_rules.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace corvane::models {
namespace {

using json_form::write_compact;
using json_form::write_pretty;

TEST(ScenarioBundleRules, AlwaysWritesAllFiveListsInToolOrder) {
  EXPECT_EQ(write_compact(ScenarioBundleRules{}),
            R"({"mapLocal":[],"breakpoints":[],"blockList":[],"networkConditioning":[],"scripting":[]})");

  ScenarioBundleRules rules;
  ThrottleRule t;
  t.common.id = "t1";
  rules.network_conditioning.push_back(t);
  ScenarioBundleMapLocalRule entry;
  entry.rule.common.id = "m1";
  entry.file_content_base64 = "e30=";
  entry.file_extension = "json";
  rules.map_local.push_back(entry);
  const std::string text = write_compact(rules);
  EXPECT_TRUE(text.starts_with(
      R"({"mapLocal":[{"rule":{"id":"m1","name":"","urlPattern":"","sourceType":"localFile",)"
      R"("localPath":"","enabled":true,"createdAt":"1970-01-01T00:00:00Z",)"
      R"("updatedAt":"1970-01-01T00:00:00Z"},"fileContentBase64":"e30=",)"
      R"("fileExtension":"json"}],"breakpoints":[],"blockList":[],)"
      R"("networkConditioning":[{"id":"t1",)"))
      << text;
  EXPECT_EQ(nlohmann::json::parse(write_pretty(rules)), nlohmann::json::parse(text));

  entry.file_content_base64.reset();
  entry.file_extension.reset();
  EXPECT_TRUE(write_compact(entry).ends_with(R"("updatedAt":"1970-01-01T00:00:00Z"}})"));
}

TEST(ScenarioBundleRules, CarriedFileExtensions) {
  const struct {
    std::string_view name, extension;
  } cases[] = {
      {"fixtures/Login.JSON", "json"},
      {"a.tar.gz", "gz"},
      {"README", "bin"},
      {"x.abcdefghijklmnopq", "bin"},
      {"x.abcdefghijklmnop", "abcdefghijklmnop"},
      {"x.js-on", "bin"},
      {"x. Txt ", "txt"},
      {".bashrc", "bin"},
      {"trailing.", "bin"},
      {"C:\\m\\data.Bin2", "bin2"},
      {"dir.v2/file", "bin"},
      {"x.j\xC3\xA9", "bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_file_extension(c.name), c.extension) << c.name;
}

TEST(ScenarioBundleRules, CarriedFilesMustBeCanonicalBase64) {
  EXPECT_EQ(base::base64_decode("e30="), (std::vector<uint8_t>{'{', '}'}));
  for (const std::string_view stray : {"e31=", "YR==", "e30"})
    EXPECT_EQ(base::base64_decode(stray), std::nullopt) << stray;
}

}  // namespace
}  // namespace corvane::models
