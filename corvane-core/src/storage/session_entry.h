#pragma once
// One stored session entry: how a captured exchange becomes a row of "session_entries" and back.
// The JSON record in the row's "record" column holds the exchange without its bodies; the bodies
// travel as BLOBs beside it with their sizes in columns of their own, so lists never load them.
// The record is this program's own storage format: nothing outside the database reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/exchange.h"
#include "storage/sqlite/sqlite.h"

namespace corvane::storage {

// The captured request without its body.
struct StoredRequest {
  std::string id;  // the id in the live traffic log when stored
  std::string method;
  std::string url;
  models::HeaderList headers;
  base::Timestamp timestamp;
  models::RequestStatus status = models::RequestStatus::Pending;
  std::optional<std::string> client;
  std::optional<models::SimulatorDevice> simulator;
  std::optional<std::string> scenario_id;
  std::optional<std::string> scenario_name;

  static constexpr std::string_view kName = "StoredRequest";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"id"}, self.id);
    visit(Field{"method"}, self.method);
    visit(Field{"url"}, self.url);
    visit(Field{"headers"}, self.headers);
    visit(Field{"timestamp"}, self.timestamp);
    visit(Field{"status"}, self.status);
    visit(Field{"client", Write::WhenPresent, Read::Optional}, self.client);
    visit(Field{"simulator", Write::WhenPresent, Read::Optional}, self.simulator);
    visit(Field{"scenarioId", Write::WhenPresent, Read::Optional}, self.scenario_id);
    visit(Field{"scenarioName", Write::WhenPresent, Read::Optional}, self.scenario_name);
  }
  friend bool operator==(const StoredRequest&, const StoredRequest&) = default;
};

// The captured response without its body or request id (the request's own id stands for it).
struct StoredResponse {
  uint16_t status = 0;
  models::HeaderList headers;
  base::Timestamp timestamp;
  std::vector<models::ToolName> tools;

  static constexpr std::string_view kName = "StoredResponse";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"status"}, self.status);
    visit(Field{"headers"}, self.headers);
    visit(Field{"timestamp"}, self.timestamp);
    visit(Field{"tools", Write::WhenNotEmpty, Read::Default}, self.tools);
  }
  friend bool operator==(const StoredResponse&, const StoredResponse&) = default;
};

struct StoredExchange {
  static constexpr uint32_t kVersion = 1;
  uint32_t version = kVersion;  // read, not acted on
  StoredRequest request;
  std::optional<StoredResponse> response;
  std::vector<models::ToolName> request_tools;
  std::vector<models::ToolName> response_tools;
  std::optional<models::AnsweringRule> answering_rule;
  std::optional<models::TimingInfo> timing;
  std::optional<std::string> remote_address;
  std::optional<std::string> http_version;
  std::optional<models::TunnelStats> tunnel_stats;
  std::optional<models::RequestFailure> failure;

  static constexpr std::string_view kName = "StoredExchange";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"version"}, self.version);
    visit(Field{"request"}, self.request);
    visit(Field{"response", Write::WhenPresent, Read::Optional}, self.response);
    visit(Field{"requestTools", Write::WhenNotEmpty, Read::Default}, self.request_tools);
    visit(Field{"responseTools", Write::WhenNotEmpty, Read::Default}, self.response_tools);
    visit(Field{"answeringRule", Write::WhenPresent, Read::Optional}, self.answering_rule);
    visit(Field{"timing", Write::WhenPresent, Read::Optional}, self.timing);
    visit(Field{"remoteAddress", Write::WhenPresent, Read::Optional}, self.remote_address);
    visit(Field{"httpVersion", Write::WhenPresent, Read::Optional}, self.http_version);
    visit(Field{"tunnelStats", Write::WhenPresent, Read::Optional}, self.tunnel_stats);
    visit(Field{"failure", Write::WhenPresent, Read::Optional}, self.failure);
  }
  friend bool operator==(const StoredExchange&, const StoredExchange&) = default;
};

// The values of one row, the bodies borrowed from the exchange they come from: it must outlive the
// statement the entry is bound to.
struct EncodedEntry {
  std::string record;  // compact StoredExchange JSON, always valid UTF-8
  std::optional<int64_t> request_body_size;
  std::optional<int64_t> response_body_size;
  const std::optional<models::Bytes>* request_body = nullptr;
  const std::optional<models::Bytes>* response_body = nullptr;

  // Never fails: a text that is not UTF-8 (a client name can carry any byte) is written with each
  // ill-formed sequence as U+FFFD, so every stored record reads back.
  static EncodedEntry encode(const models::RequestDetails& details);
};

// One decoded row.
struct StoredEntry {
  std::string id;
  std::string session_id;
  std::string original_request_id;
  uint64_t sequence = 0;
  // The request id (and its response's) is the entry id; bodies only when they were read.
  models::RequestDetails details;
  std::optional<uint64_t> request_body_size;
  std::optional<uint64_t> response_body_size;
  friend bool operator==(const StoredEntry&, const StoredEntry&) = default;
};

// The bytes of the bodies an entry holds: both as read, none when they were not read.
uint64_t body_bytes(const StoredEntry& entry);

inline constexpr std::string_view kRecordDoesNotParse = "session entry record does not parse";

// The row holds "id", "session_id", "sequence", "record", "request_body_size", "response_body_size",
// and with `with_bodies` also "request_body" and "response_body". A record that does not read fails
// with kRecordDoesNotParse and the reader's message as its cause; a missing or mistyped column with
// the driver layer's error.
sqlite::Result<StoredEntry> entry_from_row(const sqlite::Row& row, bool with_bodies);

}  // namespace corvane::storage
