#pragma once
// The records a breakpoint pause shows and receives: the paused message and the action that
// releases it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/timestamp.h"
#include "proxy/headers.h"

namespace corvane::state {

enum class BreakpointPhase { Request, Response };

struct BreakpointHit {
  std::string id;
  std::string request_id;
  std::string rule_id;
  BreakpointPhase phase = BreakpointPhase::Request;
  std::string method;
  std::string url;
  proxy::HeaderList headers;
  std::optional<std::string> body;
  std::optional<uint16_t> status_code;
  base::Timestamp timestamp;

  bool operator==(const BreakpointHit&) const = default;
};

struct BreakpointAction {
  std::string hit_id;
  bool continue_request = true;
  std::optional<std::string> url;
  std::optional<proxy::HeaderList> headers;  // the whole new list
  std::optional<std::string> body;
  std::optional<uint16_t> status_code;

  bool operator==(const BreakpointAction&) const = default;
};

// {"id","requestId","ruleId","phase","method","url","headers","body","statusCode","timestamp"};
// absent options are left out.
std::expected<void, std::string> write_json(std::string& out, const BreakpointHit& hit);

}  // namespace corvane::state
