// The load client of the interception benchmark (bench/mitm_bench.sh), since wrk and h2load cannot
// go through a proxy. It drives a TLS origin either directly or through a proxy's CONNECT, where
// the TLS then ends at the proxy (trusted through the CA file given), in one of three ways:
//   h1       keep-alive HTTP/1.1, one request at a time per connection;
//   h2       keep-alive HTTP/2, a number of streams in flight per connection;
//   tunnels  a new connection (CONNECT and TLS handshake included) for each request.
// One tunnel is opened and used before the clock starts, so the proxy's leaf for the host is
// cached. Prints one line: mode, requests, requests per second, p50, p99 and longest latency,
// errors.
//   corvane_mitm_load --mode h1|h2|tunnels --target host:port --ca file [--proxy host:port]
//                     [--connections N] [--streams N] [--seconds S] [--threads T] [--path /small]
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = ssl::stream<tcp::socket>;

struct Options {
  std::string mode = "h1";
  std::string target;  // host:port of the origin, as the CONNECT and the Host header name it
  std::string proxy;   // host:port, or empty for direct
  std::string ca;
  std::string path = "/small";
  int connections = 16;
  int streams = 16;  // h2: in flight per connection
  double seconds = 5;
  int threads = 2;
};

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<HostPort> split_host_port(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  HostPort out{text.substr(0, colon), 0};
  const char* begin = text.data() + colon + 1;
  const char* end = text.data() + text.size();
  if (auto [p, ec] = std::from_chars(begin, end, out.port); ec != std::errc() || p != end || out.port == 0)
    return std::nullopt;
  return out;
}

// What every connection measured; merged once they have all ended.
struct Results {
  std::mutex mu;
  std::vector<double> latencies_ms;
  std::uint64_t errors = 0;
  std::string first_error;

  void merge(std::vector<double>& mine, std::uint64_t errs, const std::string& error) {
    std::lock_guard lock(mu);
    latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    errors += errs;
    if (first_error.empty()) first_error = error;
  }
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Client {
 public:
  Client(Options options, HostPort target, std::optional<HostPort> proxy)
      : options_(std::move(options)),
        target_(std::move(target)),
        proxy_(std::move(proxy)),
        tls_(ssl::context::tls_client) {
    tls_.load_verify_file(options_.ca);
    tls_.set_verify_mode(ssl::verify_peer);
    const std::string authority = fmt::format("{}:{}", target_.host, target_.port);
    request_ = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: corvane-mitm-load\r\n\r\n",
                           options_.path, authority);
    connect_ = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority);
  }

  // TCP to the proxy (then CONNECT) or to the origin, then TLS for the target host offering `alpn`.
  asio::awaitable<std::unique_ptr<TlsStream>> open(std::string_view alpn) {
    auto executor = co_await asio::this_coro::executor;
    const HostPort& dial = proxy_ ? *proxy_ : target_;
    tcp::resolver resolver(executor);
    auto endpoints =
        co_await resolver.async_resolve(dial.host, std::to_string(dial.port), asio::use_awaitable);
    tcp::socket socket(executor);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    if (proxy_) {
      co_await asio::async_write(socket, asio::buffer(connect_), asio::use_awaitable);
      std::string head;
      const auto n = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                     asio::use_awaitable);
      if (!head.starts_with("HTTP/1.1 200") || n != head.size())
        throw std::runtime_error("CONNECT refused: " + head.substr(0, head.find('\r')));
    }
    auto stream = std::make_unique<TlsStream>(std::move(socket), tls_);
    SSL_set_tlsext_host_name(stream->native_handle(), target_.host.c_str());
    stream->set_verify_callback(ssl::host_name_verification(target_.host));
    std::string wire;
    wire.push_back(static_cast<char>(alpn.size()));
    wire.append(alpn);
    SSL_set_alpn_protos(stream->native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
    co_await stream->async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_return stream;
  }

  // One HTTP/1.1 request and its answer (Content-Length framed), leaving what follows in `buffer`.
  asio::awaitable<void> exchange_h1(TlsStream& stream, std::string& buffer) {
    co_await asio::async_write(stream, asio::buffer(request_), asio::use_awaitable);
    const auto head_end = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                          asio::use_awaitable);
    if (!buffer.starts_with("HTTP/1.1 200")) throw std::runtime_error("answer " + buffer.substr(0, 12));
    std::size_t length = 0;
    std::string head = buffer.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 17));
    if (buffer.size() < head_end + length)
      co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                asio::transfer_exactly(head_end + length - buffer.size()),
                                asio::use_awaitable);
    buffer.erase(0, head_end + length);
  }

  asio::awaitable<void> run_h1(Clock::time_point until, Results& results) {
    co_await repeat(until, results, [this, until](std::vector<double>& mine) -> asio::awaitable<void> {
      auto stream = co_await open("http/1.1");
      std::string buffer;
      while (Clock::now() < until) {
        const auto start = Clock::now();
        co_await exchange_h1(*stream, buffer);
        mine.push_back(ms_since(start));
      }
    });
  }

  asio::awaitable<void> run_tunnels(Clock::time_point until, Results& results) {
    co_await repeat(until, results, [this](std::vector<double>& mine) -> asio::awaitable<void> {
      const auto start = Clock::now();
      auto stream = co_await open("http/1.1");
      std::string buffer;
      co_await exchange_h1(*stream, buffer);
      mine.push_back(ms_since(start));
    });
  }

  asio::awaitable<void> run_h2(Clock::time_point until, Results& results) {
    co_await repeat(until, results, [this, until](std::vector<double>& mine) -> asio::awaitable<void> {
      auto stream = co_await open("h2");
      co_await drive_h2(*stream, until, mine);
    });
  }

  // The leaf for the host is made on the first tunnel; the figures are for a warm cache.
  asio::awaitable<void> warm_up() {
    auto stream = co_await open("http/1.1");
    std::string buffer;
    co_await exchange_h1(*stream, buffer);
  }

 private:
  // Runs `round` until the clock passes `until`, each time on a new connection; a round that fails
  // counts one error (the first one's text is kept) and the next one starts.
  template <class Round>
  static asio::awaitable<void> repeat(Clock::time_point until, Results& results, Round round) {
    std::vector<double> mine;
    std::uint64_t errors = 0;
    std::string error;
    while (Clock::now() < until) {
      try {
        auto running = round(mine);
        co_await std::move(running);
      } catch (const std::exception& e) {
        ++errors;
        if (error.empty()) error = e.what();
      }
    }
    results.merge(mine, errors, error);
  }

  struct H2State {
    std::map<std::int32_t, Clock::time_point> started;
    std::vector<double>* latencies = nullptr;
    int to_submit = 0;
    bool failed = false;
  };

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto& state = *static_cast<H2State*>(user);
    auto it = state.started.find(id);
    if (it == state.started.end()) return 0;
    if (code != NGHTTP2_NO_ERROR) state.failed = true;
    state.latencies->push_back(ms_since(it->second));
    state.started.erase(it);
    ++state.to_submit;
    return 0;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS &&
        std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status" &&
        std::string_view(reinterpret_cast<const char*>(value), valuelen) != "200")
      static_cast<H2State*>(user)->failed = true;
    return 0;
  }

  asio::awaitable<void> drive_h2(TlsStream& stream, Clock::time_point until, std::vector<double>& latencies) {
    H2State state;
    state.latencies = &latencies;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, cbs, &state);
    nghttp2_session_callbacks_del(cbs);
    std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> owned(session, nghttp2_session_del);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

    const std::string authority = fmt::format("{}:{}", target_.host, target_.port);
    std::string method = "GET", scheme = "https", path = options_.path, agent = "corvane-mitm-load";
    auto field = [](std::string_view name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                        value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv nva[] = {field(":method", method), field(":scheme", scheme),
                              field(":authority", authority), field(":path", path),
                              field("user-agent", agent)};
    state.to_submit = options_.streams;
    std::string out;
    std::string in(64 * 1024, '\0');
    while (true) {
      const bool open_more = Clock::now() < until;
      for (; state.to_submit > 0 && open_more; --state.to_submit) {
        const auto id = nghttp2_submit_request(session, nullptr, nva, std::size(nva), nullptr, nullptr);
        if (id < 0) throw std::runtime_error(nghttp2_strerror(id));
        state.started[id] = Clock::now();
      }
      if (state.failed) throw std::runtime_error("a stream failed");
      if (!open_more && state.started.empty()) break;
      out.clear();
      while (true) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session, &data);
        if (n < 0) throw std::runtime_error(nghttp2_strerror(static_cast<int>(n)));
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
      const auto n = co_await stream.async_read_some(asio::buffer(in), asio::use_awaitable);
      const auto used =
          nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(in.data()), n);
      if (used < 0) throw std::runtime_error(nghttp2_strerror(static_cast<int>(used)));
    }
  }

  Options options_;
  HostPort target_;
  std::optional<HostPort> proxy_;
  ssl::context tls_;
  std::string request_;
  std::string connect_;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--mode")
      o.mode = value;
    else if (key == "--target")
      o.target = value;
    else if (key == "--proxy")
      o.proxy = value;
    else if (key == "--ca")
      o.ca = value;
    else if (key == "--path")
      o.path = value;
    else if (key == "--connections")
      o.connections = std::stoi(value);
    else if (key == "--streams")
      o.streams = std::stoi(value);
    else if (key == "--seconds")
      o.seconds = std::stod(value);
    else if (key == "--threads")
      o.threads = std::stoi(value);
    else
      return std::nullopt;
  }
  if (argc % 2 == 0 || o.target.empty() || o.ca.empty() ||
      (o.mode != "h1" && o.mode != "h2" && o.mode != "tunnels") || o.connections < 1 || o.streams < 1 ||
      o.threads < 1 || o.seconds <= 0)
    return std::nullopt;
  return o;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s --mode h1|h2|tunnels --target host:port --ca file [--proxy host:port]\n"
                 "          [--connections N] [--streams N] [--seconds S] [--threads T] [--path /small]\n",
                 argv[0]);
    return 2;
  }
  const auto target = split_host_port(options->target);
  std::optional<HostPort> proxy;
  if (!options->proxy.empty()) proxy = split_host_port(options->proxy);
  if (!target || (!options->proxy.empty() && !proxy)) {
    std::fprintf(stderr, "host:port expected\n");
    return 2;
  }

  asio::io_context io;
  std::unique_ptr<Client> client;
  try {
    client = std::make_unique<Client>(*options, *target, proxy);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot load %s: %s\n", options->ca.c_str(), e.what());
    return 1;
  }
  std::string warm_error;
  asio::co_spawn(io, client->warm_up(), [&](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      warm_error = e.what();
    }
  });
  io.run();
  if (!warm_error.empty()) {
    std::fprintf(stderr, "%s: the first exchange failed: %s\n", options->mode.c_str(), warm_error.c_str());
    return 1;
  }
  io.restart();

  Results results;
  const auto started = Clock::now();
  const auto until =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options->seconds));
  for (int i = 0; i < options->connections; ++i) {
    auto strand = asio::make_strand(io);
    if (options->mode == "h1")
      asio::co_spawn(strand, client->run_h1(until, results), asio::detached);
    else if (options->mode == "h2")
      asio::co_spawn(strand, client->run_h2(until, results), asio::detached);
    else
      asio::co_spawn(strand, client->run_tunnels(until, results), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 1; i < options->threads; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

  auto& latencies = results.latencies_ms;
  std::sort(latencies.begin(), latencies.end());
  std::printf("%-8s %9zu requests %10.0f req/s  p50 %7.2f ms  p99 %7.2f ms  max %7.0f ms  errors %llu%s%s\n",
              options->mode.c_str(), latencies.size(), static_cast<double>(latencies.size()) / elapsed,
              percentile(latencies, 0.50), percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : latencies.back(), static_cast<unsigned long long>(results.errors),
              results.errors ? "  first: " : "", results.first_error.c_str());
  return latencies.empty() ? 1 : 0;
}
