// The shell's door as a page meets it, over the recording shell and the real dispatcher: the
// invoke key and our own pages, the window grants of the shell's commands, the opener's scope and
// the navigation lock; the embedded assets with their fallbacks, the context and the exit order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <unistd.h>
#include <future>
#include <mutex>
#include <thread>

#include "app/desktop_event_sink.h"
#include "app/exit_sequence.h"
#include "context/app_context.h"
#include "context/assets.h"
#include "context/permissions.h"
#include "ipc/dispatcher.h"
#include "shell/headless_shell.h"
#include "shell/navigation.h"
#include "shell/recording_shell.h"
#include "shell/router.h"
#include "support/runtime.h"

namespace corvane::shell {
namespace {

using nlohmann::json;

class RecordingOpener : public Opener {
 public:
  std::optional<std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return std::nullopt;
  }
  std::vector<std::string> opened;
};

constexpr std::string_view kOurPage = "corvane-app://localhost/index.html";

class DoorTest : public ::testing::Test {
 protected:
  DoorTest() { ipc::bind_all(dispatcher_); }

  // Routes one message and returns its answer.
  ipc::Answer send(json message, std::string label = "main", std::string_view page = kOurPage) {
    std::optional<ipc::Answer> got;
    if (!message.contains("key")) message["key"] = router_.invoke_key();
    router_.route(message.dump(), std::move(label), page, ipc::Responder([&](ipc::Answer a) { got = a; }));
    EXPECT_TRUE(got) << message.dump();
    return got.value_or(ipc::Answer{});
  }
  static std::string failure(const ipc::Answer& a) {
    EXPECT_FALSE(a.ok) << a.json;
    auto j = json::parse(a.json, nullptr, false);
    return j.is_string() ? j.get<std::string>() : a.json;
  }

  corvane::testing::Runtime runtime_{1};
  context::AppContext context_ = *context::build_app_context("3.13.0", context::FrontendAssets{});
  RecordingShell shell_;
  RecordingOpener opener_;
  ipc::ManagedStates states_;
  ipc::Dispatcher dispatcher_{states_, &shell_, runtime_.executor()};
  CallRouter router_{new_invoke_key(), shell_, context_, opener_,
                     [this](ipc::Call& c) { return dispatcher_.invoke_handler(c); }};
};

TEST_F(DoorTest, ACallWithoutOurKeyOrFromAPageNotOursRunsNothing) {
  for (const char* cmd : {"plugin:process|exit", "e2e_expire_breakpoint", "no_such_command"}) {
    EXPECT_EQ(failure(send({{"cmd", cmd}, {"key", "0000"}})),
              fmt::format("Command {} not allowed by ACL", cmd));
    EXPECT_EQ(failure(send({{"cmd", cmd}}, "main", "http://127.0.0.1:8080/")),
              fmt::format("Command {} not allowed by ACL", cmd));
    EXPECT_EQ(failure(send({{"cmd", cmd}}, "main", "corvane://localhost/")),
              fmt::format("Command {} not allowed by ACL", cmd));
  }
  EXPECT_TRUE(shell_.exits().empty());
}

TEST_F(DoorTest, ShellCommandsFollowTheWindowGrantsProgramCommandsDoNot) {
  // Granted to the seven label patterns only; letter case and extra characters count.
  for (const char* label :
       {"main", "settings", "ssl-manager", "tool-", "tool-diff", "breakpoint-7", "repeat-x", "rule-editor-1"})
    EXPECT_EQ(send({{"cmd", "plugin:window|minimize"}}, label), (ipc::Answer{true, "null"})) << label;
  for (const char* label : {"Main", "main2", "mains", "other", "", "toolbox"}) {
    EXPECT_EQ(failure(send({{"cmd", "plugin:window|minimize"}}, label)),
              "Command plugin:window|minimize not allowed by ACL")
        << label;
    // The program's own commands still reach the dispatcher from there.
    EXPECT_EQ(failure(send({{"cmd", "e2e_expire_breakpoint"}}, label)),
              "e2e_expire_breakpoint is only available in debug builds");
  }
  EXPECT_EQ(shell_.window_operations().size(), 8u);
  // Not granted at all: window moves and sizes, notifications, global shortcuts.
  for (const char* cmd : {"plugin:window|set_size", "plugin:window|create", "plugin:notification|notify",
                          "plugin:global-shortcut|register", "plugin:fs|copy_file"})
    EXPECT_EQ(failure(send({{"cmd", cmd}})), fmt::format("Command {} not allowed by ACL", cmd));
  EXPECT_EQ(failure(send({{"cmd", "Start_proxy"}})), "Command Start_proxy not found");
  EXPECT_EQ(send({{"cmd", "plugin:app|name"}}), (ipc::Answer{true, R"("Corvane")"}));
  EXPECT_EQ(send({{"cmd", "plugin:app|version"}}), (ipc::Answer{true, R"("3.13.0")"}));
  EXPECT_EQ(send({{"cmd", "plugin:path|join"}, {"args", {{"paths", {"/a", "b/../c", "d.txt"}}}}}),
            (ipc::Answer{true, R"("/a/c/d.txt")"}));
  EXPECT_EQ(send({{"cmd", "plugin:path|extname"}, {"args", {{"path", "/x/y.tar.gz"}}}}),
            (ipc::Answer{true, R"("gz")"}));
  // Granted, not served yet in this build.
  EXPECT_EQ(failure(send({{"cmd", "plugin:dialog|open"}})), "Command plugin:dialog|open not found");
  EXPECT_EQ(send({{"cmd", "plugin:clipboard-manager|write_text"}, {"args", {{"text", "copied"}}}}),
            (ipc::Answer{true, "null"}));
  EXPECT_EQ(send({{"cmd", "plugin:clipboard-manager|read_text"}}), (ipc::Answer{true, R"("copied")"}));
  shell_.answer_dialogs(false);
  EXPECT_EQ(send({{"cmd", "plugin:dialog|confirm"}, {"args", {{"message", "Delete?"}}}}),
            (ipc::Answer{true, "false"}));
  EXPECT_EQ(shell_.dialogs(), (std::vector<std::string>{"confirm: Delete?"}));
  EXPECT_EQ(context::allowed_commands().size(), 126u);
}

TEST_F(DoorTest, EventsAndArgumentsCrossUnchanged) {
  EXPECT_EQ(send({{"cmd", "plugin:event|emit"}, {"args", {{"event", "ui:ping"}, {"payload", {{"b", 1}}}}}}),
            (ipc::Answer{true, "null"}));
  ASSERT_EQ(shell_.emitted().size(), 1u);
  EXPECT_EQ(shell_.emitted()[0].event, "ui:ping");
  EXPECT_EQ(shell_.emitted()[0].payload, R"({"b":1})");
  EXPECT_FALSE(send({{"cmd", "plugin:event|emit"}, {"args", {{"event", "bad name!"}}}}).ok);
  // A bytes payload reaches the dispatcher as bytes (a command that needs no state, which this test
  // does not manage).
  EXPECT_EQ(failure(send({{"cmd", "validate_rule_url_pattern"}, {"bytes", {1, 2}}})),
            "invalid args `urlPattern` for command `validate_rule_url_pattern`: command "
            "validate_rule_url_pattern expected a value for key urlPattern but the IPC call used a bytes "
            "payload");
}

TEST_F(DoorTest, TheOpenerKeepsToItsScope) {
  for (const char* url : {"https://example.test/a", "http://127.0.0.1/", "mailto:a@b.test", "tel:+331"})
    EXPECT_TRUE(send({{"cmd", "plugin:opener|open_url"}, {"args", {{"url", url}}}}).ok) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "corvane://open", "HTTPS://x", ""})
    EXPECT_EQ(failure(send({{"cmd", "plugin:opener|open_url"}, {"args", {{"url", url}}}})),
              fmt::format("Not allowed to open url {}", url));
  EXPECT_EQ(opener_.opened.size(), 4u);
}

TEST_F(DoorTest, FileCommandsStayInsideTheHomeAndDataFolders) {
  const auto root = std::filesystem::temp_directory_path() / fmt::format("corvane-fs-{}", ::getpid());
  const auto home = root / "home", data = root / "data", outside = root / "outside";
  for (const auto& d : {home, data, outside}) std::filesystem::create_directories(d);
  std::filesystem::create_directory_symlink(outside, home / "link");
  router_.set_fs_roots({home, data});
  const auto fs = [&](const char* cmd, json args) {
    return send({{"cmd", fmt::format("plugin:fs|{}", cmd)}, {"args", args}});
  };
  const std::string file = (home / "notes.txt").string();
  EXPECT_EQ(fs("write_text_file", {{"path", file}, {"contents", "héllo"}}), (ipc::Answer{true, "null"}));
  EXPECT_EQ(fs("read_text_file", {{"path", file}}), (ipc::Answer{true, R"("héllo")"}));
  EXPECT_EQ(fs("exists", {{"path", (data / "none").string()}}), (ipc::Answer{true, "false"}));
  for (const std::string& path :
       {(outside / "x").string(), (home / "link" / "x").string(), (home / ".." / "outside" / "x").string(),
        std::string("/etc/passwd"), std::string("relative.txt")}) {
    const auto refused = fs("write_text_file", {{"path", path}, {"contents", "x"}});
    EXPECT_EQ(failure(refused),
              fmt::format("forbidden path: {}, maybe it is not allowed on the scope", path));
  }
  EXPECT_FALSE(std::filesystem::exists(outside / "x"));
  EXPECT_EQ(failure(fs("read_text_file", {{"path", "/etc/hostname"}})),
            "forbidden path: /etc/hostname, maybe it is not allowed on the scope");
  std::filesystem::remove_all(root);
}

TEST(Navigation, EveryFrameStaysOnOurScheme) {
  struct Case {
    const char* uri;
    Navigation expected;
  } cases[] = {
      {"corvane-app://localhost/", Navigation::Allow},
      {"corvane-app://localhost/settings?x=1", Navigation::Allow},
      {"http://127.0.0.1:9000/evil", Navigation::OpenExternally},
      {"https://example.test/", Navigation::OpenExternally},
      {"mailto:someone@example.test", Navigation::OpenExternally},
      {"tel:123", Navigation::OpenExternally},
      {"file:///etc/passwd", Navigation::Refuse},
      {"about:blank", Navigation::Refuse},
      {"data:text/html,<script>1</script>", Navigation::Refuse},
      {"javascript:alert(1)", Navigation::Refuse},
      {"corvane://open?x", Navigation::Refuse},
      {"corvane-app:relative", Navigation::Refuse},
      {"HTTP://127.0.0.1/", Navigation::Refuse},  // outside the opener's exact patterns
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.uri), c.expected) << c.uri;
}

TEST(Permissions, GlobsMatchTheWholeLabel) {
  EXPECT_TRUE(context::glob_match("tool-*", "tool-"));
  EXPECT_TRUE(context::glob_match("a*b*c", "aXbYbc"));
  EXPECT_FALSE(context::glob_match("a*b*c", "aXbYbcd"));
  EXPECT_FALSE(context::glob_match("main", "main "));
  EXPECT_TRUE(context::glob_match("*", ""));
}

TEST(Permissions, TheFsScopeIsTheHomeAndDataFolders) {
  const std::filesystem::path home = "/home/u", data = "/var/data/com.halvik.corvane";
  EXPECT_TRUE(context::fs_path_allowed("/home/u/a/b.txt", home, data));
  EXPECT_TRUE(context::fs_path_allowed("/var/data/com.halvik.corvane/x.json", home, data));
  EXPECT_FALSE(context::fs_path_allowed("/etc/passwd", home, data));
  EXPECT_FALSE(context::fs_path_allowed("/home/u/../v/x", home, data));
  EXPECT_FALSE(context::fs_path_allowed("/home/user2/x", home, data));
  EXPECT_FALSE(context::fs_path_allowed("a/b", home, data));
}

std::vector<unsigned char> brotli(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(Assets, PathsFallBackToTheEntryPage) {
  const auto index = brotli("<index>"), app = brotli("app();"), settings = brotli("<settings>"),
             docs = brotli("<docs>");
  const std::vector<unsigned char> broken = {1, 2, 3, 4};
  const context::AssetEntry entries[] = {
      {"/assets/broken.js", broken}, {"/assets/index-abcd1234.js", app}, {"/docs/index.html", docs},
      {"/index.html", index},        {"/settings.html", settings},
  };
  const context::FrontendAssets assets(entries);
  const auto body = [&](std::string_view path) {
    auto served = assets.serve(path);
    return served ? std::string(served->body.begin(), served->body.end()) : std::string("<none>");
  };
  EXPECT_EQ(body("/"), "<index>");
  EXPECT_EQ(body(""), "<index>");
  EXPECT_EQ(body("/assets/index-abcd1234.js"), "app();");
  EXPECT_EQ(body("/assets/index-ffff0000.js"), "<index>");
  EXPECT_EQ(body("/settings"), "<settings>");
  EXPECT_EQ(body("/docs/"), "<docs>");
  EXPECT_EQ(body("/assets/"), "<index>");
  EXPECT_EQ(body("/Index.html"), "<index>");
  // A stream that does not decompress is a missing file, not a failed request.
  EXPECT_EQ(body("/assets/broken.js"), "<index>");
  EXPECT_FALSE(assets.get("/assets/broken.js"));
  EXPECT_EQ(assets.get("index.html").value().size(), 7u);
  EXPECT_EQ(context::mime_type_for("/assets/a.js"), "text/javascript");
}

TEST(Assets, TheBuildsTableHoldsThePlaceholderPage) {
  const context::FrontendAssets assets;
  auto index = assets.get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(std::string(index->begin(), index->end()).find("<title>Corvane</title>"), std::string::npos);
}

TEST(AppContext, VersionIdentityAndPluginSettings) {
  const auto ctx = context::build_app_context("3.13.0", context::FrontendAssets{});
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->version, (context::SemanticVersion{3, 13, 0, "", ""}));
  EXPECT_TRUE(ctx->version < *context::SemanticVersion::parse("3.13.1"));
  EXPECT_TRUE(ctx->version < *context::SemanticVersion::parse("3.14.0"));
  EXPECT_TRUE(*context::SemanticVersion::parse("3.14.0-beta.1") < *context::SemanticVersion::parse("3.14.0"));
  EXPECT_EQ(ctx->plugin_settings["deep-link"], json({{"desktop", {{"schemes", {"corvane"}}}}}));
  EXPECT_EQ(ctx->updater_pubkey(), "");  // no key unless the build sets one
  EXPECT_FALSE(ctx->plugin_settings.contains("fs"));
  EXPECT_EQ(ctx->default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx->default_window_icon.rgba[3], 0);  // a transparent corner
  for (const char* bad : {"3.13", "3.13.0.1", "03.1.0", "3.x.0", "3.13.0-", ""})
    EXPECT_FALSE(context::SemanticVersion::parse(bad)) << bad;
}

TEST(AppContextDeathTest, AFailedBuildExits101BeforeAnyWindow) {
  EXPECT_EXIT(context::build_app_context_or_exit("not a version", context::FrontendAssets{}),
              ::testing::ExitedWithCode(101), "the generated application context panicked during creation");
}

TEST(ExitSequence, ShutsDownOnceThenFlushesInOrder) {
  std::vector<std::string> ran;
  app::ExitSequence exit({[&] { ran.push_back("shutdown"); }, [&] { ran.push_back("geometry"); },
                          [&] { ran.push_back("final flush"); }, [&] { ran.push_back("installer"); }});
  exit.on_run_event(RunEvent::ExitRequested);
  EXPECT_EQ(ran, (std::vector<std::string>{"shutdown"}));
  exit.on_run_event(RunEvent::ExitRequested);
  exit.on_run_event(RunEvent::Exit);
  exit.on_run_event(RunEvent::Exit);
  EXPECT_EQ(ran, (std::vector<std::string>{"shutdown", "geometry", "final flush", "installer"}));
  // An exit with no request before it still shuts down first.
  ran.clear();
  app::ExitSequence direct(
      {[&] { ran.push_back("shutdown"); }, {}, [&] { ran.push_back("final flush"); }, {}});
  direct.on_run_event(RunEvent::Exit);
  EXPECT_EQ(ran, (std::vector<std::string>{"shutdown", "final flush"}));
}

}  // namespace
}  // namespace corvane::shell

namespace corvane::app {
namespace {

TEST(DesktopEventSink, CarriesEventsAndPostsNativeWork) {
  shell::RecordingShell shell;
  std::vector<std::string> ran;
  DesktopEventSink sink(shell, [&] { ran.push_back("menus"); });
  ASSERT_TRUE(sink.emit_json("proxy:status", R"({"isRunning":true,"port":1,"allowLan":false})"));
  EXPECT_EQ(shell.emitted().at(0).payload, R"({"isRunning":true,"port":1,"allowLan":false})");
  EXPECT_FALSE(sink.emit_json("bad name", "null"));
  // From a worker thread the rebuild is only posted; it runs on the main thread's turn.
  std::thread([&] { sink.menus_changed(); }).join();
  EXPECT_TRUE(ran.empty());
  sink.close_breakpoint_editor("nope");  // no editor open: nothing closes
  shell::WindowSpec editor;
  editor.label = "breakpoint-h1";
  ASSERT_FALSE(shell.create_window(editor));
  sink.close_breakpoint_editor("h1");
  EXPECT_EQ(shell.run_posted(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"menus"}));
  EXPECT_EQ(shell.window_labels(), (std::vector<std::string>{}));
  EXPECT_FALSE(shell.has_window("breakpoint-h1"));
}

}  // namespace
}  // namespace corvane::app

namespace corvane::shell {
namespace {

TEST(HeadlessShell, OpensNothingRunsPostedWorkInOrderAndExitsOnce) {
  corvane::testing::Runtime runtime{2};
  std::vector<int> codes;
  HeadlessShell shell(runtime.executor(), [&](int code) { codes.push_back(code); });
  WindowSpec spec;
  spec.label = "main";
  EXPECT_EQ(shell.create_window(spec), "no display to open the window `main` on");
  EXPECT_FALSE(shell.emit("proxy:status", "{}"));
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(shell.post([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      if (i == 49) done.set_value();
    }));
  done.get_future().wait();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  shell.exit(3);
  shell.exit(4);
  EXPECT_EQ(codes, (std::vector<int>{3}));
  EXPECT_FALSE(shell.post([] {}));
}

}  // namespace
}  // namespace corvane::shell
