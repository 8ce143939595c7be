// The deep-link socket: a listener in the running instance, a one-shot writer in a later start.

#include "app/deep_link_socket.h"

#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/limits.h"

namespace corvane::app {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

bool forward_deep_links(const std::filesystem::path& socket, const std::vector<std::string>& urls) {
  asio::io_context io;
  Protocol::socket s(io);
  boost::system::error_code ec;
  s.connect(Protocol::endpoint(socket.string()), ec);
  if (ec) return false;
  // A running instance that hangs must not hang this start too.
  timeval timeout{static_cast<time_t>(base::kDeepLinkForwardTimeout.count()), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string text;
  for (const auto& url : urls) text += url + "\n";
  asio::write(s, asio::buffer(text), ec);
  if (ec) return false;
  s.shutdown(Protocol::socket::shutdown_send, ec);
  asio::streambuf reply;
  asio::read_until(s, reply, '\n', ec);
  if (ec) return false;
  std::string answer(asio::buffers_begin(reply.data()), asio::buffers_end(reply.data()));
  return answer == "ok\n";
}

struct DeepLinkListener::Impl {
  Impl(asio::any_io_executor ex, std::filesystem::path p, Batch b)
      : acceptor(ex), path(std::move(p)), on_batch(std::move(b)) {}
  Protocol::acceptor acceptor;
  std::filesystem::path path;
  Batch on_batch;
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<DeepLinkListener::Impl> impl, Protocol::socket s) {
  asio::streambuf in(base::kDeepLinkBatchMaxBytes);
  auto [ec, n] = co_await asio::async_read(s, in, asio::as_tuple(asio::use_awaitable));
  // The buffer stops at its limit without an error: a full one means the batch was cut.
  if (in.size() >= base::kDeepLinkBatchMaxBytes) {
    spdlog::warn("Dropped deep links from another start: more than {} bytes", base::kDeepLinkBatchMaxBytes);
    co_return;
  }
  if (ec && ec != asio::error::eof) {
    spdlog::warn("Dropped deep links from another start: {}", ec.message());
    co_return;
  }
  std::string text(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
  impl->on_batch(lines_of(text));
  co_await asio::async_write(s, asio::buffer(std::string_view("ok\n")), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> accept_loop(std::shared_ptr<DeepLinkListener::Impl> impl) {
  for (;;) {
    auto [ec, s] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec != asio::error::operation_aborted)
        spdlog::warn("The deep-link socket stopped: {}", ec.message());
      co_return;
    }
    asio::co_spawn(impl->acceptor.get_executor(), serve(impl, std::move(s)), asio::detached);
  }
}

}  // namespace

std::expected<std::unique_ptr<DeepLinkListener>, std::string> DeepLinkListener::start(
    asio::any_io_executor executor, std::filesystem::path socket, Batch on_batch) {
  // A file left by an instance that ended without removing it answers no one.
  if (std::filesystem::exists(socket) && !forward_deep_links(socket, {})) {
    std::error_code ignored;
    std::filesystem::remove(socket, ignored);
  }
  auto impl = std::make_shared<Impl>(executor, socket, std::move(on_batch));
  boost::system::error_code ec;
  impl->acceptor.open(Protocol(), ec);
  if (!ec) impl->acceptor.bind(Protocol::endpoint(socket.string()), ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(socket.string() + ": " + ec.message());
  asio::co_spawn(executor, accept_loop(impl), asio::detached);
  return std::unique_ptr<DeepLinkListener>(new DeepLinkListener(impl));
}

DeepLinkListener::~DeepLinkListener() {
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  std::error_code ignored;
  std::filesystem::remove(impl_->path, ignored);
}

}  // namespace corvane::app
