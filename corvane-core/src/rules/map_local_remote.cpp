// The remote-URL source of map local.

#include "rules/map_local_remote.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <limits>
#include <thread>

#include "base/ascii.h"
#include "network/fair_semaphore.h"
#include "rules/map_local_log.h"

namespace corvane::rules {

namespace asio = boost::asio;

// --- cache ---

std::optional<ResponseContent> RemoteResponseCache::get(std::string_view url) {
  if (entries_.empty()) return std::nullopt;
  auto it = entries_.find(url);
  if (it == entries_.end()) return std::nullopt;
  const auto age =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.monotonic_now() - it->second.stored);
  if (age >= kRemoteCacheTtl) {
    remove(url);
    return std::nullopt;
  }
  return it->second.content;
}

void RemoteResponseCache::insert(std::string url, ResponseContent content) {
  const uint64_t length = content.body.size();
  if (length > kRemoteCacheMaxBytes) return;
  remove(url);
  auto saturating_add = [](uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
  };
  while (!entries_.empty() && (entries_.size() >= kRemoteCacheMaxEntries ||
                               saturating_add(total_bytes_, length) > kRemoteCacheMaxBytes)) {
    auto earliest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.stored < b.second.stored;
    });
    remove(earliest->first);
  }
  total_bytes_ = saturating_add(total_bytes_, length);
  entries_.insert_or_assign(std::move(url), Entry{std::move(content), clock_.monotonic_now()});
}

void RemoteResponseCache::remove(std::string_view url) {
  auto it = entries_.find(url);
  if (it == entries_.end()) return;
  const uint64_t length = it->second.content.body.size();
  total_bytes_ = total_bytes_ > length ? total_bytes_ - length : 0;
  entries_.erase(it);
}

void RemoteResponseCache::clear() {
  entries_.clear();
  total_bytes_ = 0;
}

std::vector<models::MapLocalHeader> copy_remote_response_headers(const http::HeaderList& headers) {
  std::vector<models::MapLocalHeader> out;
  for (const std::string_view name : {"content-type", "content-disposition", "content-language"}) {
    auto it = std::find_if(headers.begin(), headers.end(), [&](const http::HeaderPair& p) {
      return base::equals_ignore_ascii_case(p.first, name);
    });
    if (it == headers.end()) continue;
    const bool printable = std::all_of(it->second.begin(), it->second.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (printable) out.push_back(models::MapLocalHeader{std::string(name), it->second});
  }
  return out;
}

// --- the HTTP client ---

namespace {

struct FetchOutcome {
  enum class Kind { Ok, FetchFailed, TooLarge, ReadFailed, Abandoned };
  Kind kind = Kind::FetchFailed;
  std::string error;
  uint16_t status = 0;
  http::HeaderList headers;
  std::string body;
};

using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, FetchOutcome)>;

std::optional<uint64_t> declared_length(const http::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!base::equals_ignore_ascii_case(name, "content-length")) continue;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size()) return n;
  }
  return std::nullopt;
}

bool has_location(const http::HeaderList& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const http::HeaderPair& p) {
    return base::equals_ignore_ascii_case(p.first, "location");
  });
}

}  // namespace

// One curl multi handle on an io_context and thread of its own (started on the first fetch), so
// its sockets and timer never outlive the loop that waits on them.
// Posted work holds the fetcher by plain pointer: its destructor runs the queue dry before the
// loop goes, and the source that owns it outlives every fetch.
class HttpFetcher {
 public:
  struct Transfer {
    CURL* easy = nullptr;
    curl_slist* request_headers = nullptr;
    std::shared_ptr<OutcomeChannel> channel;
    FetchOutcome outcome;
    bool final_head = false;  // the head whose body curl hands over has ended
    char error_buffer[CURL_ERROR_SIZE] = {};
  };

  static std::expected<std::shared_ptr<HttpFetcher>, std::string> make(RemoteSettings settings) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global)));
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return std::unexpected(std::string("curl_multi_init failed"));
    return std::shared_ptr<HttpFetcher>(new HttpFetcher(multi, settings));
  }

  ~HttpFetcher() {
    if (thread_.joinable()) {
      asio::post(io_, [this] { shut_down(); });
      work_.reset();
      thread_.join();
    } else {
      shut_down();
    }
    curl_multi_cleanup(multi_);
  }

  // Starts the GET; the outcome arrives on the transfer's channel. Returns the transfer, whose
  // abandonment the caller reports with abandon().
  std::shared_ptr<Transfer> start(const std::string& url, const std::shared_ptr<OutcomeChannel>& channel) {
    ensure_thread();
    auto transfer = std::make_shared<Transfer>();
    transfer->channel = channel;
    asio::post(io_, [this, transfer, url] { begin(transfer, url); });
    return transfer;
  }

  void abandon(const std::shared_ptr<Transfer>& transfer) {
    asio::post(io_, [this, transfer] {
      if (transfers_.contains(transfer->easy)) finish(transfer, FetchOutcome::Kind::Abandoned, {});
    });
  }

 private:
  struct Socket {
    explicit Socket(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd) {}
    asio::posix::stream_descriptor descriptor;  // curl's socket, never closed by us
    int wanted = 0;                             // CURL_POLL_IN / OUT / INOUT
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  HttpFetcher(CURLM* multi, RemoteSettings settings)
      : multi_(multi), settings_(settings), timer_(io_), work_(asio::make_work_guard(io_)) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpFetcher::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpFetcher::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  void ensure_thread() {
    std::call_once(started_, [this] { thread_ = std::thread([this] { io_.run(); }); });
  }

  // On the fetcher's thread from here on.
  void begin(const std::shared_ptr<Transfer>& t, const std::string& url) {
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
      t->outcome.error = "curl_easy_init failed";
      t->channel->try_send(boost::system::error_code(), std::move(t->outcome));
      return;
    }
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // No proxy at all: an empty proxy also overrides the proxy environment variables.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kRemoteMaxRedirects);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The body is stored as sent: our own "identity" request, and curl decodes no content coding.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    t->request_headers = curl_slist_append(t->request_headers, "accept-encoding: identity");
    t->request_headers = curl_slist_append(t->request_headers, "user-agent: Corvane Map Local");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->request_headers);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpFetcher::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpFetcher::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    transfers_.emplace(e, t);
    if (const CURLMcode added = curl_multi_add_handle(multi_, e); added != CURLM_OK) {
      t->outcome.error = curl_multi_strerror(added);
      finish(t, FetchOutcome::Kind::FetchFailed, {});
    }
  }

  // Removes the handle and sends the outcome. `error` is the text of a failed transfer.
  void finish(const std::shared_ptr<Transfer>& t, FetchOutcome::Kind kind, std::string error) {
    curl_multi_remove_handle(multi_, t->easy);
    curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->request_headers);
    t->request_headers = nullptr;
    transfers_.erase(t->easy);
    t->outcome.kind = kind;
    if (kind != FetchOutcome::Kind::Ok) {
      t->outcome.error = std::move(error);
      t->outcome.body.clear();
    }
    t->channel->try_send(boost::system::error_code(), std::move(t->outcome));
  }

  void check_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = transfers_.find(message->easy_handle);
      if (it == transfers_.end()) continue;
      auto t = it->second;
      const CURLcode code = message->data.result;
      if (code == CURLE_OK) {
        finish(t, FetchOutcome::Kind::Ok, {});
        continue;
      }
      std::string text = t->error_buffer[0] != '\0' ? std::string(t->error_buffer) : curl_easy_strerror(code);
      if (t->outcome.kind == FetchOutcome::Kind::TooLarge)
        finish(t, FetchOutcome::Kind::TooLarge, std::move(text));
      else
        finish(t, t->final_head ? FetchOutcome::Kind::ReadFailed : FetchOutcome::Kind::FetchFailed,
               std::move(text));
    }
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    FetchOutcome& o = t->outcome;
    if (line.starts_with("HTTP/")) {
      // Each response of a redirect chain starts again: the last one's head is kept.
      o.headers.clear();
      const auto space = line.find(' ');
      uint32_t status = 0;
      if (space != std::string_view::npos)
        std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
      o.status = static_cast<uint16_t>(std::min<uint32_t>(status, 65535));
      return size * count;
    }
    if (line.empty()) {
      const bool interim = o.status >= 100 && o.status < 200;
      const bool followed = o.status >= 300 && o.status < 400 && has_location(o.headers);
      if (interim || followed) return size * count;
      t->final_head = true;
      if (auto length = declared_length(o.headers); length && *length > kRemoteBodyLimitBytes) {
        o.kind = FetchOutcome::Kind::TooLarge;
        return 0;  // ends the transfer before any byte of the body is read
      }
      if (auto length = declared_length(o.headers)) o.body.reserve(static_cast<std::size_t>(*length));
      return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      o.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->outcome.body.size() + n > kRemoteBodyLimitBytes) {
      t->outcome.kind = FetchOutcome::Kind::TooLarge;
      return 0;
    }
    t->outcome.body.append(data, n);
    return n;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<HttpFetcher*>(user);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
        it->second->gone = true;
        it->second->descriptor.release();  // ends the waits; the socket stays curl's to close
        self->sockets_.erase(it);
      }
      return 0;
    }
    auto& socket = self->sockets_[fd];
    if (!socket) socket = std::make_shared<Socket>(self->io_, fd);
    socket->wanted = what;
    self->arm(fd, socket);
    return 0;
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Socket>& socket) {
    using Descriptor = asio::posix::stream_descriptor;
    if ((socket->wanted & CURL_POLL_IN) && !socket->reading)
      wait(fd, socket, Descriptor::wait_read, &Socket::reading, CURL_CSELECT_IN);
    if ((socket->wanted & CURL_POLL_OUT) && !socket->writing)
      wait(fd, socket, Descriptor::wait_write, &Socket::writing, CURL_CSELECT_OUT);
  }

  void wait(curl_socket_t fd, const std::shared_ptr<Socket>& socket,
            asio::posix::descriptor_base::wait_type type, bool Socket::*pending, int event) {
    (*socket).*pending = true;
    socket->descriptor.async_wait(type, [this, fd, socket, pending, event](boost::system::error_code ec) {
      (*socket).*pending = false;
      if (ec || socket->gone) return;
      act(fd, event, socket);
    });
  }

  void act(curl_socket_t fd, int event, const std::shared_ptr<Socket>& socket) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, event, &running);
    check_done();
    if (!socket->gone) arm(fd, socket);
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<HttpFetcher*>(user);
    self->timer_.cancel();
    if (timeout_ms < 0) return 0;
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([self](boost::system::error_code ec) {
      if (ec) return;
      int running = 0;
      curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      self->check_done();
    });
    return 0;
  }

  void shut_down() {
    while (!transfers_.empty()) finish(transfers_.begin()->second, FetchOutcome::Kind::Abandoned, {});
    timer_.cancel();
    for (auto& [fd, socket] : sockets_) {
      socket->gone = true;
      socket->descriptor.release();
    }
    sockets_.clear();
  }

  CURLM* const multi_;
  const RemoteSettings settings_;
  asio::io_context io_;
  asio::steady_timer timer_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::once_flag started_;
  std::thread thread_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
};

// --- the source ---

RemoteSource::RemoteSource(bool live, RemoteSettings settings, const base::Clock& cache_clock)
    : cache_(cache_clock) {
  if (!live) return;
  auto made = HttpFetcher::make(settings);
  if (!made) {
    map_local_log().error("Failed to initialize the Map Local remote client: {}", made.error());
    return;
  }
  fetcher_ = std::move(*made);
}

RemoteSource::~RemoteSource() = default;

std::shared_ptr<network::FairSemaphore> RemoteSource::fetch_lock(const std::string& url) {
  return fetch_locks_.get_or_insert_with(url, [] { return network::FairSemaphore::make(1); }).first;
}

void RemoteSource::invalidate(std::string_view url) {
  {
    std::lock_guard lock(cache_mu_);
    cache_.remove(url);
  }
  fetch_locks_.remove(url);
}

void RemoteSource::clear() {
  {
    std::lock_guard lock(cache_mu_);
    cache_.clear();
  }
  fetch_locks_.clear();
}

std::size_t RemoteSource::cached_entries() const {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

std::size_t RemoteSource::waiting_fetches(const std::string& url) const {
  auto lock = fetch_locks_.get(url);
  return lock ? (*lock)->waiting() : 0;
}

asio::awaitable<std::optional<ResponseContent>> RemoteSource::fetch(std::string rule_id, std::string url) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(cache_mu_);
    if (auto hit = cache_.get(url)) co_return hit;
  }
  auto semaphore = fetch_lock(url);
  network::SemaphorePermit permit;
  try {
    auto acquiring = semaphore->acquire();
    permit = co_await std::move(acquiring);
  } catch (const boost::system::system_error&) {
    co_return std::nullopt;  // abandoned while waiting
  }
  {
    std::lock_guard lock(cache_mu_);
    if (auto hit = cache_.get(url)) co_return hit;
  }
  if (!fetcher_) {
    map_local_log().error("Map Local remote client is unavailable (rule_id={})", rule_id);
    co_return std::nullopt;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<OutcomeChannel>(executor, 1);
  auto transfer = fetcher_->start(url, channel);
  // Taking the easy handle out at once when this exchange is dropped, however it ends.
  struct Abandon {
    HttpFetcher& fetcher;
    std::shared_ptr<HttpFetcher::Transfer> transfer;
    bool done = false;
    ~Abandon() {
      if (!done) fetcher.abandon(transfer);
    }
  } abandon{*fetcher_, transfer};
  auto receiving = channel->async_receive(asio::as_tuple(asio::use_awaitable));
  auto [ec, outcome] = co_await std::move(receiving);
  if (ec) co_return std::nullopt;
  abandon.done = true;
  switch (outcome.kind) {
    case FetchOutcome::Kind::Ok:
      break;
    case FetchOutcome::Kind::FetchFailed:
      map_local_log().warn("Map Local remote fetch failed: {} (rule_id={})", outcome.error, rule_id);
      co_return std::nullopt;
    case FetchOutcome::Kind::TooLarge:
      map_local_log().warn("Map Local remote response exceeds the size limit (rule_id={})", rule_id);
      co_return std::nullopt;
    case FetchOutcome::Kind::ReadFailed:
      map_local_log().warn("Map Local remote response read failed: {} (rule_id={})", outcome.error, rule_id);
      co_return std::nullopt;
    case FetchOutcome::Kind::Abandoned:
      co_return std::nullopt;
  }
  ResponseContent content;
  content.status = outcome.status;
  for (auto& header : copy_remote_response_headers(outcome.headers))
    content.headers.emplace_back(std::move(header.name), std::move(header.value));
  const std::size_t length = outcome.body.size();
  content.body = http::SharedBytes(std::move(outcome.body));
  normalize_response_headers(content.headers, url, length);
  {
    std::lock_guard lock(cache_mu_);
    cache_.insert(url, content);
  }
  co_return content;
}

}  // namespace corvane::rules
