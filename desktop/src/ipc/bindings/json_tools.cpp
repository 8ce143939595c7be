// The JSON tool commands bound into the dispatcher.
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "json_tools/commands.h"

namespace corvane::ipc {

void bind_json_tools(Dispatcher& d) {
  using namespace json_tools::commands;
  using json_tools::FormatOptions;
  d.bind<"json_tools_format">(json_tools_format);
  d.bind<"json_tools_jq">([](std::string input, std::string filter, FormatOptions options) {
    return json_tools_jq(std::move(input), std::move(filter), options);
  });
  d.bind<"json_tools_jsonpath">(json_tools_jsonpath);
  d.bind<"json_tools_schema">(json_tools_schema);
  d.bind<"json_tools_tree">(json_tools_tree);
}

}  // namespace corvane::ipc
