// The HTTP/2 server on libnghttp2. All session state lives on one strand: the connection's run
// reads and feeds the session, a writer sends what the session queues, and each stream's request
// runs as a coroutine there too. Request bodies open their flow-control windows only as the handler
// takes their bytes; answer bodies are read only while the stream's send buffer has room.

#include "proxy/mitm/h2_server.h"

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "base/io_workers.h"
#include "base/send_budget.h"
#include "base/spawn.h"
#include "base/unicode.h"
#include "http/answers.h"
#include "proxy/http1/serializer.h"
#include "proxy/mitm/log.h"
#include "proxy/server/tasks.h"
#include "proxy/strand_signal.h"
#include "proxy/tunnels/upgrade.h"

namespace corvane::proxy::mitm {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
// A strand, held as an executor: one made on a loop's own executor copies for free (base/io_workers.h).
using Strand = asio::any_io_executor;

// One read of the client's frames: the most a TLS record brings, which is all one read from the
// decrypted side returns.
constexpr std::size_t kReadBytes = 16 * 1024;
constexpr std::size_t kDrainReadBytes = 64 * 1024;
constexpr std::size_t kWriteBatchBytes = 64 * 1024;
// How long a cleanly ended connection reads what the client still sends before it closes, and how
// long a stream whose answer has ended takes the rest of a request body nobody reads.
constexpr auto kLingerTime = std::chrono::seconds(1);

TransportError io_error_of(const boost::system::error_code& ec) {
  // A peer that closes without close_notify has still just closed.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return TransportError::of(TransportError::Kind::Incomplete, ec.message());
  if (ec == asio::error::operation_aborted) return TransportError::of(TransportError::Kind::Canceled);
  TransportError e = TransportError::of(TransportError::Kind::Io);
  e.io = ec;
  return e;
}

// A tunnel operation waiting on the stream. `seq` tells a late cancellation from one meant for
// the operation in place.
struct PendingIo {
  std::uint64_t seq = 0;
  asio::mutable_buffer read_into;
  asio::const_buffer write_from;
  ByteStream::IoHandler handler;
};

struct Stream {
  explicit Stream(const Strand& strand) : body_linger(strand), body_wakeup(strand), room(strand) {}

  std::int32_t id = 0;
  // The request head.
  std::string method, scheme, authority, path;
  std::optional<std::string> protocol;
  HeaderList headers;
  HeaderList trailers;
  bool head_done = false;
  // The header block being decoded, as SETTINGS_MAX_HEADER_LIST_SIZE counts it.
  std::size_t header_list_bytes = 0;
  // The request body as received and not yet handed to the handler (or the tunnel).
  std::deque<std::string> body;
  std::size_t body_off = 0;   // into body.front(), for tunnel reads
  bool body_ended = false;    // END_STREAM received
  bool body_dropped = false;  // nobody reads it any more; what comes is let through
  // Runs once the answer has ended before the request body did: the stream is reset when it fires.
  asio::steady_timer body_linger;
  bool answer_ended = false;  // END_STREAM sent
  // Ended with nothing left to hand out; read by the body's owner from any thread.
  std::atomic<bool> body_finished{false};
  StrandSignal body_wakeup;
  // The answer's bytes waiting for the session's data source, at most send_buffer_bytes, and less
  // while the process's send budget is spent (`held` counts them against it).
  std::deque<std::string> out;
  std::size_t out_off = 0;
  std::size_t queued = 0;
  base::SendHold held;
  bool out_eof = false;
  HeaderList out_trailers;
  StrandSignal room;
  // The stream's life.
  bool closed = false;
  CancellationToken reset;  // cancelled when the stream closes: its handling is dropped
  bool extended_connect() const { return method == "CONNECT" && protocol.has_value(); }
  // The tunnel's operations in flight.
  std::optional<PendingIo> pending_read;
  std::optional<PendingIo> pending_write;

  void update_finished() {
    body_finished.store(body_ended && body.empty() && trailers.empty(), std::memory_order_release);
  }
};

// Completes a handler on its own executor, never inside the call that started it.
void complete(const Strand& strand, ByteStream::IoHandler handler, boost::system::error_code ec,
              std::size_t n) {
  asio::post(strand, asio::append(std::move(handler), ec, n));
}

class Connection;

Connection& self_of(void* user_data);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ByteStream transport, InterceptedRequestHandler handler,
             std::shared_ptr<Http2ServerCounters> counters, Strand strand, Http2Deadlines deadlines)
      : transport_(std::move(transport)),
        handler_(std::move(handler)),
        counters_(std::move(counters)),
        strand_(std::move(strand)),
        writable_(strand_),
        writer_exit_(strand_),
        deadlines_(deadlines),
        read_deadline_(strand_) {}
  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  const Strand& strand() const { return strand_; }

  asio::awaitable<ServeResult> run();
  // Any thread.
  void graceful_shutdown() {
    asio::post(strand_, [self = shared_from_this()] {
      self->shutdown_requested_ = true;
      self->send_goaway();
    });
  }

  // The request body, on the strand.
  asio::awaitable<BodyResult> next_body_frame(std::shared_ptr<Stream> st);
  void drop_body(const std::shared_ptr<Stream>& st);

  // The tunnel of an extended CONNECT, on the strand.
  void tunnel_read(const std::shared_ptr<Stream>& st, PendingIo io);
  void tunnel_write(const std::shared_ptr<Stream>& st, PendingIo io);
  void tunnel_shutdown(const std::shared_ptr<Stream>& st, ByteStream::ShutdownHandler handler);
  void tunnel_cancel(const std::shared_ptr<Stream>& st, std::optional<std::uint64_t> seq);
  void tunnel_close(const std::shared_ptr<Stream>& st);

  // Session callbacks, inside nghttp2 on the strand.
  int on_begin_headers(const nghttp2_frame* frame);
  int on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int on_frame_recv(const nghttp2_frame* frame);
  int on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t len);
  int on_frame_send(const nghttp2_frame* frame);
  int on_stream_close(std::int32_t stream_id, std::uint32_t code);
  ssize_t read_answer(Stream* st, std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

 private:
  std::expected<void, std::string> start();
  asio::awaitable<void> writer();
  asio::awaitable<void> drain();
  static asio::awaitable<void> serve_stream(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st);
  asio::awaitable<void> answer(std::shared_ptr<Stream> st);
  asio::awaitable<void> pump(std::shared_ptr<Stream> st, ProxyBody body);
  InterceptedRequest request_of(const std::shared_ptr<Stream>& st);
  int submit_head(Stream& st, const Response& response, bool with_data);
  void reset_stream(Stream& st, std::uint32_t code);
  void resume(Stream& st);
  void consume(Stream& st, std::size_t n);
  void linger_unread_body(const std::shared_ptr<Stream>& st);
  void fill_pending_read(Stream& st);
  void fill_pending_write(Stream& st);
  void fail_pending(Stream& st);
  void teardown();
  void fail(TransportError error);
  // The streams already accepted run to their end; later ones are refused.
  void send_goaway() {
    if (torn_down_ || goaway_sent_ || !session_) return;
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    writable_.notify();
  }
  Stream* stream_of(std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }
  // When the next read must have brought bytes: before the preface and SETTINGS, with no stream
  // open, and shortly after the GOAWAY that ended a silent connection.
  std::optional<std::chrono::steady_clock::time_point> read_due() const;
  void arm_read_deadline(std::chrono::steady_clock::time_point due);

  ByteStream transport_;
  InterceptedRequestHandler handler_;
  std::shared_ptr<Http2ServerCounters> counters_;
  Strand strand_;
  nghttp2_session* session_ = nullptr;
  StrandSignal writable_;
  StrandSignal writer_exit_;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::uint64_t local_resets_ = 0;
  bool shutdown_requested_ = false;  // may come before the session exists
  bool goaway_sent_ = false;
  bool calmed_ = false;
  bool finished_ = false;  // the session has nothing left to read or write
  bool torn_down_ = false;
  bool writer_done_ = false;
  std::optional<TransportError> failure_;  // what the writer met; the run's read ends on it
  // The silence limits. Every field below is touched on the strand only.
  Http2Deadlines deadlines_;
  asio::steady_timer read_deadline_;
  std::uint64_t read_generation_ = 0;  // a late expiry of an earlier read does nothing
  bool deadline_fired_ = false;
  bool reading_ = false;
  bool settings_received_ = false;
  std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point idle_since_ = started_at_;
  std::optional<std::chrono::steady_clock::time_point> silenced_at_;  // GOAWAY sent for silence
};

std::optional<std::chrono::steady_clock::time_point> Connection::read_due() const {
  if (silenced_at_) return *silenced_at_ + kLingerTime;
  if (!settings_received_) return started_at_ + deadlines_.preface_timeout;
  if (streams_.empty() && !goaway_sent_) return idle_since_ + deadlines_.idle_timeout;
  return std::nullopt;
}

void Connection::arm_read_deadline(std::chrono::steady_clock::time_point due) {
  read_deadline_.expires_at(due);
  read_deadline_.async_wait(
      [weak = weak_from_this(), generation = read_generation_](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->read_generation_ != generation) return;
        self->deadline_fired_ = true;
        self->transport_.cancel();
      });
}

Connection& self_of(void* user_data) {
  return *static_cast<Connection*>(user_data);
}

int on_begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return self_of(user_data).on_begin_headers(frame);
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

int on_frame_send_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return self_of(user_data).on_frame_send(frame);
}

int on_stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
  return self_of(user_data).on_stream_close(stream_id, error_code);
}

ssize_t read_answer_cb(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                       std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
  return self_of(user_data).read_answer(static_cast<Stream*>(source->ptr), buf, length, flags);
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Fields that belong to one HTTP/1.1 hop and that HTTP/2 forbids, and those a Connection header
// names.
bool connection_specific(std::string_view lower_name, const std::vector<std::string>& nominated) {
  static constexpr std::string_view kHopFields[] = {"connection",        "keep-alive", "proxy-connection",
                                                    "transfer-encoding", "upgrade",    "te"};
  for (auto hop : kHopFields)
    if (lower_name == hop) return true;
  return std::find(nominated.begin(), nominated.end(), lower_name) != nominated.end();
}

std::vector<std::string> nominated_fields(const HeaderList& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) {
    if (!base::equals_ignore_ascii_case(name, "connection")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      auto token = base::trim_white_space(rest.substr(0, comma));
      if (!token.empty()) out.push_back(base::ascii_lowercase(token));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = base::trim_white_space(text);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

bool status_has_body(std::uint16_t status) {
  return status >= 200 && status != 204 && status != 304;
}

// The request body the handler reads; its frames come from the connection's strand.
class RequestBody final : public BodyStream {
 public:
  RequestBody(std::shared_ptr<Connection> conn, std::shared_ptr<Stream> st,
              std::optional<std::uint64_t> length)
      : conn_(std::move(conn)), st_(std::move(st)), remaining_(length) {}
  ~RequestBody() override {
    if (!done_) conn_->drop_body(st_);
  }

  asio::awaitable<BodyResult> next_frame() override {
    if (done_) co_return std::optional<BodyFrame>();
    BodyResult frame;
    // Read here only by a coroutine of the connection's strand itself. A coroutine of another
    // strand may run inside this one at this moment (resumed by a dispatch made from here), but it
    // wakes from its waits on its own executor, off the strand, beside the session's own steps.
    if (co_await asio::this_coro::executor == conn_->strand())
      frame = co_await conn_->next_body_frame(st_);
    else
      frame = co_await base::run_on(conn_->strand(), conn_->next_body_frame(st_));
    if (!frame || !*frame) {
      done_ = true;
    } else if ((*frame)->is_data() && remaining_) {
      *remaining_ -= std::min<std::uint64_t>(*remaining_, (*frame)->data().size());
    }
    co_return frame;
  }
  bool is_end_stream() const override { return done_ || st_->body_finished.load(std::memory_order_acquire); }
  std::optional<std::uint64_t> exact_size() const override {
    if (is_end_stream()) return 0;
    return remaining_;
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Stream> st_;
  std::optional<std::uint64_t> remaining_;
  bool done_ = false;
};

// The stream of an extended CONNECT as a byte stream: reads take the client's DATA, writes queue
// DATA under the same send bound as an answer body, shutting down sends END_STREAM.
class StreamTunnel final : public ByteStream::Impl {
 public:
  StreamTunnel(std::shared_ptr<Connection> conn, std::shared_ptr<Stream> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}
  ~StreamTunnel() override { close(); }

  ByteStream::executor_type executor() const override { return conn_->strand(); }

  void read_some(asio::mutable_buffer buffer, ByteStream::IoHandler handler) override {
    PendingIo io{next_seq(handler, true), buffer, {}, std::move(handler)};
    asio::post(conn_->strand(), [conn = conn_, st = st_, io = std::move(io)]() mutable {
      conn->tunnel_read(st, std::move(io));
    });
  }
  void write_some(asio::const_buffer buffer, ByteStream::IoHandler handler) override {
    PendingIo io{next_seq(handler, false), {}, buffer, std::move(handler)};
    asio::post(conn_->strand(), [conn = conn_, st = st_, io = std::move(io)]() mutable {
      conn->tunnel_write(st, std::move(io));
    });
  }
  void shutdown_send(ByteStream::ShutdownHandler handler) override {
    asio::post(conn_->strand(), [conn = conn_, st = st_, handler = std::move(handler)]() mutable {
      conn->tunnel_shutdown(st, std::move(handler));
    });
  }
  void cancel() override {
    asio::post(conn_->strand(), [conn = conn_, st = st_] { conn->tunnel_cancel(st, std::nullopt); });
  }
  void close() override {
    if (!open_.exchange(false)) return;
    asio::post(conn_->strand(), [conn = conn_, st = st_] { conn->tunnel_close(st); });
  }
  bool is_open() const override { return open_.load(); }

 private:
  // A cancellation through the operation's slot reaches only that operation.
  std::uint64_t next_seq(ByteStream::IoHandler& handler, bool read) {
    const std::uint64_t seq = ++seq_;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([conn = conn_, st = st_, seq, read](asio::cancellation_type) {
        asio::post(conn->strand(), [conn, st, seq, read] {
          auto& pending = read ? st->pending_read : st->pending_write;
          if (pending && pending->seq == seq) conn->tunnel_cancel(st, seq);
        });
      });
    }
    return seq;
  }

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Stream> st_;
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<bool> open_{true};
};

std::expected<void, std::string> Connection::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return std::unexpected("out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers_cb);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header_cb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv_cb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk_cb);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send_cb);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close_cb);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows open as the handler reads, never ahead of it.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return std::unexpected(nghttp2_strerror(rv));
  constexpr auto& limits = kHttp2ServerLimits;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits.initial_window_bytes},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, limits.max_frame_bytes},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits.max_header_list_bytes},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv == 0)
    rv =
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, limits.connection_window_bytes);
  if (rv != 0) return std::unexpected(nghttp2_strerror(rv));
  if (shutdown_requested_) send_goaway();
  return {};
}

asio::awaitable<ServeResult> Connection::run() {
  if (auto started = start(); !started)
    co_return std::unexpected(TransportError::of(TransportError::Kind::Malformed, started.error()));
  asio::co_spawn(
      strand_, [self = shared_from_this()] { return self->writer(); }, asio::detached);
  // However the run ends (an abort of the task included), the streams learn of it.
  struct Teardown {
    Connection* self;
    ~Teardown() {
      self->teardown();
      self->transport_.close();
    }
  } teardown_on_exit{this};

  ServeResult result;
  std::string buf;
  // The last read took what there was: the next one waits for the client's frames first, with no
  // read buffer, so a connection whose client sends nothing (idle, or stalled on its answers) holds
  // none.
  bool drained = true;
  bool deadline_armed = false;
  while (true) {
    if (const auto due = read_due()) {
      arm_read_deadline(*due);
      deadline_armed = true;
    } else if (deadline_armed) {
      read_deadline_.cancel();
      deadline_armed = false;
    }
    reading_ = true;
    boost::system::error_code ec;
    std::size_t n = 0;
    if (drained) {
      std::string().swap(buf);
      std::tie(ec) = co_await transport_.async_wait_read(asio::as_tuple(asio::use_awaitable));
    }
    if (!ec) {
      if (buf.size() != kReadBytes)
        buf.resize_and_overwrite(kReadBytes, [](char*, std::size_t k) { return k; });
      std::tie(ec, n) =
          co_await transport_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      drained = n < buf.size();
    }
    reading_ = false;
    ++read_generation_;
    const bool silent = std::exchange(deadline_fired_, false) && ec == asio::error::operation_aborted;
    if (finished_) break;
    if (silent) {
      // A silent connection ends as an idle one does: GOAWAY, then the close once it has gone out.
      if (silenced_at_) break;
      logger()->debug("closing a silent HTTP/2 connection ({})", settings_received_ ? "idle" : "no preface");
      silenced_at_ = std::chrono::steady_clock::now();
      send_goaway();
      continue;
    }
    if (failure_) {
      result = std::unexpected(*failure_);
      break;
    }
    if (ec) {
      if ((ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) && streams_.empty()) break;
      result = std::unexpected(io_error_of(ec));
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        result.error().message =
            fmt::format("client closed the connection with {} streams open", streams_.size());
      break;
    }
    const auto used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf.data()), n);
    if (used < 0) {
      result = std::unexpected(TransportError::of(
          TransportError::Kind::Malformed, fmt::format("http2 error: {}", nghttp2_strerror(int(used)))));
      break;
    }
    writable_.notify();
  }
  read_deadline_.cancel();
  const bool clean = result.has_value();
  teardown();
  // A writer stuck on a client that does not read is let go by the close.
  if (!clean) transport_.close();
  while (!writer_done_) co_await writer_exit_.wait();
  // A clean end says so over TLS (close_notify) before the connection closes. What the client still
  // sends is then read and dropped for a moment: a close with unread bytes sends a reset, which can
  // cost the client the answers it has not read yet.
  if (clean) {
    (void)co_await transport_.shutdown_send();
    asio::steady_timer linger(strand_, kLingerTime);
    co_await (drain() || linger.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  co_return result;
}

asio::awaitable<void> Connection::drain() {
  std::string buf(kDrainReadBytes, '\0');
  while (true) {
    auto [ec, n] =
        co_await transport_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> Connection::writer() {
  auto self = shared_from_this();
  std::string out;
  while (!torn_down_) {
    out.clear();
    while (out.size() < kWriteBatchBytes) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fail(TransportError::of(TransportError::Kind::Malformed,
                                fmt::format("http2 error: {}", nghttp2_strerror(int(n)))));
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (failure_) break;
    if (!out.empty()) {
      auto [ec, written] =
          co_await asio::async_write(transport_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!torn_down_) fail(io_error_of(ec));
        break;
      }
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      // Both sides are done (GOAWAY and no stream left): the run's read ends here.
      finished_ = true;
      transport_.cancel();
      break;
    }
    co_await writable_.wait();
    // Woken by an answer's head, the writer lets what is queued on the strand run first (the
    // answer's first body frame, other streams' answers), so they leave in one record and one
    // send instead of a send each.
    co_await asio::post(strand_, asio::use_awaitable);
  }
  writer_done_ = true;
  writer_exit_.notify();
}

void Connection::fail(TransportError error) {
  if (!failure_) failure_ = std::move(error);
  transport_.cancel();
}

void Connection::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    st->closed = true;
    st->reset.cancel();
    st->body_wakeup.notify();
    st->room.notify();
    fail_pending(*st);
  }
  writable_.notify();
}

int Connection::on_begin_headers(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>(strand_);
  st->id = frame->hd.stream_id;
  nghttp2_session_set_stream_user_data(session_, st->id, st.get());
  streams_.emplace(st->id, std::move(st));
  return 0;
}

int Connection::on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* st = stream_of(frame->hd.stream_id);
  if (!st) return 0;
  // Counted before the field is kept, so a block of a few bytes that names one table entry again
  // and again never grows past the limit. nghttp2 decodes the rest of the block without calling
  // back, which keeps the HPACK state in step, and the stream goes: nothing of it reaches the
  // handler, so nothing is recorded or sent on.
  const std::size_t field_bytes = name.size() + value.size() + 32;
  const std::size_t limit = kHttp2ServerLimits.max_header_list_bytes;
  if (field_bytes > limit - std::min(limit, st->header_list_bytes)) {
    (st->head_done ? st->trailers : st->headers) = {};
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_ENHANCE_YOUR_CALM);
    writable_.notify();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  st->header_list_bytes += field_bytes;
  if (st->head_done) {
    st->trailers.emplace_back(std::string(name), std::string(value));
    return 0;
  }
  if (name == ":method") {
    st->method = value;
  } else if (name == ":scheme") {
    st->scheme = value;
  } else if (name == ":authority") {
    st->authority = value;
  } else if (name == ":path") {
    st->path = value;
  } else if (name == ":protocol") {
    st->protocol.emplace(value);
  } else if (!name.starts_with(':')) {
    st->headers.emplace_back(std::string(name), std::string(value));
  }
  return 0;
}

int Connection::on_frame_recv(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0)
    settings_received_ = true;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = streams_.find(frame->hd.stream_id);
  if (it == streams_.end()) return 0;
  auto st = it->second;
  // A trailer block counts afresh.
  if (frame->hd.type == NGHTTP2_HEADERS) st->header_list_bytes = 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (end_stream) st->body_ended = true;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    st->head_done = true;
    st->update_finished();
    if (counters_) counters_->streams.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(strand_, serve_stream(shared_from_this(), st),
                   [self = shared_from_this(), st](std::exception_ptr error) {
                     // A handler that throws gets its stream reset; one dropped at a reset never gets here.
                     if (error && !st->closed) self->reset_stream(*st, NGHTTP2_INTERNAL_ERROR);
                   });
    return 0;
  }
  st->update_finished();
  if (end_stream) {
    st->body_wakeup.notify();
    fill_pending_read(*st);
  }
  return 0;
}

int Connection::on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t len) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end() || it->second->body_dropped) {
    nghttp2_session_consume(session_, stream_id, len);
    return 0;
  }
  Stream& st = *it->second;
  st.body.emplace_back(reinterpret_cast<const char*>(data), len);
  st.update_finished();
  st.body_wakeup.notify();
  fill_pending_read(st);
  return 0;
}

int Connection::on_frame_send(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code != NGHTTP2_NO_ERROR) {
    ++local_resets_;
    if (counters_) counters_->local_resets.fetch_add(1, std::memory_order_relaxed);
    if (local_resets_ > kHttp2ServerLimits.max_local_resets && !calmed_) {
      calmed_ = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    return 0;
  }
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto it = streams_.find(frame->hd.stream_id);
    if (it != streams_.end()) {
      it->second->answer_ended = true;
      linger_unread_body(it->second);
    }
  }
  return 0;
}

int Connection::on_stream_close(std::int32_t stream_id, std::uint32_t) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  auto st = it->second;
  streams_.erase(it);
  if (streams_.empty()) {
    idle_since_ = std::chrono::steady_clock::now();
    // The last stream may end on the writer's turn, while a read without a limit waits.
    if (reading_) {
      if (const auto due = read_due()) arm_read_deadline(*due);
    }
  }
  st->closed = true;
  // A client reset drops the handling where it waits; a stream that ended has no handling left.
  st->reset.cancel();
  st->body_wakeup.notify();
  st->room.notify();
  fail_pending(*st);
  return 0;
}

InterceptedRequest Connection::request_of(const std::shared_ptr<Stream>& st) {
  InterceptedRequest request;
  request.head.method = st->method;
  request.head.version = 20;
  request.head.target = st->path.empty() ? st->authority : st->path;
  request.head.headers = std::move(st->headers);
  request.authority = st->authority;
  request.protocol = st->protocol;
  if (st->extended_connect()) {
    request.body = http::empty_body();
    return request;
  }
  std::optional<std::uint64_t> length;
  if (st->body_ended && st->body.empty()) {
    length = 0;
  } else if (auto cl = find_header(request.head.headers, "content-length")) {
    length = parse_length(*cl);
  }
  request.body = std::make_unique<RequestBody>(shared_from_this(), st, length);
  return request;
}

asio::awaitable<void> Connection::serve_stream(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st) {
  const CancellationToken reset = st->reset;
  (void)co_await (self->answer(st) || wait_cancelled(reset));
}

asio::awaitable<void> Connection::answer(std::shared_ptr<Stream> st) {
  InterceptedRequest request = request_of(st);
  std::optional<UpgradeSender> hand_over;
  if (st->extended_connect()) {
    auto [sender, pending] = make_upgrade(strand_);
    hand_over.emplace(std::move(sender));
    request.upgrade.emplace(std::move(pending));
  }
  const bool head_request = st->method == "HEAD";
  auto result = co_await handler_(std::move(request));
  if (st->closed || torn_down_) co_return;
  if (!result) {
    reset_stream(*st, NGHTTP2_INTERNAL_ERROR);
    co_return;
  }
  Response response = std::move(*result);
  if (response.status < 200 || response.status > 999)
    response = http::error_response(502, fmt::format("Invalid response status {}", response.status));

  if (st->extended_connect() && response.status / 100 == 2) {
    // The answer opens the tunnel; a body of its own has no place on that stream.
    if (auto cl = find_header(response.headers, "content-length"); cl && parse_length(*cl) != 0u) {
      reset_stream(*st, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    response.body.reset();
    if (submit_head(*st, response, true) != 0) co_return;
    hand_over->complete(UpgradedConnection{ByteStream(std::make_unique<StreamTunnel>(shared_from_this(), st)),
                                           std::string()});
    co_return;
  }

  ProxyBody body = std::move(response.body);
  const bool no_body = head_request || !status_has_body(response.status) || !body ||
                       (body->is_end_stream() && body->exact_size().value_or(0) == 0);
  if (!no_body && body && body->exact_size() && !find_header(response.headers, "content-length"))
    response.headers.emplace_back("content-length", std::to_string(*body->exact_size()));
  else if (no_body && !head_request && status_has_body(response.status) &&
           !find_header(response.headers, "content-length"))
    response.headers.emplace_back("content-length", "0");
  if (submit_head(*st, response, !no_body) != 0 || no_body) co_return;
  co_await pump(st, std::move(body));
}

int Connection::submit_head(Stream& st, const Response& response, bool with_data) {
  const auto nominated = nominated_fields(response.headers);
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(response.headers.size() + 3);
  fields.emplace_back(":status", std::to_string(response.status));
  bool has_date = false;
  for (const auto& [name, value] : response.headers) {
    if (!is_valid_name(name) || !is_valid_value(value)) continue;
    std::string lower = base::ascii_lowercase(name);
    if (connection_specific(lower, nominated)) continue;
    has_date = has_date || lower == "date";
    fields.emplace_back(std::move(lower), value);
  }
  if (!has_date) fields.emplace_back("date", http1::current_http_date());
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [n, v] : fields) nva.push_back(make_nv(n, v));
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = read_answer_cb;
  const int rv =
      nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), with_data ? &provider : nullptr);
  if (rv != 0) reset_stream(st, NGHTTP2_INTERNAL_ERROR);
  writable_.notify();
  return rv;
}

asio::awaitable<void> Connection::pump(std::shared_ptr<Stream> st, ProxyBody body) {
  const std::size_t bound = kHttp2ServerLimits.send_buffer_bytes;
  while (true) {
    auto frame = co_await body->next_frame();
    if (st->closed || torn_down_) co_return;
    if (!frame) {
      // The answer broke off midway: the client must not take it for complete.
      reset_stream(*st, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    if (!*frame) break;
    if (!(*frame)->is_data()) {
      st->out_trailers = (*frame)->trailers();
      continue;
    }
    // The frame is copied a piece at a time as room comes: a shared answer (a stored or local one,
    // perhaps many MiB and on many streams at once) is never copied whole for a stream.
    BodyFrame& piece = **frame;
    const std::string_view data = piece.data();
    const std::size_t size = data.size();
    std::size_t off = 0;
    while (off < size) {
      while (!st->held.may_take_more(bound) && !st->closed && !torn_down_) co_await st->room.wait();
      if (st->closed || torn_down_) co_return;
      const std::size_t n = std::min(bound - st->queued, size - off);
      // A piece that fits whole is moved, not copied, when the frame owns it.
      if (off == 0 && n == size)
        st->out.push_back(piece.take_data());
      else
        st->out.emplace_back(data.substr(off, n));
      off += n;
      st->queued += n;
      st->held.add(n);
      if (counters_) {
        auto& peak = counters_->peak_stream_send_buffer_bytes;
        std::size_t seen = peak.load(std::memory_order_relaxed);
        while (st->queued > seen &&
               !peak.compare_exchange_weak(seen, st->queued, std::memory_order_relaxed)) {
        }
      }
      resume(*st);
    }
  }
  st->out_eof = true;
  resume(*st);
}

ssize_t Connection::read_answer(Stream* st, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  std::size_t copied = 0;
  while (copied < length && !st->out.empty()) {
    const std::string& front = st->out.front();
    const std::size_t n = std::min(length - copied, front.size() - st->out_off);
    std::memcpy(buf + copied, front.data() + st->out_off, n);
    copied += n;
    st->out_off += n;
    if (st->out_off == front.size()) {
      st->out.pop_front();
      st->out_off = 0;
    }
  }
  st->queued -= copied;
  st->held.release(copied);
  if (copied > 0) {
    st->room.notify();
    fill_pending_write(*st);
  }
  if (st->out.empty() && st->out_eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!st->out_trailers.empty()) {
      std::vector<std::pair<std::string, std::string>> fields;
      for (const auto& [name, value] : st->out_trailers)
        if (is_valid_name(name) && is_valid_value(value))
          fields.emplace_back(base::ascii_lowercase(name), value);
      std::vector<nghttp2_nv> nva;
      for (const auto& [n, v] : fields) nva.push_back(make_nv(n, v));
      if (nghttp2_submit_trailer(session_, st->id, nva.data(), nva.size()) == 0)
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      st->out_trailers.clear();
    }
    return static_cast<ssize_t>(copied);
  }
  if (copied == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(copied);
}

void Connection::reset_stream(Stream& st, std::uint32_t code) {
  if (st.closed || torn_down_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, code);
  writable_.notify();
}

void Connection::resume(Stream& st) {
  if (st.closed || torn_down_) return;
  nghttp2_session_resume_data(session_, st.id);
  writable_.notify();
}

void Connection::consume(Stream& st, std::size_t n) {
  if (torn_down_ || n == 0) return;
  nghttp2_session_consume(session_, st.id, n);
  writable_.notify();
}

asio::awaitable<BodyResult> Connection::next_body_frame(std::shared_ptr<Stream> st) {
  const auto limit = deadlines_.body_read_timeout;
  auto due = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (!st->body.empty()) {
      std::string chunk = std::move(st->body.front());
      st->body.pop_front();
      consume(*st, chunk.size());
      st->update_finished();
      co_return std::optional<BodyFrame>(BodyFrame::owned(std::move(chunk)));
    }
    if (st->body_ended) {
      if (!st->trailers.empty()) {
        auto trailers = std::exchange(st->trailers, {});
        st->update_finished();
        co_return std::optional<BodyFrame>(BodyFrame::trailer_block(std::move(trailers)));
      }
      co_return std::optional<BodyFrame>();
    }
    if (torn_down_)
      co_return std::unexpected(TransportError::of(TransportError::Kind::Incomplete, "connection closed"));
    if (st->closed)
      co_return std::unexpected(
          TransportError::of(TransportError::Kind::Incomplete, "stream reset by the client"));
    if (co_await st->body_wakeup.wait_until(due) || std::chrono::steady_clock::now() < due) continue;
    if (torn_down_ || st->closed) continue;
    // A client held back by a connection window that other streams' unread bodies fill is not
    // silent: its wait starts again.
    if (nghttp2_session_get_local_window_size(session_) <= 0) {
      due = std::chrono::steady_clock::now() + limit;
      continue;
    }
    logger()->debug("HTTP/2 stream {} sent no request body for {}: its body ends", st->id,
                    format_duration(limit));
    // What comes later is let through and dropped; once the answer has ended the stream is reset.
    st->body_dropped = true;
    linger_unread_body(st);
    co_return std::unexpected(TransportError::of(TransportError::Kind::Timeout, "request body"));
  }
}

void Connection::drop_body(const std::shared_ptr<Stream>& st) {
  asio::post(strand_, [self = shared_from_this(), st] {
    std::size_t unread = 0;
    for (const auto& chunk : st->body) unread += chunk.size();
    st->body.clear();
    st->body_dropped = true;
    self->consume(*st, unread);
    self->linger_unread_body(st);
  });
}

void Connection::linger_unread_body(const std::shared_ptr<Stream>& st) {
  // An answer complete while the client still sends a body nobody reads. The rest is taken and
  // dropped for a moment, and the stream is reset (RFC 9113, 8.1) only if the body goes on past it:
  // a reset at once makes clients that are still sending (curl among them) throw the answer away.
  if (!st->answer_ended || !st->body_dropped || st->body_ended || st->closed || torn_down_) return;
  st->body_linger.expires_after(kLingerTime);
  st->body_linger.async_wait(
      [weak = weak_from_this(), stream = std::weak_ptr<Stream>(st)](const boost::system::error_code& ec) {
        auto self = weak.lock();
        auto held = stream.lock();
        if (ec || !self || !held || held->closed || held->body_ended || self->torn_down_) return;
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, held->id, NGHTTP2_NO_ERROR);
        self->writable_.notify();
      });
}

void Connection::fill_pending_read(Stream& st) {
  if (!st.pending_read) return;
  if (!st.body.empty()) {
    auto io = std::move(*st.pending_read);
    st.pending_read.reset();
    std::size_t copied = 0;
    char* into = static_cast<char*>(io.read_into.data());
    while (copied < io.read_into.size() && !st.body.empty()) {
      const std::string& front = st.body.front();
      const std::size_t n = std::min(io.read_into.size() - copied, front.size() - st.body_off);
      std::memcpy(into + copied, front.data() + st.body_off, n);
      copied += n;
      st.body_off += n;
      if (st.body_off == front.size()) {
        st.body.pop_front();
        st.body_off = 0;
      }
    }
    consume(st, copied);
    complete(strand_, std::move(io.handler), {}, copied);
    return;
  }
  if (st.body_ended) {
    auto io = std::move(*st.pending_read);
    st.pending_read.reset();
    complete(strand_, std::move(io.handler), asio::error::eof, 0);
    return;
  }
  if (st.closed || torn_down_) {
    auto io = std::move(*st.pending_read);
    st.pending_read.reset();
    complete(strand_, std::move(io.handler), asio::error::connection_reset, 0);
  }
}

void Connection::fill_pending_write(Stream& st) {
  if (!st.pending_write) return;
  if (st.closed || torn_down_ || st.out_eof) {
    auto io = std::move(*st.pending_write);
    st.pending_write.reset();
    complete(strand_, std::move(io.handler),
             st.out_eof ? asio::error::shut_down : asio::error::connection_reset, 0);
    return;
  }
  const std::size_t bound = kHttp2ServerLimits.send_buffer_bytes;
  if (!st.held.may_take_more(bound)) return;
  auto io = std::move(*st.pending_write);
  st.pending_write.reset();
  const std::size_t n = std::min(bound - st.queued, io.write_from.size());
  st.out.emplace_back(static_cast<const char*>(io.write_from.data()), n);
  st.queued += n;
  st.held.add(n);
  resume(st);
  complete(strand_, std::move(io.handler), {}, n);
}

void Connection::fail_pending(Stream& st) {
  fill_pending_read(st);
  fill_pending_write(st);
}

void Connection::tunnel_read(const std::shared_ptr<Stream>& st, PendingIo io) {
  if (st->pending_read) {
    complete(strand_, std::move(io.handler), asio::error::in_progress, 0);
    return;
  }
  st->pending_read.emplace(std::move(io));
  fill_pending_read(*st);
}

void Connection::tunnel_write(const std::shared_ptr<Stream>& st, PendingIo io) {
  if (st->pending_write) {
    complete(strand_, std::move(io.handler), asio::error::in_progress, 0);
    return;
  }
  if (io.write_from.size() == 0) {
    complete(strand_, std::move(io.handler), {}, 0);
    return;
  }
  st->pending_write.emplace(std::move(io));
  fill_pending_write(*st);
}

void Connection::tunnel_shutdown(const std::shared_ptr<Stream>& st, ByteStream::ShutdownHandler handler) {
  boost::system::error_code ec;
  if (st->closed || torn_down_) {
    ec = asio::error::connection_reset;
  } else if (!st->out_eof) {
    st->out_eof = true;
    resume(*st);
  }
  asio::post(strand_, asio::append(std::move(handler), ec));
}

void Connection::tunnel_cancel(const std::shared_ptr<Stream>& st, std::optional<std::uint64_t> seq) {
  for (auto* pending : {&st->pending_read, &st->pending_write}) {
    if (!*pending || (seq && (*pending)->seq != *seq)) continue;
    auto io = std::move(**pending);
    pending->reset();
    complete(strand_, std::move(io.handler), asio::error::operation_aborted, 0);
  }
}

void Connection::tunnel_close(const std::shared_ptr<Stream>& st) {
  tunnel_cancel(st, std::nullopt);
  if (st->closed || torn_down_) return;
  std::size_t unread = 0;
  for (const auto& chunk : st->body) unread += chunk.size();
  unread -= std::min(unread, st->body_off);
  st->body.clear();
  st->body_off = 0;
  st->body_dropped = true;
  consume(*st, unread);
  // A tunnel that ended its sending lets the queued bytes and END_STREAM go out; any other is
  // cut off.
  if (!st->out_eof)
    reset_stream(*st, NGHTTP2_CANCEL);
  else if (st->body_ended)
    writable_.notify();
}

}  // namespace

asio::awaitable<ServeResult> serve_http2(ByteStream stream, InterceptedRequestHandler handler,
                                         CancellationToken shutdown,
                                         std::shared_ptr<Http2ServerCounters> counters,
                                         Http2Deadlines deadlines) {
  Strand strand = base::make_loop_strand(co_await asio::this_coro::executor);
  auto conn = std::make_shared<Connection>(std::move(stream), std::move(handler), std::move(counters), strand,
                                           deadlines);
  std::function<void()> stop = [conn] { conn->graceful_shutdown(); };
  asio::awaitable<ServeResult> running = base::run_on(strand, conn->run());
  auto result = co_await tasks::serve_until_stopped(std::move(running), shutdown, std::move(stop));
  co_return result;
}

}  // namespace corvane::proxy::mitm
