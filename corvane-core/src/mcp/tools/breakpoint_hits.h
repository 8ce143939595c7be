#pragma once
// The paused breakpoint hits as agents see and act on them: list what is held, release one (patched
// first if asked) or abort it. The pending map, its deadline and the delivery are the engine's; these
// tools add the listing order, the views, the body bounds and redaction, the checks an edit can pass
// before the engine is asked, and the answers. Nothing here waits: the paused exchange is told through
// its own one-shot channel.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tools/traffic/types.h"
#include "mcp/tools/view.h"
#include "mcp/tools/wire.h"
#include "models/exchange.h"
#include "models/json_form.h"

namespace corvane::state {
class AppState;
struct PendingBreakpointSnapshot;
}  // namespace corvane::state

namespace corvane::mcp::tools::breakpoint_hits {

using models::json_form::Field;
using models::json_form::Read;
using models::json_form::Write;

// Which half of the exchange is paused: the engine's phase, with the descriptions agents read.
enum class McpBreakpointPhase : uint8_t { Request, Response };

}  // namespace corvane::mcp::tools::breakpoint_hits

template <>
struct corvane::models::json_form::EnumForm<corvane::mcp::tools::breakpoint_hits::McpBreakpointPhase> {
  static constexpr std::string_view kName = "McpBreakpointPhase";
  static constexpr std::array<std::string_view, 2> kSpellings = {"request", "response"};
  static constexpr std::string_view kDoc[] = {"Which half of the exchange a breakpoint is paused in."};
  static constexpr std::string_view kRequestDoc[] = {
      "Paused on its way to the origin: the URL, headers and body can still be changed."};
  static constexpr std::string_view kResponseDoc[] = {
      "Paused on its way back to the client: the status, headers and body can still be changed."};
  static constexpr std::array<Lines, 2> kValueDocs = {kRequestDoc, kResponseDoc};
};

namespace corvane::mcp::tools::breakpoint_hits {

struct ListPendingBreakpointsInput {
  std::optional<uint64_t> body_size_limit = 65'536;  // null reads as the default
  std::optional<McpListView> view = McpListView::Full;

  static constexpr std::string_view kName = "ListPendingBreakpointsInput";
  static constexpr std::string_view kDoc[] = {"Input for listing paused breakpoints."};
  static constexpr std::string_view kBodySizeLimitDoc[] = {
      "Maximum body bytes to return per hit (0-1,048,576; defaults to 65,536).",
      "Use 0 to omit bodies while polling."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"bodySizeLimit", Write::Always, Read::Default, kBodySizeLimitDoc}, self.body_size_limit);
    visit(Field{"view", Write::Always, Read::Default, kListViewInputDoc}, self.view);
  }
  friend bool operator==(const ListPendingBreakpointsInput&, const ListPendingBreakpointsInput&) = default;
};

struct PendingBreakpointInfo {
  std::string hit_id;
  std::optional<std::string> request_id;
  std::optional<std::string> rule_id;
  McpBreakpointPhase phase = McpBreakpointPhase::Request;
  std::string method;
  std::string url;
  std::optional<std::vector<traffic::types::CapturedHeader>> headers;
  std::optional<traffic::types::CapturedBody> body;
  std::optional<uint64_t> body_size;
  std::optional<uint16_t> status_code;
  std::optional<std::string> paused_at;
  std::optional<std::string> expires_at;
  int64_t expires_in_ms = 0;

  // The entry of one hit: its URL redacted in both views, everything but the identifying keys only
  // in the full view. `now` is the time the deadline is measured from.
  static PendingBreakpointInfo make(const state::PendingBreakpointSnapshot& pending, std::size_t body_limit,
                                    bool hide_sensitive, McpListView view, base::Timestamp now);

  static constexpr std::string_view kName = "PendingBreakpointInfo";
  static constexpr std::string_view kDoc[] = {
      "One breakpoint Corvane is holding open.",
      "",
      "The compact view keeps `hitId`, `phase`, `method`, `url` and `expiresInMs`: what",
      "is paused, what can be edited about it and how long there is left to decide. That",
      "is the view a polling loop wants, because the headers and body it drops are the",
      "whole message, repeated for every held request on every poll."};
  static constexpr std::string_view kHitIdDoc[] = {
      "Pass to `corvane_breakpoints_resolve` or `corvane_breakpoints_cancel`."};
  static constexpr std::string_view kRequestIdDoc[] = {
      "The captured request this hit belongs to. Read the finished exchange back with",
      "`corvane_requests_getResponse` once it is released."};
  static constexpr std::string_view kRuleIdDoc[] = {"Breakpoint rule that paused it."};
  static constexpr std::string_view kBodyDoc[] = {
      "Request bodies are the bytes the client sent, so a compressed one is returned",
      "base64-encoded. Response bodies are already decompressed."};
  static constexpr std::string_view kStatusDoc[] = {"Status the origin returned. Response phase only."};
  static constexpr std::string_view kPausedAtDoc[] = {"RFC 3339 timestamp of when the request was paused."};
  static constexpr std::string_view kExpiresAtDoc[] = {
      "When Corvane gives up waiting and releases the request itself, as if it had been", "aborted."};
  static constexpr std::string_view kExpiresInDoc[] = {
      "Milliseconds left before that happens, floored at 0."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    constexpr auto kOpt = Write::WhenPresent;
    visit(Field{"hitId", Write::Always, Read::Required, kHitIdDoc}, self.hit_id);
    visit(Field{"requestId", kOpt, Read::Optional, kRequestIdDoc}, self.request_id);
    visit(Field{"ruleId", kOpt, Read::Optional, kRuleIdDoc}, self.rule_id);
    visit(Field{"phase"}, self.phase);
    visit(Field{"method"}, self.method);
    visit(Field{"url"}, self.url);
    visit(Field{"headers", kOpt, Read::Optional}, self.headers);
    visit(Field{"body", kOpt, Read::Optional, kBodyDoc}, self.body);
    visit(Field{"bodySize", kOpt, Read::Optional}, self.body_size);
    visit(Field{"statusCode", kOpt, Read::Optional, kStatusDoc}, self.status_code);
    visit(Field{"pausedAt", kOpt, Read::Optional, kPausedAtDoc}, self.paused_at);
    visit(Field{"expiresAt", kOpt, Read::Optional, kExpiresAtDoc}, self.expires_at);
    visit(Field{"expiresInMs", Write::Always, Read::Required, kExpiresInDoc}, self.expires_in_ms);
  }
  friend bool operator==(const PendingBreakpointInfo&, const PendingBreakpointInfo&) = default;
};

struct ListPendingBreakpointsOutput {
  bool success = false;
  std::vector<PendingBreakpointInfo> pending;
  uint64_t count = 0;
  bool breakpoints_enabled = false;
  bool sensitive_data_hidden = false;
  std::optional<McpListView> view;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "ListPendingBreakpointsOutput";
  static constexpr std::string_view kDoc[] = {"Output from listing paused breakpoints."};
  static constexpr std::string_view kPendingDoc[] = {"Paused breakpoints, longest-waiting first."};
  static constexpr std::string_view kEnabledDoc[] = {
      "Whether the Breakpoints tool is on. When false nothing new can pause, so an empty",
      "list will stay empty and polling is pointless."};
  static constexpr std::string_view kHiddenDoc[] = {
      "Whether values were redacted by MCP privacy protection."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"pending", Write::Always, Read::Required, kPendingDoc}, self.pending);
    visit(Field{"count"}, self.count);
    visit(Field{"breakpointsEnabled", Write::Always, Read::Required, kEnabledDoc}, self.breakpoints_enabled);
    visit(Field{"sensitiveDataHidden", Write::Always, Read::Required, kHiddenDoc},
          self.sensitive_data_hidden);
    visit(Field{"view", Write::WhenPresent, Read::Optional, kListViewOutputDoc}, self.view);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const ListPendingBreakpointsOutput&, const ListPendingBreakpointsOutput&) = default;
};

struct ResolveBreakpointInput {
  std::string hit_id;
  std::optional<std::string> url;
  std::optional<uint16_t> status_code;
  std::optional<McpBodyInput> body;
  McpHeaderPatchInput patch;

  static constexpr std::string_view kName = "ResolveBreakpointInput";
  static constexpr std::string_view kDoc[] = {"Input for releasing a paused breakpoint."};
  static constexpr std::string_view kHitIdDoc[] = {"`hitId` from `corvane_breakpoints_listPending`."};
  static constexpr std::string_view kUrlDoc[] = {
      "Replacement URL, absolute and `http`/`https`. Request phase only; rejected on a", "response hit."};
  static constexpr std::string_view kStatusDoc[] = {
      "Replacement status code. Response phase only; rejected on a request hit."};
  static constexpr std::string_view kBodyDoc[] = {
      "Replacement body. `Content-Length` is restated by `Corvane`."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"hitId", Write::Always, Read::Required, kHitIdDoc}, self.hit_id);
    visit(Field{"url", Write::Always, Read::Default, kUrlDoc}, self.url);
    visit(Field{"statusCode", Write::Always, Read::Default, kStatusDoc}, self.status_code);
    visit(Field{"body", Write::WhenPresent, Read::Optional, kBodyDoc}, self.body);
    McpHeaderPatchInput::json_fields(self.patch, visit);
  }
  friend bool operator==(const ResolveBreakpointInput&, const ResolveBreakpointInput&) = default;
};

struct CancelBreakpointInput {
  std::string hit_id;

  static constexpr std::string_view kName = "CancelBreakpointInput";
  static constexpr std::string_view kDoc[] = {"Input for aborting a paused breakpoint."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"hitId", Write::Always, Read::Required, ResolveBreakpointInput::kHitIdDoc}, self.hit_id);
  }
  friend bool operator==(const CancelBreakpointInput&, const CancelBreakpointInput&) = default;
};

struct BreakpointActionOutput {
  bool success = false;
  std::optional<std::string> hit_id;
  std::optional<std::string> request_id;
  std::optional<McpBreakpointPhase> phase;
  bool continued = false;
  bool modified = false;
  bool delivered = false;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "BreakpointActionOutput";
  static constexpr std::string_view kDoc[] = {"Output from acting on a paused breakpoint."};
  static constexpr std::string_view kRequestIdDoc[] = {
      "The captured request the hit belonged to. Read the finished exchange back with",
      "`corvane_requests_getResponse`."};
  static constexpr std::string_view kContinuedDoc[] = {
      "Whether the message was released (`true`) or aborted with a 499 (`false`)."};
  static constexpr std::string_view kModifiedDoc[] = {
      "Whether the action carried a change. `false` after a resolve means the edit",
      "resolved to what was already on the wire."};
  static constexpr std::string_view kDeliveredDoc[] = {
      "Whether the paused connection was still there to receive the action. `false`",
      "means the client gave up first and nothing was sent."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    constexpr auto kOpt = Write::WhenPresent;
    visit(Field{"success"}, self.success);
    visit(Field{"hitId", kOpt, Read::Optional}, self.hit_id);
    visit(Field{"requestId", kOpt, Read::Optional, kRequestIdDoc}, self.request_id);
    visit(Field{"phase", kOpt, Read::Optional}, self.phase);
    visit(Field{"continued", Write::Always, Read::Required, kContinuedDoc}, self.continued);
    visit(Field{"modified", Write::Always, Read::Required, kModifiedDoc}, self.modified);
    visit(Field{"delivered", Write::Always, Read::Required, kDeliveredDoc}, self.delivered);
    visit(Field{"error", kOpt, Read::Optional}, self.error);
  }
  friend bool operator==(const BreakpointActionOutput&, const BreakpointActionOutput&) = default;
};

ListPendingBreakpointsOutput list_pending(const state::AppState& state,
                                          const ListPendingBreakpointsInput& input);
// Checks the patch, the URL and the body before the engine sees the edit; a failure there leaves the
// hit paused and untouched.
BreakpointActionOutput resolve(state::AppState& state, const ResolveBreakpointInput& input);
BreakpointActionOutput cancel(state::AppState& state, const CancelBreakpointInput& input);

}  // namespace corvane::mcp::tools::breakpoint_hits
