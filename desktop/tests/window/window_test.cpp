// The GTK shell in a real display (Xvfb under ctest): a page of ours drives the client in two
// windows, "main" and one labelled outside the grants, and a page of a local HTTP server, framed
// and navigated to, never loads and goes to the recording opener. Skips without a display.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <variant>

#include "app/macos_window.h"
#include "app/window_refresh.h"
#include "commands/mcp_server.h"
#include "commands/window.h"
#include "context/app_context.h"
#include "desktop/desktop_state.h"
#include "desktop/menus.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/menu_render.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/mcp/mcp.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/runtime.h"

namespace corvane::context {
// Each window test builds its app context from these entries, so a window address such as
// "/?role=main" loads a test page whose script reports back through the test_report command.
std::span<const AssetEntry> window_test_page_entries();
}

namespace corvane::shell {
namespace {

using nlohmann::json;

// Stands in for the desktop's opener: nothing is launched, each request is only noted, and nullopt
// tells the shell that no error came up. The mutex is public because tests lock it themselves
// while reading the lists.
class RecordingOpener : public Opener {
 public:
  std::optional<std::string> open_url(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    return std::nullopt;
  }
  std::optional<std::string> reveal(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex);
    revealed.push_back(path.string());
    return std::nullopt;
  }
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
};

// A page server of our own on 127.0.0.1; by default its page would call the commands if it ever ran.
class ForeignServer {
 public:
  explicit ForeignServer(std::string body =
                             "<script>window.webkit.messageHandlers.corvane.postMessage(JSON.stringify("
                             "{cmd:'test_report',args:{role:'foreign'}}))</script>",
                         std::string content_type = "text/html")
      : body_(std::move(body)), content_type_(std::move(content_type)) {
    // The port in addr stays 0, so the kernel picks a free one, and getsockname reads it back
    // below. Binding to loopback keeps the server off the network.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // Set before the thread starts, so a test can put the port into a page address as soon as the
    // constructor returns.
    port = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        // Counted on accept, before a byte is read, so even a connection that sends no request
        // shows up in hits.
        ++hits;
        char buf[2048];
        (void)::read(client, buf, sizeof buf);
        // The request is not looked at: every path gets the same body. Content-Length and
        // Connection: close let the client know where the answer ends.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type_ +
                                   "\r\nContent-Length: " + std::to_string(body_.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body_;
        (void)::write(client, answer.data(), answer.size());
        ::close(client);
      }
    });
  }
  ~ForeignServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above makes the blocked accept fail, which ends the loop. Without it this join
    // would wait for a connection that never comes.
    thread_.join();
  }
  uint16_t port = 0;
  std::atomic<int> hits{0};

 private:
  std::string body_;
  std::string content_type_;
  int fd_ = -1;
  std::thread thread_;
};

// Removes a timeout of a test that may outlive its loop, so it never fires into a later test.
void drop_source(guint id) {
  // Looked up first because a callback that returned G_SOURCE_REMOVE has already destroyed its
  // source, and g_source_remove on such an id logs a critical warning. The null context is the
  // default one, where g_timeout_add puts its sources.
  if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
}

// Each page runs a set of commands, reports their results, then reports the event it receives. The
// handler collects these reports while two timers drive the loop, and the assertions run only
// after the loop has ended.
TEST(GtkShellWindow, PagesOfOursReachTheCommandsAndNoOtherPageDoes) {
  int argc = 0;
  if (!gtk_display_available(&argc, nullptr)) GTEST_SKIP() << "no display: run under xvfb-run";

  corvane::testing::Runtime runtime{2};
  auto context =
      context::build_app_context("3.13.0", context::FrontendAssets(context::window_test_page_entries()));
  ASSERT_TRUE(context);
  RecordingOpener opener;
  ForeignServer foreign;
  GtkShell shell(*context, opener);
  ipc::ManagedStates states;
  corvane::testing::ScratchDir data;
  state::AppStateOptions options;
  options.executor = runtime.executor();
  states.set_app_state(state::AppState::create(data.path(), options));
  ipc::Dispatcher dispatcher(states, &shell, runtime.executor());
  ipc::bind_all(dispatcher);
  std::vector<json> reports;
  shell.set_invoke_handler([&](ipc::Call& call) {
    // Only test_report is taken here. Everything else goes through the real dispatcher, so the
    // answers checked below are those a page gets from the program.
    if (call.name != "test_report") return dispatcher.invoke_handler(call);
    reports.push_back(std::get<json>(call.args));
    call.responder.resolve("null");
    return true;
  });

  // The role in the query tells the page which window it is in, and the port lets it aim a frame
  // and a navigation at the foreign server.
  WindowSpec main_window{.label = "main",
                         .title = "Corvane - HTTP/HTTPS Proxy Debugger",
                         .url = "/?role=main&port=" + std::to_string(foreign.port)};
  // create_window returns the error text or nothing, so a false result is the success.
  ASSERT_FALSE(shell.create_window(main_window));
  WindowSpec outside{
      .label = "outside", .title = "outside", .url = "/?role=outside", .width = 600, .height = 400};
  ASSERT_FALSE(shell.create_window(outside));
  EXPECT_TRUE(shell.create_window(main_window));  // the label is taken

  // A page sends its results and its event in separate reports, so counting by key tells how many
  // windows have reached each stage.
  const auto count = [&](const char* key) {
    return std::count_if(reports.begin(), reports.end(), [&](const json& r) { return r.contains(key); });
  };
  bool emitted = false;
  int ticks = 0;
  // A GLib timeout takes a plain function pointer, so the capturing lambda travels behind the
  // gpointer. The struct lives on this stack frame, so its source has to be gone before the test
  // returns.
  struct Poll {
    std::function<bool()> step;
  } poll{[&] {
    ++ticks;
    // Two means one results report per window. Emitting earlier could miss a page that has not
    // subscribed yet, and the emitted flag keeps the event to a single send.
    if (!emitted && count("results") == 2) {
      // Both pages listen by now: one engine event for every window, key order included.
      EXPECT_FALSE(shell.emit("proxy:status", R"({"isRunning":false,"port":4545,"allowLan":false})"));
      emitted = true;
    }
    // The opener's list may be written while this runs, so its size is read under the opener's own
    // lock.
    std::lock_guard lock(opener.mutex);
    const bool done = emitted && count("event") == 2 && opener.opened.size() >= 2;
    return !done && ticks < 300;  // 30 s at most
  }};
  const guint poll_source = g_timeout_add(
      100,
      [](gpointer p) -> gboolean {
        return static_cast<Poll*>(p)->step() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      &poll);
  // Leaves the loop once everything came in, or after the polling gave up.
  std::function<bool()> finished = [&] {
    std::lock_guard lock(opener.mutex);
    // The same condition as in the poll, but this timer quits the loop. After a give-up ticks
    // stays at 300, so the loop ends in that case too and the assertions report what is lacking.
    return (emitted && count("event") == 2 && opener.opened.size() >= 2) || ticks >= 300;
  };
  const guint finish_source = g_timeout_add(
      200,
      [](gpointer p) -> gboolean {
        if (!(*static_cast<std::function<bool()>*>(p))()) return G_SOURCE_CONTINUE;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &finished);
  shell.run({});
  // Both timers point at locals of this test. Either may have removed itself by now, which
  // drop_source allows for.
  drop_source(poll_source);
  drop_source(finish_source);

  // With the variable set, the display is saved to the file it names. It is an aid for looking at
  // the windows and changes no assertion.
  if (const char* shot = std::getenv("CORVANE_WINDOW_SHOT")) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pixbuf =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (pixbuf != nullptr) {
      gdk_pixbuf_save(pixbuf, shot, "png", nullptr, nullptr);
      g_object_unref(pixbuf);
    }
  }

  // Asserted before the loop, because with a report lacking the checks per role would pass without
  // having looked at anything. The dump shows what did arrive.
  ASSERT_EQ(count("results"), 2) << json(reports).dump();
  for (const auto& r : reports) {
    ASSERT_NE(r.value("role", ""), "foreign") << "a foreign page reached the commands";
    if (!r.contains("results")) continue;
    // Nested twice: results is JSON text inside the report, and each value in it is again the
    // answer's text. That lets the checks below compare an answer character by character.
    const auto results = json::parse(r["results"].get<std::string>());
    const std::string role = r["role"];
    const auto value = [&](const char* key) { return results[key]["value"].get<std::string>(); };
    const auto ok = [&](const char* key) { return results[key]["ok"].get<bool>(); };
    // Program commands run from every window, answers and failures exactly as sent.
    EXPECT_FALSE(ok("hook"));
    // The inner quotes belong to the expected text: a failure that is a plain string arrives as a
    // JSON string.
    EXPECT_EQ(value("hook"), R"("e2e_expire_breakpoint is only available in debug builds")");
    EXPECT_FALSE(ok("graceful"));
    // Parsed before comparing, so key order does not matter for this error record, unlike for the
    // answers compared as text.
    EXPECT_EQ(json::parse(value("graceful")),
              json({{"type", "operationFailed"},
                    {"message", "e2e_graceful_quit is only available in debug builds"}}));
    EXPECT_TRUE(ok("format")) << value("format");
    EXPECT_TRUE(value("format").starts_with(R"({"output":"{\n  \"b\": 1,)")) << value("format");
    EXPECT_EQ(
        value("missing"),
        R"("invalid args `id` for command `remove_breakpoint`: command remove_breakpoint missing required key id")");
    // Command names are case sensitive: the capital S alone makes this one unknown.
    EXPECT_EQ(value("unknown"), R"("Command Start_proxy not found")");
    // The window's label decides about the plugin commands: "main" may call them, while "outside"
    // gets an ACL refusal that names the command. The program's own commands above answered both
    // roles alike.
    if (role == "main") {
      EXPECT_TRUE(ok("name"));
      EXPECT_EQ(value("name"), R"("Corvane")");
      EXPECT_TRUE(ok("minimize"));
    } else {
      EXPECT_EQ(value("name"), R"("Command plugin:app|name not allowed by ACL")");
      EXPECT_EQ(value("minimize"), R"("Command plugin:window|minimize not allowed by ACL")");
    }
  }
  for (const auto& r : reports) {
    if (r.contains("event")) {
      // Compared as text: the payload must come through just as it was emitted, with its keys not
      // sorted.
      EXPECT_EQ(r["event"], R"({"isRunning":false,"port":4545,"allowLan":false})");
    }
  }
  EXPECT_EQ(count("event"), 2);
  const std::string base = "http://127.0.0.1:" + std::to_string(foreign.port);
  std::lock_guard lock(opener.mutex);
  // An exact list, although the poll waits for two or more: each address goes to the opener once,
  // the framed one first.
  EXPECT_EQ(opener.opened, (std::vector<std::string>{base + "/framed", base + "/navigated"}));
  // Not even a connection was made, so the shell stopped both loads before the network and did not
  // merely hide the result.
  EXPECT_EQ(foreign.hits, 0);
}

// What a command prints on its standard output.
std::string output_of(const std::string& command) {
  // A command that cannot be started gives an empty string, and its exit status is dropped.
  // Callers therefore judge by the text alone.
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// The page's client runs the proxy: it starts it, curl sends a request through it, and the page
// lists that request, reads it, marks it and saves its body into the user's Downloads folder; then
// it starts the MCP server, which the corvane-mcp bridge reaches.
TEST(GtkShellWindow, ThePageRunsTheProxyAndReadsWhatCurlSent) {
  int argc = 0;
  if (!gtk_display_available(&argc, nullptr)) GTEST_SKIP() << "no display: run under xvfb-run";
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";

  corvane::testing::ScratchDir home;
  // Nothing here creates this folder, so saving has to make it. The space in its name also tests
  // that the quoted path in user-dirs.dirs is read whole.
  const auto downloads = home.path() / "Saved here";
  std::filesystem::create_directories(home.path() / "config");
  std::ofstream(home.path() / "config" / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);

  corvane::testing::Runtime runtime{2};
  auto context =
      context::build_app_context("3.13.0", context::FrontendAssets(context::window_test_page_entries()));
  ASSERT_TRUE(context);
  RecordingOpener opener;
  ForeignServer origin("hello from origin", "text/plain");
  GtkShell shell(*context, opener);
  ipc::ManagedStates states;
  state::AppStateOptions options;
  options.executor = runtime.executor();
  // Points the MCP endpoint at the built bridge with the socket as its argument. The test later
  // runs this command and arguments as an MCP client would.
  options.mcp_stdio_resolve = [](const std::string& socket) {
    return std::optional<state::McpStdioEndpoint>(
        state::McpStdioEndpoint{CORVANE_MCP_BRIDGE, {"--socket", socket}});
  };
  auto app = state::AppState::create(home.path() / "data", options);
  states.set_app_state(app);
  ipc::Dispatcher dispatcher(states, &shell, runtime.executor());
  ipc::bind_all(dispatcher);

  const uint16_t proxy_port = corvane::testing::free_listening_port();
  const uint16_t cert_port = corvane::testing::free_listening_port();
  std::thread curl;
  std::string curl_output;
  std::optional<json> results;
  shell.set_invoke_handler([&](ipc::Call& call) {
    if (call.name != "test_report") return dispatcher.invoke_handler(call);
    const auto report = std::get<json>(call.args);
    if (report.contains("started")) {
      // Curl gets a thread of its own because output_of blocks until the command ends, while this
      // handler runs inside the main loop that the page needs to go on.
      curl = std::thread([&] {
        curl_output =
            output_of(fmt::format("curl -s --max-time 10 -x http://127.0.0.1:{} http://127.0.0.1:{}/hello",
                                  proxy_port, origin.port));
      });
    }
    // Parsed and kept before the loop is told to quit, since the assertions wait for nothing more
    // from the page.
    if (report.contains("results")) {
      results = json::parse(report["results"].get<std::string>());
      gtk_main_quit();
    }
    call.responder.resolve("null");
    return true;
  });
  WindowSpec window{.label = "main",
                    .title = "Corvane - HTTP/HTTPS Proxy Debugger",
                    .url = fmt::format("/traffic.html?proxy={}&cert={}", proxy_port, cert_port)};
  ASSERT_FALSE(shell.create_window(window));
  // Leaves the loop after 40 s should the page never report.
  const guint give_up_source = g_timeout_add_seconds(
      40,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  shell.run({});
  drop_source(give_up_source);
  // Not joinable when the page never reported "started". Otherwise the join ends within curl's own
  // 10 second limit, and only after it is curl_output complete and free to read.
  if (curl.joinable()) curl.join();

  ASSERT_TRUE(results) << "the page did not report";
  const auto& r = *results;
  // The contains check comes first because operator[] on a const json object must not be given an
  // absent key. A step the page never reached therefore counts as failed instead of crashing the
  // test.
  const auto ok = [&](const char* key) { return r.contains(key) && r[key]["ok"].get<bool>(); };
  // Later steps depend on the proxy running, so the test stops here and prints all results instead
  // of failing on each of them.
  ASSERT_TRUE(ok("start")) << r.dump();
  EXPECT_EQ(r["start"]["value"]["port"], proxy_port);
  EXPECT_EQ(curl_output, "hello from origin");
  ASSERT_TRUE(ok("listed")) << r.dump();
  const auto& details = r["details"]["value"];
  // The request is recorded with the origin's address, not the proxy's, though curl connected to
  // the proxy.
  EXPECT_EQ(details["request"]["url"], fmt::format("http://127.0.0.1:{}/hello", origin.port));
  EXPECT_EQ(details["response"]["status"], 200);
  ASSERT_TRUE(ok("body")) << r.dump();
  EXPECT_EQ(r["body"]["value"]["text"], "hello from origin") << r["body"].dump();
  ASSERT_TRUE(ok("marker")) << r.dump();
  EXPECT_EQ(r["marker"]["value"]["markers"].size(), 1u) << r["marker"].dump();

  ASSERT_TRUE(ok("saved")) << r.dump();
  const std::filesystem::path saved = r["saved"]["value"].get<std::string>();
  // The whole parent path is compared, so a file saved into some fallback folder fails even when
  // its content is right.
  EXPECT_EQ(saved.parent_path(), downloads);
  std::ifstream file(saved);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "hello from origin");

  // The certificate server's install address names its port, and its QR code reads back as it.
  ASSERT_TRUE(ok("certServer")) << r.dump();
  EXPECT_EQ(r["certServer"]["value"], cert_port);
  ASSERT_TRUE(ok("certUrl") && ok("qr")) << r.dump();
  EXPECT_TRUE(ok("certStop")) << r.dump();
  // The address is null on a machine without a local IPv4 address. That counts as a failure and
  // not as a skip, because the QR check would otherwise drop out unnoticed.
  if (r["certUrl"]["value"].is_null()) {
    ADD_FAILURE() << "no local IPv4 address: the certificate server has no address to share";
  } else if (std::system("command -v rsvg-convert >/dev/null && command -v zbarimg >/dev/null") == 0) {
    const auto url = r["certUrl"]["value"].get<std::string>();
    EXPECT_NE(url.find(fmt::format(":{}/", cert_port)), std::string::npos) << url;
    std::ofstream(home.path() / "qr.svg") << r["qr"]["value"].get<std::string>();
    const auto png = (home.path() / "qr.png").string();
    // The SVG is drawn 600 pixels wide on white, since a transparent background could leave the
    // reader without contrast. The && keeps zbarimg from running when the drawing failed.
    const auto read =
        output_of(fmt::format("rsvg-convert -w 600 -b white -o '{}' '{}' && zbarimg -q --raw '{}'", png,
                              (home.path() / "qr.svg").string(), png));
    // zbarimg ends what it read with a newline, so the expected text has one as well.
    EXPECT_EQ(read, url + "\n");
  }

  ASSERT_TRUE(ok("mcp")) << r.dump();
  ASSERT_TRUE(ok("endpoint")) << r.dump();
  const auto& stdio = r["endpoint"]["value"]["stdio"];
  ASSERT_TRUE(stdio.is_object()) << r["endpoint"].dump();
  std::string command = stdio["command"].get<std::string>();
  // Each argument is put in single quotes, so a socket path with a space stays one argument for
  // the shell.
  for (const auto& arg : stdio["args"]) command += " '" + arg.get<std::string>() + "'";
  const std::string hello =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"window-test","version":"1"}}})";
  // printf closes the bridge's input after the one request, and timeout ends the bridge after 10
  // seconds should it not leave by itself.
  const auto answer = output_of("printf '%s\\n' '" + hello + "' | timeout 10 " + command);
  // Only the first line is parsed, and with exceptions off: empty or broken output becomes a
  // discarded value, which fails is_object below and prints the answer instead of throwing.
  const auto first = json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
  ASSERT_TRUE(first.is_object()) << answer;
  EXPECT_EQ(first["id"], 1);
  EXPECT_TRUE(first["result"].contains("protocolVersion")) << answer;
  EXPECT_TRUE(ok("stop")) << r.dump();
  (void)commands::mcp_server::force_stop_mcp_server(app);
  ::unsetenv("XDG_CONFIG_HOME");
}

// A map-local file read by the page arrives as an ArrayBuffer, not as text: every byte value, NUL
// and bytes that are no UTF-8 included, comes back as it is in the file; an empty file is an empty
// buffer, and a failure is the error record.
TEST(GtkShellWindow, ThePageReadsAMapLocalFileBackAsBytes) {
  int argc = 0;
  if (!gtk_display_available(&argc, nullptr)) GTEST_SKIP() << "no display: run under xvfb-run";

  corvane::testing::ScratchDir dir;
  ipc::Bytes content;
  // Each round holds all 256 byte values in another order, because b ^ round only permutes them.
  // 256 rounds of 256 bytes make 65536, and the ten bytes added below bring the size to 65546.
  for (int round = 0; round < 256; ++round)
    for (int b = 0; b < 256; ++b) content.push_back(static_cast<uint8_t>(b ^ round));
  // Sequences a UTF-8 decoder refuses or replaces: an overlong slash (C0 AF), a surrogate (ED A0
  // 80), a lead byte outside the standard (F8) and FF, with a NUL at the end. A detour through
  // text would change or cut them.
  for (uint8_t b : {0xC0, 0xAF, 0xED, 0xA0, 0x80, 0xF8, 0x88, 0x80, 0xFF, 0x00}) content.push_back(b);
  const auto file = dir.path() / "mock.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  const auto empty = dir.path() / "empty.bin";
  // Opening the stream is enough to create the file, which stays at zero bytes.
  std::ofstream(empty, std::ios::binary).flush();

  corvane::testing::Runtime runtime{2};
  auto context =
      context::build_app_context("3.13.0", context::FrontendAssets(context::window_test_page_entries()));
  ASSERT_TRUE(context);
  RecordingOpener opener;
  GtkShell shell(*context, opener);
  ipc::ManagedStates states;
  ipc::Dispatcher dispatcher(states, &shell, runtime.executor());
  ipc::bind_all(dispatcher);
  std::optional<json> report;
  std::optional<ipc::Bytes> echoed;
  shell.set_invoke_handler([&](ipc::Call& call) {
    if (call.name != "test_report") return dispatcher.invoke_handler(call);
    // The page reports twice through the same command: first a JSON record with sizes and kinds,
    // then the file's content as a raw body. The type held in args tells the two apart.
    if (auto* bytes = std::get_if<ipc::Bytes>(&call.args)) {
      echoed = std::move(*bytes);
      gtk_main_quit();
    } else {
      report = std::get<json>(call.args);
      // After an error no bytes will follow, so the loop ends at once instead of running into the
      // 30 second limit.
      if (report->contains("error")) gtk_main_quit();
    }
    call.responder.resolve("null");
    return true;
  });
  // The paths go into the page's query percent-encoded.
  const auto arg = [](const std::filesystem::path& p) {
    std::string out;
    // Taken as unsigned char because isalnum has undefined behaviour for negative values.
    // Everything but letters and digits is escaped: "/tmp/a.bin" becomes "%2Ftmp%2Fa%2Ebin".
    for (const unsigned char c : p.string())
      out += std::isalnum(c) != 0 ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    return out;
  };
  WindowSpec window{.label = "main",
                    .title = "Corvane - HTTP/HTTPS Proxy Debugger",
                    .url = fmt::format("/bytes.html?file={}&empty={}&missing={}", arg(file), arg(empty),
                                       arg(dir.path() / "none.bin"))};
  ASSERT_FALSE(shell.create_window(window));
  const guint give_up_source = g_timeout_add_seconds(
      30,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  shell.run({});
  drop_source(give_up_source);

  ASSERT_TRUE(report) << "the page did not report";
  // Checked before the fields are read: an error record carries its own text, which the failure
  // message shows.
  ASSERT_FALSE(report->contains("error")) << report->dump();
  EXPECT_EQ(report->at("kind"), "[object ArrayBuffer]");
  EXPECT_EQ(report->at("size"), content.size());
  EXPECT_EQ(report->at("emptyKind"), "[object ArrayBuffer]");
  EXPECT_EQ(report->at("emptySize"), 0);
  // The third path, none.bin, was never written, so the page's read has to fail with this kind.
  EXPECT_EQ(report->at("failure").value("kind", ""), "notFound") << report->dump();
  ASSERT_TRUE(echoed) << "the page did not send the bytes back";
  // The size comes first, and the contents are compared inside EXPECT_TRUE, so a mismatch does not
  // print two buffers of 64 KiB.
  ASSERT_EQ(echoed->size(), content.size());
  EXPECT_TRUE(*echoed == content) << "the bytes differ from the file's";
}

}  // namespace

// Answers the file chooser once it shows, as a person would: `choose` runs on it when it is up and
// returns the response to give, or none to look again on the next tick.
struct ChooserDriver {
  std::function<std::optional<int>(GtkFileChooser*)> choose;
  // A busy machine can take seconds to show the chooser or load its folder, and a save chooser
  // swallows an accept that comes before its name field is ready. So the driver looks until a
  // chooser shows and answers it again until that chooser is gone: once the dialog runs, nothing
  // else would end it, and a driver that stopped early would leave the test hanging.
  gint64 give_up_choosing_at = 0;
  // Together with a null `answering` it means the chooser was answered and is gone. A null
  // `answering` alone only means that none has been answered yet.
  bool answered = false;
  guint source = 0;
  GtkWidget* answering = nullptr;  // cleared by GLib when that chooser is destroyed

  explicit ChooserDriver(std::function<std::optional<int>(GtkFileChooser*)> choose)
      : choose(std::move(choose)) {}
  // The timer and the weak pointer both hold addresses inside this object, so a copy or a move
  // would leave them pointing at the wrong place.
  ChooserDriver(const ChooserDriver&) = delete;
  ChooserDriver& operator=(const ChooserDriver&) = delete;
  ~ChooserDriver() {
    // A source of 0 means the driver was never armed or its timer has ended. The weak pointer is
    // taken back too, or GLib would write into this object after its end when the chooser goes.
    if (source != 0) g_source_remove(source);
    if (answering != nullptr)
      g_object_remove_weak_pointer(G_OBJECT(answering), reinterpret_cast<gpointer*>(&answering));
  }

  static gboolean tick(gpointer p) {
    auto* self = static_cast<ChooserDriver*>(p);
    // Clearing source before the timer ends keeps the destructor from removing an id that no
    // longer exists.
    if (self->answered && self->answering == nullptr) {
      self->source = 0;
      return G_SOURCE_REMOVE;
    }
    GtkWidget* chooser = self->answering;
    // An answered chooser is used again as it is. The search through the toplevels is only for the
    // first answer, and it skips a dialog that is built but not yet shown.
    if (chooser == nullptr) {
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* w = toplevels; w != nullptr; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
          chooser = GTK_WIDGET(w->data);
      g_list_free(toplevels);
    }
    if (chooser == nullptr) return G_SOURCE_CONTINUE;
    auto response = self->choose(GTK_FILE_CHOOSER(chooser));
    // Before the deadline, no response means looking again in 50 ms. After it the code goes on and
    // value_or turns the missing response into a cancel, so the blocked dialog call can return.
    if (!response && g_get_monotonic_time() < self->give_up_choosing_at) return G_SOURCE_CONTINUE;
    // Registered once per chooser: repeated answers to the same dialog must not add further weak
    // pointers to it.
    if (self->answering == nullptr) {
      self->answering = chooser;
      g_object_add_weak_pointer(G_OBJECT(chooser), reinterpret_cast<gpointer*>(&self->answering));
    }
    self->answered = true;
    gtk_dialog_response(GTK_DIALOG(chooser), response.value_or(GTK_RESPONSE_CANCEL));
    // The timer goes on although an answer was given, because the chooser may have ignored it. The
    // next tick either finds the chooser gone and stops, or answers again.
    return G_SOURCE_CONTINUE;
  }
  void arm() {
    // Both sides count in microseconds: the monotonic clock and G_TIME_SPAN_SECOND. The deadline
    // is 30 seconds from arming, so the driver is armed just before its dialog is opened.
    give_up_choosing_at = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    source = g_timeout_add(50, &ChooserDriver::tick, this);
  }
};

// Three parts share one shell: choosers built but never run, choosers run and answered by a
// ChooserDriver, and the window and monitor queries. The sizes expected at the end belong to a
// single display of 1600 by 1000.
TEST(GtkShellWindow, FilePickersAndWindowQueriesUseTheToolkit) {
  // The chooser keeps its settings; a test display has no session bus to keep them on.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  int argc = 0;
  if (!gtk_display_available(&argc, nullptr)) GTEST_SKIP() << "no display: run under xvfb-run";
  auto context =
      context::build_app_context("3.13.0", context::FrontendAssets(context::window_test_page_entries()));
  ASSERT_TRUE(context);
  RecordingOpener opener;
  GtkShell shell(*context, opener);
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-picker-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "capture.har") << "{}";

  // The chooser as each kind of picker builds it.
  FileDialogSpec save{.save = true,
                      .title = "Export HAR",
                      .default_path = (dir / "export.har").string(),
                      .filters = {{"HAR", {"har"}}, {"All", {"*"}}}};
  GtkWidget* built = build_file_chooser(nullptr, save);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(built);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(built)), "Export HAR");
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
  // This string is a copy owned by the caller, hence the g_free. The filters listed below stay
  // with the chooser, and just the list around them is freed.
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "export.har");
  g_free(name);
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  ASSERT_EQ(g_slist_length(filters), 2u);
  auto* har = GTK_FILE_FILTER(filters->data);
  EXPECT_STREQ(gtk_file_filter_get_name(har), "HAR");
  const auto matches = [&](GtkFileFilter* filter, const char* file) {
    GtkFileFilterInfo info{};
    // A filter asks for the parts of the info it needs, so both names are filled in and flagged.
    // The match then does not depend on which one it reads.
    info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
    info.display_name = file;
    info.filename = file;
    return gtk_file_filter_filter(filter, &info) == TRUE;
  };
  EXPECT_TRUE(matches(har, "a.har"));
  // Extensions match in either case, while the next check shows that .har has to be the end of the
  // name.
  EXPECT_TRUE(matches(har, "A.HAR"));
  EXPECT_FALSE(matches(har, "a.har.txt"));
  EXPECT_TRUE(matches(GTK_FILE_FILTER(filters->next->data), "anything"));
  g_slist_free(filters);
  gtk_widget_destroy(built);
  // The third row asks for saving and for several files at once: save wins, and multiple selection
  // stays off.
  for (const auto& [spec, action, multiple] :
       {std::tuple{FileDialogSpec{.multiple = true}, GTK_FILE_CHOOSER_ACTION_OPEN, true},
        std::tuple{FileDialogSpec{.directory = true}, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false},
        std::tuple{FileDialogSpec{.save = true, .multiple = true}, GTK_FILE_CHOOSER_ACTION_SAVE, false}}) {
    built = build_file_chooser(nullptr, spec);
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(built)), action);
    EXPECT_EQ(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(built)) == TRUE, multiple);
    gtk_widget_destroy(built);
  }

  WindowSpec main_window{.label = "main", .title = "Corvane", .url = "/?role=idle"};
  ASSERT_FALSE(shell.create_window(main_window));
  // Picked in the running toolkit: a preselected file, a name typed into a folder, a cancel.
  ChooserDriver pick{[](GtkFileChooser* c) -> std::optional<int> {
    gchar* file = gtk_file_chooser_get_filename(c);
    if (file == nullptr) return std::nullopt;  // the folder is still loading
    g_free(file);
    return GTK_RESPONSE_ACCEPT;
  }};
  pick.arm();
  // file_dialog returns only once the chooser has been answered. The driver's timer runs in the
  // dialog's own main loop, so it has to be armed before this call.
  EXPECT_EQ(shell.file_dialog("main", {.default_path = (dir / "capture.har").string()}),
            (std::vector<std::string>{(dir / "capture.har").string()}));
  EXPECT_TRUE(pick.answered);
  // Accepts at once, without waiting for the name field to be ready. An accept that comes too
  // early is repeated on the next tick.
  ChooserDriver type_name{[](GtkFileChooser*) -> std::optional<int> { return GTK_RESPONSE_ACCEPT; }};
  type_name.arm();
  EXPECT_EQ(shell.file_dialog("main", {.save = true, .default_path = (dir / "sub" / "out.har").string()}),
            (std::vector<std::string>{(dir / "sub" / "out.har").string()}));
  ChooserDriver cancel{[](GtkFileChooser*) -> std::optional<int> { return GTK_RESPONSE_CANCEL; }};
  cancel.arm();
  // A cancelled dialog gives an empty list and not an error, so callers can tell it from a pick by
  // emptiness alone.
  EXPECT_EQ(shell.file_dialog("main", {.default_path = dir.string()}), (std::vector<std::string>{}));
  EXPECT_TRUE(cancel.answered);
  std::filesystem::remove_all(dir);

  // Without blocking, the loop turns at most 200 times for the window to show. The pending events
  // are then drained, so that size and visibility have settled before they are read.
  for (int i = 0; i < 200 && !shell.window_state("main")->visible; ++i) gtk_main_iteration_do(FALSE);
  while (gtk_events_pending()) gtk_main_iteration();
  const auto state = shell.window_state("main");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->title, "Corvane");
  // The spec above names no size, so 1400 by 900 is what WindowSpec or the shell gives by default.
  EXPECT_EQ(state->inner_size.width, 1400);
  EXPECT_EQ(state->inner_size.height, 900);
  EXPECT_EQ(state->scale_factor, 1);
  EXPECT_TRUE(state->visible);
  EXPECT_FALSE(state->minimized);
  EXPECT_TRUE(state->theme);
  const auto monitors = shell.monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].size.width, 1600);
  EXPECT_EQ(monitors[0].size.height, 1000);
  EXPECT_EQ(state->monitor, monitors[0].name);
  EXPECT_TRUE(shell.cursor_position());
  EXPECT_FALSE(shell.window_state("nope"));
  // No button held: nothing to drag, and no grab is left behind.
  EXPECT_EQ(shell.window_operation("main", "start_dragging"), std::nullopt);
}

// Widgets of a window by depth-first walk, the menus of menu items included.
GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  // The root is tried before its children, so the first match from the top is returned, and the
  // root itself can be the result.
  if (match(root)) return root;
  // A submenu is attached to its item and is not among the container's children, so the walk below
  // would miss it.
  if (GTK_IS_MENU_ITEM(root))
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(root)))
      if (GtkWidget* found = find_widget(submenu, match)) return found;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next)
    found = find_widget(GTK_WIDGET(c->data), match);
  // Frees just the list. The widgets belong to their containers, so the returned pointer is good
  // for as long as the widget lives there.
  g_list_free(children);
  return found;
}

GtkWidget* menu_item_with_id(GtkWidget* root, std::string_view id) {
  return find_widget(root, [&](GtkWidget* w) {
    // Most widgets carry no such data and give null, which is checked before the comparison.
    const char* own = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "corvane-id"));
    return GTK_IS_MENU_ITEM(w) && own != nullptr && id == own;
  });
}

std::vector<std::string> bar_labels(GtkWidget* bar) {
  std::vector<std::string> labels;
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* c = children; c != nullptr; c = c->next)
    labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)));
  g_list_free(children);
  return labels;
}

// The program's toplevel window with this title.
GtkWidget* toplevel_titled(std::string_view title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = all; w != nullptr && found == nullptr; w = w->next) {
    // A toplevel without a title, such as a menu's popup, gives null here and cannot be compared.
    const char* own = gtk_window_get_title(GTK_WINDOW(w->data));
    if (own != nullptr && title == own) found = GTK_WIDGET(w->data);
  }
  g_list_free(all);
  return found;
}

// An overlaid and a framed window stand side by side, so each property of the first is also
// checked to be absent from the second. Geometry is read only after both have been shown.
TEST(GtkShellWindow, AnOverlayTitleBarIsDrawnByTheWindowWithItsButtonsOverThePage) {
  int argc = 0;
  if (!gtk_display_available(&argc, nullptr)) GTEST_SKIP() << "no display: run under xvfb-run";
  auto context =
      context::build_app_context("3.13.0", context::FrontendAssets(context::window_test_page_entries()));
  ASSERT_TRUE(context);
  RecordingOpener opener;
  GtkShell shell(*context, opener);
  ASSERT_FALSE(shell.create_window(
      {.label = "main", .title = "Overlaid", .url = "/?role=idle", .overlay_title_bar = true}));
  ASSERT_FALSE(shell.create_window({.label = "tool-diff", .title = "Framed", .url = "/?role=idle"}));
  for (int i = 0;
       i < 400 && !(shell.window_state("main")->visible && shell.window_state("tool-diff")->visible); ++i)
    gtk_main_iteration_do(FALSE);
  while (gtk_events_pending()) gtk_main_iteration();
  GtkWidget* overlaid = toplevel_titled("Overlaid");
  GtkWidget* framed = toplevel_titled("Framed");
  ASSERT_TRUE(overlaid != nullptr && framed != nullptr);
  const auto client_side = [](GtkWidget* window) {
    // GTK marks a window that draws its own frame with "csd", or with "solid-csd" where the
    // display cannot blend transparent borders. Either one counts.
    GtkStyleContext* style = gtk_widget_get_style_context(window);
    return gtk_style_context_has_class(style, "csd") || gtk_style_context_has_class(style, "solid-csd");
  };
  // The window draws its own decoration; the toolkit's title bar is an empty one that takes no
  // room (checked below: the page begins as near the top edge as the left one).
  EXPECT_TRUE(client_side(overlaid));
  ASSERT_NE(gtk_window_get_titlebar(GTK_WINDOW(overlaid)), nullptr);
  // A window without it keeps the window manager's frame.
  EXPECT_FALSE(client_side(framed));
  EXPECT_EQ(gtk_window_get_titlebar(GTK_WINDOW(framed)), nullptr);
  EXPECT_EQ(find_widget(framed, [](GtkWidget* w) { return GTK_IS_HEADER_BAR(w); }), nullptr);

  // The window buttons float over the page's top edge, in a header bar with no title, on the side
  // the desktop puts them.
  GtkWidget* view = find_widget(
      overlaid, [](GtkWidget* w) { return std::string_view(G_OBJECT_TYPE_NAME(w)) == "WebKitWebView"; });
  // The same kind of search found no header bar in the framed window, so this bar belongs to the
  // overlay.
  GtkWidget* buttons = find_widget(overlaid, [](GtkWidget* w) { return GTK_IS_HEADER_BAR(w); });
  ASSERT_TRUE(view != nullptr && buttons != nullptr);
  EXPECT_TRUE(gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(buttons)));
  EXPECT_EQ(gtk_header_bar_get_title(GTK_HEADER_BAR(buttons)), nullptr);
  int view_x = 0, view_y = 0, bar_x = 0, bar_y = 0;
  ASSERT_TRUE(gtk_widget_translate_coordinates(view, overlaid, 0, 0, &view_x, &view_y));
  ASSERT_TRUE(gtk_widget_translate_coordinates(buttons, overlaid, 0, 0, &bar_x, &bar_y));
  // Both are offsets from the window's corner. The left one is just the drawn border, so an equal
  // top one shows that no title bar pushes the page down.
  EXPECT_EQ(view_y, view_x);
  // The bar starts at the same height as the page, so it lies over the page and not above it.
  EXPECT_EQ(bar_y, view_y);
  EXPECT_GT(gtk_widget_get_allocated_width(view), 1000);
  // The bar must stay narrow: a bar across the whole width would cover the page's top edge and
  // take its clicks.
  EXPECT_LT(gtk_widget_get_allocated_width(buttons), gtk_widget_get_allocated_width(view) / 2);

  // The page's title-bar height centres the buttons in it; the framed window has none to move.
  // The header bar's window buttons are its internal children.
  const auto close_button_centre = [&] {
    GtkWidget* close = nullptr;
    // A std::function, because the walk calls itself and also travels as gpointer through the C
    // callback. gtk_container_forall is needed here: unlike gtk_container_get_children it visits
    // internal children too.
    std::function<void(GtkWidget*)> visit = [&](GtkWidget* w) {
      if (close != nullptr) return;
      if (GTK_IS_BUTTON(w) && gtk_style_context_has_class(gtk_widget_get_style_context(w), "close"))
        close = w;
      if (GTK_IS_CONTAINER(w))
        gtk_container_forall(
            GTK_CONTAINER(w), [](GtkWidget* c, gpointer f) { (*static_cast<decltype(visit)*>(f))(c); },
            &visit);
    };
    visit(buttons);
    int x = 0, y = 0;
    EXPECT_NE(close, nullptr);
    if (close != nullptr) gtk_widget_translate_coordinates(close, buttons, 0, 0, &x, &y);
    // -1 when there is no close button, which no expected centre comes near, so the caller's check
    // fails as well.
    return close != nullptr ? y + gtk_widget_get_allocated_height(close) / 2 : -1;
  };
  // Until the page says, the least title-bar height (or what the buttons need, if more).
  EXPECT_GE(gtk_widget_get_allocated_height(buttons), 28);
  EXPECT_LT(gtk_widget_get_allocated_height(buttons), 40);
  // Two heights, so the second also tests a change of a height already set. The centre has to land
  // near 26 and then near 40.
  for (const double height : {52.0, 80.0}) {
    ASSERT_TRUE(macos_window::center_traffic_lights(shell, "main", height));
    // Succeeds for the framed window too, although it has no buttons of ours to move. The check
    // after the loop confirms that it gained no title bar.
    ASSERT_TRUE(macos_window::center_traffic_lights(shell, "tool-diff", height));
    // The new height arrives with a later layout pass, so the loop turns for some three seconds or
    // more. The equality is then checked again, so a timeout shows as a failure.
    for (int i = 0; i < 3000 && gtk_widget_get_allocated_height(buttons) != height; ++i) {
      gtk_main_iteration_do(FALSE);
      g_usleep(1000);
    }
    while (gtk_events_pending()) gtk_main_iteration();
    EXPECT_EQ(gtk_widget_get_allocated_height(buttons), height);
    EXPECT_NEAR(close_button_centre(), height / 2, 2);
  }
  EXPECT_EQ(gtk_window_get_titlebar(GTK_WINDOW(framed)), nullptr);
  EXPECT_EQ(shell.set_title_bar_height("nope", 40), "window not found");
  // The heights are kept by label outside the shell, and no event handler is set in this test.
  // Without these calls they would carry over into later tests that use the same labels.
  macos_window::handle_window_event("main", WindowEvent::Destroyed);
  macos_window::handle_window_event("tool-diff", WindowEvent::Destroyed);
}

TEST(GtkShellWindow, TheMenuBarShowsAboveThePageAndEachClickReachesOneListener) {
  int argc = 0;
  if (!gtk_display_available(&argc, nullptr)) GTEST_SKIP() << "no display: run under xvfb-run";
  auto context =
      context::build_app_context("3.13.0", context::FrontendAssets(context::window_test_page_entries()));
  ASSERT_TRUE(context);
  RecordingOpener opener;
  GtkShell shell(*context, opener);
  std::vector<std::string> clicks;
  shell.set_menu_handler([&](std::string_view id) { clicks.emplace_back(id); });
  desktop::menus::SwitcherData data;
  data.workspaces = {{"w1", "Default"}, {"w2", "Staging"}};
  data.active_workspace_id = "w1";
  // The switchers carry ids of their own, as the program names them, to be refilled in place.
  const auto menu_bar = [](desktop::Locale locale, const desktop::menus::SwitcherData& lists) {
    auto items = render_menu_bar(desktop::menus::app_menu(locale, lists));
    // Index 5 is the "Workspaces" menu in the bar order checked below, and its first two children
    // are the switchers. An entry added before it in the bar moves the index.
    items.at(5).children.at(0).id = "workspaces";
    items.at(5).children.at(1).id = "scenarios";
    return items;
  };
  // Given before the window exists, shown once it does.
  ASSERT_EQ(shell.set_app_menu(menu_bar(desktop::Locale::English, data)), std::nullopt);
  ASSERT_EQ(shell.create_window({.label = "main", .title = "Corvane"}), std::nullopt);
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* window = nullptr;
  for (GList* w = toplevels; w != nullptr; w = w->next)
    if (find_widget(GTK_WIDGET(w->data), [](GtkWidget* x) { return GTK_IS_MENU_BAR(x); }))
      window = GTK_WIDGET(w->data);
  g_list_free(toplevels);
  ASSERT_NE(window, nullptr);
  // Searched again on each call, because a new application menu may bring a new bar and an old
  // pointer would then dangle.
  const auto bar = [&] { return find_widget(window, [](GtkWidget* x) { return GTK_IS_MENU_BAR(x); }); };
  for (int i = 0; i < 200 && !gtk_widget_get_mapped(bar()); ++i) gtk_main_iteration_do(FALSE);
  EXPECT_TRUE(gtk_widget_get_mapped(bar()));
  EXPECT_EQ(bar_labels(bar()), (std::vector<std::string>{"Corvane", "File", "Edit", "View", "Tools",
                                                         "Workspaces", "Window", "Help"}));
  // With the variable set, the Workspaces menu is opened, the display saved and the menu closed
  // again, so that the clicks below start from a closed bar.
  if (const char* shot = std::getenv("CORVANE_MENU_SHOT")) {
    while (gtk_events_pending()) gtk_main_iteration();
    gtk_menu_shell_select_item(
        GTK_MENU_SHELL(bar()),
        GTK_WIDGET(g_list_nth_data(gtk_container_get_children(GTK_CONTAINER(bar())), 5)));
    for (int i = 0; i < 50; ++i) gtk_main_iteration_do(FALSE);
    g_usleep(500000);
    while (gtk_events_pending()) gtk_main_iteration();
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pixels =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    ASSERT_NE(pixels, nullptr);
    gdk_pixbuf_save(pixels, shot, "png", nullptr, nullptr);
    g_object_unref(pixels);
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar()));
  }

  // A click on the other workspace reaches the listener once and leaves the mark to the engine.
  GtkWidget* staging = menu_item_with_id(window, "workspace_switch:w2");
  ASSERT_NE(staging, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(staging));
  EXPECT_EQ(clicks, std::vector<std::string>{"workspace_switch:w2"});
  // GTK flips a check item by itself when it is activated. The shell has to undo that, because the
  // mark may move only when the engine says that the workspace changed.
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(staging)));
  // The engine's switch refills the switchers in place: the mark moves, the refill clicks nothing,
  // and the rest of the bar is the same widgets as before.
  GtkWidget* const bar_before = bar();
  GtkWidget* const tools_item = menu_item_with_id(window, "tools_map_local");
  GtkWidget* const scenarios = menu_item_with_id(window, "scenarios");
  ASSERT_NE(scenarios, nullptr);
  EXPECT_FALSE(gtk_widget_get_sensitive(scenarios)) << "an empty switcher shows greyed";
  data.active_workspace_id = "w2";
  data.scenarios = {{"s1", "Happy path"}};
  data.active_scenario_id = "s1";
  ASSERT_EQ(shell.set_app_submenu("workspaces", render_menu_bar(desktop::menus::workspace_switcher(
                                                    desktop::Locale::English, data))),
            std::nullopt);
  ASSERT_EQ(shell.set_app_submenu("scenarios", render_menu_bar(desktop::menus::scenario_switcher(
                                                   desktop::Locale::English, data))),
            std::nullopt);
  EXPECT_EQ(bar(), bar_before);
  EXPECT_EQ(menu_item_with_id(window, "tools_map_local"), tools_item);
  // Looked up again, since a refill replaces the switcher's items and the earlier pointer may be
  // gone.
  staging = menu_item_with_id(window, "workspace_switch:w2");
  ASSERT_NE(staging, nullptr);
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(staging)));
  // The active workspace is marked and greyed, so it cannot be chosen a second time.
  EXPECT_FALSE(gtk_widget_get_sensitive(staging));
  EXPECT_FALSE(
      gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(menu_item_with_id(window, "workspace_switch:w1"))));
  EXPECT_TRUE(gtk_widget_get_sensitive(scenarios));
  ASSERT_NE(menu_item_with_id(window, "scenario_switch:s1"), nullptr);
  // Still just the click on w2: setting the marks during the refill must not count as a click, or
  // the engine would be asked to switch again by its own update.
  EXPECT_EQ(clicks.size(), 1u);
  // The id exists, but on a plain item without a submenu, and that is an error too, not a silent
  // conversion.
  EXPECT_EQ(shell.set_app_submenu("tools_map_local", {}),
            std::optional<std::string>("the application menu has no submenu `tools_map_local`"));

  // Ctrl+, is the settings item's key; a French menu replaces the bar's texts.
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_comma, GDK_CONTROL_MASK));
  EXPECT_EQ(clicks.back(), "app_settings");
  ASSERT_EQ(shell.set_app_menu(menu_bar(desktop::Locale::French, data)), std::nullopt);
  EXPECT_EQ(bar_labels(bar()).at(1), "Fichier");
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_comma, GDK_CONTROL_MASK));
  // One workspace click and two presses of the settings key. A fourth entry would mean that the
  // old bar's accelerator still fires beside the new one.
  EXPECT_EQ(clicks.size(), 3u);
}

// What the display shows at (x, y) of the window, as 0xRRGGBB.
uint32_t pixel_at(GtkWidget* window, int x, int y) {
  GdkPixbuf* pixel = gdk_pixbuf_get_from_window(gtk_widget_get_window(window), x, y, 1, 1);
  // A colour has 24 bits, so this value equals none that a test waits for. A failed read therefore
  // cannot pass as a match.
  if (pixel == nullptr) return 0xffffffff;
  const guchar* p = gdk_pixbuf_get_pixels(pixel);
  // Red, green and blue follow each other in memory: 0x33, 0x66, 0x99 become 0x336699.
  const uint32_t rgb = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  g_object_unref(pixel);
  return rgb;
}

TEST(GtkShellWindow, TheBackdropPaintsBehindThePageAndTitlesAndThemeFollowTheSettings) {
  int argc = 0;
  if (!gtk_display_available(&argc, nullptr)) GTEST_SKIP() << "no display: run under xvfb-run";
  auto context =
      context::build_app_context("3.13.0", context::FrontendAssets(context::window_test_page_entries()));
  ASSERT_TRUE(context);
  RecordingOpener opener;
  GtkShell shell(*context, opener);
  // The page's script reports once it ran: the page is there, the backdrop behind it.
  bool page_ran = false;
  shell.set_invoke_handler([&](ipc::Call& call) {
    // No dispatcher here: other commands are declined with false, as this test needs only the sign
    // that the page has run.
    if (call.name != "test_report") return false;
    page_ran = page_ran || std::get<json>(call.args).contains("results");
    call.responder.resolve("null");
    return true;
  });
  // A small window of 480 by 320, so the point (400, 280) that is read below lies in the empty
  // lower right part of the page.
  ASSERT_EQ(shell.create_window({.label = "main",
                                 .title = "Corvane - HTTP/HTTPS Proxy Debugger",
                                 .url = "/?role=chrome",
                                 .width = 480,
                                 .height = 320}),
            std::nullopt);
  GtkWidget* window = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w != nullptr; w = w->next)
    if (gtk_window_get_title(GTK_WINDOW(w->data)) != nullptr &&
        std::string_view(gtk_window_get_title(GTK_WINDOW(w->data))).starts_with("Corvane"))
      window = GTK_WIDGET(w->data);
  g_list_free(toplevels);
  ASSERT_NE(window, nullptr);

  // The page has no background of its own: the colour shows in its empty lower part.
  EXPECT_TRUE(macos_window::set_backdrop_color(shell, "main", " #336699 "));
  // Looks every 50 ms, for at least ten seconds in all, because painting in the page and on the
  // display takes time. It returns the last colour seen, so a failure names it.
  const auto wait_for_pixel = [&](uint32_t want) {
    uint32_t seen = 0;
    for (int i = 0; i < 200 && (seen = pixel_at(window, 400, 280)) != want; ++i) {
      while (gtk_events_pending()) gtk_main_iteration();
      g_usleep(50000);
    }
    return seen;
  };
  // The page has to have run first. Before that, the colour could show simply because nothing had
  // been drawn over it yet.
  for (int i = 0; i < 400 && !page_ran; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    g_usleep(25000);
  }
  ASSERT_TRUE(page_ran);
  EXPECT_EQ(wait_for_pixel(0x336699), 0x336699u);
  if (const char* shot = std::getenv("CORVANE_CHROME_SHOT")) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pixels =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    ASSERT_NE(pixels, nullptr);
    gdk_pixbuf_save(pixels, shot, "png", nullptr, nullptr);
    g_object_unref(pixels);
  }
  // A later colour replaces it; one that does not read leaves it.
  EXPECT_TRUE(macos_window::set_backdrop_color(shell, "main", "#c0ffee"));
  EXPECT_EQ(wait_for_pixel(0xc0ffee), 0xc0ffeeu);
  // Five digits are not a colour, so the call reports false.
  EXPECT_FALSE(macos_window::set_backdrop_color(shell, "main", "#c0ffe"));
  // Gives a wrong repaint time to reach the display. Reading the pixel at once would pass even if
  // the bad value had been applied.
  for (int i = 0; i < 10; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    g_usleep(20000);
  }
  EXPECT_EQ(pixel_at(window, 400, 280), 0xc0ffeeu);

  // The title the window manager shows, in the new language.
  app::retitle_windows(shell, desktop::Locale::French, "Corvane");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Corvane - D\u00e9bogueur de proxy HTTP/HTTPS");
  EXPECT_EQ(shell.window_state("main")->title, "Corvane - D\u00e9bogueur de proxy HTTP/HTTPS");
  // A true result is an error text here: no window has this label.
  EXPECT_TRUE(shell.set_window_title("gone", "x"));

  // Dark is GTK's preference for our windows; "system" gives the choice back to the desktop.
  const auto prefers_dark = [] {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark == TRUE;
  };
  macos_window::apply_theme_mode(shell, "main", desktop::ThemeMode::Dark);
  EXPECT_TRUE(prefers_dark());
  EXPECT_EQ(shell.window_state("main")->theme, "dark");
  macos_window::apply_theme_mode(shell, "main", desktop::ThemeMode::System);
  EXPECT_FALSE(prefers_dark());  // this display's session sets no preference
  // Dark is set first so that Light has something to undo. From the system state the check below
  // would pass without Light doing anything.
  macos_window::apply_theme_mode(shell, "main", desktop::ThemeMode::Dark);
  macos_window::apply_theme_mode(shell, "main", desktop::ThemeMode::Light);
  EXPECT_FALSE(prefers_dark());

  // Without its own background the page shows the window's, which follows the theme.
  macos_window::apply_vibrancy(shell, "main");
  // Waits a fixed half second and not for a colour, because the theme's own colours are not known
  // to the test.
  const auto settle = [] {
    for (int i = 0; i < 20; ++i) {
      while (gtk_events_pending()) gtk_main_iteration();
      g_usleep(25000);
    }
  };
  settle();
  const uint32_t light = pixel_at(window, 400, 280);
  macos_window::apply_theme_mode(shell, "main", desktop::ThemeMode::Dark);
  settle();
  const uint32_t dark = pixel_at(window, 400, 280);
  // The backdrop set earlier is gone, so apply_vibrancy really cleared it and the two samples show
  // the theme.
  EXPECT_NE(light, 0xc0ffeeu);
  EXPECT_NE(light, dark);
  // The lowest byte is the blue part, enough to tell that the dark window is darker. The message
  // prints both colours in hex.
  EXPECT_LT(dark & 0xff, light & 0xff) << std::hex << dark << " " << light;
  // The preference is a setting of the whole process, so it is given back before other tests build
  // their windows.
  macos_window::apply_theme_mode(shell, "main", desktop::ThemeMode::System);

  // The window's height is forgotten when the window goes.
  shell.set_window_event_handler(macos_window::handle_window_event);
  // The handler above has to be set before the window goes, since it is the Destroyed event that
  // clears this height.
  ASSERT_TRUE(macos_window::center_traffic_lights(shell, "main", 52));
  EXPECT_EQ(macos_window::title_bar_height("main"), 52);
  gtk_widget_destroy(window);
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_EQ(macos_window::title_bar_height("main"), std::nullopt);
}

// A tool window opened over IPC: built hidden, shown by show_tool_window, at its remembered place.
TEST(GtkShellWindow, AToolWindowOpensHiddenAndShowsAtItsSavedGeometry) {
  int argc = 0;
  if (!gtk_display_available(&argc, nullptr)) GTEST_SKIP() << "no display: run under xvfb-run";
  corvane::testing::Runtime runtime{2};
  auto context =
      context::build_app_context("3.13.0", context::FrontendAssets(context::window_test_page_entries()));
  ASSERT_TRUE(context);
  RecordingOpener opener;
  GtkShell shell(*context, opener);
  corvane::testing::ScratchDir data;
  auto desktop = desktop::DesktopState::load(data.path(), "en_US");
  // Width, height, x and y come first, as the checks on the shown window confirm. The record is
  // made before the window opens, so that there is something to come back to.
  desktop->window_geometry().record("tool-diff", {900, 700, 120, 80, false, 1.0});
  ipc::ManagedStates states;
  states.set_desktop_state(desktop);
  ipc::Dispatcher dispatcher(states, &shell, runtime.executor());
  ipc::bind_all(dispatcher);
  // As the program does: moves and resizes reach the geometry store.
  shell.set_window_event_handler([&](std::string_view label, WindowEvent event) {
    // Only Changed is passed on. The position check after the move further down depends on this
    // handler, as the shell by itself does not write to the store here.
    if (event == WindowEvent::Changed) commands::window::capture(*desktop, shell, label);
  });

  // The answer of one call, the main loop running meanwhile as the program's does.
  const auto call = [&](std::string name, json args) {
    // Shared with the responder, so an answer that arrives after this call has given up still has
    // somewhere to go.
    auto answer = std::make_shared<std::optional<ipc::Answer>>();
    auto mutex = std::make_shared<std::mutex>();
    ipc::Call c{std::move(name), std::move(args), "main", ipc::Responder([answer, mutex](ipc::Answer a) {
                  std::lock_guard lock(*mutex);
                  *answer = std::move(a);
                })};
    EXPECT_TRUE(dispatcher.invoke_handler(c));
    // Turns the loop for at least five seconds, because a command may need the main thread to
    // finish. The lock is held just for the look, so the responder can store its answer meanwhile.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(*mutex);
        if (*answer) return **answer;
      }
      gtk_main_iteration_do(FALSE);
      g_usleep(1000);
    }
    // A failed answer with its own text, which matches none of the expected ones and so makes a
    // timeout readable in the output.
    return ipc::Answer{false, "\"no answer\""};
  };
  const auto settle = [](const std::function<bool()>& done, int ms = 3000) {
    // Each round sleeps 1 ms, so ms is a lower bound on the waiting time. The limit passes
    // silently, and the caller checks the state afterwards.
    for (int i = 0; i < ms && !done(); ++i) {
      gtk_main_iteration_do(FALSE);
      g_usleep(1000);
    }
    while (gtk_events_pending()) gtk_main_iteration();
  };

  // Asks for 1000 by 800 while the store holds 900 by 700. The sizes checked below show that the
  // remembered geometry wins over the requested one.
  const json options = {{"label", "tool-diff"}, {"title", "Diff"}, {"url", "/?role=idle"}, {"width", 1000},
                        {"height", 800},        {"minWidth", 600}, {"minHeight", 400}};
  EXPECT_EQ(call("open_tool_window", {{"options", options}}), (ipc::Answer{true, R"({"created":true})"}));
  ASSERT_TRUE(shell.has_window("tool-diff"));
  // Given time to map, a hidden window stays unmapped.
  settle([] { return false; }, 300);
  EXPECT_FALSE(shell.window_state("tool-diff")->visible);

  EXPECT_EQ(call("show_tool_window", {{"label", "tool-diff"}}), (ipc::Answer{true, "null"}));
  settle([&] { return shell.window_state("tool-diff")->visible; });
  const auto shown = shell.window_state("tool-diff");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->visible);
  EXPECT_EQ(shown->title, "Diff");
  EXPECT_EQ(std::tie(shown->inner_size.width, shown->inner_size.height), std::tuple(900, 700));
  EXPECT_EQ(std::tie(shown->outer_position.x, shown->outer_position.y), std::tuple(120, 80));
  // A second open brings the same window forward.
  EXPECT_EQ(call("open_tool_window", {{"options", options}}), (ipc::Answer{true, R"({"created":false})"}));
  // One label in the list: the second open with the same label did not add a window.
  EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"tool-diff"});

  // Moved by the user (here by the toolkit): the store follows the window.
  ASSERT_EQ(shell.set_physical_position("tool-diff", {300, 200}), std::nullopt);
  // The move comes back from the window manager as an event, so the store is given time to follow.
  // It holds a record for this label throughout, so the dereference has a value.
  settle([&] { return desktop->window_geometry().get("tool-diff")->x == 300; });
  EXPECT_EQ(desktop->window_geometry().get("tool-diff"),
            (desktop::window_geometry::WindowGeometry{900, 700, 300, 200, false, 1.0}));

  EXPECT_EQ(call("close_tool_window", {{"label", "tool-diff"}}), (ipc::Answer{true, "null"}));
  settle([&] { return !shell.has_window("tool-diff"); });
  EXPECT_FALSE(shell.has_window("tool-diff"));
  // Focusing a window that is gone succeeds with the answer false, so a page can ask without
  // treating it as an error.
  EXPECT_EQ(call("focus_tool_window", {{"label", "tool-diff"}}), (ipc::Answer{true, "false"}));

  // Opened again, it comes back where it was left.
  EXPECT_EQ(call("open_tool_window", {{"options", options}}), (ipc::Answer{true, R"({"created":true})"}));
  EXPECT_EQ(call("show_tool_window", {{"label", "tool-diff"}}), (ipc::Answer{true, "null"}));
  settle([&] { return shell.window_state("tool-diff")->visible; });
  const auto again = shell.window_state("tool-diff");
  ASSERT_TRUE(again);
  EXPECT_EQ(std::tie(again->inner_size.width, again->inner_size.height), std::tuple(900, 700));
  // The place is the one it was moved to, not the 120, 80 it first opened with, so the store kept
  // it past the close.
  EXPECT_EQ(std::tie(again->outer_position.x, again->outer_position.y), std::tuple(300, 200));
}

// The tray's menu lives in a popup toplevel of its own; the item with this id in any toplevel.
GtkWidget* toplevel_item(std::string_view id) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  // Every toplevel is searched because a menu's popup window does not hang below any application
  // window.
  for (GList* w = toplevels; w != nullptr && found == nullptr; w = w->next)
    found = menu_item_with_id(GTK_WIDGET(w->data), id);
  g_list_free(toplevels);
  return found;
}

TEST(GtkShellWindow, TheTrayIconExistsAndItsItemsChangeInPlaceAndClickOnce) {
  int argc = 0;
  if (!gtk_display_available(&argc, nullptr)) GTEST_SKIP() << "no display: run under xvfb-run";
  auto context =
      context::build_app_context("3.13.0", context::FrontendAssets(context::window_test_page_entries()));
  ASSERT_TRUE(context);
  RecordingOpener opener;
  GtkShell shell(*context, opener);
  std::vector<std::string> clicks;
  shell.set_menu_handler([&](std::string_view id) { clicks.emplace_back(id); });
  desktop::menus::TrayData data;
  data.marker_accelerator = "shift+alt+super+KeyM";
  TrayMenu tray;
  tray.id = "main-tray";
  tray.tooltip = "Corvane";
  tray.items = render_menu_bar(desktop::menus::tray_menu(desktop::Locale::English, data));
  tray.icon_rgba.assign(context->default_window_icon.rgba.begin(), context->default_window_icon.rgba.end());
  tray.icon_width = context->default_window_icon.width;
  tray.icon_height = context->default_window_icon.height;
  // Set up before the tray is made, since the warning about a missing host is logged while that
  // happens.
  corvane::testing::LogCapture log;
  ASSERT_EQ(shell.set_tray(tray), std::nullopt);
  EXPECT_TRUE(shell.has_tray("main-tray"));
  EXPECT_FALSE(shell.has_tray("other"));
  // Xvfb alone has no status-notifier host: the icon exists and says that nobody shows it.
  const bool hostless = log.contains(spdlog::level::warn,
                                     "The tray icon is not shown: this desktop has no status-notifier host");
  std::printf("tray icon: %s\n", hostless ? "made, no status-notifier host on this session" : "made, shown");
  EXPECT_EQ(shell.set_tray(tray), std::optional<std::string>("a tray icon `main-tray` already exists"));

  GtkWidget* proxy = toplevel_item("tray_proxy_toggle");
  ASSERT_NE(proxy, nullptr);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(proxy)), "Start Proxy");
  // The marker shortcut's written form is shown as GTK's accelerator.
  GtkWidget* marker = toplevel_item("tray_add_marker");
  ASSERT_NE(marker, nullptr);
  // The item does not hold its key directly: the closure leads to the accelerator group, and the
  // group to the key and modifiers. Just the returned list is freed, not the closures in it.
  GList* closures = gtk_widget_list_accel_closures(marker);
  ASSERT_NE(closures, nullptr);
  GtkAccelKey* accel = gtk_accel_group_find(
      gtk_accel_group_from_accel_closure(static_cast<GClosure*>(closures->data)),
      [](GtkAccelKey*, GClosure* closure, gpointer wanted) -> gboolean { return closure == wanted; },
      closures->data);
  g_list_free(closures);
  ASSERT_NE(accel, nullptr);
  EXPECT_EQ(accel->accel_key, static_cast<guint>(GDK_KEY_m));
  // The written "shift+alt+super+KeyM" read back: alt is MOD1, and KeyM becomes the lowercase m
  // key value.
  EXPECT_EQ(accel->accel_mods, static_cast<GdkModifierType>(GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK));

  // Changes asked from another thread are made on the main thread, and a mark set is no click.
  std::thread([&] {
    // The join below blocks the main thread before its loop runs again, so these calls may only
    // queue their change. Waiting for it to be made would deadlock here.
    shell.set_tray_item_text("tray_proxy_toggle", "Stop Proxy");
    shell.set_tray_item_checked("tray_toggle_block_list", true);
  }).join();
  GtkWidget* block = toplevel_item("tray_toggle_block_list");
  ASSERT_NE(block, nullptr);
  // The two changes were asked for in order, so once the mark is seen the text asked for before it
  // is expected as well.
  for (int i = 0; i < 200 && !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(block)); ++i)
    gtk_main_iteration_do(FALSE);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(proxy)), "Stop Proxy");
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(block)));
  EXPECT_TRUE(clicks.empty());

  // A click reaches the one listener once; a check item's mark stays the engine's.
  gtk_menu_item_activate(GTK_MENU_ITEM(block));
  gtk_menu_item_activate(GTK_MENU_ITEM(toplevel_item("tray_open_window")));
  EXPECT_EQ(clicks, (std::vector<std::string>{"tray_toggle_block_list", "tray_open_window"}));
  // The activation would have cleared the mark by GTK's own rule. It stays set, because only the
  // engine changes it.
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(block)));

  // Hidden and shown again, then a French menu in place of the first.
  EXPECT_EQ(shell.set_tray_visible("main-tray", false), std::nullopt);
  EXPECT_EQ(shell.set_tray_visible("main-tray", true), std::nullopt);
  ASSERT_EQ(shell.set_tray_menu("main-tray",
                                render_menu_bar(desktop::menus::tray_menu(desktop::Locale::French, data))),
            std::nullopt);
  // Found again, because the French menu brings its own items and the old pointer belongs to the
  // replaced menu.
  proxy = toplevel_item("tray_proxy_toggle");
  ASSERT_NE(proxy, nullptr);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(proxy)), "D\u00e9marrer le proxy");
  const std::string_view stop = "Arr\u00eater le proxy";
  shell.set_tray_item_text("tray_proxy_toggle", std::string(stop));
  // Comparing against a string_view compares the characters. Two plain C strings would compare
  // their addresses.
  for (int i = 0; i < 200 && gtk_menu_item_get_label(GTK_MENU_ITEM(proxy)) != stop; ++i)
    gtk_main_iteration_do(FALSE);
  EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(proxy)), stop);
  EXPECT_EQ(shell.set_tray_menu("other", {}), std::optional<std::string>("no tray icon `other`"));
}

}  // namespace corvane::shell

namespace corvane::shell {
namespace {

// A session bus of our own, on which the test plays the desktop's status-notifier host by holding
// the watcher's name; none when dbus-daemon cannot be started.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    // With --fork the command returns once the daemon is up, so the pipe can be read and closed at
    // once. The daemon prints its address on the first line and its process id on the second.
    FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (out == nullptr) return;
    char address[512] = {}, pid[32] = {};
    const bool read =
        std::fgets(address, sizeof address, out) != nullptr && std::fgets(pid, sizeof pid, out) != nullptr;
    pclose(out);
    // Both lines are needed: without the address there is no bus to join, and without the id the
    // daemon could not be ended. The members keep their defaults, so up() is false.
    if (!read) return;
    pid_ = std::atoi(pid);
    std::string text(address);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Has to be set before the connection is asked for, because GIO takes the session bus address
    // from the environment when it opens the shared connection.
    setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The daemon goes at the end of the test while the process lives on.
    if (bus_ != nullptr) g_dbus_connection_set_exit_on_close(bus_, FALSE);
  }
  ~PrivateSessionBus() {
    if (bus_ != nullptr) g_object_unref(bus_);
    // The daemon forked away and is no child of this process, so it is ended by signal and not
    // waited for.
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  bool up() const { return bus_ != nullptr; }
  // RequestName / ReleaseName of the bus daemon; true when the call succeeded.
  bool hold(const char* name, bool held) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", held ? "RequestName" : "ReleaseName",
                                    held ? g_variant_new("(su)", name, 0u) : g_variant_new("(s)", name),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // A null reply means that the call itself failed. The daemon's result code in the reply is not
    // looked at, so true does not prove who owns the name.
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

 private:
  int pid_ = 0;
  GDBusConnection* bus_ = nullptr;
};

GtkWidget* toplevel_titled(std::string_view title) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = toplevels; w != nullptr; w = w->next) {
    const char* own = gtk_window_get_title(GTK_WINDOW(w->data));
    if (own != nullptr && title == own) found = GTK_WIDGET(w->data);
  }
  g_list_free(toplevels);
  return found;
}

// What the window manager sends when the user closes the window.
void close_as_the_user_does(GtkWidget* window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // The event owns a reference to its window, which gdk_event_free gives back. Without
  // g_object_ref here the window would lose one it still needs.
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->any.send_event = TRUE;
  // Handed straight to GTK, so the close handlers run within this call and the caller can check
  // the result on the next line.
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// The same close is sent twice, first with a status-notifier host on the bus and then without. The
// recorded run events and the lived_on flag show that only the second one ended the program.
TEST(GtkShellWindow, ClosingTheMainWindowQuitsOnlyWhenNoTrayIconCanBringItBack) {
  int argc = 0;
  if (!gtk_display_available(&argc, nullptr)) GTEST_SKIP() << "no display: run under xvfb-run";
  PrivateSessionBus bus;
  if (!bus.up()) GTEST_SKIP() << "no dbus-daemon to play the session bus";
  // Taken before the tray is set, so the shell finds a host when it makes the icon.
  ASSERT_TRUE(bus.hold("org.kde.StatusNotifierWatcher", true));
  auto context =
      context::build_app_context("3.13.0", context::FrontendAssets(context::window_test_page_entries()));
  ASSERT_TRUE(context);
  RecordingOpener opener;
  GtkShell shell(*context, opener);
  TrayMenu tray;
  tray.id = "main-tray";
  MenuItem open;
  open.id = "tray_open_window";
  open.text = "Open Corvane";
  tray.items = {open};
  // One pixel of four RGBA bytes is enough, as the width and height of 1 have to agree with the
  // data.
  tray.icon_rgba = {0x2f, 0x6f, 0xeb, 0xff};
  tray.icon_width = tray.icon_height = 1;
  ASSERT_EQ(shell.set_tray(tray), std::nullopt);
  const WindowSpec main{.label = "main", .title = "Corvane main"};
  ASSERT_EQ(shell.create_window(main), std::nullopt);

  bool lived_on = false, timed_out = false;
  // Queued before run() starts, so the closes happen inside the running loop, as a user's would. A
  // failed ASSERT leaves only this lambda, and the 20 second timer then ends the loop.
  shell.post([&] {
    // A host shows the icon: the window goes and the program stays, to build it again.
    close_as_the_user_does(toplevel_titled("Corvane main"));
    // Checked on both sides: the shell has forgotten the label, and no toplevel with the title is
    // left. The label is then free for the second create_window.
    lived_on = !shell.has_window("main") && toplevel_titled("Corvane main") == nullptr;
    ASSERT_EQ(shell.create_window(main), std::nullopt);
    // With the host gone nothing would bring it back: closing it quits.
    ASSERT_TRUE(bus.hold("org.kde.StatusNotifierWatcher", false));
    close_as_the_user_does(toplevel_titled("Corvane main"));
  });
  g_timeout_add_seconds(
      20,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  std::vector<RunEvent> events;
  EXPECT_EQ(shell.run([&](RunEvent event) { events.push_back(event); }), 0);
  EXPECT_TRUE(lived_on);
  EXPECT_FALSE(timed_out) << "closing the main window without a host did not quit";
  // The first close adds no event here. A single request followed by a single exit shows that the
  // program was asked to end once.
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::ExitRequested, RunEvent::Exit}));
  EXPECT_TRUE(shell.has_window("main")) << "the quitting close is the exit's, not the window's";
  // Once the loop has ended an event has nobody to deliver it.
  EXPECT_EQ(shell.emit("update:changed", "null"), std::optional<std::string>("the event loop has ended"));
}

}  // namespace
}  // namespace corvane::shell
