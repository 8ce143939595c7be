// TLS streams wrapped as byte streams.

#include "proxy/tls_byte_stream.h"

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "base/limits.h"

namespace corvane::proxy {

namespace asio = boost::asio;

namespace {

// The largest plaintext of one TLS record: a write of more leaves as several records.
constexpr std::size_t kTlsRecordPayloadBytes = 16'384;

// Beneath a TLS stream. The TLS stream hands its records on one at a time, each in its own write;
// while a large write is encrypted (between `begin` and `finish`) they gather here instead and leave
// together. Any other write passes straight through: one that comes while the gathered records are
// being sent waits for them, so bytes never interleave.
class RecordGather final : public ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;

  void write_some(asio::const_buffer buffer, ByteStream::IoHandler handler) override {
    switch (state_) {
      case State::PassThrough:
        inner_.async_write_some(buffer, std::move(handler));
        return;
      case State::Gathering:
        gathered_.append(static_cast<const char*>(buffer.data()), buffer.size());
        asio::post(inner_.get_executor(),
                   asio::append(std::move(handler), boost::system::error_code(), buffer.size()));
        return;
      case State::Sending:
        held_.emplace(Held{buffer, std::move(handler)});
        return;
    }
  }

  void begin() { state_ = State::Gathering; }
  // The records gathered since `begin`; they stay until `finish`.
  asio::const_buffer sending() {
    state_ = State::Sending;
    return asio::buffer(gathered_);
  }
  ByteStream& inner() { return inner_; }
  void finish() {
    // Given back rather than kept: an idle connection should not hold a batch's worth.
    gathered_ = std::string();
    state_ = State::PassThrough;
    if (!held_) return;
    Held held = std::move(*held_);
    held_.reset();
    inner_.async_write_some(held.buffer, std::move(held.handler));
  }

 private:
  enum class State { PassThrough, Gathering, Sending };
  struct Held {
    asio::const_buffer buffer;
    ByteStream::IoHandler handler;
  };
  State state_ = State::PassThrough;
  std::string gathered_;
  std::optional<Held> held_;
};

// Encrypts `buffer` record by record into the gather, then sends the records in one write. The
// bytes reported are those sent.
template <class Tls>
struct GatheredWrite {
  Tls& tls;
  RecordGather& gather;
  asio::const_buffer buffer;
  enum class Stage { Start, Encrypting, Sending } stage = Stage::Start;
  std::size_t encrypted = 0;
  boost::system::error_code failed{};
  asio::const_buffer records{};

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    switch (stage) {
      case Stage::Start:
        stage = Stage::Encrypting;
        gather.begin();
        tls.async_write_some(buffer, std::move(self));
        return;
      case Stage::Encrypting:
        encrypted += n;
        if (!ec && encrypted < buffer.size()) {
          tls.async_write_some(buffer + encrypted, std::move(self));
          return;
        }
        failed = ec;
        stage = Stage::Sending;
        records = gather.sending();
        // Not asio::async_write: it hands a socket at most 64 KiB per call.
        gather.inner().async_write_some(records, std::move(self));
        return;
      case Stage::Sending:
        records += n;
        if (!ec && records.size() > 0) {
          gather.inner().async_write_some(records, std::move(self));
          return;
        }
        gather.finish();
        if (ec) {
          self.complete(ec, 0);
          return;
        }
        self.complete(failed, encrypted);
        return;
    }
  }
};

template <class Next>
class TlsStream final : public ByteStream::Impl {
 public:
  explicit TlsStream(asio::ssl::stream<Next> stream) : stream_(std::move(stream)) {
    if constexpr (std::is_same_v<Next, ByteStream>) {
      auto gather = std::make_unique<RecordGather>(std::move(stream_.next_layer()));
      gather_ = gather.get();
      stream_.next_layer() = ByteStream(std::move(gather));
    }
  }
  ~TlsStream() override { close(); }

  ByteStream::executor_type executor() const override {
    return const_cast<asio::ssl::stream<Next>&>(stream_).get_executor();
  }
  void read_some(asio::mutable_buffer buffer, ByteStream::IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void write_some(asio::const_buffer buffer, ByteStream::IoHandler handler) override {
    if constexpr (std::is_same_v<Next, ByteStream>) {
      if (buffer.size() > kTlsRecordPayloadBytes) {
        // One send for many records rather than one each.
        asio::async_compose<ByteStream::IoHandler, void(boost::system::error_code, std::size_t)>(
            GatheredWrite<asio::ssl::stream<Next>>{stream_, *gather_,
                                                   asio::buffer(buffer, base::kTlsWriteGatherBytes)},
            handler, stream_);
        return;
      }
    }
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
  asio::ip::tcp::socket* tcp_socket() override {
    if constexpr (std::is_same_v<Next, ByteStream>)
      return stream_.next_layer().tcp_socket();
    else
      return &stream_.next_layer();
  }

 private:
  asio::ssl::stream<Next> stream_;
  // Beneath stream_ where the stream under TLS is a byte stream: the client side of an
  // interception, which answers in large writes.
  RecordGather* gather_ = nullptr;
};

}  // namespace

ByteStream make_byte_stream(asio::ssl::stream<asio::ip::tcp::socket> stream) {
  return ByteStream(std::make_unique<TlsStream<asio::ip::tcp::socket>>(std::move(stream)));
}

ByteStream make_byte_stream(asio::ssl::stream<ByteStream> stream) {
  return ByteStream(std::make_unique<TlsStream<ByteStream>>(std::move(stream)));
}

}  // namespace corvane::proxy
