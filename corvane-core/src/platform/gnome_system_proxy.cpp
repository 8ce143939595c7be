// The GNOME system proxy: the "org.gnome.system.proxy" settings, changed with `gsettings`. GNOME's
// own programs, and the browsers that follow them, read these; other programs take the
// http_proxy and https_proxy variables, which no running process can change for them.

#include <spdlog/spdlog.h>

#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "base/unicode.h"
#include "platform/command_runner.h"
#include "platform/system_proxy.h"

namespace corvane::platform {
namespace {
namespace gnome {

constexpr std::string_view kSchema = "org.gnome.system.proxy";
constexpr std::array<std::string_view, 2> kProtocolSchemas{"org.gnome.system.proxy.http",
                                                           "org.gnome.system.proxy.https"};
constexpr std::string_view kNeedsGnome =
    "System proxy control needs GNOME's settings (gsettings and the org.gnome.system.proxy schema); "
    "other programs take the proxy from the http_proxy and https_proxy variables";

// A text as a GVariant string literal, so gsettings never reads it as anything else.
std::string variant_string(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

class GnomeSystemProxy final : public SystemProxy {
 public:
  explicit GnomeSystemProxy(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

  std::expected<void, std::string> configure(std::string_view host, uint16_t port) override {
    auto mode = current_mode();
    if (!mode) return std::unexpected(mode.error());
    // A mode of 'manual' may be our own from an earlier configuration: it never replaces what was
    // found before that.
    if (*mode != "'manual'") {
      std::lock_guard lock(mu_);
      restore_auto_ = *mode == "'auto'";
    }
    const std::string host_value = variant_string(host);
    const std::string port_value = std::to_string(port);
    for (const auto schema : kProtocolSchemas) {
      if (auto set = this->set(schema, "host", host_value); !set) return set;
      if (auto set = this->set(schema, "port", port_value); !set) return set;
    }
    if (auto set = this->set(kSchema, "mode", "'manual'"); !set) return set;
    spdlog::info("System proxy configured successfully");
    return {};
  }

  std::expected<void, std::string> reset() override {
    if (auto mode = current_mode(); !mode) return std::unexpected(mode.error());
    bool restore_auto = false;
    {
      std::lock_guard lock(mu_);
      restore_auto = restore_auto_;
    }
    auto off = set(kSchema, "mode", restore_auto ? "'auto'" : "'none'");
    // The address goes even when the mode could not be changed; only the mode decides the answer.
    for (const auto schema : kProtocolSchemas) {
      for (const auto& [key, empty] : {std::pair{"host", "''"}, std::pair{"port", "0"}}) {
        if (auto cleared = set(schema, key, empty); !cleared) {
          spdlog::warn("Failed to clear {} {}: {}", schema, key, cleared.error());
        }
      }
    }
    if (!off) return off;
    spdlog::info("System proxy reset successfully");
    return {};
  }

  bool system_proxy_supported() override { return current_mode().has_value(); }

 private:
  // The proxy mode as gsettings prints it ("'none'"); fails when there is no gsettings or schema.
  std::expected<std::string, std::string> current_mode() {
    const auto got = run({"get", std::string(kSchema), "mode"});
    if (!got || !got->success()) {
      if (got)
        spdlog::debug("gsettings cannot read the proxy mode: {}", trimmed_stderr(*got));
      else
        spdlog::debug("gsettings cannot run: {}", got.error().text());
      return std::unexpected(std::string(kNeedsGnome));
    }
    return std::string(base::trim_white_space(base::to_utf8_lossy(got->stdout_bytes)));
  }

  std::expected<void, std::string> set(std::string_view schema, std::string_view key, std::string value) {
    const auto ran = run({"set", std::string(schema), std::string(key), std::move(value)});
    if (!ran) return std::unexpected(fmt::format("Failed to set {} {}: {}", schema, key, ran.error().text()));
    if (!ran->success()) {
      const std::string said = trimmed_stderr(*ran);
      return std::unexpected(
          fmt::format("Failed to set {} {}: {}", schema, key, said.empty() ? ran->status.text() : said));
    }
    return {};
  }

  CommandResult run(std::vector<std::string> args) {
    return runner_->run_output(CommandLine{"gsettings", std::move(args), kSystemProxyCommandLimit});
  }

  std::shared_ptr<CommandRunner> runner_;
  std::mutex mu_;
  bool restore_auto_ = false;  // the mode found before the first configuration of this run was 'auto'
};

}  // namespace gnome
}  // namespace

std::shared_ptr<SystemProxy> make_gnome_system_proxy(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<gnome::GnomeSystemProxy>(std::move(runner));
}

}  // namespace corvane::platform
