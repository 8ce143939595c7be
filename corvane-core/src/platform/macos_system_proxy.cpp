// The macOS system proxy.

#include "platform/macos_system_proxy.h"

#include <spdlog/spdlog.h>

#include <array>
#include <optional>
#include <vector>

#include "base/unicode.h"

namespace corvane::platform {
namespace {
namespace macos {

constexpr std::array<std::string_view, 4> kFallbackServices{"Wi-Fi", "Ethernet", "USB 10/100/1000 LAN",
                                                            "Thunderbolt Bridge"};

std::string with_cause(std::string_view context, const CommandError& error) {
  return fmt::format("{}: {}", context, error.text());
}

// A run that ended with a failure status: the step's text and what the tool said.
std::string with_stderr(std::string_view context, const CommandOutput& output) {
  const std::string said = trimmed_stderr(output);
  if (said.empty()) return fmt::format("{} ({})", context, output.status.text());
  return fmt::format("{}: {}", context, said);
}

// The interface of the default route's "interface:" line: the text after its first colon, up to a
// second colon.
std::expected<std::string, std::string> route_interface(const std::string& route_output) {
  const std::string text = base::to_utf8_lossy(route_output);
  for (const std::string_view line : base::split_lines(text)) {
    if (line.find("interface:") == std::string_view::npos) continue;
    std::string_view rest = line.substr(line.find(':') + 1);
    rest = rest.substr(0, rest.find(':'));
    return std::string(base::trim_white_space(rest));
  }
  return std::unexpected(std::string("Could not determine primary network interface"));
}

// The hardware port whose "Device: " line names exactly `interface` (en1 is not en10).
std::optional<std::string> hardware_port_of(const std::string& ports_output, std::string_view interface) {
  constexpr std::string_view kDevice = "Device: ";
  constexpr std::string_view kPort = "Hardware Port: ";
  const std::string text = base::to_utf8_lossy(ports_output);
  const auto lines = base::split_lines(text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto at = lines[i].find(kDevice);
    if (at == std::string_view::npos) continue;
    if (base::trim_white_space(lines[i].substr(at + kDevice.size())) != interface) continue;
    if (!lines[i - 1].starts_with(kPort)) continue;
    return std::string(lines[i - 1].substr(kPort.size()));
  }
  return std::nullopt;
}

}  // namespace macos
}  // namespace

CommandResult MacOSProxyConfig::run(std::string program, std::vector<std::string> args) {
  return runner_->run_output(CommandLine{std::move(program), std::move(args), kSystemProxyCommandLimit});
}

std::expected<std::string, std::string> MacOSProxyConfig::get_primary_network_service() {
  const auto route = run("route", {"-n", "get", "default"});
  if (!route) return std::unexpected(macos::with_cause("Failed to execute route command", route.error()));
  auto interface = macos::route_interface(route->stdout_bytes);
  if (!interface) return std::unexpected(interface.error());
  spdlog::debug("Primary network interface: {}", *interface);

  const auto ports = run("networksetup", {"-listallhardwareports"});
  if (!ports)
    return std::unexpected(macos::with_cause("Failed to execute networksetup command", ports.error()));
  if (auto service = macos::hardware_port_of(ports->stdout_bytes, *interface)) {
    spdlog::debug("Found network service: {}", *service);
    return *service;
  }
  for (const auto name : macos::kFallbackServices) {
    const auto probe = run("networksetup", {"-getwebproxy", std::string(name)});
    if (probe && probe->success()) {
      spdlog::debug("Using fallback network service: {}", name);
      return std::string(name);
    }
  }
  return std::unexpected(std::string("Could not find primary network service"));
}

std::expected<void, std::string> MacOSProxyConfig::configure_proxy(std::string_view host, uint16_t port) {
  auto service = get_primary_network_service();
  if (!service) return std::unexpected(service.error());
  spdlog::info("Configuring system proxy for service '{}' -> {}:{}", *service, host, port);
  const std::string port_text = std::to_string(port);

  struct Step {
    std::vector<std::string> args;
    std::string_view cannot_run;
    std::string_view failed;
  };
  const std::array<Step, 4> steps{{
      {{"-setwebproxy", *service, std::string(host), port_text},
       "Failed to set web proxy",
       "Failed to set HTTP proxy (might need elevated permissions)"},
      {{"-setsecurewebproxy", *service, std::string(host), port_text},
       "Failed to set secure web proxy",
       "Failed to set HTTPS proxy (might need elevated permissions)"},
      {{"-setwebproxystate", *service, "on"},
       "Failed to enable web proxy",
       "Failed to enable HTTP proxy state"},
      {{"-setsecurewebproxystate", *service, "on"},
       "Failed to enable secure web proxy",
       "Failed to enable HTTPS proxy state"},
  }};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto ran = run("networksetup", steps[i].args);
    std::string failure;
    if (!ran) {
      failure = macos::with_cause(steps[i].cannot_run, ran.error());
    } else if (!ran->success()) {
      failure = macos::with_stderr(steps[i].failed, *ran);
    } else {
      continue;
    }
    // Nothing will be recorded as configured, so nothing would ever turn off a proxy state this
    // configuration may already have switched on: take it back now.
    if (i >= 2) {
      if (auto undone = disable_proxy_for_service(*service); !undone) {
        spdlog::warn("Failed to undo a partial system proxy configuration: {}", undone.error());
      }
    }
    return std::unexpected(std::move(failure));
  }
  spdlog::info("System proxy configured successfully");
  return {};
}

std::expected<void, std::string> MacOSProxyConfig::reset_proxy() {
  auto service = get_primary_network_service();
  if (service) return disable_proxy_for_service(*service);
  spdlog::error("Failed to get network service for proxy reset: {}", service.error());
  // Without the primary service, the two usual ones; either turned off counts as a reset, since a
  // Mac rarely has both.
  auto wifi = disable_proxy_for_service("Wi-Fi");
  auto ethernet = disable_proxy_for_service("Ethernet");
  if (wifi || ethernet) return {};
  return std::unexpected(fmt::format("{}; {}", wifi.error(), ethernet.error()));
}

std::expected<void, std::string> MacOSProxyConfig::disable_proxy_for_service(const std::string& service) {
  spdlog::info("Resetting system proxy for service '{}'", service);
  struct Step {
    std::vector<std::string> args;
    std::string_view cannot_run;  // empty: a warning only
    std::string_view failed;
    bool turns_off;  // a failure fails the reset
  };
  const std::array<Step, 6> steps{{
      {{"-setwebproxystate", service, "off"},
       "Failed to disable web proxy",
       "Failed to disable HTTP proxy state for ",
       true},
      {{"-setsecurewebproxystate", service, "off"},
       "Failed to disable secure web proxy",
       "Failed to disable HTTPS proxy state for ",
       true},
      {{"-setwebproxy", service, "", ""}, "", "Failed to clear HTTP proxy host/port for ", false},
      {{"-setsecurewebproxy", service, "", ""}, "", "Failed to clear HTTPS proxy host/port for ", false},
      {{"-setwebproxystate", service, "off"},
       "Failed to disable web proxy after clearing",
       "Failed to re-disable HTTP proxy state for ",
       true},
      {{"-setsecurewebproxystate", service, "off"},
       "Failed to disable secure web proxy after clearing",
       "Failed to re-disable HTTPS proxy state for ",
       true},
  }};
  // Every step runs even after an "off" failed, so as much as can be turned off is; the first
  // failure is the answer.
  std::optional<std::string> failure;
  for (const auto& step : steps) {
    const auto ran = run("networksetup", step.args);
    if (!ran) {
      if (!step.cannot_run.empty()) return std::unexpected(macos::with_cause(step.cannot_run, ran.error()));
      spdlog::warn("{}{}: {}", step.failed, service, ran.error().text());
      continue;
    }
    if (ran->success()) continue;
    std::string text = macos::with_stderr(fmt::format("{}{}", step.failed, service), *ran);
    spdlog::warn("{}", text);
    if (step.turns_off && !failure) failure = std::move(text);
  }
  if (failure) return std::unexpected(std::move(*failure));
  spdlog::info("System proxy reset successfully for {}", service);
  return {};
}

std::shared_ptr<SystemProxy> make_macos_system_proxy(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<MacOSProxyConfig>(std::move(runner));
}

}  // namespace corvane::platform
