// The MCP session protocol without I/O.

#include "mcp/protocol.h"

#include <algorithm>
#include <array>

#include "base/json_errors.h"
#include "base/json_reader.h"
#include "models/json_writer.h"

namespace corvane::mcp {

namespace je = base::json_errors;

namespace {

// Consulted by read_message for a message that has a method but no id. A name listed here becomes
// a Notification; a name in neither table becomes a SkippedNotification. A new notification the
// session is to handle must therefore be added here, or it is dropped before the session sees it.
// The search is linear, so the order carries no meaning.
constexpr std::array<std::string_view, 9> kNotificationMethods = {
    "notifications/cancelled",
    "notifications/initialized",
    "notifications/message",
    "notifications/progress",
    "notifications/prompts/list_changed",
    "notifications/resources/list_changed",
    "notifications/resources/updated",
    "notifications/roots/list_changed",
    "notifications/tools/list_changed",
};

// Listed is not the same as served: "prompts/get" stands here, yet answer_basic_request answers it
// with kMethodNotFound. In read_message the table serves only to recognise a request that was sent
// without its id.
constexpr std::array<std::string_view, 15> kRequestMethods = {
    "ping",
    "initialize",
    "completion/complete",
    "logging/setLevel",
    "prompts/get",
    "prompts/list",
    "resources/list",
    "resources/templates/list",
    "resources/read",
    "resources/subscribe",
    "resources/unsubscribe",
    "tools/call",
    "tools/list",
    "sampling/createMessage",
    "roots/list",
};

using base::JsonKind;
using base::JsonReader;

// The text of the value at the reading point, read over.
base::JsonResult<std::string> raw_value(JsonReader& r) {
  if (auto kind = r.peek(); !kind) return std::unexpected(kind.error());
  // Taken after the peek and before the skip, so the slice returned below covers the value itself
  // and can be kept as JSON text without being decoded.
  const std::size_t start = r.offset();
  if (auto skipped = r.skip_value(); !skipped) return std::unexpected(skipped.error());
  return std::string(r.consumed_since(start));
}

// A request id: a string or an integer.
base::JsonResult<std::string> read_id(JsonReader& r) {
  // The id stays JSON text, exactly as the client wrote it: the string "a" keeps its quotes and
  // the number 7 has none, so the two forms never mix and result_line can paste either back
  // unchanged. A null id is refused like every other type.
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  const std::size_t start = r.offset();
  if (*kind == JsonKind::String) {
    if (auto s = r.read_string(); !s) return std::unexpected(s.error());
  } else if (*kind == JsonKind::Number) {
    auto n = r.read_number("a string or an integer");
    if (!n) return std::unexpected(n.error());
    // A number the reader holds as a double, such as 1.5, is no integer and fails here.
    if (std::holds_alternative<double>(*n))
      return std::unexpected(
          r.error_here(je::invalid_type(base::unexpected_of(*n), "a string or an integer")));
  } else {
    return std::unexpected(r.invalid_type("a string or an integer"));
  }
  return std::string(r.consumed_since(start));
}

// An optional object member: absent for null, else the object's text.
base::JsonResult<std::optional<std::string>> read_optional_object(JsonReader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == JsonKind::Null) {
    if (auto n = r.read_null(); !n) return std::unexpected(n.error());
    // A success that holds nothing, not an error: callers then treat null just like a missing
    // member.
    return std::nullopt;
  }
  if (*kind != JsonKind::Object) return std::unexpected(r.invalid_type("a map"));
  auto text = raw_value(r);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Walks the members of one object, each known key at most once; `member` reads the value of a known
// key, the others are read over.
template <class F>
base::JsonResult<void> each_member(JsonReader& r, std::initializer_list<std::string_view> known, F&& member) {
  // Runs parallel to `known`, one flag for each key. Only known keys are tracked, so an unknown
  // key may repeat without complaint.
  std::vector<bool> seen(known.size(), false);
  if (auto b = r.begin_object(); !b) return b;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    // An empty key is the end of the object, not an error; errors have already left one line
    // above.
    if (!*key) break;
    // An own copy, because the callbacks go on using the key after they have moved the reader past
    // the value, as the clientInfo callback in read_initialize_params does.
    const std::string name(**key);
    const auto at = std::find(known.begin(), known.end(), name);
    // The value is left unread here; the following next_key call has to pass over it.
    if (at == known.end()) continue;
    const auto index = static_cast<std::size_t>(at - known.begin());
    if (seen[index]) return std::unexpected(r.error_here(je::duplicate_field(name)));
    seen[index] = true;
    // The callback must consume exactly the one value, or the next next_key starts in the wrong
    // place. Its first error ends the walk.
    if (auto res = member(name); !res) return res;
  }
  return {};
}

// The whole text must be the one object.
std::expected<void, std::string> finished(JsonReader& r, const base::JsonResult<void>& walked) {
  // Callers run this before they look for missing members, so a malformed text is reported as such
  // rather than as a missing field. The finish call then refuses anything that follows the closing
  // brace.
  if (!walked) return std::unexpected(walked.error().text());
  if (auto done = r.finish(); !done) return std::unexpected(done.error().text());
  return {};
}

}  // namespace

bool is_request_method(std::string_view method) {
  return std::find(kRequestMethods.begin(), kRequestMethods.end(), method) != kRequestMethods.end();
}

bool is_notification_method(std::string_view method) {
  return std::find(kNotificationMethods.begin(), kNotificationMethods.end(), method) !=
         kNotificationMethods.end();
}

// Works in two steps: the walk only collects members, since they may come in any order, and the
// kind is decided afterwards from which of them were present. Method and id make a request, a
// method alone a notification, an id alone a response. Every error leaves as text for the log.
std::expected<ReadOutcome, std::string> read_message(std::string_view line) {
  JsonReader r(line);
  std::optional<std::string> jsonrpc, id, method, params;
  bool has_result = false, has_error = false;
  auto walked = each_member(r, {"jsonrpc", "id", "method", "params", "result", "error"},
                            [&](const std::string& key) -> base::JsonResult<void> {
                              if (key == "jsonrpc") {
                                auto v = r.read_string();
                                if (!v) return std::unexpected(v.error());
                                jsonrpc.emplace(*v);
                              } else if (key == "id") {
                                auto v = read_id(r);
                                if (!v) return std::unexpected(v.error());
                                id = std::move(*v);
                              } else if (key == "method") {
                                auto v = r.read_string();
                                if (!v) return std::unexpected(v.error());
                                method.emplace(*v);
                              } else if (key == "params") {
                                // Params given as an array fail here, because only an object or
                                // null is accepted.
                                auto v = read_optional_object(r);
                                if (!v) return std::unexpected(v.error());
                                params = std::move(*v);
                              } else if (key == "result") {
                                // Presence is all that counts: even "result":null marks the
                                // message as carrying a result. The value is read over and not
                                // kept.
                                has_result = true;
                                return r.skip_value();
                              } else {
                                has_error = true;
                                // Must be an object, but its code and message are not looked at.
                                if (auto kind = r.peek(); !kind || *kind != JsonKind::Object)
                                  return std::unexpected(kind ? r.invalid_type("a map") : kind.error());
                                return r.skip_value();
                              }
                              return {};
                            });
  if (auto done = finished(r, walked); !done) return std::unexpected(done.error());
  if (!jsonrpc) return std::unexpected(std::string(je::missing_field("jsonrpc")));
  if (*jsonrpc != "2.0") return std::unexpected("unsupported JSON-RPC version " + je::quote_debug(*jsonrpc));

  if (method) {
    if (has_result || has_error) return std::unexpected("a message with a method carries no result or error");
    // The method is not checked against either table, so an unknown one still becomes a Request
    // and can be answered with an error under its id. The id alone decides:
    // "notifications/initialized" sent with id 5 is a Request too.
    if (id) return Message{Message::Kind::Request, std::move(*id), std::move(*method), std::move(params)};
    // Without an id there are three outcomes: "notifications/progress" is passed on, an unknown
    // "x/y" is skipped, and "ping" is an error, since the sender expects an answer that could not
    // be addressed.
    if (!is_notification_method(*method)) {
      if (!is_request_method(*method)) return SkippedNotification{std::move(*method)};
      return std::unexpected("the request " + je::quote_debug(*method) + " was sent without an id");
    }
    return Message{Message::Kind::Notification, {}, std::move(*method), std::move(params)};
  }
  // With neither method nor id the message fits no kind, and the complaint names the method. An
  // error response that leaves out its id ends here as well.
  if (!id) return std::unexpected(std::string(je::missing_field("method")));
  // Equal flags mean both or neither, and both cases are refused.
  if (has_result == has_error) return std::unexpected("a response carries exactly one of result and error");
  // Only the id survives; what the client answered is dropped.
  return Message{Message::Kind::Response, std::move(*id), {}, {}};
}

// The id shows as JSON text, so a string id appears in its quotes: request ping (id "a"), but
// request ping (id 7).
std::string describe_message(const Message& message) {
  switch (message.kind) {
    case Message::Kind::Request:
      return "request " + message.method + " (id " + message.id + ")";
    case Message::Kind::Notification:
      return "notification " + message.method;
    case Message::Kind::Response:
      break;
  }
  return "response (id " + message.id + ")";
}

std::string choose_protocol_version(std::string_view requested) {
  // Compares for equality only and knows no older or newer: "2025-03-26" comes back as asked,
  // while "2024-01-01" and "2099-01-01" both give kProtocolVersion.
  for (const std::string_view known : kSupportedProtocolVersions)
    if (requested == known) return std::string(known);
  return std::string(kProtocolVersion);
}

std::expected<ClientInfo, std::string> read_initialize_params(const std::optional<std::string>& params) {
  if (!params) return std::unexpected("initialize without params");
  JsonReader r(*params);
  ClientInfo info;
  // Flags rather than tests for empty strings, so a member that is present but empty passes and
  // only a missing one fails.
  bool has_version = false, has_capabilities = false, has_client = false;
  auto walked = each_member(r, {"protocolVersion", "capabilities", "clientInfo"},
                            [&](const std::string& key) -> base::JsonResult<void> {
                              if (key == "protocolVersion") {
                                auto v = r.read_string();
                                if (!v) return std::unexpected(v.error());
                                info.protocol_version.assign(*v);
                                has_version = true;
                              } else if (key == "capabilities") {
                                if (auto kind = r.peek(); !kind || *kind != JsonKind::Object)
                                  return std::unexpected(kind ? r.invalid_type("a map") : kind.error());
                                // Kept as JSON text; apart from being an object, nothing in it is
                                // interpreted here.
                                auto v = raw_value(r);
                                if (!v) return std::unexpected(v.error());
                                info.capabilities = std::move(*v);
                                has_capabilities = true;
                              } else {
                                bool name = false, version = false;
                                // A nested walk on the same reader, with its own record of seen
                                // keys: a "name" inside clientInfo cannot clash with an outer key.
                                // It has to consume the whole inner object before the outer walk
                                // goes on.
                                auto inner =
                                    each_member(r, {"name", "version"},
                                                [&](const std::string& field) -> base::JsonResult<void> {
                                                  auto v = r.read_string();
                                                  if (!v) return std::unexpected(v.error());
                                                  (field == "name" ? info.name : info.version).assign(*v);
                                                  (field == "name" ? name : version) = true;
                                                  return {};
                                                });
                                if (!inner) return inner;
                                // Checked while the reader still stands at clientInfo, so the
                                // error can carry that position; the outer members can only be
                                // missed once the whole text is read.
                                if (!name) return std::unexpected(r.error_here(je::missing_field("name")));
                                if (!version)
                                  return std::unexpected(r.error_here(je::missing_field("version")));
                                has_client = true;
                              }
                              return {};
                            });
  if (auto done = finished(r, walked); !done) return std::unexpected(done.error());
  if (!has_version) return std::unexpected(std::string(je::missing_field("protocolVersion")));
  if (!has_capabilities) return std::unexpected(std::string(je::missing_field("capabilities")));
  if (!has_client) return std::unexpected(std::string(je::missing_field("clientInfo")));
  return info;
}

std::expected<CallParams, std::string> read_call_params(const std::optional<std::string>& params) {
  if (!params) return std::unexpected("tools/call without params");
  JsonReader r(*params);
  CallParams call;
  bool has_name = false;
  auto walked =
      each_member(r, {"name", "arguments", "task"}, [&](const std::string& key) -> base::JsonResult<void> {
        if (key == "name") {
          auto v = r.read_string();
          if (!v) return std::unexpected(v.error());
          call.request.name.assign(*v);
          has_name = true;
        } else if (key == "arguments") {
          auto v = read_optional_object(r);
          if (!v) return std::unexpected(v.error());
          // Null is stored as an empty optional; any other non-object has already failed in
          // read_optional_object.
          call.request.arguments = std::move(*v);
        } else {
          auto kind = r.peek();
          if (!kind) return std::unexpected(kind.error());
          // Any value but null sets the flag, even false or an empty object; its content is read
          // over.
          call.task = *kind != JsonKind::Null;
          return r.skip_value();
        }
        return {};
      });
  if (auto done = finished(r, walked); !done) return std::unexpected(done.error());
  if (!has_name) return std::unexpected(std::string(je::missing_field("name")));
  return call;
}

std::expected<std::string, std::string> read_cancelled_request_id(const std::optional<std::string>& params) {
  if (!params) return std::unexpected("notifications/cancelled without params");
  JsonReader r(*params);
  std::optional<std::string> id;
  // The key goes unnamed because only one is known; other members, such as a reason, are read
  // over.
  auto walked = each_member(r, {"requestId"}, [&](const std::string&) -> base::JsonResult<void> {
    // Uses the same reader as the request's own id, so both texts have the same form and can be
    // compared directly.
    auto v = read_id(r);
    if (!v) return std::unexpected(v.error());
    id = std::move(*v);
    return {};
  });
  if (auto done = finished(r, walked); !done) return std::unexpected(done.error());
  if (!id) return std::unexpected(std::string(je::missing_field("requestId")));
  return *id;
}

// Needs no params and no state: the list answers are fixed and empty. Whatever matches no line
// falls through to the error, and that would include initialize or tools/call if a caller passed
// them here.
std::expected<std::string, RpcError> answer_basic_request(std::string_view method) {
  if (method == "ping") return "{}";
  if (method == "prompts/list") return R"({"prompts":[]})";
  if (method == "resources/list") return R"({"resources":[]})";
  if (method == "resources/templates/list") return R"({"resourceTemplates":[]})";
  if (method == "completion/complete") return R"({"completion":{"values":[]}})";
  return std::unexpected(RpcError{kMethodNotFound, std::string(method)});
}

// Both arguments are pasted in unescaped, so each must already be valid JSON, and the result must
// hold no raw line feed, which would cut the message in two. Id 7 with result {} gives
// {"jsonrpc":"2.0","id":7,"result":{}}.
std::string result_line(std::string_view id, std::string_view result) {
  std::string out;
  out.reserve(result.size() + id.size() + 32);
  out += R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += R"(,"result":)";
  out += result;
  out += '}';
  return out;
}

std::string error_line(std::string_view id, const RpcError& error) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += R"(,"error":{"code":)";
  out += std::to_string(error.code);
  out += R"(,"message":)";
  // The one part that is escaped, because the message may be text the client chose, such as an
  // unknown method name. The call writes the quotes as well.
  models::append_json_string(out, error.message);
  out += "}}";
  return out;
}

}  // namespace corvane::mcp
