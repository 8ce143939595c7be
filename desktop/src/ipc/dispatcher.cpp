// The command dispatcher: lookup by name, argument decoding and exactly one answer per call.
#include "ipc/dispatcher.h"
#include "base/log_url.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>

namespace corvane::ipc {

namespace detail {

std::string text_json(std::string_view text) {
  return models::json_form::write_compact(std::string(text));
}

std::string body_failed(std::string_view command, std::string_view what) {
  return fmt::format("command {} failed: {}", command, what);
}

}  // namespace detail

namespace {

// A row without a body: its arguments are still decoded by the table, so the page learns of a
// malformed call before it learns the command is missing here.
void answer_unbound(const CommandRow& row, Call& call) {
  for (std::size_t i = 0; i < row.param_count; ++i) {
    if (auto checked = check_arg(call, row.name, row.params[i]); !checked) {
      call.responder.reject(detail::text_json(checked.error()));
      return;
    }
  }
  call.responder.reject(detail::text_json(not_available(row.name)));
}

boost::asio::awaitable<void> answer_unbound_task(const CommandRow* row, Call call) {
  answer_unbound(*row, call);
  co_return;
}

}  // namespace

Dispatcher::Dispatcher(const ManagedStates& states, shell::Shell* app, boost::asio::any_io_executor runtime)
    : states_(states), app_(app), runtime_(std::move(runtime)) {}

bool Dispatcher::bound(std::string_view name) const {
  const auto index = find_command(name);
  return index && (sync_arms_[*index] || async_arms_[*index]);
}

bool Dispatcher::invoke_handler(Call& call) {
  const auto index = find_command(call.name);
  if (!index) return false;
  Injected inj{states_.app_state(), states_.desktop_state(), states_.deep_link_queue(), app_,
               CallingWindow{call.window_label}};
  const CommandRow& row = kCommands[*index];
  if (row.kind == Kind::Sync) {
    if (sync_arms_[*index])
      sync_arms_[*index](call, inj);
    else
      answer_unbound(row, call);
    return true;
  }
  spawn(*index, std::move(call), std::move(inj));
  return true;
}

void Dispatcher::spawn(std::size_t index, Call call, Injected inj) {
  const CommandRow* row = &kCommands[index];
  auto task = async_arms_[index] ? async_arms_[index](std::move(call), std::move(inj))
                                 : answer_unbound_task(row, std::move(call));
  // The arms answer every failure of their own; what is left is the runtime stopping under the
  // task, when the call's responder answers as it goes.
  boost::asio::co_spawn(runtime_, std::move(task), [name = row->name](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      spdlog::error("IPC command {} ended with an error: {}", base::LogText{name}, base::LogText{ex.what()});
    } catch (...) {
      spdlog::error("IPC command {} ended with an unknown error", base::LogText{name});
    }
  });
}

}  // namespace corvane::ipc
