// The shell's door as a page meets it, over the recording shell and the real dispatcher: the
// invoke key and our own pages, the window grants of the shell's commands, the opener's scope and
// the navigation lock; the embedded assets with their fallbacks, the context and the exit order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <brotli/encode.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "app/desktop_event_sink.h"
#include "app/exit_sequence.h"
#include "base/unicode.h"
#include "context/app_context.h"
#include "context/assets.h"
#include "context/permissions.h"
#include "desktop/notifications.h"
#include "health/types.h"
#include "ipc/dispatcher.h"
#include "platform/notifier.h"
#include "shell/base_dirs.h"
#include "shell/fs_commands.h"
#include "shell/headless_shell.h"
#include "shell/navigation.h"
#include "shell/recording_shell.h"
#include "shell/router.h"
#include "state/app_state.h"
#include "support/runtime.h"
#include "updater/signature.h"
#include "updater_keys.h"

namespace corvane::shell {
namespace {

using nlohmann::json;

class RecordingOpener : public Opener {
 public:
  std::optional<std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return std::nullopt;
  }
  std::optional<std::string> reveal(const std::filesystem::path& path) override {
    revealed.push_back(path.string());
    return std::nullopt;
  }
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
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
  EXPECT_EQ(failure(send({{"cmd", "plugin:image|new"}})), "Command plugin:image|new not found");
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
  // Elements that are not bytes are refused, never wrapped or read as 0.
  EXPECT_EQ(failure(send({{"cmd", "validate_rule_url_pattern"}, {"bytes", {1, 256}}})),
            "malformed IPC message: bytes payload element 1 is not a byte");
  EXPECT_EQ(failure(send({{"cmd", "validate_rule_url_pattern"}, {"bytes", {"x"}}})),
            "malformed IPC message: bytes payload element 0 is not a byte");
  EXPECT_EQ(failure(send({{"cmd", "validate_rule_url_pattern"}, {"bytes", {-1}}})),
            "malformed IPC message: bytes payload element 0 is not a byte");
}

TEST_F(DoorTest, TheOpenerKeepsToItsScope) {
  for (const char* url : {"https://example.test/a", "http://127.0.0.1/", "mailto:a@b.test", "tel:+331"})
    EXPECT_TRUE(send({{"cmd", "plugin:opener|open_url"}, {"args", {{"url", url}}}}).ok) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "corvane://open", "HTTPS://x", ""})
    EXPECT_EQ(failure(send({{"cmd", "plugin:opener|open_url"}, {"args", {{"url", url}}}})),
              fmt::format("Not allowed to open url {}", url));
  EXPECT_EQ(opener_.opened.size(), 4u);
}

// A scratch folder with a home (its download folder in it) and a data directory inside it, gone at
// the end.
struct ScratchHome {
  ScratchHome() {
    for (const auto& d : {downloads, exports, outside}) std::filesystem::create_directories(d);
  }
  ~ScratchHome() { std::filesystem::remove_all(root); }
  void write(const std::filesystem::path& path, std::string_view content) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  FsRoots roots() const { return {home, downloads, data}; }
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / fmt::format("corvane-shell-{}-{}", ::getpid(), ::rand());
  std::filesystem::path home = root / "home", data = root / "data", outside = root / "outside";
  std::filesystem::path downloads = home / "Downloads", exports = data / "exports";
};

std::string scope_refusal(const std::string& path) {
  return fmt::format("forbidden path: {}, maybe it is not allowed on the scope", path);
}

TEST_F(DoorTest, FileCommandsReachTheDownloadsTheExportsAndWhatTheUserPicked) {
  ScratchHome scratch;
  scratch.write(scratch.home / ".bashrc", "# the user's own\n");
  scratch.write(scratch.data / "settings.json", "{}");
  std::filesystem::create_directory_symlink(scratch.outside, scratch.downloads / "link");
  router_.set_fs_roots(scratch.roots());
  const auto fs = [&](const char* cmd, json args) {
    return send({{"cmd", fmt::format("plugin:fs|{}", cmd)}, {"args", args}});
  };
  const auto write = [&](const std::filesystem::path& path) {
    return fs("write_text_file", {{"path", path.string()}, {"contents", "héllo"}});
  };
  const auto read = [&](const std::filesystem::path& path) {
    return fs("read_text_file", {{"path", path.string()}});
  };
  for (const auto& path : {scratch.downloads / "notes.txt", scratch.exports / "a.har"}) {
    EXPECT_EQ(write(path), (ipc::Answer{true, "null"})) << path;
    EXPECT_EQ(read(path), (ipc::Answer{true, R"("héllo")"})) << path;
  }
  EXPECT_EQ(fs("exists", {{"path", (scratch.exports / "none").string()}}), (ipc::Answer{true, "false"}));
  // The shell's start-up files, the rest of the home folder, the data directory's own files and
  // everything outside are out of reach, to write and to read.
  for (const std::string& path :
       {(scratch.home / ".bashrc").string(), (scratch.home / "notes.txt").string(),
        (scratch.home / ".config/autostart/x.desktop").string(), (scratch.data / "settings.json").string(),
        (scratch.outside / "x").string(), (scratch.downloads / "link" / "x").string(),
        (scratch.downloads / ".." / ".bashrc").string(), scratch.downloads.string(),
        std::string("/etc/passwd"), std::string("relative.txt")}) {
    EXPECT_EQ(failure(write(path)), scope_refusal(path));
    EXPECT_EQ(failure(read(path)), scope_refusal(path));
    EXPECT_EQ(failure(fs("remove", {{"path", path}})), scope_refusal(path));
  }
  EXPECT_FALSE(std::filesystem::exists(scratch.outside / "x"));
  std::ifstream bashrc(scratch.home / ".bashrc");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bashrc), {}), "# the user's own\n");

  // A file picked to save may be written; one picked to open only read; a folder picked to open
  // is read below it.
  const auto pick = [&](const char* command, json options, const std::filesystem::path& chosen) {
    shell_.answer_file_dialogs({chosen.string()});
    EXPECT_EQ(send({{"cmd", fmt::format("plugin:dialog|{}", command)}, {"args", {{"options", options}}}}),
              (ipc::Answer{true, json(chosen.string()).dump()}));
  };
  const auto saved = scratch.home / "Documents" / "Current.corvane-scenario.json";
  std::filesystem::create_directories(saved.parent_path());
  pick("save", json::object(), saved);
  EXPECT_EQ(write(saved), (ipc::Answer{true, "null"}));
  EXPECT_EQ(read(saved), (ipc::Answer{true, R"("héllo")"}));
  EXPECT_EQ(failure(write(saved.parent_path() / "other.json")),
            scope_refusal((saved.parent_path() / "other.json").string()));
  const auto opened = scratch.outside / "bundle.json";
  scratch.write(opened, "{}");
  pick("open", json::object(), opened);
  EXPECT_EQ(read(opened), (ipc::Answer{true, R"("{}")"}));
  EXPECT_EQ(failure(write(opened)), scope_refusal(opened.string()));
  scratch.write(scratch.outside / "dir/inner.txt", "in");
  pick("open", {{"directory", true}}, scratch.outside / "dir");
  EXPECT_EQ(read(scratch.outside / "dir/inner.txt"), (ipc::Answer{true, R"("in")"}));
  EXPECT_EQ(failure(write(scratch.outside / "dir/inner.txt")),
            scope_refusal((scratch.outside / "dir/inner.txt").string()));
  EXPECT_EQ(failure(read(scratch.outside / "dirt.txt")),
            scope_refusal((scratch.outside / "dirt.txt").string()));
  // A cancelled picker grants nothing.
  shell_.answer_file_dialogs({});
  EXPECT_EQ(send({{"cmd", "plugin:dialog|save"}, {"args", json::object()}}), (ipc::Answer{true, "null"}));
  EXPECT_EQ(failure(write(scratch.home / ".bashrc")), scope_refusal((scratch.home / ".bashrc").string()));

  // The write would stop at the NUL and replace notes.txt.
  const std::string cut = (scratch.downloads / "notes.txt").string() + std::string("\0.bak", 5);
  EXPECT_EQ(failure(fs("write_text_file", {{"path", cut}, {"contents", "x"}})),
            "File path must not contain control characters: " + base::debug_quoted(cut));
  EXPECT_EQ(read(scratch.downloads / "notes.txt"), (ipc::Answer{true, R"("héllo")"}));
}

std::string content_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A link inside the folders is never followed: not one left dangling towards a start-up file (the
// write would create it), nor one between two folders of the scope. Links are removed themselves,
// never what they name.
TEST_F(DoorTest, FileCommandsNeverFollowALinkInsideTheFolders) {
  ScratchHome scratch;
  namespace fs = std::filesystem;
  scratch.write(scratch.home / ".bashrc", "# the user's own\n");
  scratch.write(scratch.downloads / "sub/inner.txt", "in");
  fs::create_symlink(scratch.home / ".profile", scratch.downloads / "dangle");
  fs::create_directory_symlink(scratch.downloads / "sub", scratch.downloads / "inner");
  scratch.write(scratch.exports / "a.har", "{}");
  fs::create_symlink(scratch.exports / "a.har", scratch.exports / "to-a.har");
  router_.set_fs_roots(scratch.roots());
  const auto fs_call = [&](const std::string& cmd, json args) {
    return send({{"cmd", "plugin:fs|" + cmd}, {"args", std::move(args)}});
  };
  const auto at = [](const fs::path& path) { return json{{"path", path.string()}}; };
  const json text = {{"path", (scratch.downloads / "dangle").string()}, {"contents", "x"}};
  struct Case {
    std::string command;
    json args;
  } cases[] = {
      {"write_text_file", text},
      {"create", at(scratch.downloads / "dangle")},
      {"read_text_file", at(scratch.downloads / "dangle")},
      {"read_file", at(scratch.exports / "to-a.har")},
      {"read_text_file_lines", at(scratch.exports / "to-a.har")},
      {"read_text_file", at(scratch.downloads / "inner/inner.txt")},
      {"write_text_file", {{"path", (scratch.downloads / "inner/new.txt").string()}, {"contents", "x"}}},
      {"mkdir", {{"path", (scratch.downloads / "inner/a/b").string()}, {"options", {{"recursive", true}}}}},
      {"mkdir", at(scratch.downloads / "dangle")},
      {"read_dir", at(scratch.downloads / "inner")},
      {"exists", at(scratch.downloads / "inner/inner.txt")},
      {"stat", at(scratch.downloads / "inner/inner.txt")},
      {"remove", at(scratch.downloads / "inner/inner.txt")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(fs_call(c.command, c.args)), fs_link_refusal(c.args.at("path").get<std::string>()))
        << c.command << " " << c.args;
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.home / ".profile")));
  EXPECT_FALSE(fs::exists(scratch.downloads / "sub/new.txt"));
  EXPECT_FALSE(fs::exists(scratch.downloads / "sub/a"));
  EXPECT_EQ(content_of(scratch.downloads / "sub/inner.txt"), "in");
  EXPECT_EQ(router_.line_readers().open_count(), 0u);

  // A final link is told as what it is; its folder lists it without opening it.
  EXPECT_EQ(fs_call("exists", at(scratch.downloads / "dangle")), (ipc::Answer{true, "true"}));
  EXPECT_EQ(json::parse(fs_call("stat", at(scratch.downloads / "dangle")).json),
            json({{"isFile", false}, {"isDirectory", false}, {"isSymlink", true}, {"size", 0}}));
  const auto listed = json::parse(fs_call("read_dir", at(scratch.downloads / "sub")).json);
  EXPECT_EQ(listed,
            json::parse(R"([{"name":"inner.txt","isDirectory":false,"isFile":true,"isSymlink":false}])"));
  // Removing a link, alone or with everything below it, takes the link and leaves its target.
  EXPECT_EQ(fs_call("remove",
                    {{"path", (scratch.downloads / "inner").string()}, {"options", {{"recursive", true}}}}),
            (ipc::Answer{true, "null"}));
  EXPECT_EQ(fs_call("remove", at(scratch.downloads / "dangle")), (ipc::Answer{true, "null"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.downloads / "inner")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.downloads / "dangle")));
  EXPECT_EQ(content_of(scratch.downloads / "sub/inner.txt"), "in");
  // Real folders below are made, listed and removed as before.
  EXPECT_EQ(
      fs_call("mkdir", {{"path", (scratch.downloads / "x/y").string()}, {"options", {{"recursive", true}}}}),
      (ipc::Answer{true, "null"}));
  EXPECT_EQ(
      fs_call("write_text_file", {{"path", (scratch.downloads / "x/y/z.txt").string()}, {"contents", "z"}}),
      (ipc::Answer{true, "null"}));
  EXPECT_EQ(
      fs_call("remove", {{"path", (scratch.downloads / "x").string()}, {"options", {{"recursive", true}}}}),
      (ipc::Answer{true, "null"}));
  EXPECT_FALSE(fs::exists(scratch.downloads / "x"));
  EXPECT_EQ(content_of(scratch.home / ".bashrc"), "# the user's own\n");
}

// Only regular files are read and written. A FIFO (an unpacked archive can hold one) is never
// opened in a way that waits for its other end, which would hold this command and every command
// behind it; a device or a socket is refused alike, and none of them is replaced by a write.
TEST_F(DoorTest, FileCommandsReadAndWriteOnlyRegularFiles) {
  ScratchHome scratch;
  namespace fs = std::filesystem;
  router_.set_fs_roots(scratch.roots());
  struct Special {
    fs::path path;
    const char* kind;
  };
  std::vector<Special> specials = {{scratch.downloads / "pipe", "a FIFO"},
                                   {scratch.exports / "sock", "a socket"}};
  ASSERT_EQ(::mkfifo(specials[0].path.c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(specials[1].path.native().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, specials[1].path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // A device node needs root to make: the null device's numbers under another name.
  if (::mknod((scratch.downloads / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0)
    specials.push_back({scratch.downloads / "null", "a character device"});
  // A file the user picked that is such a thing is refused as well.
  fs::create_symlink(specials[0].path, scratch.root / "picked-pipe");
  shell_.answer_file_dialogs({(scratch.root / "picked-pipe").string()});
  ASSERT_TRUE(send({{"cmd", "plugin:dialog|save"}, {"args", json::object()}}).ok);
  specials.push_back({scratch.root / "picked-pipe", "a FIFO"});

  // Seconds to wait for an answer: plenty for a command that does not wait, and less once one has.
  int patience = 20;
  const auto call = [&](const std::string& command, const fs::path& path) {
    json message = {{"cmd", "plugin:fs|" + command},
                    {"args", {{"path", path.string()}, {"contents", "written"}}},
                    {"key", router_.invoke_key()}};
    auto answer = std::async(std::launch::async, [&, message] {
      std::optional<ipc::Answer> got;
      router_.route(message.dump(), "main", kOurPage, ipc::Responder([&](ipc::Answer a) { got = a; }));
      return got.value_or(ipc::Answer{});
    });
    // A command that waits for a FIFO's other end never answers on its own: this end is opened, to
    // let it go, and the test fails.
    if (answer.wait_for(std::chrono::seconds(patience)) != std::future_status::ready) {
      ADD_FAILURE() << command << " " << path << " waited for the other end of the FIFO";
      patience = 1;
      const int other = ::open(specials[0].path.c_str(), O_RDWR | O_NONBLOCK);
      answer.wait_for(std::chrono::seconds(5));
      ::close(other);
    }
    return answer.get();
  };
  for (const auto& special : specials)
    for (const char* command :
         {"read_text_file", "read_file", "read_text_file_lines", "write_text_file", "create"})
      EXPECT_EQ(failure(call(command, special.path)),
                fmt::format("refused {}: it is {}, and only regular files are read or written here",
                            special.path.string(), special.kind))
          << command;
  EXPECT_EQ(router_.line_readers().open_count(), 0u);
  for (const auto& special : specials) EXPECT_FALSE(fs::is_regular_file(special.path)) << special.path;
  EXPECT_TRUE(fs::is_fifo(specials[0].path));
  ::close(sock);
  // The other commands tell them as what they are, and the door goes on serving.
  EXPECT_EQ(
      json::parse(send({{"cmd", "plugin:fs|stat"}, {"args", {{"path", specials[0].path.string()}}}}).json),
      json({{"isFile", false}, {"isDirectory", false}, {"isSymlink", false}, {"size", 0}}));
  EXPECT_EQ(send({{"cmd", "plugin:app|name"}}), (ipc::Answer{true, R"("Corvane")"}));
}

// A write makes a new file beside the name and renames it over the name: a hard link to a file
// outside the folders keeps that file's content, and the file written keeps its permissions.
TEST_F(DoorTest, AWriteReplacesTheFileSoAHardLinksOtherNamesKeepTheirContent) {
  ScratchHome scratch;
  namespace fs = std::filesystem;
  router_.set_fs_roots(scratch.roots());
  scratch.write(scratch.home / ".bashrc", "# the user's own\n");
  fs::create_hard_link(scratch.home / ".bashrc", scratch.downloads / "x");
  fs::permissions(scratch.downloads / "x",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto fs_call = [&](const char* command, const fs::path& path) {
    return send({{"cmd", fmt::format("plugin:fs|{}", command)},
                 {"args", {{"path", path.string()}, {"contents", "written"}}}});
  };
  EXPECT_EQ(fs_call("write_text_file", scratch.downloads / "x"), (ipc::Answer{true, "null"}));
  EXPECT_EQ(content_of(scratch.downloads / "x"), "written");
  EXPECT_EQ(content_of(scratch.home / ".bashrc"), "# the user's own\n");
  EXPECT_EQ(fs::hard_link_count(scratch.home / ".bashrc"), 1u);
  EXPECT_EQ(fs::status(scratch.downloads / "x").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_hard_link(scratch.home / ".bashrc", scratch.exports / "y");
  EXPECT_EQ(fs_call("create", scratch.exports / "y"), (ipc::Answer{true, "null"}));
  EXPECT_EQ(content_of(scratch.exports / "y"), "");
  EXPECT_EQ(content_of(scratch.home / ".bashrc"), "# the user's own\n");
  // A new file, and one whose name is as long as names go; nothing is left beside them.
  const std::string longest(NAME_MAX, 'n');
  for (const auto& path : {scratch.downloads / "new.txt", scratch.downloads / longest}) {
    EXPECT_EQ(fs_call("write_text_file", path), (ipc::Answer{true, "null"})) << path;
    EXPECT_EQ(content_of(path), "written");
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch.downloads))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new.txt", longest, "x"}));
  // A file the user picked that is a link is written where the link leads, the link kept.
  scratch.write(scratch.outside / "target.json", "old");
  fs::create_symlink(scratch.outside / "target.json", scratch.root / "picked.json");
  shell_.answer_file_dialogs({(scratch.root / "picked.json").string()});
  ASSERT_TRUE(send({{"cmd", "plugin:dialog|save"}, {"args", json::object()}}).ok);
  EXPECT_EQ(fs_call("write_text_file", scratch.root / "picked.json"), (ipc::Answer{true, "null"}));
  EXPECT_TRUE(fs::is_symlink(scratch.root / "picked.json"));
  EXPECT_EQ(content_of(scratch.outside / "target.json"), "written");
}

// What is opened is what was checked: a file, or a folder on the way, swapped for a link after
// the scope admitted the path stops the command at the link.
TEST(FsPlaceTest, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  ScratchHome scratch;
  namespace fs = std::filesystem;
  scratch.write(scratch.home / ".bashrc", "# the user's own\n");
  scratch.write(scratch.downloads / "report.txt", "old");
  scratch.write(scratch.downloads / "sub/report.txt", "old");
  FsScope scope;
  scope.set_roots(scratch.roots());
  const json contents = {{"contents", "written"}};
  const auto file = scope.place((scratch.downloads / "report.txt").string(), FsAccess::Write);
  const auto below = scope.place((scratch.downloads / "sub/report.txt").string(), FsAccess::Write);
  ASSERT_TRUE(file && below);
  fs::remove(scratch.downloads / "report.txt");
  fs::create_symlink(scratch.home / ".bashrc", scratch.downloads / "report.txt");
  fs::remove_all(scratch.downloads / "sub");
  fs::create_directory_symlink(scratch.home, scratch.downloads / "sub");
  scratch.write(scratch.home / "report.txt", "the home's");
  const auto refused = [&](const char* command, const FsPlace& place) {
    const auto got = run_fs_command_at(command, contents, place);
    ASSERT_FALSE(got) << command << " " << place.written << ": " << *got;
    EXPECT_EQ(got.error(), fs_link_refusal(place.written)) << command << " " << place.written;
  };
  for (const auto* place : {&*file, &*below})
    for (const char* command : {"write_text_file", "create", "read_text_file"}) refused(command, *place);
  refused("remove", *below);
  EXPECT_EQ(content_of(scratch.home / ".bashrc"), "# the user's own\n");
  EXPECT_EQ(content_of(scratch.home / "report.txt"), "the home's");
}

TEST_F(DoorTest, ADownloadFolderThatIsTheHomeFolderOpensNoneOfIt) {
  ScratchHome scratch;
  for (const auto& downloads : {scratch.home, scratch.home / "", scratch.root, std::filesystem::path("/")}) {
    router_.set_fs_roots({scratch.home, downloads, scratch.data});
    const auto path = (scratch.home / ".bashrc").string();
    EXPECT_EQ(
        failure(send({{"cmd", "plugin:fs|write_text_file"}, {"args", {{"path", path}, {"contents", "x"}}}})),
        scope_refusal(path))
        << downloads;
    EXPECT_TRUE(
        send({{"cmd", "plugin:fs|exists"}, {"args", {{"path", (scratch.exports / "x").string()}}}}).ok);
  }
  EXPECT_FALSE(std::filesystem::exists(scratch.home / ".bashrc"));
}

TEST_F(DoorTest, PathsResolveAgainstTheWorkingFolderAndTheDesktopsBaseFolders) {
  ScratchHome scratch;
  scratch.write(scratch.home / ".config/user-dirs.dirs",
                "# written by xdg-user-dirs-update\n"
                "XDG_MUSIC_DIR=\"$HOME/Musik\"\n"
                "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
                "XDG_DESKTOP_DIR=\"$HOME\"\n"
                "XDG_PICTURES_DIR=\"$HOME/Old\"\n"
                "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  std::map<std::string, std::string> env = {{"HOME", scratch.home.string()},
                                            {"XDG_CACHE_HOME", "/var/cache/u"},
                                            {"XDG_DATA_HOME", "relative/ignored"}};
  router_.set_base_dir_sources({[&](const char* name) -> std::optional<std::string> {
                                  const auto it = env.find(name);
                                  return it == env.end() ? std::nullopt : std::optional(it->second);
                                },
                                "com.halvik.corvane", scratch.data, "/opt/corvane"});
  const std::string home = scratch.home.string(), data = scratch.data.string();
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    const char* command;
    json args;
    std::variant<std::string, const char*> answer;  // a resolved path, or the error text
  } cases[] = {
      {"resolve", {{"paths", {"/a", "b/", "../c/"}}}, std::string("/a/c")},
      {"resolve", {{"paths", {"rel", "x.txt"}}}, cwd + "/rel/x.txt"},
      {"resolve", {{"paths", {"/a", "/b"}}}, std::string("/b")},
      {"resolve", json::object(), cwd},
      {"resolve", {{"paths", {"/a", 1}}}, "invalid path in `paths`"},
      {"resolve", {{"paths", "/a"}}, "invalid args `paths`"},
      {"resolve_directory", {{"directory", 21}}, home},
      {"resolve_directory", {{"directory", 14}, {"path", "a/../b.json"}}, data + "/b.json"},
      {"resolve_directory", {{"directory", 13}}, data},
      {"resolve_directory", {{"directory", 1}}, home + "/Musik"},
      {"resolve_directory", {{"directory", 6}}, std::string("/srv/docs")},
      {"resolve_directory", {{"directory", 8}}, home + "/Bilder"},  // the last line wins
      {"resolve_directory", {{"directory", 7}}, home + "/Downloads"},
      {"resolve_directory", {{"directory", 18}}, "the desktop folder is not set on this desktop"},
      {"resolve_directory", {{"directory", 10}}, "the videos folder is not set on this desktop"},
      {"resolve_directory", {{"directory", 16}}, std::string("/var/cache/u/com.halvik.corvane")},
      {"resolve_directory", {{"directory", 4}}, home + "/.local/share"},
      {"resolve_directory", {{"directory", 3}}, home + "/.config"},
      {"resolve_directory", {{"directory", 11}}, std::string("/opt/corvane")},
      {"resolve_directory", {{"directory", 12}}, std::string("/tmp")},
      {"resolve_directory",
       {{"directory", 22}},
       "the runtime folder is not set on this desktop (XDG_RUNTIME_DIR)"},
      {"resolve_directory", {{"directory", 0}}, "unknown base directory 0"},
      {"resolve_directory", {{"directory", 24}}, "unknown base directory 24"},
      {"resolve_directory", {{"directory", "home"}}, "missing directory"},
      {"resolve_directory", json::object(), "missing directory"},
      {"resolve_directory",
       {{"directory", 21}, {"path", "/etc"}},
       "the path must be relative to the base folder"},
  };
  for (const auto& c : cases) {
    const auto got = send({{"cmd", fmt::format("plugin:path|{}", c.command)}, {"args", c.args}});
    if (const auto* path = std::get_if<std::string>(&c.answer))
      EXPECT_EQ(got, (ipc::Answer{true, json(*path).dump()})) << c.args.dump();
    else
      EXPECT_EQ(failure(got), std::get<const char*>(c.answer)) << c.args.dump();
  }
  env.erase("HOME");
  EXPECT_EQ(failure(send({{"cmd", "plugin:path|resolve_directory"}, {"args", {{"directory", 21}}}})),
            "the home folder is unknown (HOME is not set)");
}

TEST_F(DoorTest, LineReadersGiveEachLineThenCloseAtTheEnd) {
  ScratchHome scratch;
  router_.set_fs_roots(scratch.roots());
  const auto fs = [&](const char* cmd, json args) {
    return send({{"cmd", fmt::format("plugin:fs|{}", cmd)}, {"args", args}});
  };
  const auto lines_of = [&](const std::filesystem::path& file) {
    const auto opened = fs("read_text_file_lines", {{"path", file.string()}});
    EXPECT_TRUE(opened.ok) << opened.json;
    const json rid = json::parse(opened.json);
    std::vector<json> got;
    for (int i = 0; i < 10; ++i) {
      const auto next = fs("read_text_file_lines_next", {{"rid", rid}});
      if (!next.ok) {
        got.push_back(failure(next));
        break;
      }
      got.push_back(json::parse(next.json)["line"]);
      if (json::parse(next.json)["done"] == true) break;
    }
    // Ended or failed, the reader is gone.
    EXPECT_EQ(failure(fs("read_text_file_lines_next", {{"rid", rid}})),
              fmt::format("no open line reader with id {}", rid.dump()));
    return got;
  };
  scratch.write(scratch.downloads / "crlf.txt", "a\r\nb\n\nlast é");
  EXPECT_EQ(lines_of(scratch.downloads / "crlf.txt"), (std::vector<json>{"a", "b", "", "last é", nullptr}));
  scratch.write(scratch.exports / "trailing.txt", "one\n");
  EXPECT_EQ(lines_of(scratch.exports / "trailing.txt"), (std::vector<json>{"one", nullptr}));
  scratch.write(scratch.downloads / "empty.txt", "");
  EXPECT_EQ(lines_of(scratch.downloads / "empty.txt"), (std::vector<json>{nullptr}));
  scratch.write(scratch.downloads / "binary.txt", "fine\n\xff\xfe\nnever read\n");
  EXPECT_EQ(lines_of(scratch.downloads / "binary.txt"),
            (std::vector<json>{"fine", "the line is not UTF-8 text"}));
  EXPECT_EQ(router_.line_readers().open_count(), 0u);

  // Closed early through the resources family; a second close finds nothing.
  scratch.write(scratch.downloads / "long.txt", "1\n2\n3\n");
  const auto rid =
      json::parse(fs("read_text_file_lines", {{"path", (scratch.downloads / "long.txt").string()}}).json);
  EXPECT_EQ(json::parse(fs("read_text_file_lines_next", {{"rid", rid}}).json),
            json({{"line", "1"}, {"done", false}}));
  EXPECT_EQ(send({{"cmd", "plugin:resources|close"}, {"args", {{"rid", rid}}}}), (ipc::Answer{true, "null"}));
  EXPECT_EQ(failure(send({{"cmd", "plugin:resources|close"}, {"args", {{"rid", rid}}}})),
            fmt::format("no open resource with id {}", rid.dump()));
  EXPECT_EQ(failure(send({{"cmd", "plugin:resources|close"}, {"args", {{"rid", "1"}}}})), "missing rid");
  EXPECT_EQ(router_.line_readers().open_count(), 0u);

  std::filesystem::create_directory_symlink(scratch.outside, scratch.downloads / "link");
  scratch.write(scratch.outside / "secret.txt", "x\n");
  for (const std::string& path :
       {(scratch.outside / "secret.txt").string(), (scratch.downloads / "link/secret.txt").string(),
        std::string("/etc/hostname")})
    EXPECT_EQ(failure(fs("read_text_file_lines", {{"path", path}})), scope_refusal(path));
  EXPECT_EQ(failure(fs("read_text_file_lines", {{"path", (scratch.downloads / "none.txt").string()}})),
            fmt::format("failed to open {}", (scratch.downloads / "none.txt").string()));
  EXPECT_EQ(failure(fs("read_text_file_lines", {{"path", (scratch.downloads / "link").string()}})),
            scope_refusal((scratch.downloads / "link").string()));
  std::filesystem::create_directory(scratch.exports / "sessions");
  EXPECT_EQ(failure(fs("read_text_file_lines", {{"path", (scratch.exports / "sessions").string()}})),
            fmt::format("failed to open {}", (scratch.exports / "sessions").string()));
  EXPECT_EQ(failure(fs("read_text_file_lines_next", json::object())), "missing rid");
  EXPECT_EQ(router_.line_readers().open_count(), 0u);
}

TEST_F(DoorTest, WithoutSetRootsTheFsScopeIsThisRunsDownloadsAndExports) {
  ScratchHome scratch;
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", scratch.home.c_str(), 1);
  CallRouter router(router_.invoke_key(), shell_, context_, opener_, {});
  if (old_home != nullptr)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  const auto data_dir = scratch.home / std::string(state::kDataDirUnderHome);
  scratch.write(scratch.home / "Downloads/notes.txt", "home");
  scratch.write(data_dir / "exports/x.json", "{}");
  scratch.write(scratch.home / "notes.txt", "");
  scratch.write(data_dir / "settings.json", "");
  const auto read = [&](const std::filesystem::path& path) {
    std::optional<ipc::Answer> got;
    router.route(
        json({{"cmd", "plugin:fs|read_text_file"}, {"key", router.invoke_key()}, {"args", {{"path", path}}}})
            .dump(),
        "main", kOurPage, ipc::Responder([&](ipc::Answer a) { got = a; }));
    return got.value_or(ipc::Answer{});
  };
  EXPECT_EQ(read(scratch.home / "Downloads/notes.txt"), (ipc::Answer{true, R"("home")"}));
  EXPECT_EQ(read(data_dir / "exports/x.json"), (ipc::Answer{true, R"("{}")"}));
  for (const auto& path : {scratch.home / "notes.txt", data_dir / "settings.json", scratch.outside / "x"})
    EXPECT_EQ(failure(read(path)), scope_refusal(path.string()));
}

TEST_F(DoorTest, RevealShowsOnlyExistingPathsInsideTheFsScope) {
  ScratchHome scratch;
  router_.set_fs_roots(scratch.roots());
  scratch.write(scratch.downloads / "a b.har", "{}");
  scratch.write(scratch.exports / "sessions/x.db", "");
  scratch.write(scratch.outside / "y", "");
  std::filesystem::create_directory_symlink(scratch.outside, scratch.downloads / "link");
  const auto reveal = [&](json args) {
    return send({{"cmd", "plugin:opener|reveal_item_in_dir"}, {"args", args}});
  };
  const std::string in_home = (scratch.downloads / "a b.har").string(),
                    in_data = (scratch.exports / "sessions").string();
  EXPECT_EQ(reveal({{"path", in_home}}), (ipc::Answer{true, "null"}));
  EXPECT_EQ(reveal({{"paths", {in_data, in_home}}}), (ipc::Answer{true, "null"}));
  EXPECT_EQ(opener_.revealed, (std::vector<std::string>{in_home, in_data, in_home}));
  struct Case {
    json args;
    std::string error;
  } refused[] = {
      {{{"path", (scratch.outside / "y").string()}}, scope_refusal((scratch.outside / "y").string())},
      {{{"path", (scratch.downloads / "link/y").string()}},
       scope_refusal((scratch.downloads / "link/y").string())},
      {{{"path", scratch.downloads.string()}}, scope_refusal(scratch.downloads.string())},  // below it only
      {{{"paths", {in_home, "/etc/passwd"}}}, scope_refusal("/etc/passwd")},                // none shown
      {{{"path", (scratch.downloads / "gone.txt").string()}},
       fmt::format("failed to access {}: No such file or directory",
                   (scratch.downloads / "gone.txt").string())},
      {{{"paths", {in_home, 3}}}, "invalid path in `paths`"},
      {json::object(), "missing path"},
      {{{"paths", json::array()}}, "missing path"},
  };
  for (const auto& c : refused) EXPECT_EQ(failure(reveal(c.args)), c.error) << c.args.dump();
  EXPECT_EQ(opener_.revealed.size(), 3u);
  EXPECT_EQ(file_uri("/h/a b/c,d%é"), "file:///h/a%20b/c%2Cd%25%C3%A9");
}

TEST_F(DoorTest, FilePickersTakeTheirOptionsAndAnswerThePathsOrNull) {
  struct Case {
    const char* command;
    json args;
    std::vector<std::string> chosen;
    std::string answer;
  } cases[] = {
      {"open", json::object(), {"/h/a.txt"}, R"("/h/a.txt")"},
      {"open", {{"options", nullptr}}, {}, "null"},
      {"open", {{"options", {{"multiple", true}}}}, {"/h/a", "/h/b"}, R"(["/h/a","/h/b"])"},
      {"open", {{"options", {{"multiple", true}}}}, {}, "null"},
      {"open", {{"options", {{"directory", true}, {"defaultPath", "/h"}}}}, {"/h/dir"}, R"("/h/dir")"},
      {"save",
       {{"options",
         {{"title", "Export HAR"},
          {"defaultPath", "/h/export.har"},
          {"filters", {{{"name", "HAR"}, {"extensions", {"har", "json"}}}}},
          {"multiple", true}}}},
       {"/h/out.har"},
       R"("/h/out.har")"},
      {"save", json::object(), {}, "null"},
  };
  for (const auto& c : cases) {
    shell_.answer_file_dialogs(c.chosen);
    EXPECT_EQ(send({{"cmd", fmt::format("plugin:dialog|{}", c.command)}, {"args", c.args}}),
              (ipc::Answer{true, c.answer}))
        << c.args.dump();
  }
  const auto shown = shell_.file_dialogs();
  ASSERT_EQ(shown.size(), 7u);
  EXPECT_TRUE(shown[2].multiple && !shown[2].save);
  EXPECT_TRUE(shown[4].directory);
  EXPECT_EQ(shown[4].default_path, "/h");
  EXPECT_TRUE(shown[5].save);
  EXPECT_FALSE(shown[5].multiple);  // one name to save under
  EXPECT_EQ(shown[5].title, "Export HAR");
  ASSERT_EQ(shown[5].filters.size(), 1u);
  EXPECT_EQ(shown[5].filters[0].name, "HAR");
  EXPECT_EQ(shown[5].filters[0].extensions, (std::vector<std::string>{"har", "json"}));

  struct Bad {
    json options;
    const char* error;
  } bad[] = {
      {"/h", "invalid dialog options: expected an object"},
      {{{"title", 5}}, "invalid dialog option `title`"},
      {{{"multiple", "yes"}}, "invalid dialog option `multiple`"},
      {{{"filters", {{{"name", "HAR"}}}}}, "invalid dialog option `filters`"},
      {{{"filters", {{{"name", "HAR"}, {"extensions", {"har", 1}}}}}}, "invalid dialog option `filters`"},
      {{{"filters", "har"}}, "invalid dialog option `filters`"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(failure(send({{"cmd", "plugin:dialog|open"}, {"args", {{"options", b.options}}}})), b.error)
        << b.options.dump();
  EXPECT_EQ(shell_.file_dialogs().size(), 7u);  // none shown for bad options
}

TEST_F(DoorTest, WindowQueriesReadTheCallersWindowAndTheMonitors) {
  WindowState state;
  state.title = "Corvane";
  state.inner_position = {10, 40};
  state.outer_position = {10, 10};
  state.inner_size = {2800, 1800};
  state.outer_size = {2800, 1830};
  state.scale_factor = 2;
  state.maximized = true;
  state.focused = true;
  state.always_on_top = false;
  state.closable = false;
  state.theme = "dark";
  state.monitor = "right";
  shell_.set_window_state("main", state);
  MonitorInfo left{"left", {0, 0}, {1920, 1080}, {0, 30}, {1920, 1050}, 1, false};
  MonitorInfo right{"right", {1920, 0}, {2560, 1440}, {1920, 0}, {2560, 1440}, 2, true};
  shell_.set_monitors({left, right});
  shell_.set_cursor_position(PhysicalPosition{5, 6});
  const std::string right_json =
      R"({"name":"right","position":{"x":1920,"y":0},"size":{"width":2560,"height":1440},)"
      R"("workArea":{"position":{"x":1920,"y":0},"size":{"width":2560,"height":1440}},"scaleFactor":2.0})";
  const std::string left_json =
      R"({"name":"left","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},)"
      R"("workArea":{"position":{"x":0,"y":30},"size":{"width":1920,"height":1050}},"scaleFactor":1.0})";
  struct Case {
    const char* command;
    json args;
    std::string answer;
  } cases[] = {
      {"inner_position", {}, R"({"x":10,"y":40})"},
      {"outer_position", {}, R"({"x":10,"y":10})"},
      {"inner_size", {}, R"({"width":2800,"height":1800})"},
      {"outer_size", {}, R"({"width":2800,"height":1830})"},
      {"scale_factor", {}, "2.0"},
      {"title", {}, R"("Corvane")"},
      {"theme", {}, R"("dark")"},
      {"is_maximized", {}, "true"},
      {"is_minimized", {}, "false"},
      {"is_focused", {}, "true"},
      {"is_closable", {}, "false"},
      {"is_decorated", {}, "true"},
      {"is_always_on_top", {}, "false"},
      {"current_monitor", {}, right_json},
      {"primary_monitor", {}, right_json},
      {"available_monitors", {}, "[" + left_json + "," + right_json + "]"},
      {"monitor_from_point", {{"x", 100}, {"y", 100}}, left_json},
      {"monitor_from_point", {{"x", 1920}, {"y", 0}}, right_json},  // edges belong to the monitor they start
      {"monitor_from_point", {{"x", 1919.5}, {"y", 1079}}, left_json},
      {"monitor_from_point", {{"x", 100}, {"y", 1080}}, "null"},
      {"monitor_from_point", {{"x", -1}, {"y", 0}}, "null"},
      {"cursor_position", {}, R"({"x":5,"y":6})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(send({{"cmd", fmt::format("plugin:window|{}", c.command)}, {"args", c.args}}),
              (ipc::Answer{true, c.answer}))
        << c.command;

  // The window as it was created, when nothing else is known; the page's own window only.
  WindowSpec editor;
  editor.label = "repeat-1";
  editor.title = "Repeat";
  editor.width = 900;
  ASSERT_FALSE(shell_.create_window(editor));
  EXPECT_EQ(send({{"cmd", "plugin:window|title"}}, "repeat-1"), (ipc::Answer{true, R"("Repeat")"}));
  EXPECT_EQ(send({{"cmd", "plugin:window|inner_size"}}, "repeat-1"),
            (ipc::Answer{true, R"({"width":900,"height":900})"}));
  EXPECT_EQ(send({{"cmd", "plugin:window|theme"}}, "repeat-1"), (ipc::Answer{true, "null"}));
  EXPECT_EQ(send({{"cmd", "plugin:window|current_monitor"}}, "repeat-1"), (ipc::Answer{true, "null"}));
  EXPECT_EQ(failure(send({{"cmd", "plugin:window|is_visible"}}, "settings")), "window not found");
  EXPECT_EQ(failure(send({{"cmd", "plugin:window|title"}}, "other")),
            "Command plugin:window|title not allowed by ACL");
  EXPECT_EQ(failure(send({{"cmd", "plugin:window|monitor_from_point"}, {"args", {{"x", 1}}}})),
            "missing x or y");

  // Without a display: no monitors, no pointer.
  shell_.set_monitors({});
  shell_.set_cursor_position(std::nullopt);
  EXPECT_EQ(send({{"cmd", "plugin:window|primary_monitor"}}), (ipc::Answer{true, "null"}));
  EXPECT_EQ(send({{"cmd", "plugin:window|available_monitors"}}), (ipc::Answer{true, "[]"}));
  EXPECT_EQ(failure(send({{"cmd", "plugin:window|cursor_position"}})), "no pointer on this display");
  // No monitor marked primary: the first stands in.
  shell_.set_monitors({left});
  EXPECT_EQ(send({{"cmd", "plugin:window|primary_monitor"}}), (ipc::Answer{true, left_json}));

  EXPECT_EQ(send({{"cmd", "plugin:window|start_dragging"}}), (ipc::Answer{true, "null"}));
  EXPECT_EQ(shell_.window_operations(), (std::vector<std::string>{"main start_dragging"}));
}

TEST_F(DoorTest, RestartAnswersThenEndsTheLoopForAFreshStart) {
  EXPECT_EQ(send({{"cmd", "plugin:process|restart"}}), (ipc::Answer{true, "null"}));
  EXPECT_TRUE(shell_.restart_requested());
  EXPECT_EQ(shell_.exits(), (std::vector<int>{0}));
  EXPECT_EQ(failure(send({{"cmd", "plugin:process|restart"}}, "outside")),
            "Command plugin:process|restart not allowed by ACL");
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
  // In the dev-server mode the dev server's pages are ours too, and only at its exact origin.
  const std::string_view dev = "http://127.0.0.1:1420";
  const Case dev_cases[] = {
      {"http://127.0.0.1:1420/", Navigation::Allow},
      {"http://127.0.0.1:1420/?tool=diff&toolWindowId=3", Navigation::Allow},
      {"http://127.0.0.1:1420", Navigation::Allow},
      {"http://127.0.0.1:14200/", Navigation::OpenExternally},
      {"http://127.0.0.1:1420.evil.test/", Navigation::OpenExternally},
      {"http://127.0.0.1:1420@evil.test/", Navigation::OpenExternally},
      {"corvane-app://localhost/", Navigation::Allow},
  };
  for (const auto& c : dev_cases) EXPECT_EQ(decide_navigation(c.uri, dev), c.expected) << c.uri;
  EXPECT_FALSE(is_our_page("http://127.0.0.1:1420/"));
}

TEST(Permissions, GlobsMatchTheWholeLabel) {
  EXPECT_TRUE(context::glob_match("tool-*", "tool-"));
  EXPECT_TRUE(context::glob_match("a*b*c", "aXbYbc"));
  EXPECT_FALSE(context::glob_match("a*b*c", "aXbYbcd"));
  EXPECT_FALSE(context::glob_match("main", "main "));
  EXPECT_TRUE(context::glob_match("*", ""));
}

TEST(Permissions, AFolderScopeTakesInWhatLiesBelowTheFolder) {
  const std::filesystem::path root = "/home/u/Downloads";
  EXPECT_TRUE(context::fs_path_below("/home/u/Downloads/a/b.txt", root));
  EXPECT_TRUE(context::fs_path_below("/home/u/Downloads/x/../y", root));
  EXPECT_TRUE(context::fs_path_below("/home/u/Downloads/a", "/home/u/Downloads/"));
  EXPECT_FALSE(context::fs_path_below("/home/u/Downloads", root));
  EXPECT_FALSE(context::fs_path_below("/home/u/Downloads/../.bashrc", root));
  EXPECT_FALSE(context::fs_path_below("/home/u/Downloads2/x", root));
  EXPECT_FALSE(context::fs_path_below("/etc/passwd", root));
  EXPECT_FALSE(context::fs_path_below("Downloads/a", root));
  EXPECT_FALSE(context::fs_path_below("/home/u/Downloads/a", "Downloads"));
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

// The table is the front end's build: the entry page loads hashed scripts of the table, and
// every script's content-security hash is that of the bytes served.
TEST(Assets, TheBuildsTableIsTheFrontEndsBuild) {
  const context::FrontendAssets assets;
  auto index = assets.get("/index.html");
  ASSERT_TRUE(index);
  const std::string page(index->begin(), index->end());
  EXPECT_EQ(page.find("placeholder"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"root\">"), std::string::npos);
  std::size_t scripts = 0;
  std::vector<std::string> expected_hashes;
  for (const auto& entry : assets.entries()) {
    const std::string_view path = entry.path;
    if (path == "/index.html") continue;
    // Every other file is a hashed build output: "/assets/<name>-<8 characters>.<ext>", the hash in
    // URL-safe Base64, which may itself hold a "-".
    EXPECT_TRUE(path.starts_with("/assets/")) << path;
    const auto dot = path.rfind('.');
    EXPECT_TRUE(dot != std::string_view::npos && dot >= 17 && path[dot - 9] == '-') << path;
    if (!path.ends_with(".js")) continue;
    ++scripts;
    const auto body = assets.get(path);
    ASSERT_TRUE(body) << path;
    unsigned char digest[32];
    SHA256(body->data(), body->size(), digest);
    unsigned char b64[45];
    EVP_EncodeBlock(b64, digest, 32);
    expected_hashes.push_back(fmt::format("'sha256-{}'", reinterpret_cast<const char*>(b64)));
  }
  EXPECT_GE(scripts, 1u);
  // The entry script the page names is in the table.
  const auto src = page.find("src=\"/assets/index-");
  ASSERT_NE(src, std::string::npos);
  const auto end = page.find('"', src + 5);
  EXPECT_TRUE(assets.get(page.substr(src + 5, end - src - 5))) << page;
  std::vector<std::string> hashes;
  for (const auto& h : assets.script_hashes("/index.html")) {
    EXPECT_EQ(h.kind, "script");
    EXPECT_EQ(h.value.size(), 53u);
    hashes.emplace_back(h.value);
  }
  EXPECT_EQ(hashes, expected_hashes);
}

TEST(AppContext, VersionIdentityAndPluginSettings) {
  const auto ctx = context::build_app_context("3.13.0", context::FrontendAssets{});
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->version(), (context::SemanticVersion{3, 13, 0, "", ""}));
  EXPECT_TRUE(ctx->version() < *context::SemanticVersion::parse("3.13.1"));
  EXPECT_TRUE(ctx->version() < *context::SemanticVersion::parse("3.14.0"));
  EXPECT_TRUE(*context::SemanticVersion::parse("3.14.0-beta.1") < *context::SemanticVersion::parse("3.14.0"));
  const auto& config = ctx->configuration;
  EXPECT_EQ(config.plugin_settings.at("deep-link"), json({{"desktop", {{"schemes", {"corvane"}}}}}));
  EXPECT_EQ(config.version, "3.13.0");
  EXPECT_EQ(config.dev_url.origin(), "http://127.0.0.1:1420");
  EXPECT_EQ(config.dev_url.path, "/");
  EXPECT_EQ(config.frontend_source, context::FrontendSource::Embedded);
  EXPECT_EQ(config.dev_page_origin(), "");  // a build for users serves only its own table
  EXPECT_EQ(config.frontend_dist, "../dist");
  EXPECT_FALSE(config.content_security_policy);
  EXPECT_EQ(config.bundle_icons.size(), 5u);
  EXPECT_EQ(config.external_binaries, std::vector<std::string>{"binaries/corvane-mcp"});
  EXPECT_EQ(context::PackageIdentity::kAuthors, "halvik");
  EXPECT_EQ(context::PackageIdentity::kDescription, "HTTP/HTTPS Proxy Debugger");
  // The build's updater key reads as a minisign public key, so a check can verify: a file signed
  // by another key is refused for the mismatch, not for the key.
  EXPECT_EQ(ctx->updater_pubkey().size(), 152u);
  const auto other = updater::testing_keys::make_key_pair();
  const std::string update = "an update";
  const auto checked =
      updater::signature::verify({reinterpret_cast<const uint8_t*>(update.data()), update.size()},
                                 ctx->updater_pubkey(), other.sign(update, false));
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().starts_with("the signature does not match the updater key: "))
      << checked.error();
  EXPECT_FALSE(config.plugin_settings.contains("fs"));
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

// A health event reaches the notification server in the language of the moment, where the user
// allows it; where they do not, nothing is posted and the engine is told why.
TEST(DesktopEventSink, PostsHealthNotificationsWherePermitted) {
  using platform::DesktopPermission;
  shell::RecordingShell shell;
  auto notifier = std::make_shared<platform::RecordingNotifier>();
  desktop::Locale locale;
  DesktopEventSink sink(shell, {}, {}, notifier, [&locale] { return locale; });
  const auto stopped = health::HealthEvent::make(health::HealthKind::ProxyStopped, false, 0);
  const auto notice = [](desktop::Locale l, const health::HealthEvent& e) {
    auto n = desktop::notifications::health_notice(l, e.kind, e.recovered);
    return platform::PostedNotification{n.title, n.body};
  };

  ASSERT_TRUE(sink.show_health_notification(stopped));
  // The legacy route needs no permission.
  notifier->set_permission(DesktopPermission::Unsupported);
  locale = desktop::Locale::French;
  const auto recovered = health::HealthEvent::make(health::HealthKind::LocalIpChanged, true, 0);
  ASSERT_TRUE(sink.show_health_notification(recovered));
  EXPECT_EQ(notifier->posted(),
            (std::vector<platform::PostedNotification>{notice(desktop::Locale::English, stopped),
                                                       notice(desktop::Locale::French, recovered)}));
  EXPECT_TRUE(notifier->posted().at(1).title.ends_with(
      " \u2014 " +
      std::string(desktop::i18n::translate(desktop::Locale::French, "health.localIpChanged.title"))));

  for (auto refused : {DesktopPermission::Denied, DesktopPermission::NotDetermined}) {
    notifier->set_permission(refused);
    auto shown = sink.show_health_notification(stopped);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "Notification permission is not granted");
  }
  EXPECT_EQ(notifier->posted().size(), 2u);
  EXPECT_EQ(notifier->requests(), 0);

  // The server's refusal is the engine's to record.
  notifier->set_permission(DesktopPermission::Granted);
  notifier->fail_posts_with("The notification server is not running");
  auto failed = sink.show_health_notification(stopped);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The notification server is not running");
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

namespace corvane::shell {
namespace {

TEST(HeadlessShell, ARestartIsAnExitThatAsksForAFreshStart) {
  corvane::testing::Runtime runtime{1};
  std::vector<int> codes;
  HeadlessShell shell(runtime.executor(), [&](int code) { codes.push_back(code); });
  shell.restart();
  shell.restart();
  EXPECT_EQ(codes, (std::vector<int>{0}));
  EXPECT_TRUE(shell.restart_requested());
  HeadlessShell exited(runtime.executor(), [&](int code) { codes.push_back(code); });
  exited.exit(2);
  exited.restart();  // too late: the exit already runs without a restart
  EXPECT_FALSE(exited.restart_requested());
  EXPECT_EQ(codes, (std::vector<int>{0, 2}));
}

// The program started again by restart_process: it reports the arguments it got and ends at once,
// before any test runs.
const bool kRestartedProbe = [] {
  const char* report = std::getenv("CORVANE_RESTART_REPORT");
  if (report == nullptr) return false;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::ofstream(report, std::ios::binary) << cmdline.rdbuf();
  std::_Exit(7);
}();

TEST(RestartProcess, StartsThisProgramAgainWithItsArguments) {
  const auto report = std::filesystem::temp_directory_path() / fmt::format("corvane-restart-{}", ::getpid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("CORVANE_RESTART_REPORT", report.c_str(), 1);
    (void)restart_process();
    std::_Exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  std::ifstream mine("/proc/self/cmdline", std::ios::binary), theirs(report, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(mine)), std::istreambuf_iterator<char>());
  const std::string got((std::istreambuf_iterator<char>(theirs)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(kRestartedProbe);
  std::filesystem::remove(report);
}

}  // namespace
}  // namespace corvane::shell
