#pragma once
// One two-way byte stream for whatever carries a tunnel or a decrypted connection: a TCP socket, a
// TLS stream, or one stream of an HTTP/2 connection. The tunnels and the HTTP/1.1 session see only
// this type, so a hand-over works the same whatever lies beneath.
//
// It is an Asio stream (async_read_some / async_write_some with any completion token, so
// asio::async_write and asio::ssl::stream<ByteStream> work on it) and has coroutine forms that
// return errors as values. As with a socket, one read and one write may be in flight at a time.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace corvane::proxy {

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = ByteStream;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using ShutdownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // What each kind of stream implements. A handler completes on its own associated executor, never
  // inside the call that started it.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual executor_type executor() const = 0;
    // End of stream completes with boost::asio::error::eof.
    virtual void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void write_some(boost::asio::const_buffer buffer, IoHandler handler) = 0;
    // Ends the sending direction only: TCP shutdown(SHUT_WR), TLS close_notify, HTTP/2 END_STREAM
    // once what was written has gone out. Reading goes on.
    virtual void shutdown_send(ShutdownHandler handler) = 0;
    // Completes once a read would find something (bytes, the end, an error) without taking it, so
    // a reader that waits sets no room aside for what is still to come. A stream that cannot tell
    // completes at once; cancel() ends the wait with operation_aborted.
    virtual void wait_read(ShutdownHandler handler);
    // Ends the operations in flight with boost::asio::error::operation_aborted.
    virtual void cancel() = 0;
    // Both directions, at once; an HTTP/2 stream that has not ended its sending is reset.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // The TCP connection beneath, where there is one, so a server can watch it for the peer going
    // away while nothing reads; null for a stream of an HTTP/2 connection.
    virtual boost::asio::ip::tcp::socket* tcp_socket() { return nullptr; }
  };

  ByteStream() = default;
  explicit ByteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&& other) noexcept;
  ~ByteStream();

  explicit operator bool() const { return impl_ != nullptr; }
  executor_type get_executor() const { return impl_->executor(); }
  ByteStream& lowest_layer() { return *this; }
  const ByteStream& lowest_layer() const { return *this; }

  // The Asio stream operations; only the first buffer of a sequence is used per call.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Impl* impl, boost::asio::mutable_buffer buffer) {
          impl->read_some(buffer, IoHandler(std::move(handler)));
        },
        token, impl_.get(), first_of<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Impl* impl, boost::asio::const_buffer buffer) {
          impl->write_some(buffer, IoHandler(std::move(handler)));
        },
        token, impl_.get(), first_of<boost::asio::const_buffer>(buffers));
  }

  template <class Token>
  auto async_shutdown_send(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, Impl* impl) { impl->shutdown_send(ShutdownHandler(std::move(handler))); }, token,
        impl_.get());
  }

  template <class Token>
  auto async_wait_read(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, Impl* impl) { impl->wait_read(ShutdownHandler(std::move(handler))); }, token,
        impl_.get());
  }

  // Coroutine forms. End of stream is the error boost::asio::error::eof.
  boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      boost::asio::mutable_buffer buffer);
  // All of `buffer`, or the error that stopped it.
  boost::asio::awaitable<std::expected<void, boost::system::error_code>> write(
      boost::asio::const_buffer buffer);
  boost::asio::awaitable<std::expected<void, boost::system::error_code>> shutdown_send();

  void cancel();
  void close();
  bool is_open() const { return impl_ && impl_->is_open(); }
  boost::asio::ip::tcp::socket* tcp_socket() { return impl_ ? impl_->tcp_socket() : nullptr; }
  // The socket-like forms the HTTP/1.1 machinery calls on its stream's lowest layer.
  void cancel(boost::system::error_code& ec) {
    ec = {};
    cancel();
  }
  void close(boost::system::error_code& ec) {
    ec = {};
    close();
  }

 private:
  template <class Buffer, class Sequence>
  static Buffer first_of(const Sequence& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      Buffer piece(*it);
      if (piece.size() > 0) return piece;
    }
    return Buffer();
  }

  std::unique_ptr<Impl> impl_;
};

// A stream over another that passes every operation through to it; a wrapper overrides only what
// it changes.
class ForwardingStream : public ByteStream::Impl {
 public:
  explicit ForwardingStream(ByteStream inner) : inner_(std::move(inner)) {}
  ByteStream::executor_type executor() const override { return inner_.get_executor(); }
  void read_some(boost::asio::mutable_buffer buffer, ByteStream::IoHandler handler) override {
    inner_.async_read_some(buffer, std::move(handler));
  }
  void write_some(boost::asio::const_buffer buffer, ByteStream::IoHandler handler) override {
    inner_.async_write_some(buffer, std::move(handler));
  }
  void shutdown_send(ByteStream::ShutdownHandler handler) override {
    inner_.async_shutdown_send(std::move(handler));
  }
  void wait_read(ByteStream::ShutdownHandler handler) override { inner_.async_wait_read(std::move(handler)); }
  void cancel() override { inner_.cancel(); }
  void close() override { inner_.close(); }
  bool is_open() const override { return inner_.is_open(); }
  boost::asio::ip::tcp::socket* tcp_socket() override { return inner_.tcp_socket(); }

 protected:
  ByteStream inner_;
};

// A plain TCP connection.
ByteStream make_byte_stream(boost::asio::ip::tcp::socket socket);

// `stream` with `prefix` read first: the bytes a connection task had already read past a head go
// to whoever reads the stream next (a TLS handshake over a handed-over connection, say).
ByteStream with_prefix(ByteStream stream, std::string prefix);

}  // namespace corvane::proxy
