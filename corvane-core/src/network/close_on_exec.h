#pragma once
// Listening and accepted sockets made close-on-exec from their first instant. Asio opens and
// accepts without SOCK_CLOEXEC, so every program the process starts (the web view's helper
// processes, jq workers, system tools) would inherit its listeners and client connections: a child
// still holding a listener keeps the port taken after the program ends, and one holding a client
// connection keeps it open after the program closed it. Setting FD_CLOEXEC after the fact leaves a
// window in which another thread's spawn takes the descriptor along.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

namespace corvane::network {

// Opens `acceptor` for `protocol` as a close-on-exec, non-blocking socket.
template <class Protocol, class Executor>
boost::system::error_code open_close_on_exec(boost::asio::basic_socket_acceptor<Protocol, Executor>& acceptor,
                                             const Protocol& protocol) {
  const int fd =
      ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  acceptor.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  // Told to asio too, so that its synchronous calls on the listener never block either.
  acceptor.native_non_blocking(true, ec);
  return ec;
}

// Accepts the next connection on `acceptor` (opened by open_close_on_exec) as a close-on-exec
// socket on `executor`, with the peer's address. Errors are those of accept(2), with the
// connections the peer aborted before they were taken skipped as asio skips them.
template <class Protocol, class Executor>
boost::asio::awaitable<std::pair<boost::system::error_code, typename Protocol::socket>>
async_accept_close_on_exec(boost::asio::basic_socket_acceptor<Protocol, Executor>& acceptor,
                           boost::asio::any_io_executor executor,
                           typename Protocol::endpoint* peer = nullptr) {
  using Socket = typename Protocol::socket;
  for (;;) {
    auto [wait_error] = co_await acceptor.async_wait(boost::asio::socket_base::wait_read,
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    if (wait_error) co_return std::pair{wait_error, Socket(executor)};
    typename Protocol::endpoint address;
    socklen_t length = static_cast<socklen_t>(address.capacity());
    const int fd = ::accept4(acceptor.native_handle(), address.data(), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // Another waiter took it, or the peer gave up before it was taken.
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) continue;
      co_return std::pair{boost::system::error_code(error, boost::system::system_category()),
                          Socket(executor)};
    }
    address.resize(length);
    Socket socket(executor);
    boost::system::error_code ec;
    socket.assign(address.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return std::pair{ec, Socket(executor)};
    }
    if (peer) *peer = address;
    co_return std::pair{boost::system::error_code{}, std::move(socket)};
  }
}

}  // namespace corvane::network
