// The saved-request database, "quorlin.db" in the data directory.

#include "storage/saved_request_repository.h"

#include <spdlog/spdlog.h>

#include <tuple>
#include <utility>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "models/json_form.h"
#include "models/json_text_read.h"
#include "storage/persistence/private_paths.h"

namespace corvane::storage {

namespace {

using sqlite::Error;
using sqlite::Result;

// The function-local static is set up once, on first use, and holds the shared_ptr, so the
// returned reference stays valid for later calls.
spdlog::logger& saved_requests_log() {
  static const std::shared_ptr<spdlog::logger> instance =
      base::named_logger("corvane_core::storage::saved_request_repository");
  return *instance;
}

// IF NOT EXISTS leaves a table from an earlier run as it is, so a column added here reaches
// existing files only if it is also listed in kMigratedColumns. The UNIQUE on original_request_key
// is what lets kInsertRequest ignore a second save of the same exchange.
constexpr std::string_view kCreateRequests =
    "CREATE TABLE IF NOT EXISTS saved_requests (id TEXT PRIMARY KEY, original_request_id TEXT NOT NULL, "
    "original_request_key TEXT NOT NULL UNIQUE, saved_at TEXT NOT NULL, method TEXT NOT NULL, url TEXT NOT "
    "NULL, headers TEXT NOT NULL, body BLOB, timestamp TEXT NOT NULL, request_status TEXT NOT NULL, client "
    "TEXT, scenario_id TEXT, scenario_name TEXT, request_tools TEXT NOT NULL, response_tools TEXT NOT NULL, "
    "answering_rule_id TEXT, answering_rule_external_key TEXT, timing TEXT, remote_address TEXT, "
    "http_version "
    "TEXT)";
// The primary key is the request's id, so a request has at most one response. The cascade is how
// kDelete gets rid of the response, and SQLite obeys it only on connections with foreign_keys
// switched on, which SavedRequestRepository::open does in its setup.
constexpr std::string_view kCreateResponses =
    "CREATE TABLE IF NOT EXISTS saved_responses (saved_request_id TEXT PRIMARY KEY REFERENCES "
    "saved_requests(id) ON DELETE CASCADE, status INTEGER NOT NULL, headers TEXT NOT NULL, body BLOB, "
    "timestamp TEXT NOT NULL)";
// Matches the leading sort key of LIST_ORDER, so listing the newest saves need not sort the whole
// table by saved_at.
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_saved_requests_saved_at ON saved_requests(saved_at DESC)";
// Columns files from before these existed lack; added in this order.
constexpr std::string_view kMigratedColumns[] = {"scenario_id", "scenario_name", "answering_rule_id",
                                                 "answering_rule_external_key"};

// A macro rather than a constant, because adjacent string literals join at compile time and the
// queries below can then stay constexpr. The LEFT JOIN keeps requests without a response; their
// response columns come back NULL, which is why the summary row holds them as optionals. Bodies
// are measured and never loaded. The aliases must match the names SavedRequestSummaryRow::from_row
// asks for.
#define SUMMARY_SELECTION                                                                                  \
  "SELECT req.id, req.original_request_id, req.original_request_key, req.saved_at, req.method, req.url, "  \
  "req.timestamp, req.request_status, req.client, req.scenario_id, req.scenario_name, req.request_tools, " \
  "req.response_tools, req.answering_rule_id, req.answering_rule_external_key, req.remote_address, "       \
  "req.http_version, LENGTH(req.body) AS request_body_len, res.status AS response_status, res.headers AS " \
  "response_headers, LENGTH(res.body) AS response_body_len, res.timestamp AS response_timestamp FROM "     \
  "saved_requests req LEFT JOIN saved_responses res ON res.saved_request_id = req.id"
// The id breaks ties between rows with an equal saved_at. Without it their order would be open,
// and a row could show up on two pages or on none.
#define LIST_ORDER " ORDER BY req.saved_at DESC, req.id DESC"

// Reads the whole table in one go; kPage is the same query cut to a window, so both list rows in
// the same order.
constexpr std::string_view kList = SUMMARY_SELECTION LIST_ORDER;
// The limit is parameter 1 and the offset parameter 2.
constexpr std::string_view kPage = SUMMARY_SELECTION LIST_ORDER " LIMIT ? OFFSET ?";
// The key column is UNIQUE, so there is at most one match.
constexpr std::string_view kByKey = SUMMARY_SELECTION " WHERE req.original_request_key = ? LIMIT 1";
#undef SUMMARY_SELECTION
#undef LIST_ORDER

// Loads the full body whatever its size; kPreview is the variant with a limit. The column names
// have to cover everything read_request_columns reads.
constexpr std::string_view kDetails =
    "SELECT id, method, url, headers, body, timestamp, request_status, client, scenario_id, scenario_name, "
    "request_tools, response_tools, answering_rule_id, answering_rule_external_key, timing, remote_address, "
    "http_version FROM saved_requests WHERE id = ?";
// Run apart from kDetails instead of joined to it, so no row here simply means that the request
// has no response.
constexpr std::string_view kResponse =
    "SELECT saved_request_id, status, headers, body, timestamp FROM saved_responses WHERE saved_request_id = "
    "?";
// A body over the limit is returned as NULL while request_body_len still tells its real size. With
// a limit of 1000, a body of 1500 bytes gives a NULL body and a length of 1500; one of exactly
// 1000 bytes is returned whole. The limit stands before the id in the text, so it is parameter 1.
constexpr std::string_view kPreview =
    "SELECT id, method, url, headers, CASE WHEN body IS NOT NULL AND LENGTH(body) <= ? THEN body ELSE NULL "
    "END "
    "AS body, LENGTH(body) AS request_body_len, timestamp, request_status, client, scenario_id, "
    "scenario_name, "
    "request_tools, response_tools, answering_rule_id, answering_rule_external_key, timing, remote_address, "
    "http_version FROM saved_requests WHERE id = ?";
// Same rule as kPreview for the response body: the limit is parameter 1 and the request's id
// parameter 2. A response stored without a body has both columns NULL, so a missing body and one
// left out for its size can be told apart.
constexpr std::string_view kResponsePreview =
    "SELECT saved_request_id, status, headers, CASE WHEN body IS NOT NULL AND LENGTH(body) <= ? THEN body "
    "ELSE "
    "NULL END AS body, LENGTH(body) AS response_body_len, timestamp FROM saved_responses WHERE "
    "saved_request_id = ?";
// OR IGNORE turns a clash on the unique key into an insert of zero rows instead of an error;
// save_request sees this through changes(). The twenty columns are bound by position there, so a
// change of order or number here must be made in both places.
constexpr std::string_view kInsertRequest =
    "INSERT OR IGNORE INTO saved_requests (id, original_request_id, original_request_key, saved_at, method, "
    "url, headers, body, timestamp, request_status, client, scenario_id, scenario_name, request_tools, "
    "response_tools, answering_rule_id, answering_rule_external_key, timing, remote_address, http_version) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Without OR IGNORE: it runs only after its request was newly inserted under a fresh id, so a
// clash here is a real error.
constexpr std::string_view kInsertResponse =
    "INSERT INTO saved_responses (saved_request_id, status, headers, body, timestamp) VALUES (?, ?, ?, ?, ?)";
// Counts the stored rows, including those that saved_request_summaries would skip as invalid.
constexpr std::string_view kCount = "SELECT COUNT(*) FROM saved_requests";
// Names only the request; the response row goes through ON DELETE CASCADE.
constexpr std::string_view kDelete = "DELETE FROM saved_requests WHERE id = ?";

// Compact JSON whose texts are valid UTF-8 whatever bytes the exchange carried.
template <class T>
std::string json_column(const T& value) {
  // The repair is done once on the finished text instead of on each string before it is written,
  // so the value itself stays unchanged and can be a const reference.
  std::string text = models::json_form::write_compact(value);
  base::make_valid_utf8(text);
  return text;
}

// Turns a column's JSON text back into T. On failure the error lists the given text first and the
// parser's own message after it, so a reader sees which kind of column was bad as well as why.
template <class T>
Result<T> parse_json_column(std::string_view text, std::string_view failure) {
  // The text comes from a file that may be old or damaged, so a parse failure is an ordinary
  // result for the caller to handle.
  auto parsed = models::json_form::from_json_text<T>(text);
  if (!parsed) return std::unexpected(Error{{std::string(failure), std::move(parsed.error())}});
  return std::move(*parsed);
}

// Brings the timestamp parser's own error type into sqlite::Error, so that the conversions below
// can pass it on like a column failure.
Result<base::Timestamp> parse_time(std::string_view text) {
  auto parsed = base::Timestamp::parse(text);
  if (!parsed) return std::unexpected(Error::of(std::string(base::timestamp_error_message(parsed.error()))));
  return *parsed;
}

// Shared by the request and the response conversions, so a bad headers column reads the same
// wherever it is met.
constexpr std::string_view kHeadersFailure = "failed to deserialize headers";
constexpr std::string_view kToolsFailure = "failed to deserialize tools";

// Reads the columns into the row record's members in one pass; the first failure is kept.
class ColumnReader {
 public:
  // Keeps a reference to the row, so the reader must not outlive it or be used after the statement
  // has stepped on. The from_row functions use it up within one call.
  explicit ColumnReader(const sqlite::Row& row) : row_(row) {}
  // The type of the member picks the overload, and returning the reader allows the calls to be
  // chained. After a failure each further call does nothing, so the chain needs no checks in
  // between and finish gives the verdict.
  ColumnReader& operator()(std::string_view column, std::string& out) {
    if (failed()) return *this;
    auto value = row_.text(column);
    // Both branches of the conditional must have type void, as fail returns void; hence the cast
    // around the assignment.
    value ? void(out = std::move(*value)) : fail(std::move(value.error()));
    return *this;
  }
  // For columns that may be NULL: the value is an optional in its own right, separate from the
  // error, so NULL ends up as an empty member and not as a failure.
  ColumnReader& operator()(std::string_view column, std::optional<std::string>& out) {
    if (failed()) return *this;
    auto value = row_.optional_text(column);
    value ? void(out = std::move(*value)) : fail(std::move(value.error()));
    return *this;
  }
  // For integer columns declared NOT NULL, such as the response status.
  ColumnReader& operator()(std::string_view column, int64_t& out) {
    if (failed()) return *this;
    auto value = row_.integer(column);
    value ? void(out = *value) : fail(std::move(value.error()));
    return *this;
  }
  // For integers that can be NULL, such as the body lengths and, in a summary, the columns of a
  // response that does not exist.
  ColumnReader& operator()(std::string_view column, std::optional<int64_t>& out) {
    if (failed()) return *this;
    auto value = row_.optional_integer(column);
    value ? void(out = *value) : fail(std::move(value.error()));
    return *this;
  }
  // A stored body may be large, so it is moved into the record. NULL means that the exchange had
  // no body.
  ColumnReader& operator()(std::string_view column, std::optional<models::Bytes>& out) {
    if (failed()) return *this;
    auto value = row_.optional_blob(column);
    value ? void(out = std::move(*value)) : fail(std::move(value.error()));
    return *this;
  }
  // Ends the chain: gives the first error, or the filled record if there was none. The error is
  // moved out, so call it once. A record that was partly filled before a failure is thrown away
  // here.
  template <class T>
  Result<T> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  bool failed() const { return error_.has_value(); }
  void fail(Error error) { error_ = std::move(error); }
  const sqlite::Row& row_;
  std::optional<Error> error_;
};

// Shared by the full row and the preview row, so kDetails and kPreview must both return all of
// these columns. They are looked up by name, so their order in the SELECT does not matter.
void read_request_columns(ColumnReader& read, SavedRequestRequestRow& r) {
  read("id", r.id)("method", r.method)("url", r.url)("headers", r.headers)("body", r.body)(
      "timestamp", r.timestamp)("request_status", r.request_status)("client", r.client)(
      "scenario_id", r.scenario_id)("scenario_name", r.scenario_name)("request_tools", r.request_tools)(
      "response_tools", r.response_tools)("answering_rule_id", r.answering_rule_id)(
      "answering_rule_external_key", r.answering_rule_external_key)("timing", r.timing)(
      "remote_address", r.remote_address)("http_version", r.http_version);
}

// The same sharing for responses, between kResponse and kResponsePreview. The length column is not
// read here because only the preview query has it.
void read_response_columns(ColumnReader& read, SavedRequestResponseRow& r) {
  read("saved_request_id", r.saved_request_id)("status", r.status)("headers", r.headers)("body", r.body)(
      "timestamp", r.timestamp);
}

std::optional<models::AnsweringRule> answering_rule(std::optional<std::string> id,
                                                    std::optional<std::string> external_key) {
  // A key without its rule id means nothing and is dropped.
  if (!id) return std::nullopt;
  // The external key may be empty even when the id is set; the rule is then still returned.
  return models::AnsweringRule{std::move(*id), std::move(external_key)};
}

// The request half of a details or preview conversion: steps shared by both.
struct RequestParts {
  // Its body may be empty for a preview because kPreview left it out; the size is kept outside
  // this struct.
  models::HttpRequest request;
  std::vector<models::ToolName> request_tools;
  std::vector<models::ToolName> response_tools;
  std::optional<models::AnsweringRule> answering_rule;
  std::optional<models::TimingInfo> timing;
};

// Uses up the row. It does not carry remote_address and http_version over, so both callers move
// those out before they hand the row in. The first column that does not parse ends the conversion,
// and no partial result gets out.
Result<RequestParts> request_parts(SavedRequestRequestRow&& row) {
  auto headers = parse_json_column<models::HeaderList>(row.headers, kHeadersFailure);
  if (!headers) return std::unexpected(std::move(headers.error()));
  auto timestamp = parse_time(row.timestamp);
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  RequestParts parts;
  // The values are given by position, so they must follow the order of HttpRequest's members.
  // Headers and time were parsed beforehand because the fields are moved from here on; the tools
  // and timing columns are not touched by this and can still be parsed below.
  parts.request = models::HttpRequest{std::move(row.id),
                                      std::move(row.method),
                                      std::move(row.url),
                                      std::move(*headers),
                                      std::move(row.body),
                                      *timestamp,
                                      parse_request_status(row.request_status),
                                      std::move(row.client),
                                      std::nullopt,
                                      std::move(row.scenario_id),
                                      std::move(row.scenario_name)};
  auto request_tools = parse_json_column<std::vector<models::ToolName>>(row.request_tools, kToolsFailure);
  if (!request_tools) return std::unexpected(std::move(request_tools.error()));
  auto response_tools = parse_json_column<std::vector<models::ToolName>>(row.response_tools, kToolsFailure);
  if (!response_tools) return std::unexpected(std::move(response_tools.error()));
  parts.request_tools = std::move(*request_tools);
  parts.response_tools = std::move(*response_tools);
  parts.answering_rule =
      answering_rule(std::move(row.answering_rule_id), std::move(row.answering_rule_external_key));
  // NULL means that no timing was recorded and leaves the member empty. Text that is there but
  // does not parse fails the whole conversion.
  if (row.timing) {
    auto timing = parse_json_column<models::TimingInfo>(*row.timing, "failed to deserialize timing info");
    if (!timing) return std::unexpected(std::move(timing.error()));
    parts.timing = *timing;
  }
  return parts;
}

// NULL and negative lengths both mean unknown, as a plain cast would turn -1 into a huge unsigned
// size. 1500 stays 1500, and 0 stays a known size of zero.
std::optional<uint64_t> known_length(std::optional<int64_t> length) {
  if (!length || *length < 0) return std::nullopt;
  return static_cast<uint64_t>(*length);
}

// Steps the statement once and has three outcomes: an error, an empty optional when no row is
// left, or the record. The record is built before the next step, while the statement still stands
// on that row.
template <class RowRecord>
Result<std::optional<RowRecord>> query_one(sqlite::Statement& statement) {
  auto has_row = statement.step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return std::nullopt;
  auto row = RowRecord::from_row(statement.row());
  if (!row) return std::unexpected(std::move(row.error()));
  // The inner optional is spelled out so that a row found is plainly told apart from the empty
  // optional returned above.
  return std::optional<RowRecord>(std::move(*row));
}

// Calls query_one until it comes back empty. A column that cannot be read fails the whole list
// here, whereas a row that reads well but does not convert is skipped later, in
// saved_request_summaries.
Result<std::vector<SavedRequestSummaryRow>> query_summaries(sqlite::Statement& statement) {
  std::vector<SavedRequestSummaryRow> rows;
  for (;;) {
    auto row = query_one<SavedRequestSummaryRow>(statement);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return rows;
    rows.push_back(std::move(**row));
  }
}

}  // namespace

// Identifies an exchange by its id together with its time, so the same id seen at another time is
// saved as a separate entry. The text is stored under the unique key: with another format,
// exchanges already in the database would no longer be recognised and would be saved twice.
std::string build_original_request_key(const models::HttpRequest& request) {
  return request.id + ":" + request.timestamp.to_rfc3339_offset();
}

// Gives the spelling that goes into the request_status column; parse_request_status has to go on
// accepting it.
std::string_view request_status_text(models::RequestStatus status) {
  return models::json_form::spelling(status);
}

// Accepts three spellings of each status: completed, Completed, and "completed" with the quotes as
// part of the text. The comparison is exact, so COMPLETED is not recognised. It cannot fail:
// whatever matches nothing, the empty text included, becomes Pending.
models::RequestStatus parse_request_status(std::string_view text) {
  using models::RequestStatus;
  for (const auto& [name, capital, quoted, status] :
       {std::tuple{"completed", "Completed", "\"completed\"", RequestStatus::Completed},
        std::tuple{"failed", "Failed", "\"failed\"", RequestStatus::Failed},
        std::tuple{"blocked", "Blocked", "\"blocked\"", RequestStatus::Blocked}}) {
    // text is a string_view, so these compare the characters and not the pointers.
    if (text == name || text == capital || text == quoted) return status;
  }
  return RequestStatus::Pending;
}

// --- rows ---

sqlite::Result<SavedRequestResponseRow> SavedRequestResponseRow::from_row(const sqlite::Row& row) {
  // The from_row functions share this pattern: fill a default record through the reader, then let
  // finish choose between the record and the first error.
  ColumnReader read(row);
  SavedRequestResponseRow out;
  read_response_columns(read, out);
  return read.finish(std::move(out));
}

// Callable only on an rvalue, since it moves the fields out and leaves the row spent.
sqlite::Result<models::HttpResponse> SavedRequestResponseRow::into_http_response() && {
  // The check comes before the cast to uint16_t, which would wrap: 65536 would become status 0. An
  // out-of-range status is an error here, while into_summary only leaves the status empty.
  if (status < 0 || status > 65535) return std::unexpected(Error::of("response status out of range"));
  auto parsed_headers = parse_json_column<models::HeaderList>(headers, kHeadersFailure);
  if (!parsed_headers) return std::unexpected(std::move(parsed_headers.error()));
  auto time = parse_time(timestamp);
  if (!time) return std::unexpected(std::move(time.error()));
  return models::HttpResponse{std::move(saved_request_id),
                              static_cast<uint16_t>(status),
                              std::move(*parsed_headers),
                              std::move(body),
                              *time,
                              {}};
}

sqlite::Result<SavedRequestRequestRow> SavedRequestRequestRow::from_row(const sqlite::Row& row) {
  ColumnReader read(row);
  SavedRequestRequestRow out;
  read_request_columns(read, out);
  return read.finish(std::move(out));
}

// The response comes in already converted, so only the request half can fail here. An empty one
// means that no response was saved.
sqlite::Result<models::RequestDetails> SavedRequestRequestRow::into_request_details(
    std::optional<models::HttpResponse> response) && {
  // These two must be taken before request_parts gets the row, because its result has no place for
  // them.
  std::optional<std::string> remote = std::move(remote_address);
  std::optional<std::string> version = std::move(http_version);
  auto parts = request_parts(std::move(*this));
  if (!parts) return std::unexpected(std::move(parts.error()));
  models::RequestDetails details;
  details.request = std::move(parts->request);
  details.response = std::move(response);
  details.meta.request_tools = std::move(parts->request_tools);
  details.meta.response_tools = std::move(parts->response_tools);
  details.meta.answering_rule = std::move(parts->answering_rule);
  details.meta.timing = parts->timing;
  details.meta.remote_address = std::move(remote);
  details.meta.http_version = std::move(version);
  return details;
}

// Reads every column of SUMMARY_SELECTION by name or alias, so a column renamed there must be
// renamed here too.
sqlite::Result<SavedRequestSummaryRow> SavedRequestSummaryRow::from_row(const sqlite::Row& row) {
  ColumnReader read(row);
  SavedRequestSummaryRow r;
  read("id", r.id)("original_request_id", r.original_request_id)(
      "original_request_key", r.original_request_key)("saved_at", r.saved_at)("method", r.method)(
      "url", r.url)("timestamp", r.timestamp)("request_status", r.request_status)("client", r.client)(
      "scenario_id", r.scenario_id)("scenario_name", r.scenario_name)("request_tools", r.request_tools)(
      "response_tools", r.response_tools)("answering_rule_id", r.answering_rule_id)(
      "answering_rule_external_key", r.answering_rule_external_key)("remote_address", r.remote_address)(
      "http_version", r.http_version)("request_body_len", r.request_body_len)(
      "response_status", r.response_status)("response_headers", r.response_headers)(
      "response_body_len", r.response_body_len)("response_timestamp", r.response_timestamp);
  return read.finish(std::move(r));
}

// Turns a joined row into the list entry. A bad time, tools or headers column fails the row, and
// the callers log it and leave it out. The row's texts are moved only near the end, after the
// steps that still have to read them.
sqlite::Result<models::SavedRequestSummary> SavedRequestSummaryRow::into_summary() && {
  models::SavedRequestSummary saved;
  models::RequestSummary& s = saved.row;
  // Reads url in place; it is moved into the summary only further down, so this call has to stay
  // ahead of that.
  auto url_parts = models::parse_request_summary_url(url);
  s.host = std::move(url_parts.host);
  s.path = std::move(url_parts.path);
  s.scheme = std::move(url_parts.scheme);
  s.query = std::move(url_parts.query);
  auto request_time = parse_time(timestamp);
  if (!request_time) return std::unexpected(std::move(request_time.error()));
  s.timestamp = *request_time;
  s.request_status = parse_request_status(request_status);
  auto parsed_request_tools = parse_json_column<std::vector<models::ToolName>>(request_tools, kToolsFailure);
  if (!parsed_request_tools) return std::unexpected(std::move(parsed_request_tools.error()));
  auto parsed_response_tools =
      parse_json_column<std::vector<models::ToolName>>(response_tools, kToolsFailure);
  if (!parsed_response_tools) return std::unexpected(std::move(parsed_response_tools.error()));
  s.request_tools = std::move(*parsed_request_tools);
  s.response_tools = std::move(*parsed_response_tools);
  // NULL when the request has no response. If a response is there, its headers must parse even
  // though only the content type is taken from them.
  if (response_headers) {
    auto headers = parse_json_column<models::HeaderList>(*response_headers, kHeadersFailure);
    if (!headers) return std::unexpected(std::move(headers.error()));
    for (auto& [name, value] : *headers) {
      // Header names are compared without regard to case, and the first match wins if the header
      // is repeated.
      if (base::equals_ignore_ascii_case(name, "content-type")) {
        s.content_type = std::move(value);
        break;
      }
    }
  }
  if (response_timestamp) {
    auto response_time = parse_time(*response_timestamp);
    if (!response_time) return std::unexpected(std::move(response_time.error()));
    // The nanosecond parts may differ with either sign, so they are subtracted as signed 64-bit
    // values. From 10.900 s to 12.150 s: 2 s is 2,000,000,000, plus 150,000,000 - 900,000,000,
    // makes 1,250,000,000 ns and so 1250 ms. A response stamped before its request gives a
    // negative duration.
    const int64_t nanos = (response_time->seconds() - request_time->seconds()) * 1'000'000'000 +
                          (static_cast<int64_t>(response_time->nanoseconds()) -
                           static_cast<int64_t>(request_time->nanoseconds()));
    s.duration = nanos / 1'000'000;  // truncated toward zero
  }
  auto saved_time = parse_time(saved_at);
  if (!saved_time) return std::unexpected(std::move(saved_time.error()));
  saved.saved_at = *saved_time;
  // A status that is missing or does not fit in 16 bits leaves the summary without one, so the
  // entry can still be listed.
  if (response_status && *response_status >= 0 && *response_status <= 65535)
    s.status = static_cast<uint16_t>(*response_status);
  s.request_size = known_length(request_body_len);
  s.response_size = known_length(response_body_len);
  // A request saved as Pending that has a response is shown as Completed. The response's timestamp
  // column is NOT NULL, so a value in it proves that the join found a row. Failed and Blocked stay
  // as stored.
  if (s.request_status == models::RequestStatus::Pending && response_timestamp)
    s.request_status = models::RequestStatus::Completed;
  s.id = std::move(id);
  s.method = std::move(method);
  s.url = std::move(url);
  s.client = std::move(client);
  s.scenario_id = std::move(scenario_id);
  s.scenario_name = std::move(scenario_name);
  // From here to the end nothing can fail, so a row that returns an error has not had these texts
  // moved out.
  s.answering_rule = answering_rule(std::move(answering_rule_id), std::move(answering_rule_external_key));
  s.remote_address = std::move(remote_address);
  s.http_version = std::move(http_version);
  saved.original_request_id = std::move(original_request_id);
  saved.original_request_key = std::move(original_request_key);
  return saved;
}

// Fills the nested response row with the shared reader and adds the length, so that the conversion
// to HttpResponse can be reused as it is.
sqlite::Result<SavedRequestResponsePreviewRow> SavedRequestResponsePreviewRow::from_row(
    const sqlite::Row& row) {
  ColumnReader read(row);
  SavedRequestResponsePreviewRow out;
  read_response_columns(read, out.response);
  read("response_body_len", out.response_body_len);
  return read.finish(std::move(out));
}

// The request's counterpart: the length is read beside the body because the body may be NULL on
// account of the limit.
sqlite::Result<SavedRequestRequestPreviewRow> SavedRequestRequestPreviewRow::from_row(
    const sqlite::Row& row) {
  ColumnReader read(row);
  SavedRequestRequestPreviewRow out;
  read_request_columns(read, out.request);
  read("request_body_len", out.request_body_len);
  return read.finish(std::move(out));
}

// Like into_request_details, but it takes the response as an unconverted row, because the stored
// length must be read from that row before it is used up.
sqlite::Result<models::RequestDetailsPreview> SavedRequestRequestPreviewRow::into_request_details_preview(
    std::optional<SavedRequestResponsePreviewRow> response_row) && {
  models::RequestDetailsPreview preview;
  // The sizes come from the LENGTH columns and not from the bodies, so they are right even when
  // the query left a body out.
  preview.request_body_size = known_length(request_body_len);
  if (response_row) {
    preview.response_body_size = known_length(response_row->response_body_len);
    // A response that does not convert fails the whole preview, so that it is not mistaken for a
    // request without a response.
    auto response = std::move(response_row->response).into_http_response();
    if (!response) return std::unexpected(std::move(response.error()));
    preview.response = std::move(*response);
  }
  // Taken out before request_parts receives the row, for the same reason as in
  // into_request_details.
  std::optional<std::string> remote = std::move(request.remote_address);
  std::optional<std::string> version = std::move(request.http_version);
  auto parts = request_parts(std::move(request));
  if (!parts) return std::unexpected(std::move(parts.error()));
  preview.request = std::move(parts->request);
  preview.meta.request_tools = std::move(parts->request_tools);
  preview.meta.response_tools = std::move(parts->response_tools);
  preview.meta.answering_rule = std::move(parts->answering_rule);
  preview.meta.timing = parts->timing;
  preview.meta.remote_address = std::move(remote);
  preview.meta.http_version = std::move(version);
  return preview;
}

// One bad row must not hide the others, so it is logged and left out. The result can be shorter
// than the input: three rows with one unreadable time give two summaries.
std::vector<models::SavedRequestSummary> saved_request_summaries(std::vector<SavedRequestSummaryRow> rows) {
  std::vector<models::SavedRequestSummary> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // Copied because into_summary uses up the row, and the warning below still needs the id.
    std::string id = row.id;
    auto summary = std::move(row).into_summary();
    if (summary) {
      out.push_back(std::move(*summary));
    } else {
      saved_requests_log().warn("Skipping invalid saved request row saved_request_id={} error={}", id,
                                summary.error().outermost());
    }
  }
  return out;
}

// --- repository ---

sqlite::Result<void> ensure_saved_request_column(sqlite::Pool& pool, std::string_view column,
                                                 std::string_view definition) {
  // SQLite's ADD COLUMN has no IF NOT EXISTS, so the table is asked first, which makes it fine to
  // run this at every start. The column and its definition go into the statement as plain text, as
  // parameters cannot stand for names; migrate passes fixed ones.
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto count =
      (*connection)->prepare("SELECT COUNT(*) FROM pragma_table_info('saved_requests') WHERE name = ?");
  if (!count) return std::unexpected(std::move(count.error()));
  count->bind(1, column);
  auto has_row = count->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  // The count is looked up by its result name, so the string must match the expression in the
  // SELECT. A count that cannot be read is taken as zero, and the ALTER is then tried.
  if (*has_row && count->row().integer("COUNT(*)").value_or(0) > 0) return {};
  return (*connection)
      ->execute(fmt::format("ALTER TABLE saved_requests ADD COLUMN {} {}", column, definition));
}

sqlite::Result<SavedRequestRepository> SavedRequestRepository::open(const std::filesystem::path& path,
                                                                    const base::Clock& clock) {
  saved_requests_log().info("Opening saved request database at {}", path.string());
  // SQLite would create the file with its own wider mode, and gives its journals the file's mode; a
  // file that cannot be made here fails the open below with SQLite's own message.
  (void)persistence::create_private_file(path);
  // Set up only after the file was made, since opening a connection could create it with the wider
  // mode.
  sqlite::PoolOptions options;
  options.path = path.string();
  options.max_connections = 5;
  // Without a busy handler a second writer fails at once with "database is locked"; two saves of one
  // exchange must instead meet at the unique key.
  options.busy_timeout = std::chrono::seconds(5);
  // In SQLite foreign_keys belongs to a connection and is not stored in the file. Without it the
  // cascade does not run, and deleting a request would leave its response behind.
  options.setup = [](sqlite::Connection& connection) {
    return connection.execute("PRAGMA foreign_keys = ON");
  };
  // Captures the clock by reference, so the clock must outlive the repository and its pool.
  options.now = [&clock] { return clock.monotonic_now(); };
  // Built before the migration because migrate works through the repository's own pool. If that
  // fails the pool is closed, and the caller gets the error and no half-ready repository.
  SavedRequestRepository repository(sqlite::Pool::make(std::move(options)), clock);
  if (auto migrated = repository.migrate(); !migrated) {
    repository.pool_->close();
    return std::unexpected(std::move(migrated.error()));
  }
  return repository;
}

// Can be run on a new file and on an existing one. Each statement is carried out on its own, so a
// failure midway keeps the earlier steps, and the next open goes on from there since every step
// first allows for its work being done.
sqlite::Result<void> SavedRequestRepository::migrate() const {
  // Takes a connection for one statement and gives it up on return, so none is held while
  // ensure_saved_request_column takes its own.
  auto run = [this](std::string_view statement) -> Result<void> {
    auto connection = pool_->acquire();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return (*connection)->execute(statement);
  };
  if (auto done = run(kCreateRequests); !done) return done;
  // On a new file the columns are already there and nothing changes. On an older one they are
  // added as plain TEXT, so the rows in it get NULL, which the readers take as absent.
  for (const auto column : kMigratedColumns) {
    if (auto done = ensure_saved_request_column(*pool_, column, "TEXT"); !done) return done;
  }
  if (auto done = run(kCreateResponses); !done) return done;
  // Last, because the table it indexes must exist by then.
  return run(kCreateIndex);
}

// Saves an exchange once. The insert decides whether it is new: if so, the summary is built from
// the details at hand; if not, the stored one is loaded and returned, and the caller's newer
// details are not written.
sqlite::Result<models::SavedRequestSummary> SavedRequestRepository::save_request(
    const models::RequestDetails& details) const {
  const models::HttpRequest& request = details.request;
  const std::string key = build_original_request_key(request);
  // Read once, so that the stored column and the returned summary carry the same time.
  const base::Timestamp saved_at = base::Timestamp::now(*clock_);
  const std::string saved_at_text = saved_at.to_rfc3339_offset();
  // The saved entry gets an id of its own; the id of the exchange is kept in original_request_id.
  const std::string id = base::new_uuid_v4();
  // The request's texts are made before a connection is taken, so that one of the few in the pool
  // is not held during this work.
  const std::string headers = json_column(request.headers);
  const std::string request_tools = json_column(details.meta.request_tools);
  const std::string response_tools = json_column(details.meta.response_tools);
  std::optional<std::string> timing;
  if (details.meta.timing) timing = json_column(*details.meta.timing);
  const std::string timestamp = request.timestamp.to_rfc3339_offset();
  const auto& rule = details.meta.answering_rule;

  // Set inside the block and read after it. The block ends the use of the connection before the
  // lookup below takes another; otherwise a repeated save would hold one of five connections while
  // waiting for a second.
  bool inserted = false;
  {
    auto connection = pool_->acquire();
    if (!connection) return std::unexpected(std::move(connection.error()));
    sqlite::Connection& db = **connection;
    // Puts the request and its response in together, so another connection sees both or neither.
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto insert = db.prepare(kInsertRequest);
    if (!insert) return std::unexpected(std::move(insert.error()));
    // The positions follow the column list of kInsertRequest. Without a rule both of its columns
    // become NULL; a rule without an external key leaves just the second one NULL.
    insert->bind(1, std::string_view(id))
        .bind(2, std::string_view(request.id))
        .bind(3, std::string_view(key))
        .bind(4, std::string_view(saved_at_text))
        .bind(5, std::string_view(request.method))
        .bind(6, std::string_view(request.url))
        .bind(7, std::string_view(headers))
        .bind_blob(8, &request.body)
        .bind(9, std::string_view(timestamp))
        .bind(10, request_status_text(request.status))
        .bind(11, request.client)
        .bind(12, request.scenario_id)
        .bind(13, request.scenario_name)
        .bind(14, std::string_view(request_tools))
        .bind(15, std::string_view(response_tools))
        .bind(16, rule ? std::optional<std::string>(rule->id) : std::nullopt)
        .bind(17, rule ? rule->external_key : std::nullopt)
        .bind(18, timing)
        .bind(19, details.meta.remote_address)
        .bind(20, details.meta.http_version);
    if (auto ran = insert->run(); !ran) return std::unexpected(std::move(ran.error()));
    // Must be read right after the insert, as the next writing statement on this connection
    // changes the count. Zero means that OR IGNORE met a row that was already there.
    inserted = db.changes() > 0;
    if (!inserted) {
      // Nothing was written, so the transaction is closed before the stored row is looked up.
      if (auto rolled = transaction->rollback(); !rolled) return std::unexpected(std::move(rolled.error()));
    } else {
      if (const auto& response = details.response) {
        const std::string response_headers = json_column(response->headers);
        const std::string response_time = response->timestamp.to_rfc3339_offset();
        auto insert_response = db.prepare(kInsertResponse);
        if (!insert_response) return std::unexpected(std::move(insert_response.error()));
        // Uses the new id and not the request's own, because saved_request_id refers to
        // saved_requests(id).
        insert_response->bind(1, std::string_view(id))
            .bind(2, static_cast<int64_t>(response->status))
            .bind(3, std::string_view(response_headers))
            .bind_blob(4, &response->body)
            .bind(5, std::string_view(response_time));
        if (auto ran = insert_response->run(); !ran) return std::unexpected(std::move(ran.error()));
      }
      if (auto committed = transaction->commit(); !committed)
        return std::unexpected(std::move(committed.error()));
    }
  }
  if (inserted) return models::SavedRequestSummary::from_details(id, details, key, saved_at);

  // The same exchange was saved before: its first snapshot stands.
  auto existing = get_summary_by_original_key(key);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // The lookup is empty if the row was deleted after the insert was ignored, or if it does not
  // convert and was only logged. The caller gets an error in both cases, since there is no summary
  // to return.
  if (!*existing) return std::unexpected(Error::of("saved request already existed but could not be loaded"));
  return std::move(**existing);
}

// An empty result means either that no row has the key or that the row is invalid, in which case a
// warning is logged. Errors are kept for failures of the database or of reading a column.
sqlite::Result<std::optional<models::SavedRequestSummary>>
SavedRequestRepository::get_summary_by_original_key(std::string_view key) const {
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = (*connection)->prepare(kByKey);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, key);
  auto row = query_one<SavedRequestSummaryRow>(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  // Copied before the row is used up, for the warning.
  std::string id = (*row)->id;
  auto summary = std::move(**row).into_summary();
  if (!summary) {
    saved_requests_log().warn(
        "Skipping invalid saved request row saved_request_id={} original_request_key={} error={}", id, key,
        summary.error().outermost());
    return std::nullopt;
  }
  return std::move(*summary);
}

sqlite::Result<std::vector<models::SavedRequestSummary>> SavedRequestRepository::list_saved_requests() const {
  // Filled inside the block and converted after it, so that the connection is free again while the
  // JSON and times are parsed.
  std::vector<SavedRequestSummaryRow> rows;
  {
    auto connection = pool_->acquire();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto statement = (*connection)->prepare(kList);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto read = query_summaries(*statement);
    if (!read) return std::unexpected(std::move(read.error()));
    rows = std::move(*read);
  }
  return saved_request_summaries(std::move(rows));
}

// Returns one window of the list along with the number of all saved requests. An offset past the
// end gives an empty page and still the right total.
sqlite::Result<SavedRequestPage> SavedRequestRepository::list_saved_requests_page(uint64_t limit,
                                                                                  uint64_t offset) const {
  // Refused before the casts below: a value beyond the signed 64-bit range would turn negative,
  // and SQLite reads a negative LIMIT as no limit at all.
  if (limit > static_cast<uint64_t>(sqlite::kMaxInteger))
    return std::unexpected(Error::of("saved request limit exceeds SQL range"));
  if (offset > static_cast<uint64_t>(sqlite::kMaxInteger))
    return std::unexpected(Error::of("saved request offset exceeds SQL range"));
  int64_t total = 0;
  std::vector<SavedRequestSummaryRow> rows;
  {
    auto connection = pool_->acquire();
    if (!connection) return std::unexpected(std::move(connection.error()));
    sqlite::Connection& db = **connection;
    // One read transaction, so the total and the page agree.
    auto transaction = sqlite::Transaction::begin(db);
    // Both reads depend on the transaction, so there is no fallback to reading without one.
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto count = db.query_integer(kCount);
    if (!count) return std::unexpected(std::move(count.error()));
    total = *count;
    auto page = db.prepare(kPage);
    if (!page) return std::unexpected(std::move(page.error()));
    page->bind(1, static_cast<int64_t>(limit)).bind(2, static_cast<int64_t>(offset));
    auto read = query_summaries(*page);
    if (!read) return std::unexpected(std::move(read.error()));
    rows = std::move(*read);
    // Nothing was written; the commit ends the read before the connection is given up.
    if (auto committed = transaction->commit(); !committed)
      return std::unexpected(std::move(committed.error()));
  }
  if (total < 0) return std::unexpected(Error::of("saved request count exceeds platform range"));
  // The total counts stored rows, while invalid ones are dropped from the page. A page shorter
  // than the limit is therefore no proof that the list has ended.
  return SavedRequestPage{saved_request_summaries(std::move(rows)), static_cast<uint64_t>(total)};
}

// Unlike the lists, this reports a row that does not convert as an error, because the caller asked
// for that very entry. An unknown id is not an error and gives an empty result.
sqlite::Result<std::optional<models::RequestDetails>> SavedRequestRepository::get_request_details(
    std::string_view id) const {
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto request_statement = (*connection)->prepare(kDetails);
  if (!request_statement) return std::unexpected(std::move(request_statement.error()));
  request_statement->bind(1, id);
  auto request_row = query_one<SavedRequestRequestRow>(*request_statement);
  if (!request_row) return std::unexpected(std::move(request_row.error()));
  // Returns before the response is queried, as there can be none without its request.
  if (!*request_row) return std::nullopt;
  auto response_statement = (*connection)->prepare(kResponse);
  if (!response_statement) return std::unexpected(std::move(response_statement.error()));
  response_statement->bind(1, id);
  auto response_row = query_one<SavedRequestResponseRow>(*response_statement);
  if (!response_row) return std::unexpected(std::move(response_row.error()));
  std::optional<models::HttpResponse> response;
  // No response row is a normal case; the details then go out with an empty response.
  if (*response_row) {
    auto converted = std::move(**response_row).into_http_response();
    if (!converted) return std::unexpected(std::move(converted.error()));
    response = std::move(*converted);
  }
  auto details = std::move(**request_row).into_request_details(std::move(response));
  if (!details) return std::unexpected(std::move(details.error()));
  return std::move(*details);
}

// Same course as get_request_details, with queries that hold back large bodies. The limit applies
// to each body on its own, so a small request body is still returned beside a large response that
// is left out.
sqlite::Result<std::optional<models::RequestDetailsPreview>>
SavedRequestRepository::get_request_details_preview(std::string_view id, uint64_t body_limit) const {
  // SQL integers are signed, so the limit goes through sqlite::capped first; it is not refused as
  // in list_saved_requests_page.
  const int64_t limit = sqlite::capped(body_limit);
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto request_statement = (*connection)->prepare(kPreview);
  if (!request_statement) return std::unexpected(std::move(request_statement.error()));
  request_statement->bind(1, limit).bind(2, id);
  auto request_row = query_one<SavedRequestRequestPreviewRow>(*request_statement);
  if (!request_row) return std::unexpected(std::move(request_row.error()));
  if (!*request_row) return std::nullopt;
  auto response_statement = (*connection)->prepare(kResponsePreview);
  if (!response_statement) return std::unexpected(std::move(response_statement.error()));
  response_statement->bind(1, limit).bind(2, id);
  auto response_row = query_one<SavedRequestResponsePreviewRow>(*response_statement);
  if (!response_row) return std::unexpected(std::move(response_row.error()));
  // Passes the optional row on as it is; an empty one leaves the preview's response and its size
  // unset.
  auto preview = std::move(**request_row).into_request_details_preview(std::move(*response_row));
  if (!preview) return std::unexpected(std::move(preview.error()));
  return std::move(*preview);
}

// Deletes the request together with its response. True if there was such an entry; an unknown id
// gives false and no error, so a repeated delete does no harm.
sqlite::Result<bool> SavedRequestRepository::delete_request(std::string_view id) const {
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = (*connection)->prepare(kDelete);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, id);
  if (auto ran = statement->run(); !ran) return std::unexpected(std::move(ran.error()));
  // Asked of the same connection that ran the statement, as the count belongs to it. SQLite does
  // not count rows removed by a cascade, so this reflects the request row alone.
  return (*connection)->changes() > 0;
}

}  // namespace corvane::storage
