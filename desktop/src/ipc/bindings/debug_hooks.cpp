// The automation hooks only debug builds serve. They are in the table so a page never meets
// "Command {} not found" for them, and each refuses with its fixed text and touches nothing.
#include <expected>
#include <string>

#include "error/proxy_error.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"

namespace corvane::ipc {

namespace {

std::expected<void, error::WindowError> window_refusal(const char* text) {
  return std::unexpected(error::WindowError(error::WindowError::Kind::OperationFailed, text));
}

}  // namespace

void bind_debug_hooks(Dispatcher& d) {
  d.bind<"e2e_allow_file_path">(
      [] { return window_refusal("e2e_allow_file_path is only available in debug builds"); });
  d.bind<"e2e_graceful_quit">(
      [] { return window_refusal("e2e_graceful_quit is only available in debug builds"); });
  d.bind<"e2e_expire_breakpoint">([]() -> std::expected<void, std::string> {
    return std::unexpected("e2e_expire_breakpoint is only available in debug builds");
  });
  d.bind<"e2e_get_blocked_request_rule">([]() -> std::expected<void, std::string> {
    return std::unexpected("e2e_get_blocked_request_rule is only available in debug builds");
  });
  d.bind<"e2e_switch_scenario_from_native_menu">(
      [](std::string, shell::Shell&) -> std::expected<void, std::string> {
        return std::unexpected("E2E native Scenario switching is only available in debug builds");
      });
}

}  // namespace corvane::ipc
