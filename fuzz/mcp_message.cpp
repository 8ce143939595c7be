// One MCP input line: whatever reads as a message must have params its method's reader can take or
// refuse without harm, and an id that answers can carry back as valid JSON.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "mcp/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::mcp;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto read = read_message(line);
  if (!read) return 0;
  const auto* message = std::get_if<Message>(&*read);
  if (message == nullptr) return 0;
  (void)read_initialize_params(message->params);
  (void)read_call_params(message->params);
  (void)read_cancelled_request_id(message->params);
  if (message->kind != Message::Kind::Notification &&
      !nlohmann::json::accept(error_line(message->id, RpcError{kMethodNotFound, message->method})))
    __builtin_trap();
  return 0;
}
