/*
 * Ties posting, exiting and restarting to the one `exited_` flag, which the first exit sets for
 * good.
 */
#include "shell/headless_shell.h"

#include <boost/asio/post.hpp>

namespace corvane::shell {

std::optional<std::string> HeadlessShell::emit(std::string_view event, std::string_view) {
  if (!valid_event_name(event))
    return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  return std::nullopt;
}

bool HeadlessShell::post(std::function<void()> work) {
  if (exited_) return false;
  boost::asio::post(strand_, std::move(work));
  return true;
}

void HeadlessShell::exit(int code) {
  if (exited_.exchange(true)) return;
  if (on_exit_) on_exit_(code);
}

void HeadlessShell::restart() {
  // Set before exit so `on_exit_` already sees the request; a restart after an exit changes
  // nothing.
  if (!exited_) restart_requested_ = true;
  exit(0);
}

}  // namespace corvane::shell
