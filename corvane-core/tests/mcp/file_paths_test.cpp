// The check of a path an agent names for a tool to write, against a real temporary directory.

#include "mcp/tools/file_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/blocking_pool.h"
#include "support/files.h"
#include "support/runtime.h"

namespace corvane::mcp::tools::file_paths {
namespace {

namespace fs = std::filesystem;

struct ResolveOutputPathTest : ::testing::Test {
  fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "corvane-paths-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    return fs::path(pattern);
  }();
  base::ThreadBlockingPool pool{1};
  corvane::testing::Runtime runtime;

  ~ResolveOutputPathTest() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  std::expected<fs::path, std::string> resolve(std::string path, std::string label = "HAR",
                                               std::string extension = "har") {
    return runtime.run(resolve_output_path(std::move(path), std::move(label), std::move(extension), &pool));
  }
};

TEST_F(ResolveOutputPathTest, AcceptsAndTrims) {
  const std::string d = dir.string();
  EXPECT_EQ(resolve("  " + d + "/run.har \t"), fs::path(d + "/run.har"));
  EXPECT_EQ(resolve(d + "/run.HAR"), fs::path(d + "/run.HAR"));
  EXPECT_EQ(resolve(d + "/archive.tar.har"), fs::path(d + "/archive.tar.har"));
  // An existing file is accepted: the caller replaces it.
  corvane::testing::put_file(dir / "old.json", "{}");
  EXPECT_EQ(resolve(d + "/old.json", "Bundle", "json"), fs::path(d + "/old.json"));
}

TEST_F(ResolveOutputPathTest, RefusalsInTheOrderOfTheChecks) {
  const std::string d = dir.string();
  fs::create_directory(dir / "out.json");
  fs::create_symlink(dir / "out.json", dir / "link.json");
  struct Case {
    std::string path;
    std::string label, extension;
    std::string message;
  };
  const Case cases[] = {
      {d + "/victim.txt" + std::string("\0.har", 5), "HAR", "har",
       "HAR path must not contain control characters: \"" + d + "/victim.txt\\u{0}.har\""},
      {std::string("rel\x1b.har"), "HAR", "har",
       "HAR path must not contain control characters: \"rel\\u{1b}.har\""},
      {d + "/next\xC2\x85line.har", "HAR", "har",
       "HAR path must not contain control characters: \"" + d + "/next\\u{85}line.har\""},
      {"run.har", "HAR", "har", "HAR path must be absolute: run.har"},
      {" relative/x.json ", "Bundle", "json", "Bundle path must be absolute:  relative/x.json "},
      {d + "/run.json", "HAR", "har", "HAR path must end in .har: " + d + "/run.json"},
      {d + "/run", "HAR", "har", "HAR path must end in .har: " + d + "/run"},
      {d + "/.har", "HAR", "har", "HAR path must end in .har: " + d + "/.har"},
      {d + "/x.\xFF", "HAR", "\xFF", "HAR path must end in .\xFF: " + d + "/x.\xFF"},
      {"/no/such/dir/out.json", "Bundle", "json", "Bundle directory does not exist: /no/such/dir"},
      {"  /no/such/dir/out.json", "Bundle", "json", "Bundle directory does not exist: /no/such/dir"},
      {d + "/out.json", "Bundle", "json", "Bundle path is a directory: " + d + "/out.json"},
      {d + "/link.json", "Bundle", "json", "Bundle path is a directory: " + d + "/link.json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve(c.path, c.label, c.extension), std::unexpected(c.message)) << c.path;
  // Nothing was made.
  EXPECT_FALSE(fs::exists(dir / "run.json"));
}

TEST(PathPartsTest, ExtensionAndParentOfTheLastComponent) {
  EXPECT_EQ(path_extension("/tmp/run.har"), "har");
  EXPECT_EQ(path_extension("/tmp/run.har/"), "har");
  EXPECT_EQ(path_extension("/tmp/run.har/."), "har");
  EXPECT_EQ(path_extension("/tmp/run."), "");
  EXPECT_EQ(path_extension("/tmp/.har"), std::nullopt);
  EXPECT_EQ(path_extension("/tmp/.."), std::nullopt);
  EXPECT_EQ(path_extension("/"), std::nullopt);
  EXPECT_EQ(path_parent("/tmp/run.har"), "/tmp");
  EXPECT_EQ(path_parent("/run.har"), "/");
  EXPECT_EQ(path_parent("/"), std::nullopt);
}

}  // namespace
}  // namespace corvane::mcp::tools::file_paths
