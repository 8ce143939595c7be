// HAR 1.2 export: captured exchanges as HAR entries, streamed into a file that appears once complete.

#include "har/export.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/form_urlencoded.h"
#include "base/rfc2822.h"
#include "base/run_blocking.h"
#include "base/secrets.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/uuid.h"
#include "corvane_version.h"
#include "models/captured_body.h"
#include "proxy/http1/serializer.h"
#include "storage/persistence/file_ops.h"
#include "storage/persistence/path_key.h"

namespace corvane::har::export_ {

namespace {

namespace persistence = storage::persistence;
using model::HarCookie;
using model::HarEntry;
using model::HarNameValue;

// round(x * 1000) / 1000, halves away from zero.
double r3(double x) {
  return std::round(x * 1000.0) / 1000.0;
}

std::optional<std::string_view> first_header(const models::HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (base::equals_ignore_ascii_case(n, name)) return v;
  return std::nullopt;
}

bool has_header(const models::HeaderList& headers, std::string_view name) {
  return first_header(headers, name).has_value();
}

std::vector<HarNameValue> header_list(const models::HeaderList& headers, bool sanitize) {
  std::vector<HarNameValue> out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers)
    out.push_back({name, base::secrets::redact_header_value(name, value, sanitize)});
  return out;
}

// A redacted URL carries the marker "[REDACTED]", whose brackets a URI may not hold outside an IPv6
// host: HAR readers refuse such an entry. The file keeps the marker percent-encoded, which its query
// string still reads back as the marker.
std::string har_redacted_url(std::string_view url) {
  static constexpr std::string_view kMarker = "[REDACTED]";
  std::string text = base::secrets::maybe_redact_url(url, true);
  for (std::size_t at = text.find(kMarker); at != std::string::npos; at = text.find(kMarker, at))
    text.replace(at, kMarker.size(), "%5BREDACTED%5D"), at += 14;
  return text;
}

// When sanitising rewrote a body's text to another length, the entry states that length, in its
// sizes and its Content-Length headers, so a reader that replays the entry sends a sound message.
std::optional<int64_t> redacted_length(const EncodedBody& body, std::size_t captured_size, bool sanitize) {
  if (!sanitize || !body.text || body.encoding || body.text->size() == captured_size) return std::nullopt;
  return static_cast<int64_t>(body.text->size());
}

void restate_content_length(std::vector<HarNameValue>& headers, int64_t length) {
  for (auto& h : headers)
    if (base::equals_ignore_ascii_case(h.name, "content-length")) h.value = std::to_string(length);
}

std::vector<HarNameValue> form_pairs(std::string_view text) {
  std::vector<HarNameValue> out;
  for (auto& [name, value] : base::parse_form_urlencoded(text))
    out.push_back({std::move(name), std::move(value)});
  return out;
}

std::vector<HarNameValue> query_string(std::string_view url) {
  const auto parsed = base::parse_url(url);
  if (!parsed) return {};
  const auto query = parsed->query();
  return query ? form_pairs(*query) : std::vector<HarNameValue>{};
}

// The text before and after the first "=", both trimmed; no "=" gives an empty value.
std::pair<std::string, std::string> split_pair(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) return {std::string(base::trim_white_space(piece)), std::string()};
  return {std::string(base::trim_white_space(piece.substr(0, eq))),
          std::string(base::trim_white_space(piece.substr(eq + 1)))};
}

template <class F>
void for_each_piece(std::string_view text, char separator, F&& f) {
  for (;;) {
    const auto at = text.find(separator);
    f(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

std::vector<HarCookie> request_cookies(const models::HeaderList& headers) {
  std::vector<HarCookie> out;
  for (const auto& [name, value] : headers) {
    if (!base::equals_ignore_ascii_case(name, "cookie")) continue;
    for_each_piece(value, ';', [&](std::string_view piece) {
      piece = base::trim_white_space(piece);
      if (piece.empty()) return;
      auto [cookie_name, cookie_value] = split_pair(piece);
      out.push_back(plain_cookie(std::move(cookie_name), std::move(cookie_value)));
    });
  }
  return out;
}

std::optional<HarCookie> set_cookie(std::string_view value) {
  const auto first_end = value.find(';');
  const auto first = base::trim_white_space(value.substr(0, first_end));
  if (first.find('=') == std::string_view::npos) return std::nullopt;
  auto [name, cookie_value] = split_pair(first);
  HarCookie cookie = plain_cookie(std::move(name), std::move(cookie_value));
  if (first_end == std::string_view::npos) return cookie;
  for_each_piece(value.substr(first_end + 1), ';', [&](std::string_view piece) {
    auto [attribute, attribute_value] = split_pair(base::trim_white_space(piece));
    if (attribute.empty()) return;
    base::ascii_lowercase_in_place(attribute);
    if (attribute == "path") {
      cookie.path = std::move(attribute_value);
    } else if (attribute == "domain") {
      cookie.domain = std::move(attribute_value);
    } else if (attribute == "expires") {
      // A date that does not read is ignored, as browsers do: HAR wants a date-time here.
      const auto date = base::parse_rfc2822(attribute_value);
      if (date) {
        if (auto text = date->instant.to_rfc3339_seconds_at(date->offset_minutes))
          cookie.expires = std::move(*text);
      }
    } else if (attribute == "secure") {
      cookie.secure = true;
    } else if (attribute == "httponly") {
      cookie.http_only = true;
    }
  });
  return cookie;
}

std::vector<HarCookie> response_cookies(const models::HeaderList& headers) {
  std::vector<HarCookie> out;
  for (const auto& [name, value] : headers) {
    if (!base::equals_ignore_ascii_case(name, "set-cookie")) continue;
    if (auto cookie = set_cookie(value)) out.push_back(std::move(*cookie));
  }
  return out;
}

std::optional<std::string> ip_text(int family, const std::string& address) {
  unsigned char bytes[16];
  if (inet_pton(family, address.c_str(), bytes) != 1) return std::nullopt;
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(family, bytes, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// The IP address of "a.b.c.d:port" or "[v6]:port"; an address without a port as it stands. Anything
// else (a host name) gives none: HAR requires an IP address here.
std::optional<std::string> server_ip_address(std::string_view remote) {
  if (remote.starts_with('[')) {
    const auto close = remote.find(']');
    if (close != std::string_view::npos && close + 1 < remote.size() && remote[close + 1] == ':' &&
        is_port(remote.substr(close + 2))) {
      if (auto ip = ip_text(AF_INET6, std::string(remote.substr(1, close - 1)))) return ip;
    }
  } else if (const auto colon = remote.rfind(':'); colon != std::string_view::npos) {
    if (is_port(remote.substr(colon + 1))) {
      if (auto ip = ip_text(AF_INET, std::string(remote.substr(0, colon)))) return ip;
    }
  }
  const std::string whole(remote);
  if (ip_text(AF_INET, whole) || ip_text(AF_INET6, whole)) return whole;
  return std::nullopt;
}

int64_t to_signed(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(value);
}

// From the request to the response in whole microseconds, cut toward zero.
int64_t span_microseconds(const base::Timestamp& from, const base::Timestamp& to) {
  return static_cast<int64_t>(base::nanos_between(from, to) / 1'000);
}

model::HarTimings timings_of(const models::RequestDetails& details) {
  model::HarTimings t;
  const auto& timing = details.meta.timing;
  if (timing) {
    if (timing->dns_resolution_ms) t.dns = r3(*timing->dns_resolution_ms);
    if (timing->tcp_connect_ms)
      t.connect = r3(*timing->tcp_connect_ms + timing->tls_handshake_ms.value_or(0.0));
    if (timing->tls_handshake_ms) t.ssl = r3(*timing->tls_handshake_ms);
    if (timing->request_upload_ms) t.send = r3(*timing->request_upload_ms);
    if (timing->response_download_ms) t.receive = r3(*timing->response_download_ms);
  }
  if (timing && timing->ttfb_ms) {
    t.wait = r3(*timing->ttfb_ms);
  } else if (details.response) {
    const double span_ms =
        static_cast<double>(span_microseconds(details.request.timestamp, details.response->timestamp)) /
        1000.0;
    const double others = std::max(t.dns, 0.0) + std::max(t.connect, 0.0) + t.send + t.receive;
    t.wait = r3(std::max(span_ms - others, 0.0));
  }
  return t;
}

double total_time(const model::HarTimings& t) {
  double sum = 0.0;
  for (const double part : {t.dns, t.connect, t.send, t.wait, t.receive})
    if (part > 0.0) sum += part;
  return r3(sum);
}

model::HarRequest request_of(const models::RequestDetails& details, const std::string& http_version,
                             bool sanitize) {
  const auto& request = details.request;
  model::HarRequest out;
  out.method = request.method;
  out.url = sanitize ? har_redacted_url(request.url) : request.url;
  out.http_version = http_version;
  if (!sanitize) out.cookies = request_cookies(request.headers);
  out.headers = header_list(request.headers, sanitize);
  out.query_string = query_string(out.url);
  std::optional<int64_t> rewritten;
  if (request.body && !request.body->empty()) {
    const auto content_type = first_header(request.headers, "content-type");
    EncodedBody body = encode_body(*request.body, content_type, sanitize);
    rewritten = redacted_length(body, request.body->size(), sanitize);
    model::HarPostData post;
    post.mime_type = content_type ? std::string(*content_type) : std::string();
    const bool form = content_type && base::ascii_lowercase(base::trim_white_space(*content_type))
                                          .starts_with("application/x-www-form-urlencoded");
    if (form && body.text && !body.encoding) post.params = form_pairs(*body.text);
    post.text = body.text ? std::move(*body.text) : std::string();
    post.encoding = std::move(body.encoding);
    post.comment = std::move(body.comment);
    if (!post.comment && details.request_body_truncated) post.comment = std::string(kCutBodyComment);
    out.post_data = std::move(post);
  }
  out.headers_size = -1;
  out.body_size = request.body ? to_signed(request.body->size()) : 0;
  if (rewritten) {
    out.body_size = *rewritten;
    restate_content_length(out.headers, *rewritten);
  }
  return out;
}

model::HarResponse response_of(const models::RequestDetails& details, const std::string& http_version,
                               bool sanitize) {
  const auto& response = *details.response;
  model::HarResponse out;
  out.status = response.status;
  out.status_text = std::string(proxy::http1::reason_phrase(response.status));
  out.http_version = http_version;
  if (!sanitize) out.cookies = response_cookies(response.headers);
  out.headers = header_list(response.headers, sanitize);

  const auto content_type = first_header(response.headers, "content-type");
  out.content.mime_type = content_type ? std::string(*content_type) : std::string("x-unknown");
  std::optional<int64_t> rewritten;
  if (response.body) {
    EncodedBody body = encode_body(*response.body, content_type, sanitize);
    rewritten = redacted_length(body, response.body->size(), sanitize);
    out.content.size = rewritten.value_or(to_signed(response.body->size()));
    out.content.text = std::move(body.text);
    out.content.encoding = std::move(body.encoding);
    out.content.comment = std::move(body.comment);
    if (!out.content.comment && details.response_body_truncated)
      out.content.comment = std::string(kCutBodyComment);
  } else {
    out.content.size = to_signed(details.response_body_size.value_or(0));
    if (out.content.size != 0) out.content.comment = std::string(kStreamedBodyComment);
  }

  if (const auto location = first_header(response.headers, "location")) {
    out.redirect_url = sanitize ? har_redacted_url(*location) : std::string(*location);
  }
  out.headers_size = -1;
  // The kept body is decoded, so a coded transfer's size is unknown.
  if (has_header(response.headers, "content-encoding")) {
    out.body_size = -1;
  } else if (details.response_body_size) {
    out.body_size = to_signed(*details.response_body_size);
  } else {
    out.body_size = response.body ? to_signed(response.body->size()) : 0;
  }
  // A coded body's Content-Length counts the coded bytes, which the entry does not hold.
  if (rewritten && out.body_size != -1) {
    out.body_size = *rewritten;
    restate_content_length(out.headers, *rewritten);
  }
  return out;
}

std::string unanswered_error(const models::RequestDetails& details) {
  if (details.meta.failure == models::RequestFailure::CertificateRejected)
    return "The client rejected the Corvane certificate";
  switch (details.request.status) {
    case models::RequestStatus::Failed:
      return "The request failed before a response arrived";
    case models::RequestStatus::Blocked:
      return "Blocked by Corvane";
    case models::RequestStatus::Pending:
    case models::RequestStatus::Completed:
      break;
  }
  return "No response was captured";
}

}  // namespace

model::HarCookie plain_cookie(std::string name, std::string value) {
  model::HarCookie cookie;
  cookie.name = std::move(name);
  cookie.value = std::move(value);
  return cookie;
}

EncodedBody encode_body(std::span<const uint8_t> body, std::optional<std::string_view> content_type,
                        bool sanitize) {
  const std::string_view bytes = models::as_text(body);
  EncodedBody out;
  if (!sanitize) {
    if (base::is_valid_utf8(bytes)) {
      out.text = std::string(bytes);
    } else {
      out.text = base::base64_encode(body);
      out.encoding = "base64";
    }
    return out;
  }
  auto captured = models::captured_body(bytes, content_type, std::numeric_limits<std::size_t>::max(), true);
  if (captured && captured->data) {
    out.text = std::move(*captured->data);
  } else {
    out.comment = std::string(kRemovedBodyComment);
  }
  return out;
}

model::HarEntry entry_from_details(const models::RequestDetails& details, bool sanitize) {
  HarEntry entry;
  const std::string http_version = details.meta.http_version.value_or("HTTP/1.1");
  entry.timings = timings_of(details);
  entry.time = total_time(entry.timings);
  entry.started_date_time = details.request.timestamp.to_rfc3339_millis();
  entry.request = request_of(details, http_version, sanitize);
  if (details.response) {
    entry.response = response_of(details, http_version, sanitize);
  } else {
    entry.response.content.mime_type = "x-unknown";
    entry.response.body_size = -1;
    entry.error = unanswered_error(details);
  }
  if (details.meta.remote_address) entry.server_ip_address = server_ip_address(*details.meta.remote_address);

  model::HarCorvaneEntry corvane;
  if (!sanitize) corvane.client = details.request.client;
  corvane.request_tools = details.meta.request_tools;
  corvane.response_tools = details.meta.response_tools;
  if (corvane.client || !corvane.request_tools.empty() || !corvane.response_tools.empty())
    entry.corvane = std::move(corvane);
  return entry;
}

// --- the file ---

fs::path staging_path(const fs::path& target) {
  auto [folder, name] = persistence::split_file_name(target);
  if (name.empty()) {
    folder = target;
    name = "export.har";
  }
  name = base::to_utf8_lossy(name);
  // "." + name + "." + UUID + ".tmp" must fit one file name.
  constexpr std::size_t kAround = 1 + 1 + 36 + 4;
  if (name.size() + kAround > NAME_MAX) {
    std::size_t cut = NAME_MAX - kAround;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return folder / ("." + name + "." + base::new_uuid_v4() + ".tmp");
}

struct HarFileWriter::State {
  fs::path target;
  fs::path staging;
  int fd = -1;
  std::string buffer;   // at most kOutputBufferBytes
  std::string scratch;  // one entry's JSON, reused
  uint64_t entries = 0;
  bool committed = false;

  std::error_code flush_buffer() {
    if (buffer.empty()) return {};
    const auto error = persistence::write_all(persistence::file_ops(), fd, buffer);
    buffer.clear();
    return error;
  }

  std::error_code put(std::string_view bytes) {
    if (buffer.size() + bytes.size() > kOutputBufferBytes) {
      if (auto error = flush_buffer()) return error;
    }
    if (bytes.size() >= kOutputBufferBytes) return persistence::write_all(persistence::file_ops(), fd, bytes);
    buffer.append(bytes);
    return {};
  }

  void close_file() {
    if (fd < 0) return;
    persistence::file_ops().close(fd);
    fd = -1;
  }

  ~State() {
    close_file();
    if (!committed) persistence::file_ops().unlink(staging);
  }
};

HarFileWriter::HarFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
HarFileWriter::HarFileWriter(HarFileWriter&&) noexcept = default;
HarFileWriter& HarFileWriter::operator=(HarFileWriter&&) noexcept = default;
HarFileWriter::~HarFileWriter() = default;

std::expected<HarFileWriter, std::error_code> HarFileWriter::create(const fs::path& target,
                                                                    std::optional<std::string_view> comment) {
  auto state = std::make_unique<State>();
  state->target = target;
  state->staging = staging_path(target);
  const auto fd = persistence::file_ops().open(state->staging,
                                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (!fd) {
    // Nothing of ours is there: the exclusive open made no file.
    state->committed = true;
    return std::unexpected(fd.error());
  }
  state->fd = *fd;
  state->buffer.reserve(kOutputBufferBytes);
  state->scratch.reserve(128);

  std::string head = R"({"log":{"version":"1.2","creator":)";
  models::json_form::append_compact(head, model::HarCreator{std::string(kCreatorName), CORVANE_VERSION});
  head += R"(,"pages":[])";
  if (comment) {
    head += R"(,"comment":)";
    models::append_json_string(head, *comment);
  }
  head += R"(,"entries":[)";
  base::make_valid_utf8(head);
  if (auto error = state->put(head)) return std::unexpected(error);
  return HarFileWriter(std::move(state));
}

void append_entry_json(std::string& out, const model::HarEntry& entry) {
  const std::size_t start = out.size();
  out += ',';
  models::json_form::append_compact(out, entry);
  if (base::is_valid_utf8(std::string_view(out).substr(start))) return;
  std::string text = out.substr(start);
  base::make_valid_utf8(text);
  out.resize(start);
  out += text;
}

std::expected<void, std::error_code> HarFileWriter::write(const model::HarEntry& entry) {
  State& s = *state_;
  s.scratch.clear();
  append_entry_json(s.scratch, entry);
  return write_json(s.scratch);
}

std::expected<void, std::error_code> HarFileWriter::write_json(std::string_view entry_json) {
  State& s = *state_;
  // The first entry of the file has no comma before it.
  if (s.entries == 0) entry_json.remove_prefix(1);
  if (auto error = s.put(entry_json)) return std::unexpected(error);
  ++s.entries;
  return {};
}

std::expected<uint64_t, std::error_code> HarFileWriter::commit() {
  State& s = *state_;
  auto& ops = persistence::file_ops();
  if (auto error = s.put("]}}")) return std::unexpected(error);
  if (auto error = s.flush_buffer()) return std::unexpected(error);
  if (auto error = persistence::sync_file(ops, s.fd)) return std::unexpected(error);
  const int fd = std::exchange(s.fd, -1);
  // Linux closes the descriptor even when close reports EINTR, and the data is already on storage.
  if (auto error = ops.close(fd); error && error != std::errc::interrupted) return std::unexpected(error);
  if (auto error = ops.rename(s.staging, s.target)) return std::unexpected(error);
  s.committed = true;
  const auto [folder, name] = persistence::split_file_name(s.target);
  if (auto error = ops.sync_dir(folder.empty() ? fs::path(".") : folder)) return std::unexpected(error);
  return s.entries;
}

uint64_t HarFileWriter::entries_written() const {
  return state_->entries;
}

const fs::path& HarFileWriter::staging() const {
  return state_->staging;
}

// --- the two exports ---

namespace {

// A writer travels into each pool job and back out with its outcome, so that whoever holds it when
// the export ends early (an error, or the caller gone) drops it and removes the staging file.
template <class Outcome>
struct Step {
  std::optional<HarFileWriter> writer;
  Outcome outcome{};
};

using WriteStep = Step<std::error_code>;
using CommitStep = Step<std::expected<uint64_t, std::error_code>>;
using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<std::expected<HarFileWriter, std::error_code>> create_on(
    base::BlockingPool& pool, fs::path target, std::optional<std::string> comment) {
  auto job = base::run_blocking(pool, [target = std::move(target), comment = std::move(comment)] {
    return std::optional<std::expected<HarFileWriter, std::error_code>>(
        HarFileWriter::create(target, comment));
  });
  co_return std::move(*co_await std::move(job));
}

// Pages whose bodies add up to at most this are turned into text by several pool threads at once, and
// the next page is read meanwhile; larger pages go one entry at a time, so that memory stays one page
// and one entry.
constexpr uint64_t kParallelPageBodyBytes = 4ull * 1024 * 1024;
// Entries per piece of work: small enough to share a page between threads, large enough that claiming
// one costs nothing.
constexpr std::size_t kChunkEntries = 25;
// Pool jobs asked to help with one page, beside the job that writes it.
constexpr std::size_t kHelpers = 3;

// One page shared by the job that writes it and the pool jobs that help turn it into text. Chunks are
// claimed in order by whichever thread is free; the writer waits only for chunks another running
// thread has claimed, so a pool with no thread to spare never stalls it.
class SharedPage {
 public:
  SharedPage(std::vector<storage::StoredEntry> entries, bool sanitize)
      : entries_(std::move(entries)),
        sanitize_(sanitize),
        chunks_((entries_.size() + kChunkEntries - 1) / kChunkEntries) {}

  std::size_t chunk_count() const { return chunks_.size(); }

  // Turns chunks into text until none is left to claim.
  void render() {
    for (;;) {
      const std::size_t k = next_.fetch_add(1);
      if (k >= chunks_.size()) return;
      Chunk out;
      const std::size_t last = std::min(entries_.size(), (k + 1) * kChunkEntries);
      for (std::size_t i = k * kChunkEntries; i < last; ++i) {
        append_entry_json(out.text, entry_from_details(entries_[i].details, sanitize_));
        out.ends.push_back(out.text.size());
        entries_[i] = {};  // its bodies are not needed any more
      }
      {
        const std::lock_guard lock(mutex_);
        chunks_[k] = std::move(out);
        chunks_[k].done = true;
      }
      rendered_.notify_all();
    }
  }

  // Writes the chunks in order, each once it is rendered.
  std::error_code write_to(HarFileWriter& writer) {
    for (std::size_t k = 0; k < chunks_.size(); ++k) {
      Chunk chunk;
      {
        std::unique_lock lock(mutex_);
        rendered_.wait(lock, [&] { return chunks_[k].done; });
        chunk = std::move(chunks_[k]);
      }
      std::size_t begin = 0;
      for (const std::size_t end : chunk.ends) {
        if (auto written = writer.write_json(std::string_view(chunk.text).substr(begin, end - begin));
            !written) {
          next_.store(chunks_.size());  // the helpers stop claiming
          return written.error();
        }
        begin = end;
      }
    }
    return {};
  }

 private:
  struct Chunk {
    std::string text;               // the entries' JSON, back to back
    std::vector<std::size_t> ends;  // where each entry's text ends
    bool done = false;
  };

  std::vector<storage::StoredEntry> entries_;
  const bool sanitize_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable rendered_;
  std::vector<Chunk> chunks_;  // guarded by mutex_ once claimed
};

// Writes one page: small pages with helpers turning chunks into text, large ones entry by entry.
WriteStep write_page(base::BlockingPool& pool, std::optional<HarFileWriter> writer,
                     std::vector<storage::StoredEntry> page, bool sanitize, bool parallel) {
  WriteStep step{std::move(writer)};
  if (parallel) {
    auto shared = std::make_shared<SharedPage>(std::move(page), sanitize);
    const std::size_t helpers = std::min(kHelpers, shared->chunk_count() - 1);
    for (std::size_t i = 0; i < helpers; ++i) pool.post([shared] { shared->render(); });
    shared->render();
    step.outcome = shared->write_to(*step.writer);
    return step;
  }
  for (auto& stored : page) {
    auto written = step.writer->write(entry_from_details(stored.details, sanitize));
    if (!written) {
      step.outcome = written.error();
      break;
    }
    stored = {};  // its bodies are not needed any more
  }
  return step;
}

boost::asio::awaitable<std::expected<uint64_t, std::error_code>> commit_on(base::BlockingPool& pool,
                                                                           HarFileWriter writer) {
  auto job = base::run_blocking(pool, [writer = std::move(writer)]() mutable {
    auto outcome = writer.commit();
    return CommitStep{std::move(writer), std::move(outcome)};
  });
  CommitStep step = co_await std::move(job);
  co_return std::move(step.outcome);
}

}  // namespace

boost::asio::awaitable<std::expected<uint64_t, ExportFailure>> export_entry_pages(
    base::BlockingPool& pool, EntryPageReader read_page, fs::path target, std::optional<std::string> comment,
    bool sanitize) {
  auto created = co_await create_on(pool, std::move(target), std::move(comment));
  if (!created) co_return std::unexpected(ExportFailure(created.error()));
  std::optional<HarFileWriter> writer(std::move(*created));

  using Page = storage::sqlite::Result<std::vector<storage::StoredEntry>>;
  std::optional<Page> next = co_await read_page(0, kPageEntries);
  for (;;) {
    Page page = std::move(*next);
    next.reset();
    if (!page) co_return std::unexpected(ExportFailure(std::move(page.error())));
    // Only an empty page ends the reading: a short one may have stopped at its body budget.
    if (page->empty()) break;
    const uint64_t after_sequence = page->back().sequence;
    uint64_t bytes = 0;
    for (const auto& stored : *page) bytes += storage::body_bytes(stored);
    const bool parallel = bytes <= kParallelPageBodyBytes;
    auto job = base::run_blocking(
        pool, [&pool, writer = std::move(writer), page = std::move(*page), sanitize, parallel]() mutable {
          return write_page(pool, std::move(writer), std::move(page), sanitize, parallel);
        });
    WriteStep step;
    if (parallel) {
      // A small page leaves room to read the next one while it is written.
      auto [written, following] = co_await (std::move(job) && read_page(after_sequence, kPageEntries));
      step = std::move(written);
      next = std::move(following);
    } else {
      step = co_await std::move(job);
    }
    writer = std::move(step.writer);
    if (step.outcome) co_return std::unexpected(ExportFailure(step.outcome));
    if (!next) next = co_await read_page(after_sequence, kPageEntries);
  }

  auto committed = co_await commit_on(pool, std::move(*writer));
  if (!committed) co_return std::unexpected(ExportFailure(committed.error()));
  co_return *committed;
}

boost::asio::awaitable<std::expected<uint64_t, std::error_code>> export_exchanges(
    base::BlockingPool& pool, ExchangeSource source, std::vector<std::string> ids, fs::path target,
    bool sanitize) {
  // Ordered by capture before anything is copied, so only one copy is held at a time.
  struct Picked {
    uint64_t sequence;
    std::string id;
  };
  std::vector<Picked> picked;
  picked.reserve(ids.size());
  for (auto& id : ids) {
    if (const auto sequence = source.capture_sequence(id)) picked.push_back({*sequence, std::move(id)});
  }
  std::stable_sort(picked.begin(), picked.end(),
                   [](const Picked& a, const Picked& b) { return a.sequence < b.sequence; });

  auto created = co_await create_on(pool, std::move(target), std::nullopt);
  if (!created) co_return std::unexpected(created.error());
  std::optional<HarFileWriter> writer(std::move(*created));

  for (std::size_t first = 0; first < picked.size(); first += kPageEntries) {
    const std::size_t last = std::min<std::size_t>(picked.size(), first + kPageEntries);
    auto job = base::run_blocking(
        pool, [writer = std::move(writer), &picked, &source, first, last, sanitize]() mutable {
          WriteStep step{std::move(writer)};
          for (std::size_t i = first; i < last; ++i) {
            const auto copy = source.copy(picked[i].id);
            if (!copy) continue;  // removed since its sequence was read
            auto written = step.writer->write(entry_from_details(*copy, sanitize));
            if (!written) {
              step.outcome = written.error();
              break;
            }
          }
          return step;
        });
    WriteStep step = co_await std::move(job);
    writer = std::move(step.writer);
    if (step.outcome) co_return std::unexpected(step.outcome);
  }

  co_return co_await commit_on(pool, std::move(*writer));
}

}  // namespace corvane::har::export_
