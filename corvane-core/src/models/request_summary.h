#pragma once
// The rows of the traffic and saved-request lists and the bounded preview of an exchange, built on
// demand from the captured records. Built for every exchange in the live list, so building one copies
// only what the row holds and never re-parses a body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/exchange.h"

namespace corvane::models {

struct RequestSummaryUrl {
  std::string host;  // without port; "" when the URL has none; the whole text when it does not parse
  std::string path;
  std::string scheme;
  std::optional<std::string> query;  // without "?"; present (maybe empty) exactly when the URL has one
  friend bool operator==(const RequestSummaryUrl&, const RequestSummaryUrl&) = default;
};

// Never fails: a text that is no absolute URL gives {text, "/", "http", none}.
RequestSummaryUrl parse_request_summary_url(std::string_view url);

struct RequestSummary {
  std::string id;
  std::string method;
  std::string url;
  std::optional<std::string> display_url;  // ws:// or wss:// form of a WebSocket upgrade request
  std::string host;
  std::string path;
  std::optional<std::string> query;
  std::string scheme;
  std::optional<std::string> display_scheme;
  std::optional<uint16_t> status;
  std::optional<std::string> content_type;
  std::optional<uint64_t> request_size;
  std::optional<uint64_t> response_size;
  std::optional<int64_t> duration;  // milliseconds, truncated toward zero
  base::Timestamp timestamp;
  RequestStatus request_status = RequestStatus::Pending;
  std::optional<std::string> client;
  std::optional<SimulatorDevice> simulator;
  std::optional<std::string> scenario_id;
  std::optional<std::string> scenario_name;
  std::optional<std::string> remote_address;
  std::optional<std::string> http_version;
  std::vector<ToolName> request_tools;
  std::vector<ToolName> response_tools;
  std::optional<AnsweringRule> answering_rule;
  std::optional<TunnelStats> tunnel_stats;
  std::optional<RequestFailure> failure;

  // The row of a request alone.
  static RequestSummary from(const HttpRequest& request);
  // The row as the live traffic store holds it; the status stays the request's.
  static RequestSummary live(const RequestDetails& details);
  // As live(), and a pending exchange that has a response reads as completed.
  static RequestSummary from_details(const RequestDetails& details);

  static constexpr std::string_view kName = "RequestSummary";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Write;
    visit(Field{"id"}, self.id);
    visit(Field{"method"}, self.method);
    visit(Field{"url"}, self.url);
    visit(Field{"displayUrl", Write::WhenPresent}, self.display_url);
    visit(Field{"host"}, self.host);
    visit(Field{"path"}, self.path);
    visit(Field{"query", Write::WhenPresent}, self.query);
    visit(Field{"scheme"}, self.scheme);
    visit(Field{"displayScheme", Write::WhenPresent}, self.display_scheme);
    visit(Field{"status", Write::NullWhenAbsent}, self.status);
    visit(Field{"contentType", Write::NullWhenAbsent}, self.content_type);
    visit(Field{"requestSize", Write::WhenPresent}, self.request_size);
    visit(Field{"responseSize", Write::WhenPresent}, self.response_size);
    visit(Field{"duration", Write::NullWhenAbsent}, self.duration);
    visit(Field{"timestamp"}, self.timestamp);
    visit(Field{"requestStatus"}, self.request_status);
    visit(Field{"client", Write::NullWhenAbsent}, self.client);
    visit(Field{"simulator", Write::WhenPresent}, self.simulator);
    visit(Field{"scenarioId", Write::WhenPresent}, self.scenario_id);
    visit(Field{"scenarioName", Write::WhenPresent}, self.scenario_name);
    visit(Field{"remoteAddress", Write::WhenPresent}, self.remote_address);
    visit(Field{"httpVersion", Write::WhenPresent}, self.http_version);
    visit(Field{"requestTools"}, self.request_tools);
    visit(Field{"responseTools"}, self.response_tools);
    visit(Field{"answeringRule", Write::WhenPresent}, self.answering_rule);
    visit(Field{"tunnelStats", Write::WhenPresent}, self.tunnel_stats);
    visit(Field{"failure", Write::WhenPresent}, self.failure);
  }
  friend bool operator==(const RequestSummary&, const RequestSummary&) = default;
};

// The row of a saved request: the list row's keys, then three of its own.
struct SavedRequestSummary {
  RequestSummary row;  // its id is the saved request's
  std::string original_request_id;
  std::string original_request_key;
  base::Timestamp saved_at;

  static SavedRequestSummary from_details(std::string saved_id, const RequestDetails& details,
                                          std::string original_request_key, base::Timestamp saved_at);

  static constexpr std::string_view kName = "SavedRequestSummary";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    RequestSummary::json_fields(self.row, visit);
    visit(json_form::Field{"originalRequestId"}, self.original_request_id);
    visit(json_form::Field{"originalRequestKey"}, self.original_request_key);
    visit(json_form::Field{"savedAt"}, self.saved_at);
  }
  friend bool operator==(const SavedRequestSummary&, const SavedRequestSummary&) = default;
};

// A copy of an exchange whose bodies longer than a bound are left out, with the true sizes beside it.
struct RequestDetailsPreview {
  HttpRequest request;
  std::optional<HttpResponse> response;
  std::optional<uint64_t> request_body_size;
  std::optional<uint64_t> response_body_size;
  ExchangeMetadata meta;
  // As the details' flags: the stored body is only the first bytes of the one sent.
  bool request_body_truncated = false;
  bool response_body_truncated = false;

  // A body is kept whole when its length is at most max_body_bytes, else dropped; never cut short.
  static RequestDetailsPreview from_details(const RequestDetails& details, uint64_t max_body_bytes);

  static constexpr std::string_view kName = "RequestDetailsPreview";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Write;
    visit(Field{"request"}, self.request);
    visit(Field{"response", Write::NullWhenAbsent}, self.response);
    visit(Field{"requestBodySize", Write::WhenPresent}, self.request_body_size);
    visit(Field{"responseBodySize", Write::WhenPresent}, self.response_body_size);
    ExchangeMetadata::json_fields(self.meta, visit);
    visit(Field{"requestBodyTruncated", Write::WhenNotDefault}, self.request_body_truncated);
    visit(Field{"responseBodyTruncated", Write::WhenNotDefault}, self.response_body_truncated);
  }
  friend bool operator==(const RequestDetailsPreview&, const RequestDetailsPreview&) = default;
};

}  // namespace corvane::models
