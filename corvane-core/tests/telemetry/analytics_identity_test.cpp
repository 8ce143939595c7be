// The install's analytics id: UUID forms normalised, a stored id read without rewriting, an older
// file copied, a new version 4 id when none is usable, and the internal install marker.
#include "telemetry/analytics_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/files.h"

namespace corvane::analytics::identity {
namespace {

using corvane::testing::ScratchDir;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(AnalyticsIdentityTest, UuidFormsNormalise) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {id, id},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E\n", id},
      {"0f8fad5bd9cb469fa16570867728950e", id},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", id},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", id},
      {"\u00a0 0f8fad5b-d9cb-469f-a165-70867728950e \t", id},
      {"", std::nullopt},
      {"not a uuid", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", std::nullopt},
      {"0g8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(normalize_uuid(text), want) << text;
}

TEST(AnalyticsIdentityTest, StoredIdIsReadWithoutRewriting) {
  ScratchDir dir;
  write(dir.path() / kDistinctIdFile, "0F8FAD5B-D9CB-469F-A165-70867728950E\n");
  EXPECT_EQ(load_or_create_anonymous_distinct_id(dir.path()), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(read_all(dir.path() / kDistinctIdFile), "0F8FAD5B-D9CB-469F-A165-70867728950E\n");
}

TEST(AnalyticsIdentityTest, OlderFileIsCopiedAndKept) {
  ScratchDir dir;
  write(dir.path() / kLegacyDistinctIdFile, "{0F8FAD5BD9CB469FA16570867728950E}");
  EXPECT_EQ(load_or_create_anonymous_distinct_id(dir.path()), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(read_all(dir.path() / kDistinctIdFile), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / kLegacyDistinctIdFile));
}

TEST(AnalyticsIdentityTest, NoUsableFileMakesAndWritesAVersionFourId) {
  ScratchDir dir;
  write(dir.path() / kDistinctIdFile, "junk");
  write(dir.path() / kLegacyDistinctIdFile, "");
  const std::string id = load_or_create_anonymous_distinct_id(dir.path());
  EXPECT_TRUE(
      std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(read_all(dir.path() / kDistinctIdFile), id);
  EXPECT_EQ(load_or_create_anonymous_distinct_id(dir.path()), id);
}

TEST(AnalyticsIdentityTest, AnUnwritableFolderStillGivesTheRunAnId) {
  ScratchDir dir;
  write(dir.path() / "blocker", "x");
  const auto id = load_or_create_anonymous_distinct_id(dir.path() / "blocker" / "data");
  EXPECT_EQ(id.size(), 36u);
}

TEST(AnalyticsIdentityTest, OnlyARegularFileMarksAnInternalInstall) {
  ScratchDir dir;
  EXPECT_FALSE(is_internal_install(dir.path()));
  std::filesystem::create_directory(dir.path() / kInternalMarkerFile);
  EXPECT_FALSE(is_internal_install(dir.path()));
  std::filesystem::remove(dir.path() / kInternalMarkerFile);
  write(dir.path() / kInternalMarkerFile, "");
  EXPECT_TRUE(is_internal_install(dir.path()));
}

}  // namespace
}  // namespace corvane::analytics::identity
