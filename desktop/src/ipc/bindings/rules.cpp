// The rules of the active workspace, their switches and checks, breakpoint hits, and the files
// Map Local rules serve.
#include <memory>
#include <string>

#include "base/blocking_pool.h"
#include "commands/breakpoints.h"
#include "commands/map_local_files.h"
#include "commands/rules.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "state/app_state.h"

namespace corvane::ipc {

void bind_rules(Dispatcher& d) {
  using namespace commands::rules;
  using State = std::shared_ptr<state::AppState>;
  d.bind<"get_tools_enabled">(get_tools_enabled);
  using models::BlockRule;
  using models::BreakpointRule;
  using models::MapLocalRule;
  using models::ScriptRule;
  using models::ThrottleRule;
  d.bind<"set_map_local_enabled">(set_tool_enabled<MapLocalRule>);
  d.bind<"set_breakpoints_enabled">(set_tool_enabled<BreakpointRule>);
  d.bind<"set_block_list_enabled">(set_tool_enabled<BlockRule>);
  d.bind<"set_network_conditioning_enabled">(set_tool_enabled<ThrottleRule>);
  d.bind<"set_scripting_enabled">(set_tool_enabled<ScriptRule>);

  d.bind<"get_map_local_rules">(get_rules<MapLocalRule>);
  d.bind<"add_map_local_rule">(add_rule<MapLocalRule>);
  d.bind<"update_map_local_rule">(update_rule<MapLocalRule>);
  d.bind<"remove_map_local_rule">(remove_rule<MapLocalRule>);
  d.bind<"duplicate_map_local_rule">(
      [](State s, std::string id) { return s->duplicate_map_local_rule(std::move(id)); });
  d.bind<"get_breakpoints">(get_rules<BreakpointRule>);
  d.bind<"add_breakpoint">(add_rule<BreakpointRule>);
  d.bind<"update_breakpoint">(update_rule<BreakpointRule>);
  d.bind<"remove_breakpoint">(remove_rule<BreakpointRule>);
  d.bind<"get_block_rules">(get_rules<BlockRule>);
  d.bind<"add_block_rule">(add_rule<BlockRule>);
  d.bind<"update_block_rule">(update_rule<BlockRule>);
  d.bind<"remove_block_rule">(remove_rule<BlockRule>);
  d.bind<"get_throttle_rules">(get_rules<ThrottleRule>);
  d.bind<"add_throttle_rule">(add_rule<ThrottleRule>);
  d.bind<"update_throttle_rule">(update_rule<ThrottleRule>);
  d.bind<"remove_throttle_rule">(remove_rule<ThrottleRule>);
  d.bind<"get_script_rules">(get_rules<ScriptRule>);
  d.bind<"add_script_rule">(add_rule<ScriptRule>);
  d.bind<"update_script_rule">(update_rule<ScriptRule>);
  d.bind<"remove_script_rule">(remove_rule<ScriptRule>);

  d.bind<"check_block_rule_tunnel_gap">(check_block_rule_tunnel_gap);
  d.bind<"validate_rule_url_pattern">(validate_rule_url_pattern);
  d.bind<"set_rule_priority">(set_rule_priority);
  d.bind<"set_rule_assignment">(set_rule_assignment);

  d.bind<"continue_breakpoint">(commands::breakpoints::continue_breakpoint);
  d.bind<"cancel_breakpoint">(commands::breakpoints::cancel_breakpoint);

  // These commands are handed no state: the files go through the process's blocking pool.
  d.bind<"read_map_local_file">([](std::string path) {
    return commands::map_local_files::read_map_local_file(base::blocking_pool(), std::move(path));
  });
  d.bind<"read_map_local_file_bytes">([](std::string path) {
    return commands::map_local_files::read_map_local_file_bytes(base::blocking_pool(), std::move(path));
  });
  d.bind<"write_map_local_file">([](std::string path, std::string content) {
    return commands::map_local_files::write_map_local_file(base::blocking_pool(), std::move(path),
                                                           std::move(content));
  });
}

}  // namespace corvane::ipc
