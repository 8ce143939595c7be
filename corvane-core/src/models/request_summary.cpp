// The rows of the traffic and saved-request lists and the bounded preview of an exchange, built on demand
// from the captured records.

#include "models/request_summary.h"

#include "base/ascii.h"
#include "base/url.h"

namespace corvane::models {
namespace {

// Builds list rows and bounded previews by copying out of captured exchanges, which are left
// unchanged. Rows come in layers: from() fills what the request alone tells, live() adds metadata
// and response values, from_details() settles a pending status, and the saved row then swaps in
// its own id. A WebSocket upgrade gets an extra display URL and scheme beside the captured ones.
// The preview takes a separate path that decides for each body whether to copy it at all. Rows and
// previews share one rule for the response body's size.
std::string_view trim_ascii_space(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Tests each element of a comma-separated header value, so "h2c, WebSocket" matches on its second
// element. Without a comma, substr takes all that is left, so the last element is tested before
// the loop gives up.
bool names_websocket(std::string_view value) {
  while (true) {
    const auto comma = value.find(',');
    if (base::equals_ignore_ascii_case(trim_ascii_space(value.substr(0, comma)), "websocket")) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// Only the first "upgrade" header that names websocket counts.
void set_websocket_form(const HttpRequest& request, RequestSummary& row) {
  const HeaderList& headers = request.headers;
  const auto it = std::find_if(headers.begin(), headers.end(), [](const auto& h) {
    return base::equals_ignore_ascii_case(h.first, "upgrade") && names_websocket(h.second);
  });
  if (it == headers.end()) return;
  auto url = base::parse_url(request.url);
  if (!url) return;
  std::string scheme;
  const std::string_view from = url->scheme();
  // A URL already in ws or wss form keeps its scheme and still gets the display fields.
  if (from == "http" || from == "ws") {
    scheme = "ws";
  } else if (from == "https" || from == "wss") {
    scheme = "wss";
  } else {
    return;
  }
  // The row is written only after the scheme change succeeds, so the two display fields are set
  // together or not at all.
  if (!url->set_scheme(scheme)) return;
  row.display_url = url->href();
  row.display_scheme = std::move(scheme);
}

int64_t millis_between(base::Timestamp from, base::Timestamp to) {
  return static_cast<int64_t>(base::nanos_between(from, to) / 1'000'000);  // truncates toward zero
}

// The recorded size comes first because the stored body may hold only the first bytes of the one
// sent. No value means the size is unknown, which differs from a known size of 0.
std::optional<uint64_t> known_response_body_size(const RequestDetails& details) {
  if (details.response_body_size) return details.response_body_size;
  if (details.response && details.response->body) return details.response->body->size();
  return std::nullopt;
}

}  // namespace

RequestSummaryUrl parse_request_summary_url(std::string_view text) {
  const auto url = base::parse_url(text);
  if (!url) return {std::string(text), "/", "http", std::nullopt};
  std::optional<std::string> query;
  // A URL ending in a bare "?" gives a present, empty query; one without "?" gives none.
  if (const auto q = url->query()) query = std::string(*q);
  return {std::string(url->host()), std::string(url->path()), std::string(url->scheme()), std::move(query)};
}

RequestSummary RequestSummary::from(const HttpRequest& request) {
  RequestSummary row;
  row.id = request.id;
  row.method = request.method;
  row.url = request.url;
  auto parts = parse_request_summary_url(request.url);
  row.host = std::move(parts.host);
  row.path = std::move(parts.path);
  row.query = std::move(parts.query);
  row.scheme = std::move(parts.scheme);
  // Touches only the display fields: row.url and row.scheme keep the captured form, such as
  // "https" beside a display scheme of "wss".
  set_websocket_form(request, row);
  // A present but empty body gives 0; an absent one leaves the size unset.
  if (request.body) row.request_size = request.body->size();
  row.timestamp = request.timestamp;
  row.request_status = request.status;
  row.client = request.client;
  row.simulator = request.simulator;
  row.scenario_id = request.scenario_id;
  row.scenario_name = request.scenario_name;
  return row;
}

RequestSummary RequestSummary::live(const RequestDetails& details) {
  RequestSummary row = from(details.request);
  const ExchangeMetadata& meta = details.meta;
  row.remote_address = meta.remote_address;
  row.http_version = meta.http_version;
  row.request_tools = meta.request_tools;
  row.response_tools = meta.response_tools;
  row.answering_rule = meta.answering_rule;
  row.tunnel_stats = meta.tunnel_stats;
  row.failure = meta.failure;
  // Without a response, the status, content type, response size and duration all stay absent, even
  // if the details carry a response body size.
  if (const auto& response = details.response) {
    row.status = response->status;
    for (const auto& [name, value] : response->headers) {
      // The first content-type header wins when the name is repeated.
      if (base::equals_ignore_ascii_case(name, "content-type")) {
        row.content_type = value;
        break;
      }
    }
    row.response_size = known_response_body_size(details);
    row.duration = millis_between(details.request.timestamp, response->timestamp);
  }
  return row;
}

RequestSummary RequestSummary::from_details(const RequestDetails& details) {
  RequestSummary row = live(details);
  // Only Pending is replaced; any other status stands, whether or not there is a response.
  if (row.request_status == RequestStatus::Pending && details.response)
    row.request_status = RequestStatus::Completed;
  return row;
}

SavedRequestSummary SavedRequestSummary::from_details(std::string saved_id, const RequestDetails& details,
                                                      std::string original_request_key,
                                                      base::Timestamp saved_at) {
  SavedRequestSummary saved;
  saved.row = RequestSummary::from_details(details);
  // Puts the saved id into the row and takes out the captured one in a single step: a row with id
  // "a" saved as "s" ends with row.id "s" and original_request_id "a". The row must be built
  // first, as it supplies the old id.
  saved.original_request_id = std::exchange(saved.row.id, std::move(saved_id));
  saved.original_request_key = std::move(original_request_key);
  saved.saved_at = saved_at;
  return saved;
}

RequestDetailsPreview RequestDetailsPreview::from_details(const RequestDetails& details,
                                                          uint64_t max_body_bytes) {
  const auto bounded = [&](const std::optional<Bytes>& body) {
    // With a bound of 1024, a body of 1024 bytes is copied and one of 1025 is dropped. A bound of
    // 0 keeps only empty bodies.
    return body && body->size() <= max_body_bytes ? body : std::nullopt;
  };
  RequestDetailsPreview p;
  // Copy around the bodies so that a large dropped body is never copied.
  const HttpRequest& rq = details.request;
  // Values are matched by position, so this list must follow the order of HttpRequest's members.
  p.request = {rq.id,     rq.method, rq.url,       rq.headers,     bounded(rq.body), rq.timestamp,
               rq.status, rq.client, rq.simulator, rq.scenario_id, rq.scenario_name};
  if (const auto& rs = details.response) {
    p.response = HttpResponse{rs->request_id,    rs->status,    rs->headers,
                              bounded(rs->body), rs->timestamp, rs->response_tools};
  }
  // Measured on the source body, not on the preview's copy, so a dropped body still reports its
  // length.
  if (rq.body) p.request_body_size = rq.body->size();
  // Set outside the response branch, so a recorded size shows here even when there is no response,
  // unlike in live().
  p.response_body_size = known_response_body_size(details);
  p.meta = details.meta;
  p.request_body_truncated = details.request_body_truncated;
  p.response_body_truncated = details.response_body_truncated;
  return p;
}

}  // namespace corvane::models
