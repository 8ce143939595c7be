// The byte stream's operations, and the streams over a TCP socket or with bytes already read.

#include "proxy/byte_stream.h"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class TcpStream final : public ByteStream::Impl {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}
  ~TcpStream() override { close(); }

  ByteStream::executor_type executor() const override {
    return const_cast<tcp::socket&>(socket_).get_executor();
  }
  void read_some(asio::mutable_buffer buffer, ByteStream::IoHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void write_some(asio::const_buffer buffer, ByteStream::IoHandler handler) override {
    socket_.async_write_some(buffer, std::move(handler));
  }
  void shutdown_send(ByteStream::ShutdownHandler handler) override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    asio::post(socket_.get_executor(), asio::append(std::move(handler), ec));
  }
  void wait_read(ByteStream::ShutdownHandler handler) override {
    socket_.async_wait(tcp::socket::wait_read, std::move(handler));
  }
  void cancel() override {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  bool is_open() const override { return socket_.is_open(); }
  tcp::socket* tcp_socket() override { return &socket_; }

 private:
  tcp::socket socket_;
};

class PrefixedStream final : public ForwardingStream {
 public:
  PrefixedStream(ByteStream inner, std::string prefix)
      : ForwardingStream(std::move(inner)), prefix_(std::move(prefix)) {}

  void read_some(asio::mutable_buffer buffer, ByteStream::IoHandler handler) override {
    if (off_ == prefix_.size()) {
      inner_.async_read_some(buffer, std::move(handler));
      return;
    }
    const std::size_t n = asio::buffer_copy(buffer, asio::buffer(prefix_) + off_);
    off_ += n;
    if (off_ == prefix_.size()) {
      // Spent: later reads go straight to the stream beneath.
      prefix_ = std::string();
      off_ = 0;
    }
    asio::post(inner_.get_executor(), asio::append(std::move(handler), boost::system::error_code(), n));
  }
  void wait_read(ByteStream::ShutdownHandler handler) override {
    if (off_ == prefix_.size()) {
      inner_.async_wait_read(std::move(handler));
      return;
    }
    asio::post(inner_.get_executor(), asio::append(std::move(handler), boost::system::error_code()));
  }

 private:
  std::string prefix_;
  std::size_t off_ = 0;
};

}  // namespace

void ByteStream::Impl::wait_read(ShutdownHandler handler) {
  asio::post(executor(), asio::append(std::move(handler), boost::system::error_code()));
}

ByteStream& ByteStream::operator=(ByteStream&& other) noexcept {
  if (this != &other) impl_ = std::move(other.impl_);
  return *this;
}

ByteStream::~ByteStream() = default;

asio::awaitable<std::expected<std::size_t, boost::system::error_code>> ByteStream::read_some(
    asio::mutable_buffer buffer) {
  auto [ec, n] = co_await async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  if (ec && n == 0) co_return std::unexpected(ec);
  co_return n;
}

asio::awaitable<std::expected<void, boost::system::error_code>> ByteStream::write(asio::const_buffer buffer) {
  auto [ec, n] = co_await asio::async_write(*this, buffer, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, boost::system::error_code>{};
}

asio::awaitable<std::expected<void, boost::system::error_code>> ByteStream::shutdown_send() {
  auto [ec] = co_await async_shutdown_send(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, boost::system::error_code>{};
}

void ByteStream::cancel() {
  if (impl_) impl_->cancel();
}

void ByteStream::close() {
  if (impl_) impl_->close();
}

ByteStream make_byte_stream(tcp::socket socket) {
  return ByteStream(std::make_unique<TcpStream>(std::move(socket)));
}

ByteStream with_prefix(ByteStream stream, std::string prefix) {
  if (prefix.empty()) return stream;
  return ByteStream(std::make_unique<PrefixedStream>(std::move(stream), std::move(prefix)));
}

}  // namespace corvane::proxy
