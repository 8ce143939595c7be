// The end-to-end test host: the real engine behind the real IPC dispatcher and the shell's call
// door, and the built front end served to a browser over HTTP on 127.0.0.1. Built with the tests
// only; never installed.
//
// The page gets what the desktop shell gives it: `window.__CORVANE__` with invoke, listen and
// unlisten, injected before the page's own scripts. Calls are POSTed to /__corvane/invoke as the
// shell's message ({"cmd", "key", "args" | "bytes"}) and answered {"ok", "value"} (a binary answer as
// the bytes themselves); events arrive as server-sent events from /__corvane/events. The key is
// fresh for each run and only the served page holds it: a call or event stream without it is
// refused, and so is a request whose Host is not this host's address. The page carries the key, so
// only this host's own user may reach it: a connection from a socket of another user on the machine
// is closed unanswered, and so is one the host's own engine makes (its proxy forwarding a client's
// request or tunnel here: the client may be anyone).
//
// The configured proxy port is one free at start, so hosts run side by side.
// CORVANE_E2E_PAGE_DIR names a folder to serve the page from in place of the built-in table.
// Prints "hooks key <key>" and then "listening on http://127.0.0.1:<port>/" once ready; ends on
// SIGTERM, SIGINT or when its standard input closes. HOME is the run's: the engine's data directory
// is under it.
//
// The machine's proxy settings are never touched: the engine's system-proxy layer here only records
// what it was asked. What a test needs of the host besides the page goes to /__corvane/host, POSTed
// as {"key", "hook", "args"} with the same key (printed for the harness) and answered {"ok", "value"}:
//   "system_proxy"        what the engine asked of the system proxy: {"configured": [{"host",
//                         "port"}], "resets": n}; with args {"refuseNext": text} the next call is
//                         refused with that text instead
//   "end_listener"        ends the proxy's accept loop as a crash would, without a stop request
//   "open_urls"           {"urls": [...]}: the links reach the engine as the desktop hands them over
//   "menu"                {"id": ...}: a click on that item of the native application menu
// Options: --health-pass-interval-ms N and --health-confirm-span-s N shorten the health monitor's
// timing (the product's 30 s and 20 s otherwise).
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_menu.h"
#include "app/desktop_event_sink.h"
#include "app/main_window.h"
#include "base/blocking_pool.h"
#include "base/runtime.h"
#include "boot/boot.h"
#include "boot/proxy_run.h"
#include "context/app_context.h"
#include "corvane_version.h"
#include "desktop/deep_link.h"
#include "desktop/desktop_state.h"
#include "health/monitor.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "platform/process_facts.h"
#include "platform/system_proxy.h"
#include "platform/tcp_sockets.h"
#include "proxy/server/cancellation.h"
#include "proxy/server/joinable_task.h"
#include "shell/headless_shell.h"
#include "shell/router.h"
#include "state/app_state.h"
#include "support/free_port.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
namespace app = corvane::app;
namespace base = corvane::base;
namespace boot = corvane::boot;
namespace context = corvane::context;
namespace desktop = corvane::desktop;
namespace health = corvane::health;
namespace ipc = corvane::ipc;
namespace platform = corvane::platform;
namespace proxy = corvane::proxy;
namespace shell = corvane::shell;
namespace state = corvane::state;

namespace {

constexpr std::string_view kInvokePath = "/__corvane/invoke";
constexpr std::string_view kEventsPath = "/__corvane/events";
constexpr std::string_view kHooksPath = "/__corvane/host";
// The page's URI as the door sees it: the host serves only our own pages.
constexpr std::string_view kPageUri = "corvane-app://localhost/";

// With CORVANE_E2E_PAGE_DIR set, the page is read from that folder (a front end built after this
// host) instead of the table built in, with the table's fallbacks; a path leaving it is not served.
const std::optional<std::filesystem::path> page_dir = [] -> std::optional<std::filesystem::path> {
  const char* dir = std::getenv("CORVANE_E2E_PAGE_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}();

std::optional<context::FrontendAssets::Served> serve_from_folder(const std::filesystem::path& dir,
                                                                 std::string_view url_path) {
  std::string p(url_path);
  while (p.starts_with('/')) p.erase(0, 1);
  if (p.ends_with('/')) p.pop_back();
  if (p.empty()) p = "index.html";
  const std::filesystem::path relative(p);
  for (const auto& part : relative)
    if (part == "..") return std::nullopt;
  for (const std::string& name : {p, p + ".html", p + "/index.html", std::string("index.html")}) {
    std::ifstream in(dir / name, std::ios::binary);
    if (!in || std::filesystem::is_directory(dir / name)) continue;
    std::vector<uint8_t> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return context::FrontendAssets::Served{name, std::move(body)};
  }
  return std::nullopt;
}

std::string client_script(const std::string& key) {
  return R"JS(<script>(() => {
  "use strict";
  const key = ")JS" +
         key + R"JS(";
  const listeners = new Map();
  let nextListener = 1;
  let opened = null;
  const invoke = async (cmd, args) => {
    const message = { cmd, key };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      message.bytes = Array.from(new Uint8Array(args instanceof ArrayBuffer ? args : args.buffer));
    } else {
      message.args = args === undefined ? {} : args;
    }
    const r = await fetch(")JS" +
         std::string(kInvokePath) + R"JS(", { method: "POST", body: JSON.stringify(message) });
    if (r.headers.get("x-corvane-answer") === "bytes") return r.arrayBuffer();
    const answer = JSON.parse(await r.text());
    if (answer.ok) return answer.value;
    throw answer.value;
  };
  // One stream for every listener, open before the first listen resolves, so no event sent after
  // it is missed.
  const stream = () => {
    if (!opened) {
      opened = new Promise((resolve) => {
        const source = new EventSource(")JS" +
         std::string(kEventsPath) + R"JS(?key=" + key);
        source.onopen = () => resolve();
        source.onmessage = (m) => {
          const { event, payload } = JSON.parse(m.data);
          for (const l of Array.from(listeners.values())) if (l.event === event) l.handler({ event, payload });
        };
      });
    }
    return opened;
  };
  const listen = async (event, handler) => {
    const id = nextListener++;
    listeners.set(id, { event, handler });
    await stream();
    return () => listeners.delete(id);
  };
  const unlisten = (id) => listeners.delete(id);
  Object.defineProperty(window, "__CORVANE__", { value: Object.freeze({ invoke, listen, unlisten }) });
})();</script>)JS";
}

// The open event streams. Events come from any thread; each stream writes on the web loop.
class EventStreams {
 public:
  struct Stream {
    std::deque<std::string> pending;
    std::unique_ptr<asio::steady_timer> wake;
    bool closed = false;
  };

  explicit EventStreams(asio::any_io_executor web) : web_(std::move(web)) {}

  void broadcast(std::string frame) {
    asio::post(web_, [this, frame = std::move(frame)] {
      for (auto& s : streams_) {
        s->pending.push_back(frame);
        s->wake->cancel();
      }
    });
  }
  // Web loop only.
  std::shared_ptr<Stream> open() {
    auto s = std::make_shared<Stream>();
    s->wake = std::make_unique<asio::steady_timer>(web_, asio::steady_timer::time_point::max());
    streams_.push_back(s);
    return s;
  }
  void close(const std::shared_ptr<Stream>& s) { streams_.remove(s); }

 private:
  asio::any_io_executor web_;
  std::list<std::shared_ptr<Stream>> streams_;
};

// The headless shell whose events reach the host's pages.
class HostShell : public shell::HeadlessShell {
 public:
  HostShell(asio::any_io_executor executor, std::function<void(int)> on_exit, EventStreams& streams)
      : HeadlessShell(std::move(executor), std::move(on_exit)), streams_(streams) {}

  std::optional<std::string> emit(std::string_view event, std::string_view payload_json) override {
    if (auto refused = HeadlessShell::emit(event, payload_json)) return refused;
    nlohmann::json frame = {{"event", event},
                            {"payload", nlohmann::json::parse(payload_json, nullptr, false)}};
    streams_.broadcast("data: " + frame.dump() + "\n\n");
    return std::nullopt;
  }

 private:
  EventStreams& streams_;
};

// The engine's system-proxy layer in a host run: it records each call and changes nothing, so no
// test run can point this machine's desktop at a proxy. A test may have the next call refused.
class RecordingSystemProxy final : public platform::SystemProxy {
 public:
  std::expected<void, std::string> configure(std::string_view host, uint16_t port) override {
    std::lock_guard lock(mu_);
    configured_.push_back({{"host", host}, {"port", port}});
    if (auto refusal = std::exchange(refuse_next_, std::nullopt)) return std::unexpected(std::move(*refusal));
    return {};
  }
  std::expected<void, std::string> reset() override {
    std::lock_guard lock(mu_);
    ++resets_;
    if (auto refusal = std::exchange(refuse_next_, std::nullopt)) return std::unexpected(std::move(*refusal));
    return {};
  }
  void refuse_next(std::string text) {
    std::lock_guard lock(mu_);
    refuse_next_ = std::move(text);
  }
  nlohmann::json record() const {
    std::lock_guard lock(mu_);
    return {{"configured", configured_}, {"resets", resets_}};
  }

 private:
  mutable std::mutex mu_;
  nlohmann::json configured_ = nlohmann::json::array();
  int resets_ = 0;
  std::optional<std::string> refuse_next_;
};

struct Host {
  HostShell* shell = nullptr;
  shell::CallRouter* router = nullptr;
  EventStreams* streams = nullptr;
  const context::AppContext* context = nullptr;
  RecordingSystemProxy* system_proxy = nullptr;
  std::shared_ptr<state::AppState> app;
  std::shared_ptr<desktop::deep_link::DeepLinkQueue> links;
  desktop::deep_link::DeepLinkHooks link_hooks;
  std::string key;
  std::string authority;  // "127.0.0.1:<port>"
};

http::response<http::string_body> text_response(unsigned version, http::status status, std::string body,
                                                std::string_view type = "text/plain") {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// One call through the shell's door, answered on the web loop.
asio::awaitable<http::response<http::string_body>> invoke(Host& host, const std::string& message,
                                                          unsigned version) {
  auto executor = co_await asio::this_coro::executor;
  struct Waiting {
    std::optional<ipc::Answer> answer;
    asio::steady_timer done;
    explicit Waiting(asio::any_io_executor e) : done(e, asio::steady_timer::time_point::max()) {}
  };
  auto waiting = std::make_shared<Waiting>(executor);
  ipc::Responder responder([waiting, executor](ipc::Answer a) {
    asio::post(executor, [waiting, a = std::move(a)]() mutable {
      waiting->answer = std::move(a);
      waiting->done.cancel();
    });
  });
  // The door runs on the shell's main thread, as the window's calls do.
  auto shared = std::make_shared<ipc::Responder>(std::move(responder));
  host.shell->post(
      [&host, message, shared] { host.router->route(message, "main", kPageUri, std::move(*shared)); });
  while (!waiting->answer) {
    beast::error_code ec;
    co_await waiting->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  ipc::Answer& a = *waiting->answer;
  if (a.bytes) {
    http::response<http::string_body> res{http::status::ok, version};
    res.set(http::field::content_type, "application/octet-stream");
    res.set("x-corvane-answer", "bytes");
    res.body().assign(a.bytes->begin(), a.bytes->end());
    res.prepare_payload();
    co_return res;
  }
  co_return text_response(version, http::status::ok,
                          std::string(R"({"ok":)") + (a.ok ? "true" : "false") + R"(,"value":)" +
                              (a.json.empty() ? "null" : a.json) + "}",
                          "application/json");
}

asio::awaitable<void> serve_events(Host& host, tcp::socket& socket, unsigned version) {
  http::response<http::empty_body> head{http::status::ok, version};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-store");
  head.keep_alive(true);
  http::response_serializer<http::empty_body> sr{head};
  // Taking events before the browser can see the stream open: an event sent once its listen has
  // resolved is never missed.
  auto stream = host.streams->open();
  beast::error_code ec;
  co_await http::async_write_header(socket, sr, asio::redirect_error(asio::use_awaitable, ec));
  // A comment first, so the browser reports the stream open at once.
  if (!ec)
    co_await asio::async_write(socket, asio::buffer(std::string_view(":\n\n")),
                               asio::redirect_error(asio::use_awaitable, ec));
  while (!ec) {
    while (!stream->pending.empty() && !ec) {
      const std::string frame = std::move(stream->pending.front());
      stream->pending.pop_front();
      co_await asio::async_write(socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) break;
    co_await stream->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) ec = {};
    stream->wake->expires_at(asio::steady_timer::time_point::max());
  }
  host.streams->close(stream);
}

bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string query_value(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

// One of a test's hooks (see the head of this file), run on the web loop; what it starts on the
// shell's main thread is done after the answer.
http::response<http::string_body> run_hook(Host& host, const std::string& body, unsigned version) {
  const auto message = nlohmann::json::parse(body, nullptr, false);
  if (!message.is_object() || !message.contains("key") || !message["key"].is_string() ||
      !same_key(message["key"].get<std::string>(), host.key))
    return text_response(version, http::status::forbidden, "wrong invoke key");
  const auto answer = [version](bool ok, const nlohmann::json& value) {
    return text_response(version, http::status::ok, nlohmann::json{{"ok", ok}, {"value", value}}.dump(),
                         "application/json");
  };
  const std::string hook = message.value("hook", "");
  const nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  if (!args.is_object()) return answer(false, "args must be an object");
  if (hook == "system_proxy") {
    if (args.contains("refuseNext")) {
      if (!args["refuseNext"].is_string()) return answer(false, "refuseNext must be a text");
      host.system_proxy->refuse_next(args["refuseNext"].get<std::string>());
    }
    return answer(true, host.system_proxy->record());
  }
  if (hook == "end_listener") {
    if (!host.app->proxy_running()) return answer(false, "the proxy is not running");
    // A finished task takes the run's place, and the run's accept loop is aborted: the listener
    // goes, its run guard reports the proxy stopped, and nothing asked for a stop, so the proxy is
    // still meant to run.
    boot::proxy_runner(*host.app).register_lifecycle(
        proxy::ShutdownSender(),
        proxy::JoinableTask::spawn(host.app->executor(), []() -> asio::awaitable<void> { co_return; }()));
    return answer(true, nullptr);
  }
  if (hook == "open_urls") {
    if (!args.contains("urls") || !args["urls"].is_array()) return answer(false, "urls must be a list");
    std::vector<std::string> urls;
    for (const auto& url : args["urls"]) {
      if (!url.is_string()) return answer(false, "urls must be texts");
      urls.push_back(url.get<std::string>());
    }
    // As the desktop's hand-over does: on the main thread.
    host.shell->post([&host, urls = std::move(urls)] {
      desktop::deep_link::handle_open_urls(*host.links, urls, host.link_hooks);
    });
    return answer(true, nullptr);
  }
  if (hook == "menu") {
    if (!args.contains("id") || !args["id"].is_string()) return answer(false, "id must be a text");
    host.shell->post(
        [&host, id = args["id"].get<std::string>()] { app::handle_menu_event(*host.shell, host.app, id); });
    return answer(true, nullptr);
  }
  return answer(false, "no hook `" + hook + "`");
}

asio::awaitable<void> serve_connection(Host& host, tcp::socket socket) {
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
      auto req = parser.release();
      const std::string target(req.target());
      const std::string path = target.substr(0, target.find('?'));
      http::response<http::string_body> res;
      if (req[http::field::host] != host.authority) {
        // Another name for this address (a page of some other site rebinding to it) gets nothing.
        res = text_response(req.version(), http::status::forbidden, "wrong host");
      } else if (path == kEventsPath && req.method() == http::verb::get) {
        if (!same_key(query_value(target, "key"), host.key)) {
          res = text_response(req.version(), http::status::forbidden, "wrong invoke key");
        } else {
          co_await serve_events(host, socket, req.version());
          co_return;
        }
      } else if (path == kInvokePath && req.method() == http::verb::post) {
        res = co_await invoke(host, req.body(), req.version());
      } else if (path == kHooksPath && req.method() == http::verb::post) {
        res = run_hook(host, req.body(), req.version());
      } else if (req.method() == http::verb::get) {
        auto served = page_dir ? serve_from_folder(*page_dir, path) : host.context->assets.serve(path);
        if (!served) {
          res = text_response(req.version(), http::status::not_found, "no entry page in this build");
        } else {
          std::string body(served->body.begin(), served->body.end());
          const std::string_view mime = context::mime_type_for(served->served);
          // The client goes in before the page's own scripts, as the shell's user script does.
          if (mime == "text/html") {
            const auto head = body.find("<head>");
            body.insert(head == std::string::npos ? 0 : head + 6, client_script(host.key));
          }
          res = text_response(req.version(), http::status::ok, std::move(body), mime);
        }
      } else {
        res = text_response(req.version(), http::status::method_not_allowed, "");
      }
      res.keep_alive(req.keep_alive());
      co_await http::async_write(socket, res, asio::use_awaitable);
      if (!req.keep_alive()) break;
    }
  } catch (const std::exception&) {
    // The browser went away.
  }
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

platform::TcpEndpoint tcp_endpoint_of(const tcp::endpoint& endpoint) {
  return platform::to_tcp_endpoint(
      platform::Ipv4Endpoint{endpoint.address().to_v4().to_bytes(), endpoint.port()});
}

// The client's end of a loopback connection to `local`: the socket whose own end is `peer` and
// whose far end is `local`, asked of the kernel over sock_diag netlink (one exact lookup, whatever
// else the machine holds open) or read from /proc/net/tcp where netlink is refused. None when the
// kernel holds no such socket (the client is gone, or it is not on this machine).
std::optional<platform::TcpSocket> loopback_peer(const tcp::endpoint& local, const tcp::endpoint& peer) {
  if (!local.address().is_v4() || !peer.address().is_v4()) return std::nullopt;
  return platform::find_tcp_socket(tcp_endpoint_of(peer), tcp_endpoint_of(local));
}

// Whether this process holds the socket `inode` itself. The browser never runs in here; the engine
// does, so such a client is the engine dialling this host: its proxy forwarding a request or a
// tunnel that may come from anyone who reaches the proxy. The descriptors' links are read, never
// the descriptors: the others belong to threads that open and close them meanwhile.
bool held_by_this_process(uint64_t inode) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const auto link = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec && platform::socket_inode_of_link(link.native()) == inode) return true;
  }
  // A listing that cannot be read vouches for nothing.
  return static_cast<bool>(ec);
}

// Why a connection is refused, or none for the host's own user's client (the browser, curl).
// Another user on this machine could read the key from the page and call the engine, and the
// page's file commands, as this user; and so could anyone the proxy serves, through a request or
// tunnel it forwards here from this very process, as this user.
std::optional<std::string> refusal_of(const tcp::socket& socket) {
  beast::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return "a socket of no known user";
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return "a socket of no known user";
  const auto client = loopback_peer(local, peer);
  if (!client) return "a socket of no known user";
  if (client->uid != ::geteuid()) return fmt::format("user {}", client->uid);
  if (held_by_this_process(client->inode))
    return std::string("this host's own engine (its proxy forwarding)");
  return std::nullopt;
}

asio::awaitable<void> accept_loop(Host& host, tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    // Such a connection gets nothing, not even a status.
    if (const auto refused = refusal_of(socket)) {
      std::fprintf(stderr, "e2e host: refused a connection from %s\n", refused->c_str());
      beast::error_code ec;
      socket.close(ec);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve_connection(host, std::move(socket)), asio::detached);
  }
}

}  // namespace

// The health monitor's timing from the command line; the product's where not given.
std::optional<health::HealthTiming> parse_options(int argc, char** argv) {
  health::HealthTiming timing;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(argv[++i], &end, 10);
    if (end == nullptr || *end != '\0' || value < 0) return std::nullopt;
    if (name == "--health-pass-interval-ms")
      timing.pass_interval = std::chrono::milliseconds(value);
    else if (name == "--health-confirm-span-s")
      timing.confirm_span = std::chrono::seconds(value);
    else
      return std::nullopt;
  }
  return timing;
}

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  // The process's blocking jobs run here, and are waited for before the engine's loop goes: a job
  // still running at exit holds the engine's state past that loop and meets OpenSSL's teardown.
  auto blocking = std::make_shared<base::ThreadBlockingPool>(4);
  base::set_blocking_pool(blocking);
  const auto timing = parse_options(argc, argv);
  if (!timing) {
    std::fprintf(stderr,
                 "usage: corvane_e2e_host [--health-pass-interval-ms N] [--health-confirm-span-s N]\n");
    return 2;
  }
  const auto app_context = context::build_app_context_or_exit(CORVANE_VERSION, context::FrontendAssets{});

  // Made before the engine's loop, so it outlives it: a call still pending there when that loop goes
  // is answered then, into this one.
  asio::io_context web(1);
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  base::runtime::set(io.get_executor());
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&io] { io.run(); });

  EventStreams streams(web.get_executor());
  HostShell shell(
      io.get_executor(), [&web](int) { web.stop(); }, streams);
  shell::XdgOpener opener;
  ipc::ManagedStates states;
  auto links = std::make_shared<desktop::deep_link::DeepLinkQueue>();
  states.set_deep_link_queue(links);
  ipc::Dispatcher dispatcher(states, &shell, io.get_executor());
  ipc::bind_all(dispatcher);
  shell.set_invoke_handler([&dispatcher](ipc::Call& call) { return dispatcher.invoke_handler(call); });
  shell::CallRouter router(shell::new_invoke_key(), shell, app_context, opener,
                           [&dispatcher](ipc::Call& call) { return dispatcher.invoke_handler(call); });

  const std::filesystem::path data_dir = state::default_data_dir();
  auto desktop = desktop::DesktopState::load(data_dir, "en");
  states.set_desktop_state(desktop);
  boot::BootOptions options;
  options.event_sink = std::make_shared<app::DesktopEventSink>(shell);
  // A test host never touches the machine's proxy settings: it does not manage them, and the one
  // layer that could change them only records.
  options.manage_system_proxy = false;
  auto system_proxy = std::make_shared<RecordingSystemProxy>();
  options.state.system_proxy = system_proxy;
  options.state.health_timing = *timing;
  options.state.executor = io.get_executor();
  auto booted = boot::boot_core(data_dir, std::move(options));
  if (!booted) {
    std::fprintf(stderr, "e2e host: the engine did not boot: %s\n", booted.error().message().c_str());
    return 1;
  }
  std::shared_ptr<state::AppState> app = std::move(*booted);
  states.set_app_state(app);
  // Hosts run side by side: each configures a port free at its start instead of the default one,
  // so a page that starts the proxy on the configured port gets a port of its own.
  {
    if (auto set = app->set_proxy_port(corvane::testing::free_listening_port()); !set) {
      std::fprintf(stderr, "e2e host: cannot configure the proxy port: %s\n",
                   set.error().user_text().c_str());
      return 1;
    }
  }

  tcp::acceptor acceptor(web, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto shutting_down = std::make_shared<std::atomic<bool>>(false);
  Host host{&shell,
            &router,
            &streams,
            &app_context,
            system_proxy.get(),
            app,
            links,
            corvane::app::deep_link_hooks(corvane::app::MainWindow{
                shell, [desktop] { return desktop; }, "", [shutting_down] { return shutting_down->load(); }}),
            router.invoke_key(),
            "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())};
  asio::co_spawn(web, accept_loop(host, acceptor), asio::detached);
  asio::signal_set signals(web, SIGTERM, SIGINT);
  signals.async_wait([&web](const beast::error_code&, int) { web.stop(); });
  // The harness holds our standard input: when it goes, so do we.
  asio::posix::stream_descriptor input(web, ::dup(STDIN_FILENO));
  std::array<char, 256> sink{};
  std::function<void(const beast::error_code&, std::size_t)> drain = [&](const beast::error_code& ec,
                                                                         std::size_t) {
    if (ec) return web.stop();
    input.async_read_some(asio::buffer(sink), drain);
  };
  input.async_read_some(asio::buffer(sink), drain);

  std::printf("hooks key %s\n", host.key.c_str());
  std::printf("listening on http://%s/\n", host.authority.c_str());
  std::fflush(stdout);
  web.run();

  shutting_down->store(true);
  boot::shutdown_core(*app);
  boot::final_flush_core(app);
  blocking->join();
  work.reset();
  io.stop();
  for (auto& t : runners) t.join();
  return 0;
}
