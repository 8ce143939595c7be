// The deep-link socket: a listener in the running instance, a one-shot writer in a later start.

#include "app/deep_link_socket.h"

#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "base/limits.h"
#include "base/log_throttle.h"
#include "network/close_on_exec.h"

namespace corvane::app {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::seconds kRefusalLogInterval{10};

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
  Impl(asio::any_io_executor ex, std::filesystem::path p, Batch b, DeepLinkListenerLimits l)
      : acceptor(ex), path(std::move(p)), on_batch(std::move(b)), limits(l) {}
  Protocol::acceptor acceptor;
  std::filesystem::path path;
  Batch on_batch;
  const DeepLinkListenerLimits limits;
  std::atomic<std::size_t> open_connections{0};
};

namespace {

// One connection's share of the listener's count, from its accept to its end. It holds the
// listener's state itself, so the count it gives back is never freed before it is given back,
// whatever order the connection's coroutine frame releases its parts in.
class OpenConnection {
 public:
  explicit OpenConnection(std::shared_ptr<DeepLinkListener::Impl> impl) : impl_(std::move(impl)) {
    impl_->open_connections.fetch_add(1);
  }
  OpenConnection(OpenConnection&& other) noexcept = default;
  OpenConnection& operator=(OpenConnection&&) = delete;
  ~OpenConnection() {
    if (impl_) impl_->open_connections.fetch_sub(1);
  }
  DeepLinkListener::Impl& listener() const { return *impl_; }

 private:
  std::shared_ptr<DeepLinkListener::Impl> impl_;
};

asio::awaitable<void> serve(OpenConnection connection, Protocol::socket s) {
  auto* impl = &connection.listener();
  asio::streambuf in(base::kDeepLinkBatchMaxBytes);
  // A later start writes its whole batch at once and then waits for the answer no longer than
  // the same time; a connection that stays silent past it is no start of ours.
  asio::steady_timer deadline(co_await asio::this_coro::executor, impl->limits.read_timeout);
  auto raced = co_await (asio::async_read(s, in, asio::as_tuple(asio::use_awaitable)) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    spdlog::warn("Dropped a deep-link connection that sent no batch within {} ms",
                 impl->limits.read_timeout.count());
    co_return;
  }
  auto [ec, n] = std::get<0>(raced);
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
  base::LogThrottle refusals(kRefusalLogInterval);
  for (;;) {
    // Each connection on a strand of its own: its read and its deadline race, and the loser is
    // cancelled from the winner's completion, which must not run beside it.
    auto strand = asio::make_strand(impl->acceptor.get_executor());
    auto [ec, s] = co_await network::async_accept_close_on_exec(impl->acceptor, strand);
    if (ec) {
      if (ec != asio::error::operation_aborted)
        spdlog::warn("The deep-link socket stopped: {}", ec.message());
      co_return;
    }
    if (impl->open_connections.load() >= impl->limits.max_connection_count) {
      if (const auto suppressed = refusals.allow())
        spdlog::warn("Refused a deep-link connection: {} are already open{}",
                     impl->limits.max_connection_count, base::suppressed_note(*suppressed));
      continue;
    }
    asio::co_spawn(strand, serve(OpenConnection(impl), std::move(s)), asio::detached);
  }
}

}  // namespace

std::expected<std::unique_ptr<DeepLinkListener>, std::string> DeepLinkListener::start(
    asio::any_io_executor executor, std::filesystem::path socket, Batch on_batch,
    DeepLinkListenerLimits limits) {
  // A file left by an instance that ended without removing it answers no one.
  if (std::filesystem::exists(socket) && !forward_deep_links(socket, {})) {
    std::error_code ignored;
    std::filesystem::remove(socket, ignored);
  }
  auto impl = std::make_shared<Impl>(executor, socket, std::move(on_batch), limits);
  boost::system::error_code ec;
  ec = network::open_close_on_exec(impl->acceptor, Protocol());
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
