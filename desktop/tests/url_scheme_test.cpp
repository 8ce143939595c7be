// The desktop entry that hands our links to this program, in folders of the test's own.
#include "app/url_scheme.h"

#include <gtest/gtest.h>

#include <map>

#include "support/files.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using platform::RecordingCommandRunner;

struct UrlScheme : ::testing::Test {
  corvane::testing::ScratchDir dir;
  std::map<std::string, std::string> vars{{"HOME", (dir / "home").string()},
                                          {"XDG_DATA_HOME", (dir / "data").string()}};
  shell::EnvLookup env = [this](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  fs::path entry() const { return dir / "data/applications/corvane.desktop"; }
};

TEST_F(UrlScheme, TheEntryNamesTheProgramAndIsMadeTheHandlerOnlyWhenItChanges) {
  RecordingCommandRunner runner;
  runner.on({"xdg-mime", "default"}, RecordingCommandRunner::exits(0));
  EXPECT_EQ(register_url_scheme(env, "/opt/Corvane $HOME/corvane", runner),
            (std::expected<bool, std::string>(true)));
  const std::string text = corvane::testing::file_text(entry());
  EXPECT_NE(text.find("Exec=\"/opt/Corvane \\$HOME/corvane\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MimeType=x-scheme-handler/corvane;\n"), std::string::npos) << text;
  ASSERT_EQ(runner.lines().size(), 1u);
  EXPECT_EQ(runner.lines()[0].program, "xdg-mime");
  EXPECT_EQ(runner.lines()[0].args,
            (std::vector<std::string>{"default", "corvane.desktop", "x-scheme-handler/corvane"}));

  // The next start finds it as it should be and leaves the user's choice of handler alone.
  EXPECT_EQ(register_url_scheme(env, "/opt/Corvane $HOME/corvane", runner),
            (std::expected<bool, std::string>(false)));
  EXPECT_EQ(runner.lines().size(), 1u);
  // A program that moved is named again.
  EXPECT_EQ(register_url_scheme(env, "/usr/bin/corvane", runner), (std::expected<bool, std::string>(true)));
  EXPECT_NE(corvane::testing::file_text(entry()).find("Exec=\"/usr/bin/corvane\" %u\n"), std::string::npos);
  EXPECT_EQ(runner.lines().size(), 2u);

  // Without a data folder of its own the entry goes under the home folder's.
  vars.erase("XDG_DATA_HOME");
  EXPECT_EQ(register_url_scheme(env, "/usr/bin/corvane", runner), (std::expected<bool, std::string>(true)));
  EXPECT_TRUE(fs::exists(dir / "home/.local/share/applications/corvane.desktop"));
}

TEST_F(UrlScheme, AHandlerThatCannotBeSetIsSaidAndAskedAgainAtTheNextStart) {
  RecordingCommandRunner missing;  // no xdg-mime on this machine
  auto failed = register_url_scheme(env, "/usr/bin/corvane", missing);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("xdg-mime"), std::string::npos) << failed.error();
  EXPECT_FALSE(fs::exists(entry()));

  RecordingCommandRunner refusing;
  refusing.on({"xdg-mime"}, RecordingCommandRunner::exits(4, "", "no such desktop\n"));
  failed = register_url_scheme(env, "/usr/bin/corvane", refusing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "xdg-mime ended with exit status 4: no such desktop\n");
  EXPECT_EQ(refusing.lines().size(), 1u);
  EXPECT_FALSE(fs::exists(entry()));

  vars.clear();
  failed = register_url_scheme(env, "/usr/bin/corvane", refusing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("no folder for the desktop entry: ")) << failed.error();
}

}  // namespace
}  // namespace corvane::app
