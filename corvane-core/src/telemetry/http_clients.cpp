// The feature-flag and crash-report clients over libcurl: requests, bounded reads and the send queue.
#include "telemetry/http_clients.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "base/blocking_pool.h"
#include "base/run_blocking.h"
#include "base/uuid.h"
#include "corvane_version.h"

namespace corvane::telemetry {
namespace {

// Carries flag questions and crash reports over blocking HTTP requests, all made by
// service_request, which bounds both time and answer size. Flag requests run on a blocking pool
// and are awaited from coroutines. Crash reports are turned into JSON on the capturing thread, put
// in a bounded queue and posted one at a time by a thread the crash client owns, so capture does
// no network work itself. The two factories near the end are what the flag service and the error
// tracker take to make their clients.
struct HttpAnswer {
  long status = 0;
  std::string body;
};

// One blocking request; the error is libcurl's text.
std::expected<HttpAnswer, std::string> service_request(const std::string& url, const std::string* json_body,
                                                       const std::vector<std::string>& headers,
                                                       std::chrono::milliseconds timeout,
                                                       std::uint64_t answer_limit) {
  // Without a JSON body this is a GET, with one a POST. An HTTP error status is still an answer
  // here, so callers must check it; redirects are not followed and come back as their 3xx status.
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(std::string("cannot start an HTTP client"));
  HttpAnswer answer;
  struct Sink {
    std::string* body;
    std::uint64_t limit;
  } sink{&answer.body, answer_limit};
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (json_body) list = curl_slist_append(list, "Content-Type: application/json");
  // libcurl copies the URL but neither the header list nor the POST body, so both must stay alive
  // until curl_easy_perform returns.
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "corvane/" CORVANE_VERSION);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Any other scheme, such as file, is refused by libcurl.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Requests run on several threads, where libcurl's signal-based time-outs must not be used.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  if (json_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, json_body->data());
    // The explicit size keeps libcurl from measuring the body with strlen.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
  }
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  // The plus sign turns the lambda into a plain function pointer, which a variadic C function
  // needs.
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* user) {
        auto* s = static_cast<Sink*>(user);
        // Returning fewer bytes than were given makes libcurl abort, so an oversized answer
        // becomes an error and is never passed on cut short. With a limit of 65536 and 65000 bytes
        // held, a chunk of 536 still fits and one of 537 ends the request.
        if (s->body->size() + size * n > s->limit) return std::size_t{0};
        s->body->append(data, size * n);
        return size * n;
      });
  auto code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  // The buffer stays empty when libcurl has no detail to add; the general text for the code is
  // used then.
  if (code != CURLE_OK) return std::unexpected(error[0] ? std::string(error) : curl_easy_strerror(code));
  return answer;
}

using FlagsAndPayloads = std::pair<feature_flags::FlagMap, feature_flags::PayloadMap>;

std::expected<FlagsAndPayloads, std::string> fetch_flags(const feature_flags::FeatureFlagConfig& config,
                                                         const std::string& distinct_id) {
  const std::string body =
      nlohmann::json{{"api_key", config.project_key}, {"distinct_id", distinct_id}}.dump();
  const auto& limits = base::kTelemetryLimits;
  auto answer =
      service_request(config.endpoint + "/flags", &body, {},
                      std::chrono::milliseconds(limits.flag_request_timeout_ms), limits.flag_answer_bytes);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(fmt::format("HTTP {}", answer->status));
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // turns into an error.
  auto json = nlohmann::json::parse(answer->body, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return std::unexpected(std::string("the answer is not a JSON object"));
  FlagsAndPayloads out;
  // A missing or mistyped "flags" leaves the map empty without an error. Values that are neither
  // boolean nor string are skipped: {"a": true, "b": "left", "c": 3} yields a and b only.
  if (auto flags = json.find("flags"); flags != json.end() && flags->is_object()) {
    for (const auto& [name, value] : flags->items()) {
      if (value.is_boolean()) out.first[name] = value.get<bool>();
      if (value.is_string()) out.first[name] = value.get<std::string>();
    }
  }
  if (auto payloads = json.find("payloads"); payloads != json.end() && payloads->is_object()) {
    for (const auto& [name, value] : payloads->items()) out.second[name] = value;
  }
  return out;
}

class HttpFlagClient final : public feature_flags::FeatureFlagClient {
 public:
  HttpFlagClient(feature_flags::FeatureFlagConfig config, base::BlockingPool* pool)
      : config_(std::move(config)), pool_(pool) {}

  // There is no request for a single flag: each call fetches the whole set and picks one, so it
  // costs as much as reading them all.
  boost::asio::awaitable<std::expected<std::optional<feature_flags::FlagValue>, std::string>> get_flag(
      std::string key, std::string distinct_id) override {
    auto reading = get_all_flags_and_payloads(std::move(distinct_id));
    auto all = co_await std::move(reading);
    if (!all) co_return std::unexpected(all.error());
    auto it = all->first.find(key);
    if (it == all->first.end()) co_return std::nullopt;
    co_return it->second;
  }

  boost::asio::awaitable<std::expected<FlagsAndPayloads, std::string>> get_all_flags_and_payloads(
      std::string distinct_id) override {
    // The job gets its own copies of the configuration and id, so it reads nothing of this object
    // from the pool's thread.
    auto work = [config = config_, id = std::move(distinct_id)] { return fetch_flags(config, id); };
    auto job = base::run_blocking(pool_ ? *pool_ : base::blocking_pool(), std::move(work));
    co_return co_await std::move(job);
  }

 private:
  feature_flags::FeatureFlagConfig config_;
  base::BlockingPool* pool_;  // null: the process's pool at each request
};

std::string crash_level_text(error_tracking::ErrorTrackingLevel level) {
  using L = error_tracking::ErrorTrackingLevel;
  switch (level) {
    case L::Fatal:
      return "fatal";
    case L::Error:
      return "error";
    case L::Warning:
      return "warning";
    case L::Info:
      return "info";
    case L::Debug:
      return "debug";
  }
  // Reached only by a value outside the named levels.
  return "error";
}

double report_now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The service takes an event id as 32 hex digits; the caller is given the same id in the
// hyphenated UUID form, the form every other id of the program has.
std::string service_event_id(std::string_view uuid) {
  std::string out;
  for (char c : uuid)
    if (c != '-') out += c;
  return out;
}

// mu_ guards the queue, both flags and the minute window. options_, limits_ and url_ are set
// before the sender thread starts and not changed after, so they are read without it.
class HttpCrashClient final : public error_tracking::CrashReportClient {
 public:
  HttpCrashClient(error_tracking::CrashReportClientOptions options, CrashReportSendLimits limits)
      : options_(std::move(options)), limits_(limits) {
    const auto& dsn = options_.dsn;
    // A host with a colon is an IPv6 address and needs brackets to keep it apart from the port.
    // With port 9000, path "a" and project 7 the URL ends in ":9000/a/api/7/events".
    std::string host = dsn.host.find(':') != std::string::npos ? "[" + dsn.host + "]" : dsn.host;
    url_ = fmt::format("{}://{}{}/{}api/{}/events", dsn.scheme, host,
                       dsn.port ? fmt::format(":{}", *dsn.port) : "", dsn.path.empty() ? "" : dsn.path + "/",
                       dsn.project_id);
    // Started last, because send_loop reads url_.
    sender_ = std::thread([this] { send_loop(); });
  }
  // close joins the thread; destroying a std::thread that is still joinable would end the program.
  ~HttpCrashClient() override { close(); }

  bool is_active() const override { return true; }

  // A real id means the report was queued, not that it arrived. Each refusal gives the nil id, and
  // the caller is never made to wait for room.
  std::string capture(const error_tracking::ReportEvent& event) override {
    // The nil id: nothing was sent.
    static const std::string kNothingSent = "00000000-0000-0000-0000-000000000000";
    if (options_.sample_rate < 1.0f) {
      // One generator per thread needs no lock. A rate of 0.25 keeps draws below 0.25, and a rate
      // of 0 keeps none.
      static thread_local std::mt19937 random{std::random_device{}()};
      if (std::uniform_real_distribution<float>(0, 1)(random) >= options_.sample_rate) return kNothingSent;
    }
    auto id = base::new_uuid_v4();
    // The replace handler swaps invalid UTF-8 for a replacement character; the default handler
    // would throw out of capture.
    auto body = crash_report_json(event, service_event_id(id), options_)
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (body.size() > limits_.event_bytes) return kNothingSent;
    std::lock_guard lock(mu_);
    // Tested before the minute count, so a report refused for a full queue does not use up the
    // allowance.
    if (closed_ || queue_.size() >= limits_.queue_events) return kNothingSent;
    auto now = std::chrono::steady_clock::now();
    // The window is fixed, not sliding: it opens with the first report that finds the old one at
    // least a minute old. With a limit of 10, the eleventh report in a window is refused until
    // that minute has passed.
    if (now - window_start_ >= std::chrono::minutes(1)) {
      window_start_ = now;
      window_count_ = 0;
    }
    if (window_count_ >= limits_.events_per_minute) return kNothingSent;
    ++window_count_;
    queue_.push_back(std::move(body));
    wake_.notify_all();
    return id;
  }

  bool flush(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    // sending_ is needed because a report in flight has already left the queue. True means all
    // reports were dealt with, including those dropped on failure; on a time-out they stay queued.
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
  }

  // Waits for the sender to work through what is queued, which can take up to one request time-out
  // per report. The lock is released before the join, since the sender needs it to finish.
  void close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    wake_.notify_all();
    if (sender_.joinable()) sender_.join();
  }

 private:
  void send_loop() {
    const std::vector<std::string> headers{"X-Corvane-Report-Key: " + options_.dsn.public_key};
    while (true) {
      std::string body;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        // Closing alone does not end the loop; it ends once the queue is empty too.
        if (queue_.empty()) return;
        body = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so flush cannot see an empty queue while this report
        // is still unsent.
        sending_ = true;
      }
      // What cannot be sent is dropped: a report never waits for the network to come back.
      auto sent = service_request(url_, &body, headers, limits_.request_timeout, 64 * 1024);
      // Integer division accepts the whole 2xx range: 204 / 100 is 2, while 302 / 100 is 3 and
      // counts as a failure.
      if (!sent || sent->status / 100 != 2)
        spdlog::debug("A crash report was dropped: {}",
                      sent ? fmt::format("HTTP {}", sent->status) : sent.error());
      {
        std::lock_guard lock(mu_);
        sending_ = false;
      }
      idle_.notify_all();
    }
  }

  error_tracking::CrashReportClientOptions options_;
  CrashReportSendLimits limits_;
  std::string url_;
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point window_start_{};
  std::uint32_t window_count_ = 0;
  std::thread sender_;
};

}  // namespace

// The returned coroutine uses the closure's pool and the config reference after its wait, so both
// must outlive it; FeatureFlagService keeps them as members. A pool passed here must also outlive
// the client.
feature_flags::FeatureFlagClientFactory http_feature_flag_client_factory(base::BlockingPool* pool) {
  return [pool](const feature_flags::FeatureFlagConfig& config)
             -> boost::asio::awaitable<std::shared_ptr<feature_flags::FeatureFlagClient>> {
    // Creation asks the service once. Only a creation that outlasts the service's time limit means
    // "no client"; a service that cannot be reached yet (the program started offline) still gets
    // a client, whose every later request asks again, so the flags come once the network does.
    auto work = [config] {
      // The status is not looked at, so even an HTTP 500 counts as reached. The 10 seconds allowed
      // here exceed the flag service's default limit of 5 for the whole creation.
      return service_request(config.endpoint + "/flags", nullptr, {}, std::chrono::seconds(10), 1 << 16);
    };
    auto job = base::run_blocking(pool ? *pool : base::blocking_pool(), std::move(work));
    auto reached = co_await std::move(job);
    if (!reached) spdlog::warn("The feature flag service cannot be reached yet: {}", reached.error());
    co_return std::make_shared<HttpFlagClient>(config, pool);
  };
}

error_tracking::CrashReportClientFactory http_crash_report_client_factory(CrashReportSendLimits limits) {
  return [limits](const error_tracking::CrashReportClientOptions& options)
             -> std::shared_ptr<error_tracking::CrashReportClient> {
    // Null tells the caller that no client can be made; no sender thread is started.
    if (options.dsn.scheme != "http" && options.dsn.scheme != "https") return nullptr;
    return std::make_shared<HttpCrashClient>(options, limits);
  };
}

// Optional parts are left out when absent, while tags, extra and breadcrumbs are written even when
// empty.
nlohmann::json crash_report_json(const error_tracking::ReportEvent& event, const std::string& event_id,
                                 const error_tracking::CrashReportClientOptions& options) {
  nlohmann::json out;
  out["event_id"] = event_id;
  out["timestamp"] = report_now_seconds();
  // The scope's level wins: an Error event under a scope set to Warning goes out as "warning".
  out["level"] = crash_level_text(event.scope.level.value_or(event.level));
  out["platform"] = "native";
  if (options.release) out["release"] = *options.release;
  if (options.environment) out["environment"] = *options.environment;
  if (event.message) out["message"] = *event.message;
  if (event.error) {
    nlohmann::json values = nlohmann::json::array();
    // Keeps the chain's order, outermost error first, one object per cause.
    for (const auto& cause : event.error->chain) values.push_back({{"value", cause}});
    out["exception"] = values;
  }
  out["tags"] = event.scope.tags;
  out["extra"] = event.scope.extras;
  if (!event.scope.fingerprint.empty()) out["fingerprint"] = event.scope.fingerprint;
  if (event.scope.user) {
    nlohmann::json user = nlohmann::json::object();
    const auto& u = *event.scope.user;
    if (u.id) user["id"] = *u.id;
    if (u.email) user["email"] = *u.email;
    if (u.username) user["username"] = *u.username;
    if (u.ip_address) user["ip_address"] = *u.ip_address;
    out["user"] = user;
  }
  nlohmann::json crumbs = nlohmann::json::array();
  for (const auto& b : event.scope.breadcrumbs) {
    nlohmann::json crumb{
        {"timestamp", b.timestamp}, {"category", b.category}, {"level", crash_level_text(b.level)}};
    if (b.message) crumb["message"] = *b.message;
    if (b.data) crumb["data"] = *b.data;
    crumbs.push_back(std::move(crumb));
  }
  out["breadcrumbs"] = std::move(crumbs);
  return out;
}

}  // namespace corvane::telemetry
