// TLS streams wrapped as byte streams.

#include "proxy/tls_byte_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/limits.h"
#include "base/send_budget.h"

namespace corvane::proxy {

namespace asio = boost::asio;

namespace {

template <class Next>
class TlsStream final : public ByteStream::Impl {
 public:
  explicit TlsStream(asio::ssl::stream<Next> stream) : stream_(std::move(stream)) {}
  ~TlsStream() override { close(); }

  ByteStream::executor_type executor() const override {
    return const_cast<asio::ssl::stream<Next>&>(stream_).get_executor();
  }
  void read_some(asio::mutable_buffer buffer, ByteStream::IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void write_some(asio::const_buffer buffer, ByteStream::IoHandler handler) override {
    stream_.async_write_some(buffer, std::move(handler));
  }
  void shutdown_send(ByteStream::ShutdownHandler handler) override {
    // SSL_shutdown would go on to wait for the peer's close_notify, which a half-closed tunnel
    // must not do. Marked as received for the call that sends ours (it runs at once, as the
    // operation starts), it only writes; the mark is taken off again so reading goes on.
    SSL* ssl = stream_.native_handle();
    const int before = SSL_get_shutdown(ssl);
    SSL_set_shutdown(ssl, before | SSL_RECEIVED_SHUTDOWN);
    stream_.async_shutdown(std::move(handler));
    SSL_set_shutdown(ssl,
                     (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) | (before & SSL_RECEIVED_SHUTDOWN));
  }
  void cancel() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().cancel(ignored);
  }
  void close() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }
  bool is_open() const override { return stream_.lowest_layer().is_open(); }
  asio::ip::tcp::socket* tcp_socket() override { return &stream_.next_layer(); }

 private:
  asio::ssl::stream<Next> stream_;
};

}  // namespace

namespace {

// One transport read's room: a whole record of the largest size TLS sends (16 KiB of plaintext with
// its header and overhead), one byte short of the allocator's 20 KiB class for the string's
// terminator.
constexpr std::size_t kRecordReadBytes = 20'479;

// The records on their way between OpenSSL and the stream beneath, reached by the BIO OpenSSL reads
// and writes: it never blocks and holds nothing of its own.
struct Records {
  // Received, not yet taken by OpenSSL, from `in_pos` on; given back once taken.
  std::string in;
  std::size_t in_pos = 0;
  bool reading = false;
  // Made by OpenSSL, not yet handed to a send.
  std::string out;

  std::size_t unread() const { return in.size() - in_pos; }
};

Records& records_of(BIO* bio) {
  return *static_cast<Records*>(BIO_get_data(bio));
}

int records_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  Records& r = records_of(bio);
  // While a transport read fills the room behind them, nothing is taken: a read is the one to
  // decrypt what it brings.
  const std::size_t n =
      r.reading ? 0 : std::min<std::size_t>(r.unread(), static_cast<std::size_t>(std::max(size, 0)));
  if (n == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  std::memcpy(data, r.in.data() + r.in_pos, n);
  r.in_pos += n;
  if (r.in_pos == r.in.size()) {
    std::string().swap(r.in);
    r.in_pos = 0;
  }
  return static_cast<int>(n);
}

int records_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  records_of(bio).out.append(data, static_cast<std::size_t>(size));
  return size;
}

long records_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(records_of(bio).unread());
    default:
      return 0;
  }
}

int records_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* records_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane records");
    BIO_meth_set_read(m, records_read);
    BIO_meth_set_write(m, records_write);
    BIO_meth_set_ctrl(m, records_ctrl);
    BIO_meth_set_create(m, records_create);
    return m;
  }();
  return method;
}

// The error of an OpenSSL call that failed with `ssl_error`, as Asio's TLS stream reports it. Read
// at once after the call: it takes the thread's error queue.
boost::system::error_code error_of(int ssl_error) {
  const auto code = static_cast<int>(ERR_get_error());
  switch (ssl_error) {
    case SSL_ERROR_NONE:
      return {};
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SSL:
      return {code, asio::error::get_ssl_category()};
    case SSL_ERROR_SYSCALL:
      if (code == 0) return asio::ssl::error::unspecified_system_error;
      return {code, asio::error::get_ssl_category()};
    default:
      return asio::ssl::error::unexpected_result;
  }
}

}  // namespace

class TlsLayerStream final : public ByteStream::Impl {
 public:
  TlsLayerStream(ByteStream next, SSL* ssl) : next_(std::move(next)), ssl_(ssl) {
    // No partial writes: the BIO takes every record, and a write's records leave in one send.
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    BIO* bio = BIO_new(records_method());
    BIO_set_data(bio, &records_);
    SSL_set_bio(ssl_, bio, bio);
  }
  ~TlsLayerStream() override {
    close();
    SSL_free(ssl_);
  }
  TlsLayerStream(const TlsLayerStream&) = delete;
  TlsLayerStream& operator=(const TlsLayerStream&) = delete;

  SSL* ssl() { return ssl_; }
  ByteStream& next() { return next_; }
  std::size_t buffered_bytes() const {
    auto held = [](const std::string& s) {
      return s.capacity() > std::string().capacity() ? s.capacity() : 0;
    };
    return held(records_.in) + held(records_.out) + held(sending_);
  }

  asio::awaitable<boost::system::error_code> handshake(TlsLayer::Side side) {
    if (side == TlsLayer::Side::Server)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
    while (true) {
      ERR_clear_error();
      const int result = SSL_do_handshake(ssl_);
      const int ssl_error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
      const auto failed = error_of(ssl_error == SSL_ERROR_WANT_READ ? SSL_ERROR_NONE : ssl_error);
      // What it made goes out first: the next flight, or the alert of a failure.
      if (!records_.out.empty()) {
        const std::string out = std::exchange(records_.out, std::string());
        auto sent = co_await next_.write(asio::buffer(out));
        if (!sent && !failed) co_return sent.error();
      }
      if (ssl_error != SSL_ERROR_WANT_READ) co_return failed;
      const std::size_t old = begin_read();
      auto got = co_await next_.read_some(asio::buffer(records_.in.data() + old, kRecordReadBytes));
      end_read(old, got ? *got : 0);
      if (!got) co_return transport_error(got.error());
    }
  }

  ByteStream::executor_type executor() const override { return next_.get_executor(); }

  void read_some(asio::mutable_buffer buffer, ByteStream::IoHandler handler) override {
    asio::async_compose<ByteStream::IoHandler, void(boost::system::error_code, std::size_t)>(
        ReadOp{*this, buffer}, handler, next_);
  }
  void write_some(asio::const_buffer buffer, ByteStream::IoHandler handler) override {
    asio::async_compose<ByteStream::IoHandler, void(boost::system::error_code, std::size_t)>(
        WriteOp{*this, buffer}, handler, next_);
  }
  // close_notify alone: reading goes on until the peer's.
  void shutdown_send(ByteStream::ShutdownHandler handler) override {
    asio::async_compose<ByteStream::ShutdownHandler, void(boost::system::error_code)>(
        WriteOp{*this, asio::const_buffer(), true}, handler, next_);
  }
  // Plaintext OpenSSL holds, or records behind it, are there at once; else it is the stream
  // beneath's turn to have something.
  void wait_read(ByteStream::ShutdownHandler handler) override {
    if (SSL_pending(ssl_) > 0 || records_.unread() > 0) {
      asio::post(next_.get_executor(), asio::append(std::move(handler), boost::system::error_code()));
      return;
    }
    next_.async_wait_read(std::move(handler));
  }
  void cancel() override { next_.cancel(); }
  void close() override { next_.close(); }
  bool is_open() const override { return next_.is_open(); }
  asio::ip::tcp::socket* tcp_socket() override { return next_.tcp_socket(); }

 private:
  // Room for one transport read behind the records not yet taken; returns where it starts.
  std::size_t begin_read() {
    if (records_.in_pos > 0) {
      records_.in.erase(0, records_.in_pos);
      records_.in_pos = 0;
    }
    const std::size_t old = records_.in.size();
    records_.in.resize_and_overwrite(old + kRecordReadBytes, [](char*, std::size_t n) { return n; });
    records_.reading = true;
    return old;
  }
  void end_read(std::size_t old, std::size_t got) {
    records_.reading = false;
    drained_ = got < kRecordReadBytes;
    records_.in.resize(old + got);
    if (records_.unread() == 0) {
      std::string().swap(records_.in);
      records_.in_pos = 0;
    }
  }

  template <class Self, class Op>
  void start_read(Self& self, Op& op) {
    op.stage = Op::Stage::Received;
    op.old = begin_read();
    next_.async_read_some(asio::buffer(records_.in.data() + op.old, kRecordReadBytes), std::move(self));
  }

  // While the send budget is spent, the part of a transport read that OpenSSL has not taken yet
  // (the start of the next record) is kept at its own size: a reader that stops taking more then
  // holds those bytes, not a whole read's room.
  void trim_input() {
    const std::size_t unread = records_.unread();
    if (unread == 0 || records_.in.capacity() < 2 * unread + 256 || !base::client_send_budget().spent())
      return;
    std::string rest(records_.in, records_.in_pos, unread);
    records_.in.swap(rest);
    records_.in_pos = 0;
  }

  // The end of the stream beneath: a clean one only after the peer's close_notify.
  boost::system::error_code transport_error(const boost::system::error_code& error) const {
    if (error != asio::error::eof) return error;
    if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) return error;
    return asio::ssl::error::stream_truncated;
  }

  // Hands the records made so far to one send, counted against the client send budget until it is
  // over; one send at a time.
  template <class Self>
  void start_send(Self& self) {
    sending_now_ = true;
    sending_.swap(records_.out);
    sent_ = 0;
    held_.add(sending_.size());
    next_.async_write_some(asio::buffer(sending_), std::move(self));
  }
  // After a send's write: true when it goes on with another write; else the send is over (and
  // `error` says how it ended).
  template <class Self>
  bool continue_send(Self& self, const boost::system::error_code& error, std::size_t n) {
    sent_ += n;
    if (!error && sent_ < sending_.size()) {
      next_.async_write_some(asio::buffer(sending_) + sent_, std::move(self));
      return true;
    }
    held_.release(sending_.size());
    std::string().swap(sending_);
    sending_now_ = false;
    return false;
  }
  // A write that waited for another operation's send goes on.
  void resume_parked() {
    if (!parked_) return;
    auto parked = std::move(*parked_);
    parked_.reset();
    asio::post(next_.get_executor(), asio::append(std::move(parked), boost::system::error_code(), 0));
  }

  struct ReadOp {
    TlsLayerStream& s;
    asio::mutable_buffer buffer;
    enum class Stage { Decrypt, Readable, Received, Sent, Done } stage = Stage::Decrypt;
    std::size_t old = 0;
    std::size_t got = 0;
    boost::system::error_code failed{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (stage) {
        case Stage::Done:
          self.complete(ec, n);
          return;
        case Stage::Readable:
          if (ec) {
            finish(self, s.transport_error(ec), 0);
            return;
          }
          s.start_read(self, *this);
          return;
        case Stage::Received:
          s.end_read(old, ec ? 0 : n);
          if (ec) {
            finish(self, s.transport_error(ec), 0);
            return;
          }
          break;
        case Stage::Sent:
          if (s.continue_send(self, ec, n)) return;
          s.resume_parked();
          if (ec && !failed) failed = ec;
          if (got > 0 || failed || buffer.size() == 0) {
            finish(self, failed, got);
            return;
          }
          break;
        case Stage::Decrypt:
          if (buffer.size() == 0) {
            finish(self, {}, 0);
            return;
          }
          break;
      }
      ERR_clear_error();
      const int result = SSL_read_ex(s.ssl_, buffer.data(), buffer.size(), &got);
      const int ssl_error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl_, result);
      if (ssl_error != SSL_ERROR_WANT_READ) failed = error_of(ssl_error);
      if (result != 1) got = 0;
      if (result == 1) s.trim_input();
      // Records the read made (a reply to a key update, a failure's alert) go out with the write
      // under way, or in a send of the read's own.
      if (!s.records_.out.empty() && !s.sending_now_) {
        stage = Stage::Sent;
        s.start_send(self);
        return;
      }
      if (ssl_error != SSL_ERROR_WANT_READ) {
        finish(self, failed, got);
        return;
      }
      if (s.drained_) {
        // The last read took what there was: the next records are waited for before room is set
        // aside for them, so a connection whose peer sends nothing (an idle client, an origin yet
        // to answer) holds none.
        stage = Stage::Readable;
        s.next_.async_wait_read(std::move(self));
        return;
      }
      s.start_read(self, *this);
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec, std::size_t n) {
      stage = Stage::Done;
      asio::post(s.next_.get_executor(), asio::append(std::move(self), ec, n));
    }
  };

  // A write of plaintext, or with `shutdown` the close_notify.
  struct WriteOp {
    TlsLayerStream& s;
    asio::const_buffer buffer;
    bool shutdown = false;
    enum class Stage { Encrypt, Sent, Done } stage = Stage::Encrypt;
    std::size_t written = 0;
    boost::system::error_code failed{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (stage) {
        case Stage::Done:
          done(self, ec, n);
          return;
        case Stage::Sent:
          if (s.continue_send(self, ec, n)) return;
          if (!ec && !s.records_.out.empty()) {
            // A read made records while this send was out.
            s.start_send(self);
            return;
          }
          s.resume_parked();
          done(self, ec ? ec : failed, ec ? 0 : written);
          return;
        case Stage::Encrypt:
          break;
      }
      if (s.sending_now_) {
        // A read's send is out: this write's records follow it.
        s.parked_.emplace(std::move(self));
        return;
      }
      ERR_clear_error();
      if (shutdown) {
        const int result = SSL_shutdown(s.ssl_);
        if (result < 0) failed = error_of(SSL_get_error(s.ssl_, result));
      } else if (buffer.size() > 0) {
        // While the send budget is spent, small pieces: a client that stopped reading then holds
        // one small piece of records, as a plain one holds one small piece of its answer.
        const std::size_t piece = base::client_send_budget().spent() ? base::kBodyLimits.pressed_read_bytes
                                                                     : base::kTlsWriteGatherBytes;
        const int result = SSL_write_ex(s.ssl_, buffer.data(), std::min(buffer.size(), piece), &written);
        if (result != 1) {
          failed = error_of(SSL_get_error(s.ssl_, result));
          written = 0;
        }
      }
      if (s.records_.out.empty()) {
        stage = Stage::Done;
        asio::post(s.next_.get_executor(), asio::append(std::move(self), failed, written));
        return;
      }
      stage = Stage::Sent;
      s.start_send(self);
    }

    template <class Self>
    void done(Self& self, boost::system::error_code ec, std::size_t n) {
      if constexpr (requires { self.complete(ec, n); })
        self.complete(ec, n);
      else
        self.complete(ec);
    }
  };

  ByteStream next_;
  SSL* ssl_;
  Records records_;
  // The records of the send under way, counted in `held_` until it ends.
  std::string sending_;
  std::size_t sent_ = 0;
  bool sending_now_ = false;
  // The last transport read came short of its room: the stream beneath had no more for now.
  bool drained_ = true;
  base::SendHold held_;
  // A write waiting for a read's send to end.
  std::optional<ByteStream::IoHandler> parked_;
};

TlsLayer::TlsLayer(ByteStream next, SSL* ssl)
    : impl_(std::make_unique<TlsLayerStream>(std::move(next), ssl)) {}
TlsLayer::TlsLayer(TlsLayer&&) noexcept = default;
TlsLayer& TlsLayer::operator=(TlsLayer&&) noexcept = default;
TlsLayer::~TlsLayer() = default;

asio::awaitable<boost::system::error_code> TlsLayer::handshake(Side side) {
  return impl_->handshake(side);
}
ByteStream& TlsLayer::next_layer() {
  return impl_->next();
}
SSL* TlsLayer::native_handle() {
  return impl_->ssl();
}
std::size_t TlsLayer::buffered_bytes() const {
  return impl_->buffered_bytes();
}

ByteStream make_byte_stream(asio::ssl::stream<asio::ip::tcp::socket> stream) {
  return ByteStream(std::make_unique<TlsStream<asio::ip::tcp::socket>>(std::move(stream)));
}

ByteStream make_byte_stream(TlsLayer stream) {
  return ByteStream(std::move(stream.impl_));
}

}  // namespace corvane::proxy
