// The page's chrome of its own window: the backdrop colour and the title-bar height.
#include <expected>
#include <string>

#include "app/macos_window.h"
#include "error/proxy_error.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "shell/shell.h"

namespace corvane::ipc {

namespace {

std::expected<void, error::WindowError> as_window_error(std::expected<void, std::string> result) {
  if (result) return {};
  return std::unexpected(
      error::WindowError(error::WindowError::Kind::OperationFailed, std::move(result.error())));
}

}  // namespace

void bind_window_chrome(Dispatcher& d) {
  d.bind<"set_window_backdrop_color">([](CallingWindow window, shell::Shell& shell, std::string color) {
    return as_window_error(macos_window::set_backdrop_color(shell, window.label, color));
  });
  d.bind<"center_window_traffic_lights">([](CallingWindow window, shell::Shell& shell, double height) {
    return as_window_error(macos_window::center_traffic_lights(shell, window.label, height));
  });
}

}  // namespace corvane::ipc
