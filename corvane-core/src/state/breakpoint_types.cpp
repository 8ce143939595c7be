/*
 * Turns a paused breakpoint hit into one JSON object appended to the caller's string.
 */
#include "state/breakpoint_types.h"

#include <nlohmann/json.hpp>

namespace corvane::state {

std::expected<void, std::string> write_json(std::string& out, const BreakpointHit& hit) {
  nlohmann::ordered_json tree;
  tree["id"] = hit.id;
  tree["requestId"] = hit.request_id;
  tree["ruleId"] = hit.rule_id;
  tree["phase"] = hit.phase == BreakpointPhase::Request ? "request" : "response";
  tree["method"] = hit.method;
  tree["url"] = hit.url;
  tree["headers"] = nlohmann::ordered_json::array();
  // Each header becomes a two-element array, so order and repeated names survive, which object
  // keys would not allow.
  for (const auto& [name, value] : hit.headers) tree["headers"].push_back({name, value});
  if (hit.body) tree["body"] = *hit.body;
  if (hit.status_code) tree["statusCode"] = *hit.status_code;
  tree["timestamp"] = hit.timestamp.to_rfc3339();
  // dump() throws on text that is not valid UTF-8; out is then unchanged.
  try {
    out += tree.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace corvane::state
