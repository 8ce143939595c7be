// Random UUIDs are version 4, lowercase and hyphenated.
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace corvane::base {
namespace {

TEST(Uuid, RandomVersion4InLowerCaseHyphenatedText) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
}

}  // namespace
}  // namespace corvane::base
