// One stored session entry.

#include "storage/session_entry.h"

#include <utility>

#include "base/unicode.h"
#include "models/json_form.h"
#include "models/json_text_read.h"

namespace corvane::storage {

namespace {

std::optional<int64_t> stored_size(std::optional<uint64_t> size) {
  if (!size) return std::nullopt;
  return sqlite::capped(*size);
}

// The live store keeps an answered exchange "pending"; a stored entry holds how it ended. Rows
// written before that rule read the same way. A failed or blocked exchange keeps its status.
models::RequestStatus ended_status(models::RequestStatus status, bool answered) {
  return status == models::RequestStatus::Pending && answered ? models::RequestStatus::Completed : status;
}

}  // namespace

EncodedEntry EncodedEntry::encode(const models::RequestDetails& details) {
  const auto& request = details.request;
  StoredExchange stored;
  stored.request = StoredRequest{request.id,          request.method,       request.url,    request.headers,
                                 request.timestamp,   request.status,       request.client, request.simulator,
                                 request.scenario_id, request.scenario_name};
  stored.request.status = ended_status(request.status, details.response.has_value());
  if (details.response) {
    const auto& response = *details.response;
    stored.response =
        StoredResponse{response.status, response.headers, response.timestamp, response.response_tools};
  }
  const auto& meta = details.meta;
  stored.request_tools = meta.request_tools;
  stored.response_tools = meta.response_tools;
  stored.answering_rule = meta.answering_rule;
  stored.timing = meta.timing;
  stored.remote_address = meta.remote_address;
  stored.http_version = meta.http_version;
  stored.tunnel_stats = meta.tunnel_stats;
  stored.failure = meta.failure;

  EncodedEntry entry;
  entry.record.reserve(128);
  models::json_form::append_compact(entry.record, stored);
  // JSON's own syntax is ASCII, so only bytes inside strings can be ill-formed; mending the whole
  // text mends exactly those.
  base::make_valid_utf8(entry.record);

  if (request.body) {
    entry.request_body_size = sqlite::capped(request.body->size());
    entry.request_body = &request.body;
  }
  if (details.response) {
    const auto& body = details.response->body;
    if (details.response_body_size) {
      entry.response_body_size = stored_size(details.response_body_size);
    } else if (body) {
      entry.response_body_size = sqlite::capped(body->size());
    }
    if (body) entry.response_body = &body;
  }
  return entry;
}

sqlite::Result<StoredEntry> entry_from_row(const sqlite::Row& row, bool with_bodies) {
  auto record_text = row.text("record");
  if (!record_text) return std::unexpected(std::move(record_text.error()));
  auto record = models::json_form::from_json_text<StoredExchange>(*record_text);
  if (!record)
    return std::unexpected(sqlite::Error{{std::string(kRecordDoesNotParse), std::move(record.error())}});

  auto request_size = row.optional_integer("request_body_size");
  if (!request_size) return std::unexpected(std::move(request_size.error()));
  auto response_size = row.optional_integer("response_body_size");
  if (!response_size) return std::unexpected(std::move(response_size.error()));

  std::optional<models::Bytes> request_body;
  std::optional<models::Bytes> response_body;
  if (with_bodies) {
    auto request_blob = row.optional_blob("request_body");
    if (!request_blob) return std::unexpected(std::move(request_blob.error()));
    auto response_blob = row.optional_blob("response_body");
    if (!response_blob) return std::unexpected(std::move(response_blob.error()));
    request_body = std::move(*request_blob);
    response_body = std::move(*response_blob);
  }

  auto id = row.text("id");
  if (!id) return std::unexpected(std::move(id.error()));

  StoredEntry entry;
  StoredRequest& stored_request = record->request;
  entry.original_request_id = std::move(stored_request.id);
  models::RequestDetails& details = entry.details;
  details.request = models::HttpRequest{*id,
                                        std::move(stored_request.method),
                                        std::move(stored_request.url),
                                        std::move(stored_request.headers),
                                        std::move(request_body),
                                        stored_request.timestamp,
                                        ended_status(stored_request.status, record->response.has_value()),
                                        std::move(stored_request.client),
                                        std::move(stored_request.simulator),
                                        std::move(stored_request.scenario_id),
                                        std::move(stored_request.scenario_name)};
  // A response body without a response in the record is dropped with nothing to hold it.
  if (record->response) {
    StoredResponse& stored_response = *record->response;
    details.response = models::HttpResponse{*id,
                                            stored_response.status,
                                            std::move(stored_response.headers),
                                            std::move(response_body),
                                            stored_response.timestamp,
                                            std::move(stored_response.tools)};
  }
  models::ExchangeMetadata& meta = details.meta;
  meta.request_tools = std::move(record->request_tools);
  meta.response_tools = std::move(record->response_tools);
  meta.answering_rule = std::move(record->answering_rule);
  meta.timing = record->timing;
  meta.remote_address = std::move(record->remote_address);
  meta.http_version = std::move(record->http_version);
  meta.tunnel_stats = record->tunnel_stats;
  meta.failure = record->failure;
  if (*response_size) details.response_body_size = sqlite::to_usize(**response_size);

  auto session_id = row.text("session_id");
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto sequence = row.integer("sequence");
  if (!sequence) return std::unexpected(std::move(sequence.error()));

  entry.id = std::move(*id);
  entry.session_id = std::move(*session_id);
  entry.sequence = sqlite::to_usize(*sequence);
  if (*request_size) entry.request_body_size = sqlite::to_usize(**request_size);
  if (*response_size) entry.response_body_size = sqlite::to_usize(**response_size);
  return entry;
}

uint64_t body_bytes(const StoredEntry& entry) {
  const auto size = [](const std::optional<models::Bytes>& body) -> uint64_t {
    return body ? body->size() : 0;
  };
  return size(entry.details.request.body) + (entry.details.response ? size(entry.details.response->body) : 0);
}

}  // namespace corvane::storage
