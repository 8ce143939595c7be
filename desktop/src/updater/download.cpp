/*
 * Downloads an update into memory, checks its signature, then installs it or hands the checked
 * bytes to the shared state. One Partial carries the held bytes, the total and the validator
 * through the attempts of download_job. An attempt runs run_transfer on a pool thread, where
 * libcurl callbacks push a Head, then Chunks, then an End through a channel to the coroutine, and
 * Partial::accept judges the head before body bytes are stored. A Failure leads to a pause and
 * another attempt, a DownloadError ends the job. Each job has its own strand, and its cancel goes
 * through that strand too.
 */
#include "updater/download.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <charconv>

#include "base/blocking_pool.h"
#include "commands/blocking_job.h"
#include "corvane_version.h"
#include "updater/signature.h"

namespace corvane::updater::download {
namespace {

// Strips line ends as well as blanks, because libcurl hands header lines over with their closing
// CR LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Visible ASCII, space and tab: what a header value may hold to be read as text.
bool header_text(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  return true;
}

// Takes blanks around the number and one leading plus, so " +42 " gives 42. Anything left over
// ("12ab"), a minus sign, an empty text or a value above 64 bits gives none, never a partial
// number.
std::optional<std::uint64_t> read_number(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Compares the first nine characters without regard to case, so "Text/HTML; charset=utf-8" counts
// as HTML. A missing or unreadable type does not.
bool is_html(const std::optional<std::string>& content_type) {
  if (!content_type || !header_text(*content_type)) return false;
  std::string_view v = *content_type;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::string lower;
  for (char c : v.substr(0, 9)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "text/html";
}

// Both ends are inclusive, as in the header: "bytes 100-199/200" is the last 100 bytes of a
// 200-byte file.
struct ContentRange {
  std::uint64_t start = 0, end = 0;
  std::optional<std::uint64_t> total;  // none for "*"
};

std::optional<ContentRange> read_content_range(const std::optional<std::string>& header) {
  if (!header || !header_text(*header)) return std::nullopt;
  auto v = trim(*header);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-'), slash = v.find('/');
  // With the dash known to come before the slash, the length slash - dash - 1 below cannot wrap
  // around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto start = read_number(v.substr(0, dash));
  auto end = read_number(v.substr(dash + 1, slash - dash - 1));
  if (!start || !end || *start > *end) return std::nullopt;
  ContentRange range{*start, *end, std::nullopt};
  auto total_text = trim(v.substr(slash + 1));
  if (total_text != "*") {
    auto total = read_number(total_text);
    // The end is the index of the last byte, so it must stay below the total: 199 of 200 passes,
    // 200 of 200 does not.
    if (!total || *end >= *total) return std::nullopt;
    range.total = total;
  }
  return range;
}

}  // namespace

// A status Beast does not know still gets a text, with Beast's placeholder as the reason.
std::string status_text(unsigned status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

std::string DownloadError::text() const {
  switch (kind) {
    case Kind::Refused:
      return "the server refused the download: HTTP " + status_text(status);
    case Kind::ServerKeptFailing:
      return "the server kept failing the download: HTTP " + status_text(status);
    case Kind::TooLarge:
      return fmt::format("the update is larger than {} bytes", limit);
    case Kind::Request:
      return "the download cannot be requested: " + request_text;
  }
  return request_text;
}

// Leaves received alone on purpose: it counts the bytes of the whole job, and download_job
// compares it before and after an attempt to see whether any arrived. Resetting it here would hide
// that progress.
void Partial::restart() {
  buffer.clear();
  total.reset();
  validator.reset();
}

// On success the body continues exactly at buffer.size(). On failure the variant decides what
// follows: a Failure is retried, a DownloadError ends the job. Held bytes survive the HTML, 408,
// 429 and 5xx cases, so the next attempt can resume from them.
std::expected<void, AttemptFailure> Partial::accept(const Response& response, bool resuming,
                                                    std::uint64_t offset) {
  auto status = response.status;
  if (status == 200) {
    // A captive portal's page is no update: try again later, keeping what is held.
    if (is_html(response.content_type)) return std::unexpected(Failure{Failure::Class::Offline, 0});
    // A 200 carries the whole file even if a range was asked for, which is how a server answers
    // If-Range when the file has changed. The old bytes must go, or two versions would be joined.
    restart();
    if (response.content_length) total = read_number(*response.content_length);
    // If-Range needs a strong validator, so a weak ETag (W/ prefix) is passed over for
    // Last-Modified. With neither, validator stays empty and the next attempt starts from zero.
    if (response.etag && !response.etag->starts_with("W/")) {
      validator = response.etag;
    } else if (response.last_modified) {
      validator = response.last_modified;
    }
    return {};
  }
  if (status == 206) {
    auto range = read_content_range(response.content_range);
    // The part must start where the buffer ends: with 1000 bytes held, "bytes 1000-4999/5000" fits
    // and "bytes 900-4999/5000" does not. After a mismatch the buffer is dropped, so the next
    // attempt sends no Range header.
    if (!range || !resuming || range->start != offset) {
      restart();
      return std::unexpected(Failure{Failure::Class::Server, 206});
    }
    // The total comes from Content-Range, since the Content-Length of a 206 covers just the part
    // sent. For "*" the total already known stays.
    if (range->total) total = range->total;
    return {};
  }
  if (status == 416) {
    // The range asked for cannot be served, and asking again would get the same answer. Dropping
    // the bytes makes the next attempt request the whole file.
    restart();
    return std::unexpected(Failure{Failure::Class::Server, 416});
  }
  if (status == 408 || status == 429 || (status >= 500 && status <= 599))
    return std::unexpected(Failure{Failure::Class::Server, status});
  // Whatever is left, such as 403 or 404, is taken as final and is not retried.
  return std::unexpected(DownloadError{DownloadError::Kind::Refused, status, 0, {}});
}

namespace {

namespace asio = boost::asio;

// The first event a job receives is a Head or an End, never a Chunk. An End in first place means
// that no answer arrived.
struct Head {
  Response response;
};
struct Chunk {
  std::string bytes;
};
struct End {
  CURLcode code = CURLE_OK;
  std::string error;
};
using Event = std::variant<Head, Chunk, End>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

// One request on a pool thread; its events reach the job through a small channel, so a slow job
// holds the transfer back instead of piling chunks up in memory.
struct Transfer {
  std::shared_ptr<Channel> channel;
  // Set on the job's side and read on the pool thread, hence atomic.
  std::atomic<bool> stop{false};
  // Written by the header callback on the pool thread. The job gets a copy inside Head, so later
  // header lines cannot change what it reads.
  Response response;
  bool head_sent = false;

  // Blocks the pool thread until the channel takes the event. The wait is cut into 100 ms slices
  // so that a stop is noticed even while the channel is full; false tells the caller to give up.
  bool send(Event event) {
    auto sent = channel->async_send(boost::system::error_code{}, std::move(event), asio::use_future);
    while (sent.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      if (stop) return false;
    try {
      // get() throws when the channel was cancelled or closed, which means the job no longer
      // listens.
      sent.get();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Waits for the first body byte rather than the end of the headers: libcurl also reports the
  // headers of redirect answers but discards their bodies when it follows them, so the job sees
  // the final answer.
  bool send_head() {
    if (head_sent) return true;
    head_sent = true;
    return send(Head{response});
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a redirect or a 100 Continue): forget the last one's headers.
      self->response = Response{};
      auto sp = line.find(' ');
      // For "HTTP/1.1 206 Partial Content" the parse starts after the first space and stops at the
      // next one, giving 206. An unreadable status stays 0.
      if (sp != std::string_view::npos)
        std::from_chars(line.data() + sp + 1, line.data() + line.size(), self->response.status);
      return size * n;
    }
    auto colon = line.find(':');
    // The blank line that ends the headers has no colon. It must still be reported as consumed,
    // since any other count makes libcurl abort the transfer.
    if (colon == std::string_view::npos) return size * n;
    std::string name;
    for (char c : line.substr(0, colon))
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value(trim(line.substr(colon + 1)));
    if (name == "content-type") self->response.content_type = value;
    if (name == "content-length") self->response.content_length = value;
    if (name == "etag") self->response.etag = value;
    if (name == "last-modified") self->response.last_modified = value;
    if (name == "content-range") self->response.content_range = value;
    return size * n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Transfer*>(user);
    // Returning 0 for a non-empty piece makes libcurl end the transfer with a write error.
    if (self->stop) return 0;
    if (!self->send_head()) return 0;
    if (!self->send(Chunk{std::string(data, size * n)})) return 0;
    return size * n;
  }

  // libcurl calls this while no data flows too, so a stop also ends a transfer that is waiting for
  // the server. A non-zero result aborts it.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop ? 1 : 0;
  }
};

// Copied into the pool task, so it does not depend on the life of the coroutine that built it.
struct Request {
  std::string url;
  std::optional<std::string> range, if_range;
  std::chrono::milliseconds connect_timeout, read_timeout;
};

// Runs the blocking transfer and closes it with an End unless the job has stopped listening. HTTP
// error statuses are not curl errors here: they arrive as a Head and accept judges them.
void run_transfer(const std::shared_ptr<Transfer>& t, const Request& request) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    // Without this End the job would wait on the channel for ever. request_error counts the code
    // as final, so it is not retried.
    t->send(End{CURLE_FAILED_INIT, "cannot start an HTTP client: curl_easy_init failed"});
    return;
  }
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/octet-stream");
  if (request.range) headers = curl_slist_append(headers, ("Range: " + *request.range).c_str());
  if (request.if_range) headers = curl_slist_append(headers, ("If-Range: " + *request.if_range).c_str());
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "corvane-updater/" CORVANE_VERSION);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // The read time-out: no byte for this long ends the attempt, pauses between chunks included.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // libcurl takes whole seconds and reads 0 as no limit, so 2500 ms becomes 2 and 500 ms is raised
  // to 1 instead of turning the time-out off.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   std::max<long>(1, static_cast<long>(request.read_timeout.count() / 1000)));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have their own protocol list, so a redirect cannot lead to another scheme such as
  // file.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl may otherwise use signals for time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t.get());
  // Progress calls are off by default; without this on_progress would never run.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  auto code = curl_easy_perform(easy);
  // libcurl does not copy the header list, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (t->stop) return;
  // An answer without a body never reached on_body, so its head is sent now. Otherwise an empty
  // 404 would look like a lost connection and be retried.
  if (t->response.status != 0 && !t->send_head()) return;
  t->send(End{code,
              code == CURLE_OK ? std::string() : (error[0] ? std::string(error) : curl_easy_strerror(code))});
}

// An invalid request or a redirect failure ends the job; every other client error is the network.
bool request_error(CURLcode code) {
  return code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ||
         code == CURLE_TOO_MANY_REDIRECTS || code == CURLE_BAD_FUNCTION_ARGUMENT ||
         code == CURLE_FAILED_INIT || code == CURLE_NOT_BUILT_IN;
}

}  // namespace
}  // namespace corvane::updater::download

namespace corvane::updater {
namespace {

namespace asio = boost::asio;
using namespace download;

// Stops the transfer when the attempt ends, however it ends (a cancel included).
struct TransferGuard {
  // Shared with the pool task, which may still be inside a callback when the attempt returns.
  std::shared_ptr<Transfer> t;
  ~TransferGuard() {
    // The flag goes first, so a sender woken by the cancel finds it set. The cancel frees a sender
    // blocked on a full channel, and the close makes later sends fail.
    t->stop = true;
    t->channel->cancel();
    t->channel->close();
  }
};

using AttemptResult = std::expected<void, AttemptFailure>;

// One attempt; none when the job was cancelled while it waited.
asio::awaitable<std::optional<AttemptResult>> attempt(Shared& shared, std::uint64_t job_id,
                                                      const std::string& url, Partial& partial,
                                                      base::BlockingPool& pool) {
  const auto& settings = shared.settings();
  // Resuming takes both bytes and a validator; without one, nothing shows that the server still
  // has the same file, so the held bytes are dropped.
  bool resuming = !partial.buffer.empty() && partial.validator;
  if (!resuming) partial.restart();
  std::uint64_t offset = partial.buffer.size();
  Request request{url, std::nullopt, std::nullopt, settings.connect_timeout, settings.read_timeout};
  if (resuming) {
    // With 1000 bytes held this is "bytes=1000-", the rest of the file from the first missing
    // byte.
    request.range = fmt::format("bytes={}-", offset);
    request.if_range = partial.validator;
  }
  auto executor = co_await asio::this_coro::executor;
  auto transfer = std::make_shared<Transfer>();
  // At most eight events wait here before the sending thread blocks.
  transfer->channel = std::make_shared<Channel>(executor, 8);
  TransferGuard guard{transfer};
  pool.post([transfer, request] { run_transfer(transfer, request); });

  auto [ec, first] = co_await transfer->channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  if (auto* end = std::get_if<End>(&first)) {
    if (request_error(end->code))
      co_return AttemptResult(std::unexpected(DownloadError{DownloadError::Kind::Request, 0, 0, end->error}));
    co_return AttemptResult(std::unexpected(Failure{Failure::Class::Offline, 0}));
  }
  auto accepted = partial.accept(std::get<Head>(first).response, resuming, offset);
  if (!accepted) co_return AttemptResult(std::unexpected(accepted.error()));
  const auto limit = settings.largest_update_bytes;
  if (partial.total) {
    // Checked before the reserve, so an announced size above the limit is never allocated.
    if (*partial.total > limit)
      co_return AttemptResult(std::unexpected(DownloadError{DownloadError::Kind::TooLarge, 0, limit, {}}));
    partial.buffer.reserve(*partial.total);
  }
  while (true) {
    auto [rec, event] = co_await transfer->channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::nullopt;
    if (auto* chunk = std::get_if<Chunk>(&event)) {
      // The announced size may be missing or wrong, so the limit is applied to the real bytes too.
      // A file of exactly the limit passes.
      if (partial.buffer.size() + chunk->bytes.size() > limit)
        co_return AttemptResult(std::unexpected(DownloadError{DownloadError::Kind::TooLarge, 0, limit, {}}));
      partial.buffer.insert(partial.buffer.end(), chunk->bytes.begin(), chunk->bytes.end());
      partial.received += chunk->bytes.size();
      shared.on_progress(job_id, progress::Downloading{partial.total, partial.buffer.size()});
      continue;
    }
    if (auto* end = std::get_if<End>(&event)) {
      if (end->code != CURLE_OK)
        co_return AttemptResult(std::unexpected(Failure{Failure::Class::Offline, 0}));
      // A transfer can end without a curl error and still fall short of the known total. It is
      // retried, and the held bytes are resumed if there is a validator.
      if (partial.total && partial.buffer.size() < *partial.total)
        co_return AttemptResult(std::unexpected(Failure{Failure::Class::Offline, 0}));
      co_return AttemptResult{};
    }
  }
}

// Waits out a pause, or less when `retry_update_now` wakes the job; false when the job was cancelled.
asio::awaitable<bool> pause(Shared& shared, std::uint64_t job_id, RetrySignal& retry, const Progress& report,
                            std::chrono::milliseconds delay) {
  auto executor = co_await asio::this_coro::executor;
  // Shared because the posted cancel may run after this coroutine has moved on. Posting it to the
  // job's strand also makes it run after the wait below has begun; a cancel before that would wake
  // nothing.
  auto timer = std::make_shared<asio::steady_timer>(executor, delay);
  // Registered before the retrying phase is shown, so a wake sent on seeing it is not missed.
  auto token = retry.subscribe([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  shared.on_progress(job_id, report);
  // A wake and a cancel of the job both end the wait with an error. As a tuple it does not throw,
  // so the unsubscribe below still runs.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  retry.unsubscribe(token);
  // Tells the two apart: a wake leaves the cancellation state at none, a cancel of the job does
  // not.
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> install_job(std::shared_ptr<Shared> shared, std::uint64_t job_id,
                                  std::shared_ptr<const Release> release, UpdateBytes bytes,
                                  base::BlockingPool& pool) {
  // Holds its own references to the release and the bytes, so both outlive the coroutine if it is
  // cancelled while the pool thread is still installing.
  auto install = [release, bytes] { return release->install(*bytes); };
  auto done = co_await commands::run_job(pool, std::move(install));
  // Two layers of failure: the outer one means the pool job itself did not finish, the inner one
  // is the install's own error.
  if (!done) {
    shared->fail(job_id, FailureKind::Install, "the install stopped: " + done.error());
  } else if (!*done) {
    const auto& error = done->error();
    shared->fail(job_id,
                 error.kind == InstallError::Kind::AuthenticationCancelled
                     ? FailureKind::AuthenticationCancelled
                     : FailureKind::Install,
                 error.text);
  } else {
    spdlog::info("Installed the update; a restart starts it");
    shared->change_for(job_id, Installed{});
  }
}

asio::awaitable<void> download_job(std::shared_ptr<Shared> shared, std::uint64_t job_id,
                                   std::shared_ptr<const Release> release, std::shared_ptr<RetrySignal> retry,
                                   base::BlockingPool& pool) {
  const auto& settings = shared->settings();
  const auto url = release->download_url();
  Partial partial;
  // Pauses double up to the ceiling: with a first delay of 2 s and a longest of 30 s they run 2,
  // 4, 8, 16, 30, 30.
  auto delay = settings.first_retry_delay;
  std::uint32_t server_failures = 0;
  while (true) {
    auto received_before = partial.received;
    auto outcome = co_await attempt(*shared, job_id, url, partial, pool);
    if (!outcome) co_return;
    if (*outcome) break;
    const auto& failure = outcome->error();
    if (const auto* error = std::get_if<DownloadError>(&failure)) {
      shared->fail(job_id, FailureKind::Download, error->text());
      co_return;
    }
    const auto& retried = std::get<Failure>(failure);
    // Any byte gained counts as progress, so a slow connection that keeps breaking starts again
    // with short pauses and a fresh failure count.
    if (partial.received > received_before) {
      delay = settings.first_retry_delay;
      server_failures = 0;
    }
    auto cause = RetryCause::Offline;
    if (retried.cls == Failure::Class::Server) {
      cause = RetryCause::Server;
      // With a limit of 3 the third server failure ends the job. Offline failures do not add to
      // the count and have no limit of their own.
      if (++server_failures >= settings.server_failure_limit) {
        shared->fail(job_id, FailureKind::Download,
                     DownloadError{DownloadError::Kind::ServerKeptFailing, retried.status, 0, {}}.text());
        co_return;
      }
    }
    if (!co_await pause(*shared, job_id, *retry,
                        progress::Retrying{partial.total, partial.buffer.size(), cause}, delay))
      co_return;
    delay = std::min(delay * 2, settings.longest_retry_delay);
  }

  // Moved into a shared constant vector, so the check, the state and the install use the same
  // bytes without a copy.
  auto file = std::make_shared<const std::vector<std::uint8_t>>(std::move(partial.buffer));
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  auto check = [file, sig = release->signature(), key = release->public_key()] {
    return signature::verify(*file, key, sig);
  };
  auto checked = co_await commands::run_job(pool, std::move(check));
  if (!checked) {
    shared->fail(job_id, FailureKind::Signature, "the signature check stopped: " + checked.error());
    co_return;
  }
  // Bytes that fail the check go no further: neither the state nor the install receives them.
  if (!*checked) {
    shared->fail(job_id, FailureKind::Signature, checked->error());
    co_return;
  }
  spdlog::info("Downloaded the update and checked its signature ({} bytes)", file->size());
  if (!settings.install_after_download) {
    shared->change_for(job_id, VerifiedInstallAtExit{}, file);
    co_return;
  }
  // The install follows only if the state accepted the change. It runs within this job, so the
  // same abort handle covers it.
  if (shared->change_for(job_id, VerifiedInstallNext{}, file))
    co_await install_job(shared, job_id, std::move(release), std::move(file), pool);
}

namespace {

// Starts a job and returns the function that cancels it. The completion handler and the abort
// handle both hold the signal, so it lives as long as either needs it.
AbortHandle spawn(asio::any_io_executor executor, std::function<asio::awaitable<void>()> make) {
  // A cancellation signal must not be emitted while the job is using its slot on another thread;
  // the strand runs the two one after the other.
  auto strand = asio::make_strand(executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, make(), asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& aborted) {
                       // The cancel of the job: nothing to report.
                     } catch (const std::exception& other) {
                       spdlog::warn("The update job stopped: {}", other.what());
                     }
                   }
                 }));
  // A coroutine started with co_spawn reacts by default to terminal cancellation only, so a weaker
  // type would be ignored.
  return
      [strand, signal] { asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); }); };
}

}  // namespace

AbortHandle AsioJobRunner::spawn_download(std::shared_ptr<Shared> shared, std::uint64_t job_id,
                                          std::shared_ptr<const Release> release,
                                          std::shared_ptr<RetrySignal> retry) {
  // A local reference lets the lambda capture the pool itself instead of this, so the job does not
  // need the runner to stay alive. The pool must outlive the job.
  auto& pool = pool_;
  return spawn(executor_, [=, &pool] { return download_job(shared, job_id, release, retry, pool); });
}

AbortHandle AsioJobRunner::spawn_install(std::shared_ptr<Shared> shared, std::uint64_t job_id,
                                         std::shared_ptr<const Release> release, UpdateBytes bytes) {
  auto& pool = pool_;
  return spawn(executor_, [=, &pool] { return install_job(shared, job_id, release, bytes, pool); });
}

}  // namespace corvane::updater
