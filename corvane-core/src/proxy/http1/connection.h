#pragma once
// HTTP/1.1 over any Asio byte stream (TCP, TLS, test streams), for the per-connection coroutines:
// a server side that reads requests one after the other, each with a fresh parser and the read
// deadline set again before every read, streams their bodies in pieces and writes each response
// with exact framing; and a client side for upstream connections. Only the connection tasks include
// this header; exchange logic sees requests, responses and bodies alone.

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include "base/limits.h"
#include "base/send_budget.h"
#include "http/answers.h"
#include "http/body.h"
#include "http/header_utils.h"
#include "http/headers.h"
#include "http/response.h"
#include "proxy/http1/parser.h"
#include "proxy/http1/serializer.h"

namespace corvane::proxy::http1 {

struct ConnectionOptions {
  NameCase name_case = NameCase::Lower;
  // The server side only: each request carries the record of how its client spelled the header
  // names (RequestHead::header_case), for an HTTP/1.1 origin to get them the same way.
  bool record_header_case = false;
  // Applied to each read on its own (bodies; heads too when no head limit is set), started again
  // before every read.
  std::optional<std::chrono::steady_clock::duration> read_timeout;
  // A whole message head: on the server side from its first byte (a connection's first request
  // from the start of its first read), on the client side from the start of the answer's read.
  std::optional<std::chrono::steady_clock::duration> head_timeout;
  // The server side only: how long a kept-alive connection waits for the first byte of its next
  // request. Running out closes it quietly, as a client closing between requests does.
  std::optional<std::chrono::steady_clock::duration> idle_timeout;
  // The Date value added to responses that lack one.
  std::function<std::string()> date = current_http_date;
  std::size_t read_size = 16 * 1024;
  // The most bytes the read buffer holds unread; a head that does not fit is refused as too
  // large. 0: no bound of its own (a head twice its limit is refused).
  std::size_t max_buffer_bytes = 0;
  // The budget of answer bytes held for clients, on a wire that reads answers for them. While it is
  // spent, body reads come in small pieces and an empty read buffer is given back: each answer
  // whose client stopped reading then holds one small piece rather than a full read's worth.
  const base::SendBudget* send_budget = nullptr;
};

// A connection handed over after a 101 or a successful CONNECT: the stream, and the bytes the peer
// sent behind the head that were already read, which belong to the tunnel and go first.
template <class Stream>
struct Upgraded {
  Stream stream;
  std::string leftover;
};

struct IncomingRequest {
  RequestHead head;
  ProxyBody body;
};

struct IncomingResponse {
  ResponseHead head;
  ProxyBody body;
  bool keep_alive = false;  // the upstream connection may carry another exchange
};

namespace detail {

// How reading a head ended when it did not fail.
enum class HeadRead {
  Complete,
  Closed,  // the peer closed before sending a byte of it
  Idle,    // the wait for its first byte ran out
};

inline TransportError io_error(const boost::system::error_code& ec) {
  TransportError err;
  namespace ae = boost::asio::error;
  if (ec == ae::operation_aborted) {
    err.kind = TransportError::Kind::Canceled;
  } else if (ec == ae::eof) {
    err.kind = TransportError::Kind::Incomplete;
  } else {
    err.kind = TransportError::Kind::Io;
    err.io = ec;
  }
  return err;
}

inline TransportError error_of(TransportError::Kind kind, std::string message = {}) {
  TransportError err;
  err.kind = kind;
  err.message = std::move(message);
  return err;
}

// Cancels `socket` when `timer` expires, unless `finish` came first. The lock makes "the wait is
// over" and "the limit ran out" exclusive even on an executor of several threads: a limit that ran
// out in the turn the wait ended has its handler queued already, and must not touch a socket that
// has moved on or been freed by the time it runs.
class CancelAtExpiry {
 public:
  template <class Socket>
  CancelAtExpiry(boost::asio::steady_timer& timer, Socket& socket) : state_(std::make_shared<State>()) {
    timer.async_wait([state = state_, &socket](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->done) return;
      state->fired = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
  }
  // Ends the watch; true when the limit ran out (and cancelled the socket) first.
  bool finish() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->done = true;
    return state_->fired;
  }

 private:
  struct State {
    std::mutex mu;
    bool done = false;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

// The deadline of a wire's reads, kept by one timer for the wire's whole life: each read sets the
// deadline, and the timer, set for the earliest deadline it was asked for, looks again when it runs
// out. A read then costs no timer of its own (and no timer system call), while a read that stalls
// is still cancelled at its deadline. As with CancelAtExpiry, the lock makes "the read is over" and
// "the deadline passed" exclusive on an executor of several threads.
class ReadWatch {
 public:
  template <class Socket>
  ReadWatch(boost::asio::any_io_executor executor, Socket& socket)
      : state_(std::make_shared<State>(std::move(executor))) {
    state_->cancel_socket = [&socket] {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    };
  }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;
  ~ReadWatch() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->alive = false;
    state_->timer.cancel();
  }

  // A read starts that must end by `deadline`.
  void begin(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->reading = true;
    state_->fired = false;
    state_->deadline = deadline;
    if (!state_->armed_for || *state_->armed_for > deadline) arm(state_);
  }
  // The read is over; true when its deadline passed first (and cancelled the socket).
  bool end() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->reading = false;
    return state_->fired;
  }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    std::mutex mu;  // guards everything here, the timer too
    boost::asio::steady_timer timer;
    std::function<void()> cancel_socket;
    std::chrono::steady_clock::time_point deadline;
    std::optional<std::chrono::steady_clock::time_point> armed_for;
    bool reading = false;
    bool fired = false;
    bool alive = true;
  };

  // Under the lock. Setting the time aborts the wait already set, whose handler then does nothing.
  static void arm(const std::shared_ptr<State>& state) {
    state->timer.expires_at(state->deadline);
    state->armed_for = state->deadline;
    state->timer.async_wait([state](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard<std::mutex> lock(state->mu);
      if (!state->alive) return;
      state->armed_for.reset();
      if (!state->reading) return;  // lapses; the next read sets it again
      if (std::chrono::steady_clock::now() < state->deadline) {
        arm(state);
        return;
      }
      state->fired = true;
      state->cancel_socket();
    });
  }

  std::shared_ptr<State> state_;
};

// The read buffer a wire gave back, one per thread, for the next wire on that thread that needs one
// of about its size. An origin connection gives its 64 KiB buffer back while an answer's body
// streams and takes one again for the next head; the allocator keeps no block that large at hand,
// so each exchange paid for a fresh one and for its return. A thread keeps at most one, so what
// waits here is bounded by the number of threads, never by how many answers stall.
struct SpareReadBuffer {
  static constexpr std::size_t kLeast = 32 * 1024;  // smaller ones the allocator's own cache holds
  static constexpr std::size_t kMost = 128 * 1024;

  static std::string& slot() {
    thread_local std::string spare;
    return spare;
  }
  // Keeps `buffer`'s storage when the slot is free and its size is one worth keeping; `buffer` is
  // left empty either way.
  static void give(std::string& buffer) {
    std::string& spare = slot();
    const std::size_t room = buffer.capacity();
    if (spare.capacity() == std::string().capacity() && room >= kLeast && room <= kMost) spare.swap(buffer);
    std::string().swap(buffer);
  }
  // Into an empty `buffer`, the kept storage when it holds `size` bytes and not much more.
  static void take(std::string& buffer, std::size_t size) {
    std::string& spare = slot();
    const std::size_t room = spare.capacity();
    if (buffer.capacity() == std::string().capacity() && room >= size && room <= 2 * size) buffer.swap(spare);
  }
};

// The stream and its read buffer: bytes read but not yet used stay here for the next parser, or
// for the tunnel after a hand-over.
template <class Stream>
class Wire {
 public:
  // Streams whose socket can be cancelled can read ahead; on a plain socket the read ahead is a look.
  static constexpr bool kCanReadAhead = requires(Stream & s, boost::system::error_code& e) {
    s.lowest_layer().cancel(e);
  };
  static constexpr bool kPlainTcp = std::is_same_v<Stream, boost::asio::ip::tcp::socket>;
  static constexpr bool kLooksAhead = kPlainTcp;

  // `head_bytes`: the head limit of the side this wire reads from.
  Wire(Stream stream, ConnectionOptions options, std::size_t head_bytes)
      : stream_(std::move(stream)), options_(std::move(options)), head_bytes_(head_bytes) {}

  Stream& stream() { return stream_; }
  const ConnectionOptions& options() const { return options_; }
  std::string_view unread() const { return std::string_view(buf_.data() + pos_, end_ - pos_); }
  void consume(std::size_t n) {
    pos_ += n;
    if (pos_ == end_) pos_ = end_ = 0;
  }
  std::string take_unread() {
    std::string rest(unread());
    pos_ = end_ = 0;
    return rest;
  }

  // Reads more bytes behind the unread ones; 0 when the peer closed its side. The read fails with
  // a timeout at `deadline`, or, without one, when the per-read limit runs out. A read started
  // ahead (read_ahead) is this read: it is waited for, or its kept result taken.
  boost::asio::awaitable<std::expected<std::size_t, TransportError>> read_more(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    deadline = deadline_or_read_limit(deadline);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (ahead_.armed) {
      if constexpr (kCanReadAhead) {
        auto got = take_ahead();
        if (!got) {
          if (deadline) {
            if (!watch_) watch_.emplace(co_await boost::asio::this_coro::executor, stream_.lowest_layer());
            watch_->begin(*deadline);
          }
          got = co_await wait_ahead();
          if (deadline && watch_->end()) {
            ahead_.armed = false;
            co_return std::unexpected(error_of(TransportError::Kind::Timeout));
          }
        }
        ahead_.armed = false;
        std::tie(ec, n) = *got;
        if constexpr (kLooksAhead) {
          // The bytes the look saw are in the buffer already and still in the socket: they come
          // off it now, at once.
          if (!ec && n > 0) {
            const auto taken = ::recv(stream_.native_handle(), ahead_.buffer.data(), n, MSG_DONTWAIT);
            if (taken < 0) {
              ec = boost::system::error_code(errno, boost::system::system_category());
              n = 0;
            } else {
              n = static_cast<std::size_t>(taken);
            }
          }
        }
        end_ += n;
      }
    } else {
      if (!has_room(buf_)) {
        if (auto waited = co_await wait_for_bytes(deadline); !waited)
          co_return std::unexpected(waited.error());
      }
      auto buffer = read_buffer();
      if (!buffer) co_return std::unexpected(buffer.error());
      auto got = co_await read_into(*buffer, deadline);
      if (!got) co_return std::unexpected(got.error());
      std::tie(ec, n) = *got;
      end_ += n;
    }
    if (ec == boost::asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(io_error(ec));
    co_return n;
  }

  // `deadline`, or without one the end of the per-read limit from now (none without a limit).
  std::optional<std::chrono::steady_clock::time_point> deadline_or_read_limit(
      std::optional<std::chrono::steady_clock::time_point> deadline) const {
    if (!deadline && options_.read_timeout)
      deadline = std::chrono::steady_clock::now() + *options_.read_timeout;
    return deadline;
  }

  // Whether `s` holds memory of its own, beyond the string's in-place bytes.
  static bool has_room(const std::string& s) { return s.capacity() > std::string().capacity(); }

  // Over a stream that tells when bytes are there (TLS), waits for them before a read sets room
  // aside, failing with a timeout at `deadline`: a connection whose peer is yet to send (an origin
  // still working on its answer) then holds no read buffer meanwhile. The read that follows meets
  // any end or error itself.
  boost::asio::awaitable<std::expected<void, TransportError>> wait_for_bytes(
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    if constexpr (requires(Stream & st) { st.async_wait_read(boost::asio::use_awaitable); }) {
      if (deadline) {
        if (!watch_) watch_.emplace(co_await boost::asio::this_coro::executor, stream_.lowest_layer());
        watch_->begin(*deadline);
      }
      auto [ec] = co_await stream_.async_wait_read(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (deadline && watch_->end()) co_return std::unexpected(error_of(TransportError::Kind::Timeout));
      // A cancel or a failure ends the read as it would have ended the read itself.
      if (ec) co_return std::unexpected(io_error(ec));
    }
    co_return std::expected<void, TransportError>();
  }

  // One read into `buffer`, failing with a timeout at `deadline`; the stream's own result else.
  boost::asio::awaitable<std::expected<std::tuple<boost::system::error_code, std::size_t>, TransportError>>
  read_into(boost::asio::mutable_buffer buffer,
            std::optional<std::chrono::steady_clock::time_point> deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    std::size_t n = 0;
    if (deadline) {
      if constexpr (requires(Stream & s, boost::system::error_code & e) { s.lowest_layer().cancel(e); }) {
        // A timer that cancels the socket costs far less per read than racing two coroutines.
        if (!watch_) watch_.emplace(co_await boost::asio::this_coro::executor, stream_.lowest_layer());
        watch_->begin(*deadline);
        std::tie(ec, n) =
            co_await stream_.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (watch_->end()) co_return std::unexpected(error_of(TransportError::Kind::Timeout));
      } else {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_at(*deadline);
        auto which =
            co_await (stream_.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                      timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
        if (which.index() == 1) co_return std::unexpected(error_of(TransportError::Kind::Timeout));
        std::tie(ec, n) = std::get<0>(which);
      }
    } else {
      std::tie(ec, n) =
          co_await stream_.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return std::tuple{ec, n};
  }

  // Starts the next read now, before anyone asks for its bytes, so that an idle connection hears
  // at once when its peer closes it or writes into it. The next read_more takes this read over: it
  // waits for it, or takes its result when it has completed; it never starts a read beside it or
  // cancels it. So nothing the read saw, bytes or the end, can be lost on the way from the idle
  // wait to the read that wants it, and over TLS no record is ever left half read: the one read
  // simply goes on. On a plain socket the read only looks (its bytes stay in the socket, where any
  // look at the socket still sees them, until read_more takes them off), so bytes the peer sent
  // before a request went out can always be told from its answer. The read completes on
  // `executor`; the read_more that takes it over may run on another thread: the two meet under a
  // lock, and exactly one of them finds the other. When the read completes with no read_more
  // waiting, its result is kept for the next read_more and `on_unclaimed(ec, n)` is called on
  // `executor`; whatever it holds keeps the wire alive until then. Until the read is taken over,
  // the wire's owner may write but not read, and a TLS stream may be used only on `executor`.
  // False when a read is out already or the buffer has no room.
  template <class Executor, class OnUnclaimed>
  bool read_ahead(const Executor& executor, OnUnclaimed on_unclaimed) requires kCanReadAhead {
    if (ahead_.armed) return false;
    auto buffer = read_buffer();
    if (!buffer) return false;
    ahead_.armed = true;
    ahead_.buffer = *buffer;
    // Its bytes go behind `end_`, which only the taker moves on: until then the owner sees none of
    // them and nothing it does touches that part of the buffer.
    auto completion =
        boost::asio::bind_executor(executor, [this, on_unclaimed = std::move(on_unclaimed)](
                                                 const boost::system::error_code& ec, std::size_t n) mutable {
          std::unique_lock lock(ahead_.mu);
          if (!ahead_.waiter) {
            ahead_.done = true;
            ahead_.ec = ec;
            ahead_.n = n;
            lock.unlock();
            on_unclaimed(ec, n);
            return;
          }
          // Moved by construction only: Asio 1.81's move assignment of a handler recurses.
          auto waiter = std::move(*ahead_.waiter);
          ahead_.waiter.reset();
          lock.unlock();
          // The reader goes on on its own executor: here, in this turn, when that is this one.
          // Nothing of this wire's is touched after it, since it may start the next read ahead.
          auto reader = boost::asio::get_associated_executor(waiter);
          boost::asio::dispatch(reader,
                                [waiter = std::move(waiter), ec, n]() mutable { std::move(waiter)(ec, n); });
        });
    if constexpr (kLooksAhead)
      stream_.async_receive(*buffer, boost::asio::socket_base::message_peek, std::move(completion));
    else
      stream_.async_read_some(*buffer, std::move(completion));
    return true;
  }

  // A read started ahead has not been taken over yet.
  bool reading_ahead() const { return ahead_.armed; }

  // The memory the buffers take from the allocator (room a string keeps in place is none).
  std::size_t buffer_bytes() const {
    auto held = [](const std::string& s) {
      return s.capacity() > std::string().capacity() ? s.capacity() : 0;
    };
    return held(buf_) + held(spare_) + held(out_);
  }

  // Gives the read buffer's memory back when it holds nothing unread. Not while a read started
  // ahead may write into it.
  void release_buffer() {
    if (pos_ != end_ || buf_.capacity() == 0 || ahead_.armed) return;
    SpareReadBuffer::give(buf_);
    pos_ = end_ = 0;
  }

  template <class Buffers>
  boost::asio::awaitable<std::expected<void, TransportError>> write(const Buffers& buffers) {
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
      std::array<boost::asio::const_buffer, 4> parts;
      std::size_t count = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        if (count == parts.size()) {
          count = 0;
          break;
        }
        parts[count++] = *it;
      }
      if (count > 0) co_return co_await write_now_then_wait(std::span(parts.data(), count));
    }
    auto [ec, n] = co_await boost::asio::async_write(stream_, buffers,
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(io_error(ec));
    co_return std::expected<void, TransportError>{};
  }

  // Feeds the parser until its head is complete. Until the head's first byte the wait ends at
  // `first_byte_by`; from that byte on the whole head must arrive within `head_limit`.
  template <class Parser>
  boost::asio::awaitable<std::expected<HeadRead, TransportError>> read_head(
      Parser& parser, std::optional<std::chrono::steady_clock::time_point> first_byte_by = std::nullopt,
      std::optional<std::chrono::steady_clock::duration> head_limit = std::nullopt) {
    bool got_any = !unread().empty();
    std::optional<std::chrono::steady_clock::time_point> deadline = first_byte_by;
    if (got_any && head_limit) deadline = std::chrono::steady_clock::now() + *head_limit;
    while (true) {
      auto put = parser.put(unread());
      if (!put) co_return std::unexpected(put.error());
      consume(put->consumed);
      if (parser.head_done()) co_return HeadRead::Complete;
      auto n = co_await read_more(deadline);
      if (!n) {
        if (!got_any && n.error().kind == TransportError::Kind::Timeout) co_return HeadRead::Idle;
        co_return std::unexpected(n.error());
      }
      if (*n == 0) {
        if (!got_any) co_return HeadRead::Closed;
        co_return std::unexpected(error_of(TransportError::Kind::Incomplete));
      }
      if (!got_any && head_limit) deadline = std::chrono::steady_clock::now() + *head_limit;
      got_any = true;
    }
  }

  // The next body frame of the message `parser` reads; an empty optional at its end.
  template <class Parser>
  boost::asio::awaitable<BodyResult> next_frame(Parser& parser, bool& trailers_sent) {
    while (true) {
      if (parser.done()) {
        if (!trailers_sent && !parser.trailers().empty()) {
          trailers_sent = true;
          co_return std::optional<BodyFrame>(BodyFrame::trailer_block(parser.trailers()));
        }
        co_return std::optional<BodyFrame>();
      }
      if (const auto framing = parser.framing();
          unread().empty() && !ahead_.armed &&
          (framing == BodyFraming::Length || framing == BodyFraming::UntilClose)) {
        auto piece = co_await read_body_piece(parser);
        if (!piece) co_return std::unexpected(piece.error());
        if (*piece) co_return std::move(*piece);
        continue;
      }
      auto put = parser.put(unread());
      if (!put) co_return std::unexpected(put.error());
      if (!put->body.empty()) {
        auto frame = BodyFrame::owned(std::string(put->body));
        consume(put->consumed);
        co_return std::optional<BodyFrame>(std::move(frame));
      }
      consume(put->consumed);
      if (put->consumed > 0 || parser.done()) continue;
      auto n = co_await read_more();
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) {
        auto eof = parser.put_eof();
        if (!eof) co_return std::unexpected(eof.error());
      }
    }
  }

  // A body whose bytes are the message's bytes as they stand (framed by a length or by the
  // connection's end) is read straight into the frame that carries it on, with no copy out of the
  // read buffer. A read that came short of half the piece's room is copied into a frame of its
  // size instead, and the room kept for the next read: a peer that trickles bytes never makes the
  // frames held for a slow reader weigh more than twice their bytes. An empty optional: nothing for
  // a frame yet (the peer's end closed the body, or the bytes held none of it).
  template <class Parser>
  boost::asio::awaitable<BodyResult> read_body_piece(Parser& parser) {
    std::size_t want = read_size();
    if (auto left = parser.remaining_length())
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *left));
    // The body's bytes go straight into frames, so an empty read buffer is given back for the
    // rest of the body (the next head's read takes one from the allocator's thread cache): an
    // answer streaming to a client that stopped reading holds no idle read buffer.
    release_buffer();
    if (pressed() && spare_.capacity() > 2 * want) spare_ = std::string();
    const auto deadline = deadline_or_read_limit(std::nullopt);
    if (!has_room(spare_)) {
      if (auto waited = co_await wait_for_bytes(deadline); !waited) co_return std::unexpected(waited.error());
    }
    // Room left as it is, not zeroed: the read writes it, and only what it wrote is kept.
    spare_.resize_and_overwrite(std::max<std::size_t>(want, 1), [](char*, std::size_t size) { return size; });
    auto got = co_await read_into(boost::asio::buffer(spare_.data(), spare_.size()), deadline);
    if (!got) co_return std::unexpected(got.error());
    auto [ec, n] = *got;
    spare_.resize(n);
    if (n == 0) {
      if (ec && ec != boost::asio::error::eof) co_return std::unexpected(io_error(ec));
      auto eof = parser.put_eof();
      if (!eof) co_return std::unexpected(eof.error());
      co_return std::optional<BodyFrame>();
    }
    // Bytes that came with an error are the body's all the same; the next read meets the error.
    auto put = parser.put(spare_);
    if (!put) co_return std::unexpected(put.error());
    const std::string_view body = put->body;
    const bool whole = put->consumed == n && body.data() == spare_.data() && body.size() == n;
    std::optional<BodyFrame> frame;
    if (whole && n * 2 >= spare_.capacity()) {
      frame.emplace(BodyFrame::owned(std::exchange(spare_, std::string())));
      co_return frame;
    }
    if (!body.empty()) frame.emplace(BodyFrame::owned(std::string(body)));
    // Bytes the parser did not take (a framing that stopped inside the read) wait in the read
    // buffer, as those of any other read would.
    if (put->consumed < n) keep_unread(std::string_view(spare_).substr(put->consumed));
    co_return frame;
  }

  // Uses what is already buffered to finish the message, without waiting for the peer.
  template <class Parser>
  bool drain_buffered(Parser& parser) {
    while (!parser.done()) {
      auto put = parser.put(unread());
      if (!put || put->consumed == 0) return false;
      consume(put->consumed);
    }
    return true;
  }

  // Writes `head` then the frames of `body` under `framing`. A body that ends short of, or runs
  // past, its Content-Length fails: the message on the wire is then cut off, never padded.
  template <class Head>
  boost::asio::awaitable<std::expected<void, TransportError>> write_message(const Head& head,
                                                                            const Framing& framing,
                                                                            ProxyBody body) {
    constexpr bool is_response = std::is_same_v<Head, ResponseHead>;
    message_on_wire_ = false;
    WriteOptions wo{options_.name_case, {}};
    std::string date;
    if (is_response) {
      date = options_.date ? options_.date() : std::string();
      wo.date = date;
    }
    if constexpr (std::is_same_v<Head, ResponseHead>) {
      write_response_head(out_, head, wo);
    } else {
      write_request_head(out_, head, wo);
    }
    if (framing.body == BodyFraming::None || !body) {
      auto done = co_await flush();
      message_on_wire_ = done.has_value();
      co_return done;
    }
    std::uint64_t remaining = framing.length;
    while (true) {
      auto frame = co_await body->next_frame();
      if (!frame) {
        out_.clear();
        co_return std::unexpected(frame.error());
      }
      if (!*frame) break;
      if (!(*frame)->is_data()) {
        if (framing.body == BodyFraming::Chunked) trailers_ = (*frame)->trailers();
        continue;
      }
      auto data = (*frame)->data();
      if (data.empty()) continue;
      bool overrun = false;
      if (framing.body == BodyFraming::Length) {
        if (data.size() > remaining) {
          data = data.substr(0, static_cast<std::size_t>(remaining));
          overrun = true;
        }
        remaining -= data.size();
      }
      if (framing.body == BodyFraming::Chunked) write_chunk_header(out_, data.size());
      // Small pieces of a body that is complete are gathered into one write. A piece of a body
      // still streaming goes out at once, on plain TCP beside the head or chunk line in one
      // gathered write rather than copied behind it: an answer whose client stopped reading then
      // holds its piece once, not twice. Over TLS each buffer would be a record of its own, so
      // there it is copied.
      const bool small = data.size() <= 8192 && (body->is_end_stream() || !kPlainTcp);
      if (small) {
        out_.append(data);
        if (framing.body == BodyFraming::Chunked) out_.append(kCrlf);
      }
      if (!small || !body->is_end_stream() || overrun) {
        // An answer's write waits on its client: one that stopped reading while the send budget is
        // spent (thousands of them, maybe) should not hold a read buffer through the wait too.
        // The next head's read takes one again.
        if constexpr (is_response) {
          if (base::client_send_budget().spent()) release_buffer();
        }
        std::array<boost::asio::const_buffer, 3> parts = {
            boost::asio::buffer(out_), small ? boost::asio::const_buffer() : boost::asio::buffer(data),
            boost::asio::buffer(!small && framing.body == BodyFraming::Chunked ? kCrlf : std::string_view())};
        auto w = co_await write(parts);
        out_.clear();
        if (!w) co_return w;
        // The last byte of a body of known length is out: the peer may answer before the body
        // tells its end.
        message_on_wire_ = framing.body == BodyFraming::Length && remaining == 0 && !overrun;
      }
      if (overrun)
        co_return std::unexpected(
            error_of(TransportError::Kind::Malformed, "body longer than its Content-Length"));
    }
    if (framing.body == BodyFraming::Length && remaining > 0) {
      auto w = co_await flush();
      if (!w) co_return w;
      co_return std::unexpected(
          error_of(TransportError::Kind::Incomplete, "body shorter than its Content-Length"));
    }
    if (framing.body == BodyFraming::Chunked) {
      write_last_chunk(out_, trailers_, wo);
      trailers_.clear();
    }
    auto done = co_await flush();
    message_on_wire_ = done.has_value();
    co_return done;
  }

  // The message written last has left whole (handed to the stream), though its write may not have
  // returned yet.
  bool message_on_wire() const { return message_on_wire_; }

  boost::asio::awaitable<std::expected<void, TransportError>> flush() {
    if (out_.empty()) co_return std::expected<void, TransportError>{};
    auto w = co_await write(boost::asio::buffer(out_));
    out_.clear();
    co_return w;
  }

  std::string& out() { return out_; }

 private:
  // Where the next read puts its bytes: behind the unread ones, the storage moved up or grown
  // first when needed. Refused when the unread bytes are at their bound.
  std::expected<boost::asio::mutable_buffer, TransportError> read_buffer() {
    // A head or trailer section that fills this much without completing is refused, so a peer can
    // never make the buffer grow without bound.
    if (end_ - pos_ >= 2 * head_bytes_) return std::unexpected(error_of(TransportError::Kind::TooLarge));
    const std::size_t cap = options_.max_buffer_bytes;
    std::size_t want = read_size();
    if (pressed() && buf_.size() > want) release_buffer();
    if (cap > 0) {
      if (end_ - pos_ >= cap) return std::unexpected(error_of(TransportError::Kind::TooLarge));
      want = std::min(want, cap - (end_ - pos_));
    }
    if (pos_ == end_) pos_ = end_ = 0;
    if (pos_ > 0 && (pos_ * 2 >= end_ || (cap > 0 && buf_.size() < end_ + want))) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    // The storage only grows when a read would not fit; bytes past `end_` are scratch space for
    // the next read, left as they are rather than zeroed.
    if (buf_.size() < end_ + want) {
      const std::size_t grown = std::max(buf_.size() * 2, end_ + want);
      const std::size_t size = cap > 0 ? std::min(grown, cap) : grown;
      if (end_ == 0) SpareReadBuffer::take(buf_, size);
      buf_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    }
    return boost::asio::buffer(buf_.data() + end_, want);
  }

  bool pressed() const { return options_.send_budget && options_.send_budget->spent(); }
  std::size_t read_size() const {
    return pressed() ? std::min(options_.read_size, base::kBodyLimits.pressed_read_bytes)
                     : options_.read_size;
  }

  // Puts `rest` in the read buffer, which holds nothing unread.
  void keep_unread(std::string_view rest) {
    pos_ = 0;
    end_ = rest.size();
    if (buf_.size() < end_) buf_.resize_and_overwrite(end_, [](char*, std::size_t n) { return n; });
    std::memcpy(buf_.data(), rest.data(), rest.size());
  }

  using AheadResult = std::tuple<boost::system::error_code, std::size_t>;

  // The result of the read started ahead, when it has completed.
  std::optional<AheadResult> take_ahead() {
    std::lock_guard lock(ahead_.mu);
    if (!ahead_.done) return std::nullopt;
    ahead_.done = false;
    return AheadResult{ahead_.ec, ahead_.n};
  }

  // Waits for the read started ahead. A cancellation of the waiting coroutine cancels the socket's
  // reads, as it would cancel a read of its own: the read ends aborted and the wait with it.
  boost::asio::awaitable<AheadResult> wait_ahead() {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    return boost::asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
        [this](auto handler) {
          std::unique_lock lock(ahead_.mu);
          if (ahead_.done) {
            // Completed since the look just before.
            ahead_.done = false;
            const auto ec = ahead_.ec;
            const auto n = ahead_.n;
            lock.unlock();
            auto reader = boost::asio::get_associated_executor(handler);
            boost::asio::post(reader,
                              [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
            return;
          }
          // The handler is type-erased first: doing so takes over its cancellation slot, and the
          // slot it offers in turn is where the cancellation arrives.
          ahead_.waiter.emplace(std::move(handler));
          auto slot = boost::asio::get_associated_cancellation_slot(*ahead_.waiter);
          if (slot.is_connected()) {
            slot.assign([this](boost::asio::cancellation_type type) {
              if (type == boost::asio::cancellation_type::none) return;
              boost::system::error_code ignored;
              stream_.lowest_layer().cancel(ignored);
            });
          }
        },
        token);
  }

  // The read started ahead. `armed` is the owner's; the rest is shared with the read's completion,
  // under `mu`.
  struct Ahead {
    bool armed = false;
    boost::asio::mutable_buffer buffer;  // where its bytes go
    std::mutex mu;
    bool done = false;
    boost::system::error_code ec;
    std::size_t n = 0;
    std::optional<boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>> waiter;
  };

  // A TCP socket takes most writes whole into its send buffer: written here, in the caller's turn,
  // they cost no trip through the loop's queue, which a completed asynchronous write does. What the
  // socket does not take at once is written the usual way, waiting for room.
  boost::asio::awaitable<std::expected<void, TransportError>> write_now_then_wait(
      std::span<boost::asio::const_buffer> parts) requires
      std::is_same_v<Stream, boost::asio::ip::tcp::socket> {
    // One call that never blocks, whatever mode the socket is in: no switch of its mode first.
    std::array<iovec, 4> vectors;
    for (std::size_t i = 0; i < parts.size(); ++i)
      vectors[i] = iovec{const_cast<void*>(parts[i].data()), parts[i].size()};
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = parts.size();
    const ssize_t sent = ::sendmsg(stream_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    std::size_t written = 0;
    if (sent >= 0) {
      written = static_cast<std::size_t>(sent);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return std::unexpected(io_error(boost::system::error_code(errno, boost::system::system_category())));
    }
    while (!parts.empty() && written >= parts.front().size()) {
      written -= parts.front().size();
      parts = parts.subspan(1);
    }
    if (parts.empty()) co_return std::expected<void, TransportError>{};
    parts.front() += written;
    auto [wec, n] =
        co_await boost::asio::async_write(stream_, parts, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (wec) co_return std::unexpected(io_error(wec));
    co_return std::expected<void, TransportError>{};
  }

  Stream stream_;
  ConnectionOptions options_;
  std::size_t head_bytes_;
  std::string buf_;
  std::string spare_;    // the room a body piece is read into (read_body_piece)
  std::size_t pos_ = 0;  // first unread byte
  std::size_t end_ = 0;  // one past the last byte read
  std::string out_;
  HeaderList trailers_;
  std::optional<ReadWatch> watch_;  // made by the first read with a deadline
  Ahead ahead_;
  bool message_on_wire_ = false;
};

// The body of the message a connection read last. It keeps the connection alive while held, and
// refuses to read once its connection has moved on to another message.
template <class Owner>
class ConnectionBody final : public BodyStream {
 public:
  ConnectionBody(std::shared_ptr<Owner> owner, std::uint64_t generation)
      : owner_(std::move(owner)), generation_(generation) {}
  boost::asio::awaitable<BodyResult> next_frame() override { return owner_->next_body_frame(generation_); }
  bool is_end_stream() const override { return owner_->body_done(generation_); }
  std::optional<std::uint64_t> exact_size() const override { return owner_->body_size(generation_); }

 private:
  std::shared_ptr<Owner> owner_;
  std::uint64_t generation_;
};

}  // namespace detail

// The client-facing side: requests in, responses out, one exchange at a time.
template <class Stream>
class ServerConnection : public std::enable_shared_from_this<ServerConnection<Stream>> {
  struct Private {};

 public:
  ServerConnection(Private, Stream stream, ConnectionOptions options)
      : wire_(std::move(stream), std::move(options), base::kClientLimits.head_bytes) {}

  static std::shared_ptr<ServerConnection> create(Stream stream, ConnectionOptions options = {}) {
    return std::make_shared<ServerConnection>(Private{}, std::move(stream), std::move(options));
  }

  Stream& stream() { return wire_.stream(); }

  // The next request with its body still to read; empty when the client closed the connection
  // between requests. A failure leaves the connection unusable (see `refuse`).
  boost::asio::awaitable<std::expected<std::optional<IncomingRequest>, TransportError>> read_request() {
    parser_.emplace();
    ++generation_;
    answered_ = false;
    trailers_sent_ = false;
    continue_pending_ = false;
    const auto& options = wire_.options();
    // The first request's head counts from the start; later ones may first sit idle.
    const auto wait = first_request_ ? options.head_timeout : options.idle_timeout;
    std::optional<std::chrono::steady_clock::time_point> first_byte_by;
    if (wait) first_byte_by = std::chrono::steady_clock::now() + *wait;
    first_request_ = false;
    auto got = co_await wire_.read_head(*parser_, first_byte_by, options.head_timeout);
    if (!got) {
      head_started_ = got.error().kind == TransportError::Kind::Timeout;
      co_return std::unexpected(got.error());
    }
    if (*got != detail::HeadRead::Complete) co_return std::optional<IncomingRequest>();
    auto& head = parser_->head();
    facts_method_ = head.method;
    facts_version_ = head.version;
    continue_pending_ = head.version >= 11 && !parser_->done() &&
                        http::header_contains_token(head.headers, "expect", "100-continue");
    if (options.record_header_case) head.header_case = HeaderCaseMap::record(head.headers);
    IncomingRequest req;
    req.head = std::move(head);
    req.body = std::make_unique<RequestBody>(this->shared_from_this(), generation_);
    co_return std::optional<IncomingRequest>(std::move(req));
  }

  // Writes the answer to the request read last. Afterwards `keep_alive` tells whether another
  // request may follow, and `upgraded` whether the stream now belongs to a tunnel.
  boost::asio::awaitable<std::expected<void, TransportError>> write_response(Response response) {
    answered_ = true;
    continue_pending_ = false;
    if ((response.status < 200 && response.status != 101) || response.status > 999) {
      // An interim or out-of-range status as the final answer would leave the client waiting for
      // an answer that never comes; it stands for a fault of the proxy's own.
      response = http::error_response(502, fmt::format("Invalid response status {}", response.status));
    }
    ResponseHead head;
    head.status = response.status;
    head.headers = std::move(response.headers);
    head.header_case = std::move(response.header_case);
    ProxyBody body = response.body ? std::move(response.body) : nullptr;
    RequestFacts facts{facts_method_, facts_version_, parser_ && parser_->keep_alive()};
    auto framing = frame_response(head, facts, body ? body->exact_size() : std::optional<std::uint64_t>(0));
    upgraded_ = head.status == 101 || (facts_method_ == "CONNECT" && head.status / 100 == 2);
    auto written = co_await wire_.write_message(head, framing, std::move(body));
    // Another request can follow only when this one was read to its end, which buffered bytes
    // may still finish without waiting.
    keep_alive_ = written && framing.keep_alive && !upgraded_ && parser_ && wire_.drain_buffered(*parser_);
    co_return written;
  }

  // Answers a request head that could not be read (400, 431 when too large, 408 when it did not
  // arrive in time) and ends the connection's HTTP use. Nothing is written for a peer that went
  // away.
  boost::asio::awaitable<void> refuse(const TransportError& error) {
    keep_alive_ = false;
    std::uint16_t status = 0;
    if (error.kind == TransportError::Kind::Malformed) status = 400;
    if (error.kind == TransportError::Kind::TooLarge) status = 431;
    if (error.kind == TransportError::Kind::Timeout && head_started_) status = 408;
    if (status == 0) co_return;
    ResponseHead head;
    head.status = status;
    head.headers = {{"content-length", "0"}, {"connection", "close"}};
    auto framing = Framing{BodyFraming::None, 0, false};
    (void)co_await wire_.write_message(head, framing, nullptr);
  }

  bool keep_alive() const { return keep_alive_; }
  bool upgraded() const { return upgraded_; }
  // The answer to the request read last has left whole.
  bool answer_on_wire() const { return answered_ && wire_.message_on_wire(); }
  // Whether bytes past the request read last (a next request) wait in the read buffer.
  bool has_unread() const { return !wire_.unread().empty(); }
  // The read buffer's memory goes back while the answer is written, when nothing waits unread in
  // it: a client that stops reading then costs no read buffer. The next head's read takes one again.
  void release_read_buffer() { wire_.release_buffer(); }
  // The memory the connection's own buffers hold (read, body piece, write), whatever they hold.
  std::size_t buffer_bytes() const { return wire_.buffer_bytes(); }

  // Completes when the client closes or resets its connection while its request is being handled,
  // so the session can drop the exchange (`handle(req) || wait_client_gone()`). Bytes of a next
  // request do not count, and it never completes on a stream without a socket beneath. Await it
  // only once the request body has been read whole: it watches the same socket.
  boost::asio::awaitable<void> wait_client_gone() {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor);
    never.expires_at(std::chrono::steady_clock::time_point::max());
    if constexpr (requires(Stream & s) { s.lowest_layer().native_handle(); }) {
      auto& socket = wire_.stream().lowest_layer();
      // A next request already buffered means the client is still there.
      while (wire_.unread().empty()) {
        auto [ec] = co_await socket.async_wait(std::decay_t<decltype(socket)>::wait_read,
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
        char byte;
        auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
        if (n > 0) break;
      }
    }
    (void)co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // The stream and the bytes read past the last head, for the tunnel that takes the connection.
  Upgraded<Stream> release() {
    auto leftover = wire_.take_unread();
    return Upgraded<Stream>{std::move(wire_.stream()), std::move(leftover)};
  }

 private:
  friend class detail::ConnectionBody<ServerConnection>;
  using RequestBody = detail::ConnectionBody<ServerConnection>;

  boost::asio::awaitable<BodyResult> next_body_frame(std::uint64_t generation) {
    // Once the answer is out the connection moves on, so the body can no longer be read.
    if (generation != generation_ || !parser_ || answered_)
      co_return std::unexpected(
          detail::error_of(TransportError::Kind::Closed, "request body outlived its exchange"));
    if (continue_pending_) {
      // The client waits for this before it sends the body; it goes out when the body is wanted.
      continue_pending_ = false;
      auto w = co_await wire_.write(boost::asio::buffer(kContinue));
      if (!w) co_return std::unexpected(w.error());
    }
    auto frame = co_await wire_.next_frame(*parser_, trailers_sent_);
    co_return frame;
  }

  bool body_done(std::uint64_t generation) const {
    return generation != generation_ || !parser_ ||
           (parser_->done() && (trailers_sent_ || parser_->trailers().empty()));
  }

  std::optional<std::uint64_t> body_size(std::uint64_t generation) const {
    if (generation != generation_ || !parser_) return 0;
    if (parser_->done()) return 0;
    return parser_->remaining_length();
  }

  detail::Wire<Stream> wire_;
  std::optional<RequestParser> parser_;
  std::uint64_t generation_ = 0;
  std::string facts_method_ = "GET";
  unsigned facts_version_ = 11;
  bool first_request_ = true;
  bool head_started_ = false;
  bool answered_ = false;
  bool trailers_sent_ = false;
  bool continue_pending_ = false;
  bool keep_alive_ = false;
  bool upgraded_ = false;
};

// The origin side (the proxy as an HTTP/1.1 client): one request written, then its answer read, on a
// connection that may be reused while both sides keep it alive.
template <class Stream>
class OriginConnection : public std::enable_shared_from_this<OriginConnection<Stream>> {
  struct Private {};

 public:
  OriginConnection(Private, Stream stream, ConnectionOptions options)
      : wire_(std::move(stream), std::move(options), base::kUpstreamLimits.head_bytes) {}

  static std::shared_ptr<OriginConnection> create(Stream stream, ConnectionOptions options = {}) {
    return std::make_shared<OriginConnection>(Private{}, std::move(stream), std::move(options));
  }

  Stream& stream() { return wire_.stream(); }
  // The memory the connection's own buffers hold (read, body piece, write), whatever they hold.
  std::size_t buffer_bytes() const { return wire_.buffer_bytes(); }

  // Sends the request with its whole body; the answer is read with `read_response`.
  boost::asio::awaitable<std::expected<void, TransportError>> write_request(RequestHead head,
                                                                            ProxyBody body) {
    head.version = 11;
    method_ = head.method;
    auto framing = frame_request(head, body ? body->exact_size() : std::optional<std::uint64_t>(0));
    request_keep_alive_ = framing.keep_alive;
    auto w = co_await wire_.write_message(head, framing, std::move(body));
    co_return w;
  }

  // The final answer to the request written last; interim 1xx answers other than 101 are skipped.
  boost::asio::awaitable<std::expected<IncomingResponse, TransportError>> read_response() {
    // One limit for the whole answer head, interim answers included.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (wire_.options().head_timeout)
      deadline = std::chrono::steady_clock::now() + *wire_.options().head_timeout;
    while (true) {
      const bool no_body = method_ == "HEAD";
      parser_.emplace(no_body);
      ++generation_;
      trailers_sent_ = false;
      auto got = co_await wire_.read_head(*parser_, deadline, std::nullopt);
      if (got && *got == detail::HeadRead::Idle)
        got = std::unexpected(detail::error_of(TransportError::Kind::Timeout));
      if (!got) co_return std::unexpected(got.error());
      if (*got == detail::HeadRead::Closed)
        co_return std::unexpected(detail::error_of(TransportError::Kind::Incomplete));
      auto& head = parser_->head();
      if (head.status / 100 == 1 && head.status != 101) continue;
      if (method_ == "CONNECT" && head.status / 100 == 2) {
        // A tunnel answer ends HTTP on this connection; what follows belongs to the tunnel.
        IncomingResponse res{std::move(head), nullptr, false};
        res.body = std::make_unique<ResponseBody>(this->shared_from_this(), 0);
        co_return res;
      }
      IncomingResponse res;
      res.keep_alive = request_keep_alive_ && parser_->keep_alive() && head.status != 101;
      res.head = std::move(head);
      res.body = std::make_unique<ResponseBody>(this->shared_from_this(), generation_);
      co_return res;
    }
  }

  // Starts the read of the next answer before its request, while the connection idles, so that
  // an origin closing it or writing into it is heard at once; see Wire::read_ahead.
  template <class Executor, class OnUnclaimed>
  bool read_ahead(const Executor& executor, OnUnclaimed on_unclaimed) {
    return wire_.read_ahead(executor, std::move(on_unclaimed));
  }

  // Whether the answer read last has been read to its end.
  bool message_done() const { return parser_ && parser_->done(); }
  // Whether bytes the peer sent past the answer read last wait in the read buffer. After a
  // complete answer nothing may follow unasked; such a connection must not carry another request.
  bool has_unread() const { return !wire_.unread().empty(); }

  Upgraded<Stream> release() {
    auto leftover = wire_.take_unread();
    return Upgraded<Stream>{std::move(wire_.stream()), std::move(leftover)};
  }

 private:
  friend class detail::ConnectionBody<OriginConnection>;
  using ResponseBody = detail::ConnectionBody<OriginConnection>;

  boost::asio::awaitable<BodyResult> next_body_frame(std::uint64_t generation) {
    if (generation == 0) co_return std::optional<BodyFrame>();
    if (generation != generation_ || !parser_)
      co_return std::unexpected(
          detail::error_of(TransportError::Kind::Closed, "response body outlived its exchange"));
    auto frame = co_await wire_.next_frame(*parser_, trailers_sent_);
    co_return frame;
  }

  bool body_done(std::uint64_t generation) const {
    return generation == 0 || generation != generation_ || !parser_ ||
           (parser_->done() && (trailers_sent_ || parser_->trailers().empty()));
  }

  std::optional<std::uint64_t> body_size(std::uint64_t generation) const {
    if (body_done(generation)) return 0;
    return parser_->remaining_length();
  }

  detail::Wire<Stream> wire_;
  std::optional<ResponseParser> parser_;
  std::uint64_t generation_ = 0;
  std::string method_ = "GET";
  bool request_keep_alive_ = true;
  bool trailers_sent_ = false;
};

}  // namespace corvane::proxy::http1
