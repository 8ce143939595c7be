#pragma once
// The health probes of one pass, run together: does the proxy answer its own loopback probe, does
// the system proxy still point at it, can the internet be reached, and which default route is in
// use. Each is bounded by 3 seconds, folds every failure into its result and touches no shared
// state: its inputs are copies the health task made.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health/probe_parsers.h"
#include "health/types.h"

namespace corvane::base {
class BlockingPool;
}
namespace corvane::platform {
class CommandRunner;
}

namespace corvane::health::probes {

inline constexpr std::chrono::seconds kProbeTimeout{3};
inline constexpr std::size_t kListenerReadLimit = 1024;
inline constexpr std::string_view kProxyUnknownPrelude = "PROXY UNKNOWN\r\n";

// What the health task copied for one pass.
struct Inputs {
  std::string token;
  uint16_t port = 0;
  bool proxy_running = false;
  bool intent_system_proxy = false;
  HealthSettings settings;
  bool accept_proxy_protocol = false;
};

// No value: the probe did not run, or (for the system proxy and the route) its source was unusable.
struct Results {
  std::optional<bool> listener;
  std::optional<bool> system_proxy;
  std::optional<bool> internet;
  std::optional<std::string> default_route;
  bool operator==(const Results&) const = default;
};

// How this platform's system proxy is read back: one command and the reader of what it prints.
struct SystemProxyReadBack {
  std::string program;
  std::vector<std::string> args;
  std::function<std::optional<bool>(std::string_view output, uint16_t port)> parse;
};
// `scutil --proxy`.
SystemProxyReadBack macos_system_proxy_read_back();
// `gsettings list-recursively org.gnome.system.proxy`: the mode and both protocols' host and port.
SystemProxyReadBack gnome_system_proxy_read_back();

// How this platform's default route is found: a tool's output or a kernel file, and its reader.
struct DefaultRouteReadBack {
  std::string program;  // empty: `file` is read instead
  std::vector<std::string> args;
  std::filesystem::path file;
  std::function<std::optional<std::string>(std::string_view text)> parse;
};
// `/sbin/route -n get default`.
DefaultRouteReadBack macos_default_route_read_back();
// The kernel's IPv4 routing table.
DefaultRouteReadBack proc_default_route_read_back(std::filesystem::path file = "/proc/net/route");
// The macOS form on macOS, the kernel's table elsewhere.
DefaultRouteReadBack platform_default_route_read_back();

// Two IPv4 and two IPv6 public anycast resolvers, on 443.
std::vector<std::string> default_internet_endpoints();

// What the probes reach besides their inputs. The real one runs the system's tools on the blocking
// pool; tests hand in canned tools, loopback endpoints and a route source of their own.
struct Environment {
  std::shared_ptr<platform::CommandRunner> runner;
  base::BlockingPool* pool = nullptr;
  SystemProxyReadBack system_proxy = gnome_system_proxy_read_back();
  std::vector<std::string> internet_endpoints = default_internet_endpoints();
  DefaultRouteReadBack default_route = platform_default_route_read_back();
  std::chrono::milliseconds timeout = kProbeTimeout;
};

// The four probes at once; done when all are.
boost::asio::awaitable<Results> collect(Inputs inputs, std::shared_ptr<const Environment> env);

// Only while the proxy runs and its switch is on: a GET of the probe path with the token on a fresh
// connection to 127.0.0.1 (after a PROXY prelude when the proxy expects one); true only for a 204
// that carries the token back.
boost::asio::awaitable<std::optional<bool>> listener_responds(Inputs inputs,
                                                              std::chrono::milliseconds timeout);
// Only while the proxy runs, was started with the system proxy, and the switch is on.
boost::asio::awaitable<std::optional<bool>> system_proxy_points_here(Inputs inputs,
                                                                     std::shared_ptr<const Environment> env);
// Only while switched on: a plain TCP connect to each endpoint ("host:port", IPv6 in brackets) at
// once, directly; true as soon as one connects (the rest are abandoned), false when all failed.
boost::asio::awaitable<std::optional<bool>> internet_reachable(HealthSettings settings,
                                                               std::vector<std::string> endpoints,
                                                               std::chrono::milliseconds timeout);
// Only while switched on: the default route, from the route source.
boost::asio::awaitable<std::optional<std::string>> default_route(HealthSettings settings,
                                                                 std::shared_ptr<const Environment> env);
// The program's standard output, run directly with these arguments and killed at `timeout`; no
// value when it cannot start, overruns, exits other than cleanly with 0, or prints invalid UTF-8.
boost::asio::awaitable<std::optional<std::string>> command_output(std::shared_ptr<const Environment> env,
                                                                  std::string program,
                                                                  std::vector<std::string> args);

// The probe's request bytes.
std::string listener_request(std::string_view token, bool accept_proxy_protocol);
// Whether the bytes read back are our proxy's answer: "HTTP/1.1 204 " and a line
// "x-corvane-health: {token}", letter case aside.
bool listener_answer_ok(std::string_view answer, std::string_view token);

}  // namespace corvane::health::probes
