// TLS streams wrapped as byte streams.

#include "proxy/tls_byte_stream.h"

#include <openssl/ssl.h>

#include <type_traits>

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
  asio::ip::tcp::socket* tcp_socket() override {
    if constexpr (std::is_same_v<Next, ByteStream>)
      return stream_.next_layer().tcp_socket();
    else
      return &stream_.next_layer();
  }

 private:
  asio::ssl::stream<Next> stream_;
};

}  // namespace

ByteStream make_byte_stream(asio::ssl::stream<asio::ip::tcp::socket> stream) {
  return ByteStream(std::make_unique<TlsStream<asio::ip::tcp::socket>>(std::move(stream)));
}

ByteStream make_byte_stream(asio::ssl::stream<ByteStream> stream) {
  return ByteStream(std::make_unique<TlsStream<ByteStream>>(std::move(stream)));
}

}  // namespace corvane::proxy
