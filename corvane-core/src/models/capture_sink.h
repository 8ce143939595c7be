#pragma once
// Where the exchange steps write what they capture: request and response records and what later
// becomes known of them (address, timing, version, tools). The traffic store takes them; a step
// sees only this, through its exchange context.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/exchange.h"
#include "models/rule_common.h"

namespace corvane::models {

class CaptureSink {
 public:
  virtual ~CaptureSink() = default;

  virtual std::string next_request_id() = 0;
  virtual void emit_request(const HttpRequest& request) = 0;
  virtual void emit_request_with_tools(const HttpRequest& request, std::vector<ToolName> request_tools,
                                       std::vector<ToolName> response_tools) = 0;
  virtual void emit_request_record(const HttpRequest& request, std::vector<ToolName> request_tools,
                                   std::vector<ToolName> response_tools, bool failure) = 0;
  virtual void add_request_tools(std::string_view id, const std::vector<ToolName>& request_tools,
                                 const std::vector<ToolName>& response_tools) = 0;
  // The record is moved into the store: its body can be large.
  virtual void emit_response(HttpResponse response) = 0;
  virtual void emit_response_with_answering_rule(HttpResponse response, AnsweringRule rule) = 0;
  virtual void emit_response_with_metadata(HttpResponse response, std::optional<uint64_t> body_size,
                                           std::optional<AnsweringRule> answering_rule) = 0;
  virtual void mark_request_answered_by_origin(std::string_view id) = 0;
  virtual void set_timing(std::string_view id, TimingInfo timing) = 0;
  virtual void merge_timing(std::string_view id, const TimingInfo& timing) = 0;
  virtual void set_http_version(std::string_view id, std::string version) = 0;
  virtual void set_remote_address(std::string_view id, std::string address) = 0;
  virtual void update_request_body_streamed(std::string_view id, Bytes body) = 0;
};

}  // namespace corvane::models
