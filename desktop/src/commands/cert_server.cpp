// The bodies of the certificate-sharing commands.

#include "commands/cert_server.h"

#include <fmt/format.h>
#include <qrencode.h>
#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/limits.h"
#include "cert_server/documents.h"
#include "certs/manager.h"
#include "commands/blocking_job.h"
#include "error/validation.h"
#include "network/local_ip.h"
#include "state/app_state.h"

namespace corvane::commands::cert_server {

namespace asio = boost::asio;
using corvane::cert_server::CertServer;
using corvane::cert_server::ServedCa;
using error::ProxyError;

namespace {

std::optional<std::string> lan_address(const LocalIpLookup& local_ip) {
  return local_ip ? local_ip() : network::local_ip::local_ip();
}

}  // namespace

uint16_t preferred_cert_server_port(std::optional<uint16_t> requested, const state::AppState& state) {
  if (requested) return *requested;
  // Running flag first, then the port: the order the proxy status reads them in.
  const bool running = state.proxy_running();
  if (running && state.proxy_port() == kDefaultCertServerPort) return 0;
  return kDefaultCertServerPort;
}

bool is_addr_in_use(const std::error_code& failure) {
  return failure == std::errc::address_in_use;
}

asio::awaitable<std::expected<uint16_t, ProxyError>> start_cert_server(
    State state, std::optional<uint16_t> port, corvane::cert_server::CertServerOptions options) {
  if (port)
    if (auto valid = error::validation::validate_port(*port); !valid)
      co_return std::unexpected(valid.error());
  if (auto running = state->get_cert_server_port()) co_return *running;
  if (!state->try_claim_cert_server()) co_return std::unexpected(ProxyError::already_running());
  // Every failure below gives the claim back; a success keeps it until the server is shut down.
  struct ClaimRelease {
    state::AppState* app;
    bool keep = false;
    ~ClaimRelease() {
      if (!keep) app->release_cert_server_claim();
    }
  } claim{state.get()};

  const uint16_t first = preferred_cert_server_port(port, *state);
  using Opened = std::expected<std::shared_ptr<const ServedCa>, std::string>;
  auto open = [dir = state->data_dir()]() -> Opened {
    auto manager = certs::CertificateManager::open(dir);
    if (!manager) return std::unexpected(manager.error().message);
    // The served CA is what was active at this start; the manager itself is not kept.
    return std::make_shared<const ServedCa>(ServedCa::of(**manager));
  };
  auto opening = run_job(state->blocking_pool(), std::move(open));
  auto opened = co_await std::move(opening);
  if (!opened || !*opened)
    co_return std::unexpected(ProxyError::certificate_error("Failed to create certificate manager: " +
                                                            (opened ? opened->error() : opened.error())));
  std::shared_ptr<const ServedCa> served = std::move(**opened);

  auto started = CertServer::start(state->executor(), first, served, state, options);
  if (!started && !port && first != 0 && is_addr_in_use(started.error()))
    started = CertServer::start(state->executor(), 0, served, state, options);
  if (!started)
    co_return std::unexpected(
        ProxyError::bind_failed("Failed to start certificate server: " + started.error().message()));
  const uint16_t bound = started->port();
  state->set_cert_server_started(bound, [server = std::move(*started)] { server.stop(); });
  claim.keep = true;
  co_return bound;
}

asio::awaitable<void> stop_cert_server(State state) {
  if (!state->get_cert_server_port()) co_return;
  state->shutdown_cert_server();
  asio::steady_timer pause(co_await asio::this_coro::executor, base::kCertServerCommandLimits.stop_pause_ms);
  co_await pause.async_wait(asio::use_awaitable);
  spdlog::info("Certificate server stopped");
}

std::optional<std::string> get_cert_server_url(const state::AppState& state, const LocalIpLookup& local_ip) {
  const auto port = state.get_cert_server_port();
  if (!port) return std::nullopt;
  const auto address = lan_address(local_ip);
  if (!address) return std::nullopt;
  return fmt::format("http://{}:{}/install", *address, *port);
}

std::optional<std::string> get_pac_url(const state::AppState& state, const LocalIpLookup& local_ip) {
  if (!state.get_allow_lan()) return std::nullopt;
  const auto port = state.get_cert_server_port();
  if (!port) return std::nullopt;
  const auto address = lan_address(local_ip);
  if (!address) return std::nullopt;
  return fmt::format("http://{}:{}/proxy.pac", *address, *port);
}

std::optional<std::string> generate_cert_qr_code(const state::AppState& state,
                                                 const LocalIpLookup& local_ip) {
  const auto url = get_cert_server_url(state, local_ip);
  if (!url) return std::nullopt;
  return qr_code_svg(*url);
}

std::optional<std::string> qr_code_svg(std::string_view text) {
  const std::string data(text);
  // Version 0 lets the encoder take the smallest symbol; with QR_MODE_8 and case kept it splits
  // the text into the segments that make it shortest.
  QRcode* code = QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return std::nullopt;
  const std::unique_ptr<QRcode, void (*)(QRcode*)> owned(code, QRcode_free);
  constexpr int kQuietModules = 4;
  const int width = code->width;
  const int modules = width + 2 * kQuietModules;
  const int module_px =
      std::max(1, static_cast<int>(base::kCertServerCommandLimits.qr_image_max_px) / modules);
  const int side = modules * module_px;

  std::string path;
  path.reserve(static_cast<std::size_t>(width) * width * 12);
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      if ((code->data[y * width + x] & 1) == 0) continue;
      const int left = (x + kQuietModules) * module_px;
      const int top = (y + kQuietModules) * module_px;
      fmt::format_to(std::back_inserter(path), "M{} {}h{}v{}H{}V{}", left, top, module_px, module_px, left,
                     top);
    }
  }
  return fmt::format(
      "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"{1}\"/></svg>\n",
      side, path);
}

}  // namespace corvane::commands::cert_server
