// The HTTP/2 upstream client on libnghttp2. All session state lives on one strand: a reader task
// feeds received bytes to the session, a writer task sends what the session queues, and each
// request and body read hops onto the strand for its session work. Flow-control windows open
// only as the consumer takes body bytes, so a slow client holds the origin back.
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <deque>
#include <optional>
#include <unordered_map>

#include "base/ascii.h"
#include "base/io_workers.h"
#include "base/limits.h"
#include "base/send_budget.h"
#include "base/spawn.h"
#include "proxy/strand_signal.h"
#include "proxy/upstream/clients.h"
#include "proxy/upstream/log.h"

namespace corvane::proxy::upstream {
namespace {

namespace asio = boost::asio;
// A strand, held as an executor: one made on a loop's own executor copies for free (base/io_workers.h).
using Strand = asio::any_io_executor;

constexpr std::int32_t kConnectionWindow = 5'242'880;
// A stream's receive window starts at one frame's worth and doubles, up to the most, each time its
// consumer takes all it holds while the send budget has room: an answer read as fast as it comes
// soon streams at the full window, while one whose client stopped reading holds at most the first,
// beside the batch its consumer holds (thousands of them at once, each a few KiB rather than the
// protocol's default 64 KiB twice over).
constexpr std::int32_t kStreamWindowFirst = 16'384;
constexpr std::int32_t kStreamWindowMost = 2'097'152;
constexpr std::uint32_t kMaxFrameSize = 16'384;
constexpr std::uint32_t kMaxHeaderListSize = base::kUpstreamLimits.http2_header_list_bytes;
constexpr std::size_t kMaxSendBufferPerStream = 1'048'576;
constexpr std::uint32_t kStreamsBeforeSettings = 100;
constexpr std::size_t kReadSize = 64 * 1024;
// The most answer bytes one trip to the strand hands the consumer; what it takes opens the
// stream's window, so a body held by a slow consumer stays near one window. A batch is held per
// stream while its client does not read, so it stays small: 200 stalled streams hold 12.5 MiB.
constexpr std::size_t kBodyBatchBytes = 64 * 1024;

struct StreamState {
  explicit StreamState(const Strand& strand) : signal(strand), pump(strand) {}
  std::int32_t id = -1;
  // The answer.
  std::uint16_t status = 0;
  HeaderList headers;
  HeaderList trailers;
  bool headers_done = false;
  // The header block being decoded, as SETTINGS_MAX_HEADER_LIST_SIZE counts it.
  std::size_t header_list_bytes = 0;
  std::deque<std::string> data;
  std::int32_t window = kStreamWindowFirst;
  bool ended = false;
  bool closed = false;
  bool dropped = false;  // its reader is gone
  std::optional<TransportError> error;
  StrandSignal signal;
  // The request body, pumped from its stream into `send_buf` as the session asks for it.
  ProxyBody body;
  std::string send_buf;
  std::size_t send_off = 0;
  bool body_eof = false;
  bool body_failed = false;
  StrandSignal pump;
};

// Answer frames taken off the strand in one trip, so the consumer reads them on its own thread
// without a hop per frame. `finished` holds the end (trailers or not) or the failure behind them.
struct BodyBatch {
  std::deque<std::string> data;
  std::optional<BodyResult> finished;
};

// A request as HTTP/2 header fields, built on the sender's own thread so that the session's strand,
// which every request to the origin shares, only submits it.
struct PreparedRequest {
  std::vector<std::pair<std::string, std::string>> fields;
  ProxyBody body;  // null when the request has none
};

class Session;

// The handle the senders share; when the last one goes the session winds down.
class Http2Channel final : public pool::SenderChannel, public std::enable_shared_from_this<Http2Channel> {
 public:
  explicit Http2Channel(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~Http2Channel() override;
  asio::awaitable<pool::SendResult> send(pool::UpstreamRequest request) override;
  bool is_ready() const override;
  bool is_closed() const override;

 private:
  std::shared_ptr<Session> session_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(TlsStream stream, std::string label, HeadTimeout head_timeout)
      : stream_(std::move(stream)),
        strand_(base::make_loop_strand(stream_.get_executor())),
        writable_(strand_),
        label_(std::move(label)),
        head_timeout_(head_timeout) {}
  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }

  std::expected<void, std::string> start();

  bool accepting() const { return !closed_.load() && !going_away_.load(); }
  bool closed() const { return closed_.load(); }
  const Strand& strand() const { return strand_; }

  asio::awaitable<pool::SendResult> submit(PreparedRequest request, std::shared_ptr<Http2Channel> owner);
  asio::awaitable<BodyBatch> next_body_batch(std::shared_ptr<StreamState> st);
  void drop_body(std::shared_ptr<StreamState> st);
  void release();

  // Session callbacks, called inside nghttp2 on the strand.
  int on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int on_frame_recv(const nghttp2_frame* frame);
  int on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t len);
  int on_stream_close(std::int32_t stream_id, std::uint32_t code);
  ssize_t read_body(StreamState* st, std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

 private:
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> pump_body(std::shared_ptr<StreamState> st);
  BodyBatch take_batch(StreamState& st);
  void fail_all(const TransportError& error);
  void maybe_finish();
  StreamState* state_of(std::int32_t id) {
    return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  TlsStream stream_;
  Strand strand_;
  nghttp2_session* session_ = nullptr;
  StrandSignal writable_;
  std::string label_;
  const HeadTimeout head_timeout_;
  std::unordered_map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> going_away_{false};
  bool released_ = false;
  bool ended_logged_ = false;
};

Session& self_of(void* user_data) {
  return *static_cast<Session*>(user_data);
}

int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                 const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  return self_of(user_data).on_header(frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
                                      std::string_view(reinterpret_cast<const char*>(value), valuelen));
}

int on_frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return self_of(user_data).on_frame_recv(frame);
}

int on_data_chunk_cb(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                     std::size_t len, void* user_data) {
  return self_of(user_data).on_data(stream_id, data, len);
}

int on_stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
  return self_of(user_data).on_stream_close(stream_id, error_code);
}

ssize_t read_body_cb(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                     std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
  return self_of(user_data).read_body(static_cast<StreamState*>(source->ptr), buf, length, flags);
}

// Names HTTP/2 forbids; they belong to an HTTP/1.1 hop.
bool connection_specific(std::string_view name, std::string_view value) {
  if (base::equals_ignore_ascii_case(name, "te")) return !base::equals_ignore_ascii_case(value, "trailers");
  return base::equals_ignore_ascii_case(name, "connection") ||
         base::equals_ignore_ascii_case(name, "keep-alive") ||
         base::equals_ignore_ascii_case(name, "proxy-connection") ||
         base::equals_ignore_ascii_case(name, "transfer-encoding") ||
         base::equals_ignore_ascii_case(name, "upgrade") || base::equals_ignore_ascii_case(name, "host");
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The response body: frames come from the session's strand in batches; the consumer's side
// keeps its own notion of the end so the queries need no lock.
class Http2Body final : public BodyStream {
 public:
  Http2Body(std::shared_ptr<Session> session, std::shared_ptr<Http2Channel> owner,
            std::shared_ptr<StreamState> st, std::optional<std::uint64_t> length, BodyBatch first)
      : session_(std::move(session)),
        owner_(std::move(owner)),
        st_(std::move(st)),
        remaining_(length),
        batch_(std::move(first)) {}
  ~Http2Body() override {
    if (!done_) session_->drop_body(st_);
  }

  asio::awaitable<BodyResult> next_frame() override {
    if (done_) co_return std::optional<BodyFrame>();
    if (batch_.data.empty() && !batch_.finished)
      batch_ = co_await base::run_on(session_->strand(), session_->next_body_batch(st_));
    if (!batch_.data.empty()) {
      std::string chunk = std::move(batch_.data.front());
      batch_.data.pop_front();
      if (remaining_) *remaining_ -= std::min<std::uint64_t>(*remaining_, chunk.size());
      co_return std::optional<BodyFrame>(BodyFrame::owned(std::move(chunk)));
    }
    BodyResult last = std::move(*batch_.finished);
    batch_.finished.reset();
    if (!last || !*last) done_ = true;
    co_return last;
  }
  bool is_end_stream() const override { return done_; }
  std::optional<std::uint64_t> exact_size() const override {
    if (done_) return 0;
    return remaining_;
  }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<Http2Channel> owner_;
  std::shared_ptr<StreamState> st_;
  std::optional<std::uint64_t> remaining_;
  BodyBatch batch_;
  bool done_ = false;
};

std::expected<void, std::string> Session::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return std::unexpected("out of memory");
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header_cb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv_cb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk_cb);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close_cb);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_peer_max_concurrent_streams(opt, kStreamsBeforeSettings);
  int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return std::unexpected(nghttp2_strerror(rv));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindowFirst},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv == 0) rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (rv != 0) return std::unexpected(nghttp2_strerror(rv));
  asio::co_spawn(
      strand_, [self = shared_from_this()] { return self->reader(); }, asio::detached);
  asio::co_spawn(
      strand_, [self = shared_from_this()] { return self->writer(); }, asio::detached);
  return {};
}

asio::awaitable<void> Session::reader() {
  std::string buf(kReadSize, '\0');
  while (!closed_) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        fail_all(TransportError::of(TransportError::Kind::Incomplete));
      } else if (ec == asio::error::operation_aborted || released_) {
        fail_all(TransportError::of(TransportError::Kind::Canceled));
      } else {
        TransportError e = TransportError::of(TransportError::Kind::Io);
        e.io = ec;
        fail_all(e);
      }
      break;
    }
    auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf.data()), n);
    if (used < 0) {
      fail_all(TransportError::of(TransportError::Kind::Malformed,
                                  fmt::format("http2 error: {}", nghttp2_strerror(int(used)))));
      break;
    }
    writable_.notify();
  }
  writable_.notify();
}

asio::awaitable<void> Session::writer() {
  std::string out;
  while (true) {
    out.clear();
    while (!closed_ && out.size() < 64 * 1024) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fail_all(TransportError::of(TransportError::Kind::Malformed,
                                    fmt::format("http2 error: {}", nghttp2_strerror(int(n)))));
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      auto [ec, written] =
          co_await asio::async_write(stream_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        TransportError e = TransportError::of(TransportError::Kind::Io);
        e.io = ec;
        fail_all(e);
      }
      continue;
    }
    if (closed_) break;
    if (released_ && streams_.empty()) {
      // Every handle is gone and nothing is in flight: the GOAWAY is out, close the connection.
      closed_ = true;
      boost::system::error_code ignored;
      stream_.lowest_layer().close(ignored);
      break;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      closed_ = true;
      boost::system::error_code ignored;
      stream_.lowest_layer().close(ignored);
      break;
    }
    co_await writable_.wait();
  }
}

void Session::fail_all(const TransportError& error) {
  if (!closed_.exchange(true) && !ended_logged_ &&
      !(released_ && error.kind == TransportError::Kind::Canceled)) {
    ended_logged_ = true;
    if (error.kind != TransportError::Kind::Incomplete || !streams_.empty())
      log_driver_termination(label_, error);
  }
  for (auto& [id, st] : streams_) {
    if (!st->ended) st->error = error;
    st->closed = true;
    st->signal.notify();
    st->pump.notify();
  }
  streams_.clear();
  boost::system::error_code ignored;
  stream_.lowest_layer().close(ignored);
  writable_.notify();
}

PreparedRequest prepare_request(pool::UpstreamRequest request) {
  // The absolute target carries scheme and authority; the path follows them.
  std::string scheme = "https", authority, path = request.target;
  if (auto sep = request.target.find("://"); sep != std::string::npos) {
    scheme = request.target.substr(0, sep);
    auto rest = request.target.substr(sep + 3);
    auto slash = rest.find('/');
    authority = rest.substr(0, slash);
    path = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  if (authority.empty()) {
    if (auto host = find_header(request.headers, "host")) authority = std::string(*host);
  }
  PreparedRequest out;
  auto& fields = out.fields;
  fields.reserve(request.headers.size() + 4);
  fields.emplace_back(":method", std::move(request.method));
  fields.emplace_back(":scheme", std::move(scheme));
  fields.emplace_back(":authority", std::move(authority));
  fields.emplace_back(":path", std::move(path));
  for (auto& [name, value] : request.headers) {
    if (connection_specific(name, value)) continue;
    fields.emplace_back(base::ascii_lowercase(name), std::move(value));
  }
  const bool has_body = request.body && !(request.body->is_end_stream() && request.body->exact_size() == 0);
  if (has_body) out.body = std::move(request.body);
  return out;
}

asio::awaitable<pool::SendResult> Session::submit(PreparedRequest request,
                                                  std::shared_ptr<Http2Channel> owner) {
  if (!accepting()) {
    auto refused = TransportError::of(TransportError::Kind::Canceled, "connection was not ready");
    refused.unprocessed = true;  // nothing of it went out
    co_return std::unexpected(std::move(refused));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(request.fields.size());
  for (const auto& [n, v] : request.fields) nva.push_back(make_nv(n, v));

  auto st = std::make_shared<StreamState>(strand_);
  const bool has_body = request.body != nullptr;
  st->body = std::move(request.body);
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = read_body_cb;
  auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr,
                                   st.get());
  if (id < 0)
    co_return std::unexpected(TransportError::of(TransportError::Kind::Malformed, nghttp2_strerror(id)));
  st->id = id;
  streams_.emplace(id, st);
  writable_.notify();
  if (has_body) asio::co_spawn(strand_, pump_body(st), asio::detached);
  // A request given up before its answer came (its client went away, or the head came too late)
  // is dropped as an unread body is: left alone, what arrives for it would hold the connection's
  // window shut for every other stream, for good.
  struct GivenUp {
    ~GivenUp() {
      if (st) session->drop_body(std::move(st));
    }
    Session* session;
    std::shared_ptr<StreamState> st;
  } given_up{this, st};
  // The head's time limit starts once the request has been written (its body taken whole), as
  // over HTTP/1.1. A late head cancels the stream; the session goes on for the other streams.
  std::optional<asio::steady_timer> head_limit;
  auto late = std::make_shared<bool>(false);
  while (!st->headers_done && !st->error && !*late) {
    if (!head_limit && (!has_body || st->body_eof)) {
      head_limit.emplace(strand_, head_timeout_);
      head_limit->async_wait([st, late](boost::system::error_code ec) {
        if (ec) return;
        *late = true;
        st->signal.notify();
      });
    }
    co_await st->signal.wait();
  }
  if (head_limit) head_limit->cancel();
  if (!st->headers_done && !st->error)
    co_return std::unexpected(TransportError::of(TransportError::Kind::Timeout));
  given_up.st.reset();
  if (st->error) co_return std::unexpected(*st->error);
  pool::UpstreamResponse out;
  out.version = 20;
  out.status = st->status;
  out.headers = std::move(st->headers);
  std::optional<std::uint64_t> length;
  if (auto cl = find_header(out.headers, "content-length")) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (ec == std::errc() && p == cl->data() + cl->size()) length = v;
  }
  if (st->ended && st->data.empty()) length = 0;
  // What arrived with the head (all of a small answer) goes with it, saving the consumer a trip.
  BodyBatch first = take_batch(*st);
  out.body = std::make_unique<Http2Body>(shared_from_this(), std::move(owner), st, length, std::move(first));
  co_return out;
}

asio::awaitable<void> Session::pump_body(std::shared_ptr<StreamState> st) {
  while (!st->closed && st->body) {
    if (st->send_buf.size() - st->send_off >= kMaxSendBufferPerStream) {
      co_await st->pump.wait();
      continue;
    }
    auto frame = co_await st->body->next_frame();
    if (st->closed) break;
    if (!frame) {
      st->body_failed = true;
    } else if (!*frame) {
      st->body_eof = true;
    } else if ((*frame)->is_data()) {
      if (st->send_off > 0 && st->send_off == st->send_buf.size()) {
        st->send_buf.clear();
        st->send_off = 0;
      }
      st->send_buf.append((*frame)->data());
    }
    nghttp2_session_resume_data(session_, st->id);
    writable_.notify();
    // The request is written: its answer's head limit may start.
    if (st->body_eof) st->signal.notify();
    if (st->body_eof || st->body_failed) break;
  }
  st->body.reset();
}

ssize_t Session::read_body(StreamState* st, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  const std::size_t avail = st->send_buf.size() - st->send_off;
  if (avail > 0) {
    const std::size_t n = std::min(avail, length);
    std::memcpy(buf, st->send_buf.data() + st->send_off, n);
    st->send_off += n;
    if (st->send_off == st->send_buf.size()) {
      st->send_buf.clear();
      st->send_off = 0;
    }
    st->pump.notify();
    if (st->send_off == 0 && st->body_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (st->body_eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  // A request body that failed midway resets its stream.
  if (st->body_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  return NGHTTP2_ERR_DEFERRED;
}

int Session::on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  StreamState* st = state_of(frame->hd.stream_id);
  if (!st) return 0;
  // The limit advertised to the origin holds: counted before the field is kept, since a few bytes
  // of HPACK can name one table entry thousands of times. nghttp2 decodes the rest of the block
  // without calling back, keeping the HPACK state in step, and only this stream ends.
  const std::size_t field_bytes = name.size() + value.size() + 32;
  if (field_bytes > kMaxHeaderListSize - std::min<std::size_t>(kMaxHeaderListSize, st->header_list_bytes)) {
    st->headers = {};
    st->trailers = {};
    st->error = TransportError::of(
        TransportError::Kind::Malformed,
        fmt::format("the origin sent a header list larger than {} bytes", kMaxHeaderListSize));
    st->signal.notify();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    writable_.notify();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  st->header_list_bytes += field_bytes;
  if (name == ":status") {
    unsigned status = 0;
    std::from_chars(value.data(), value.data() + value.size(), status);
    st->status = static_cast<std::uint16_t>(status);
    st->headers.clear();
    return 0;
  }
  if (!name.empty() && name.front() == ':') return 0;
  (st->headers_done ? st->trailers : st->headers).emplace_back(std::string(name), std::string(value));
  return 0;
}

int Session::on_frame_recv(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    going_away_ = true;
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  StreamState* st = state_of(frame->hd.stream_id);
  if (!st) return 0;
  // Each block (an interim answer, the answer, the trailers) counts afresh.
  if (frame->hd.type == NGHTTP2_HEADERS) st->header_list_bytes = 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !st->headers_done) {
    // An interim answer is skipped; the final one follows on the same stream.
    if (st->status / 100 == 1 && st->status != 101) {
      st->status = 0;
      st->headers.clear();
    } else {
      st->headers_done = true;
    }
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->ended = true;
  st->signal.notify();
  return 0;
}

int Session::on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t len) {
  StreamState* st = state_of(stream_id);
  if (!st || st->closed || st->dropped) {
    nghttp2_session_consume(session_, stream_id, len);
    return 0;
  }
  // An answer arrives in pieces cut at TLS record and frame edges, often a few bytes long. Joined
  // up to a batch they travel on as one frame: one hop to the consumer, one append to the capture
  // and full records towards the client, where each piece would be a record and a send of its own.
  const char* bytes = reinterpret_cast<const char*>(data);
  if (!st->data.empty() && st->data.back().size() + len <= kBodyBatchBytes) {
    std::string& back = st->data.back();
    // Room for what the stream's window lets arrive before the consumer takes some, up to a
    // batch: a stream whose client stopped reading holds its first window, not a batch's room.
    if (back.capacity() < back.size() + len)
      back.reserve(std::min<std::size_t>(
          kBodyBatchBytes, std::max<std::size_t>(back.size() + len, static_cast<std::size_t>(st->window))));
    back.append(bytes, len);
  } else {
    st->data.emplace_back(bytes, len);
  }
  st->signal.notify();
  return 0;
}

int Session::on_stream_close(std::int32_t stream_id, std::uint32_t code) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  auto st = it->second;
  streams_.erase(it);
  st->closed = true;
  if (!st->ended && !st->error) {
    if (code == NGHTTP2_NO_ERROR && st->headers_done)
      st->ended = true;
    else
      st->error = TransportError::of(TransportError::Kind::Io,
                                     fmt::format("stream error received: {}", nghttp2_http2_strerror(code)));
    // The origin refused the stream, or it lay above the last one a GOAWAY let through (which the
    // session closes as refused, as it does a request it could not send once a GOAWAY came): the
    // origin never acted on it.
    if (st->error && code == NGHTTP2_REFUSED_STREAM && !st->headers_done) st->error->unprocessed = true;
  }
  st->signal.notify();
  st->pump.notify();
  maybe_finish();
  return 0;
}

// Takes what the stream holds, up to one batch, and the end when nothing remains behind it. The
// bytes taken count as consumed: the stream's window opens for them.
BodyBatch Session::take_batch(StreamState& st) {
  BodyBatch batch;
  std::size_t taken = 0;
  while (!st.data.empty() && (batch.data.empty() || taken + st.data.front().size() <= kBodyBatchBytes)) {
    taken += st.data.front().size();
    batch.data.push_back(std::move(st.data.front()));
    st.data.pop_front();
  }
  if (taken > 0 && !closed_) {
    nghttp2_session_consume(session_, st.id, taken);
    if (st.data.empty() && st.window < kStreamWindowMost && !base::client_send_budget().spent()) {
      st.window = std::min(2 * st.window, kStreamWindowMost);
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, st.id, st.window);
    }
    writable_.notify();
  }
  if (!st.data.empty()) return batch;
  if (st.ended) {
    if (!st.trailers.empty())
      batch.finished.emplace(
          std::optional<BodyFrame>(BodyFrame::trailer_block(std::exchange(st.trailers, {}))));
    else
      batch.finished.emplace(std::optional<BodyFrame>());
  } else if (st.error) {
    batch.finished.emplace(std::unexpected(*st.error));
  } else if (st.closed) {
    batch.finished.emplace(std::unexpected(TransportError::of(TransportError::Kind::Incomplete)));
  }
  return batch;
}

asio::awaitable<BodyBatch> Session::next_body_batch(std::shared_ptr<StreamState> st) {
  while (true) {
    BodyBatch batch = take_batch(*st);
    if (!batch.data.empty() || batch.finished) co_return batch;
    co_await st->signal.wait();
  }
}

void Session::drop_body(std::shared_ptr<StreamState> st) {
  asio::post(strand_, [self = shared_from_this(), st] {
    // What arrives before the reset closes the stream is nobody's either.
    st->dropped = true;
    std::size_t unread = 0;
    for (const auto& chunk : st->data) unread += chunk.size();
    st->data.clear();
    if (self->closed_) return;
    if (unread > 0) nghttp2_session_consume(self->session_, st->id, unread);
    if (!st->closed) nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    self->writable_.notify();
  });
}

void Session::release() {
  asio::post(strand_, [self = shared_from_this()] {
    self->released_ = true;
    self->maybe_finish();
  });
}

void Session::maybe_finish() {
  if (!released_ || !streams_.empty() || closed_) return;
  going_away_ = true;
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  writable_.notify();
}

Http2Channel::~Http2Channel() {
  session_->release();
}

asio::awaitable<pool::SendResult> Http2Channel::send(pool::UpstreamRequest request) {
  auto prepared = prepare_request(std::move(request));
  auto result =
      co_await base::run_on(session_->strand(), session_->submit(std::move(prepared), shared_from_this()));
  co_return result;
}

bool Http2Channel::is_ready() const {
  return session_->accepting();
}

bool Http2Channel::is_closed() const {
  return !session_->accepting();
}

// Moves a connected socket with no operation in flight onto `loop`: from then on its readiness is
// watched there, by the thread that runs the session, so no read or write completes on one thread
// only to be handed to another.
std::expected<void, std::string> move_to_loop(asio::ip::tcp::socket& socket,
                                              const asio::any_io_executor& loop) {
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return std::unexpected(ec.message());
  const auto fd = socket.release(ec);
  if (ec) return std::unexpected(ec.message());
  asio::ip::tcp::socket moved(loop);
  if (moved.assign(protocol, fd, ec); ec) {
    ::close(fd);
    return std::unexpected(ec.message());
  }
  socket = std::move(moved);
  return {};
}

}  // namespace

std::expected<std::shared_ptr<pool::SenderChannel>, std::string> make_http2_channel(
    TlsStream stream, std::string label, HeadTimeout head_timeout,
    std::optional<asio::any_io_executor> session_loop) {
  if (session_loop) {
    if (auto moved = move_to_loop(*stream.tcp_socket(), *session_loop); !moved)
      return std::unexpected(moved.error());
  }
  auto session = std::make_shared<Session>(std::move(stream), std::move(label), head_timeout);
  if (auto started = session->start(); !started) return std::unexpected(started.error());
  return std::make_shared<Http2Channel>(std::move(session));
}

}  // namespace corvane::proxy::upstream
