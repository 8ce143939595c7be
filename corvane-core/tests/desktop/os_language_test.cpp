// The system language as GLib reports it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "desktop/appearance.h"

namespace corvane::desktop {
namespace {

TEST(OsLanguage, GlibNamesWithoutCodesetOrModifier) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(os_language_tag(Names{"fr_CA.UTF-8", "fr_CA", "fr", "C"}), "fr_CA");
  EXPECT_EQ(os_language_tag(Names{"de_DE@euro", "de", "C"}), "de_DE");
  EXPECT_EQ(os_language_tag(Names{"C.UTF-8", "C"}), std::nullopt);
  EXPECT_EQ(os_language_tag(Names{"POSIX"}), std::nullopt);
  EXPECT_EQ(os_language_tag(Names{}), std::nullopt);
  // "fr.UTF-8" alone would not map: the codeset must go before the tag is read.
  EXPECT_EQ(Locale::from_language_tag(*os_language_tag(Names{"fr.UTF-8"})), Locale::French);
}

TEST(OsLanguage, FromTheEnvironment) {
  const char* saved = getenv("LANGUAGE");
  std::string previous = saved ? saved : "";
  setenv("LANGUAGE", "fr_CA:en", 1);
  EXPECT_EQ(system_language_tag(), "fr_CA");
  setenv("LANGUAGE", "de_DE", 1);
  EXPECT_EQ(system_language_tag(), "de_DE");
  if (saved)
    setenv("LANGUAGE", previous.c_str(), 1);
  else
    unsetenv("LANGUAGE");
}

}  // namespace
}  // namespace corvane::desktop
