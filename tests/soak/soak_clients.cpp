// Raw-socket clients for scripts/soak.sh: the clients that misbehave (reset mid-request or
// mid-response, drop tunnels, send HPACK bombs) or crawl (a request head a byte at a time), run
// against a corvane that is already listening. POSIX sockets, with OpenSSL and libnghttp2 where a
// phase speaks TLS and HTTP/2, so none of the proxy's own code is on the client side. Every socket
// operation has a deadline and every run a bounded count and time.
//
//   corvane_soak_clients PHASE --proxy PORT --origin PORT [--count N] [--parallel N]
//                        [--gap-ms N] [--seconds N] [--hold-ms N] [--streams N] [--tls-origin PORT]
//                        [--bombs N] [--expect-close 0|1] [--addresses N] [--h2 0|1]
//   corvane_soak_clients mcp-unread --socket PATH [--count N] [--seconds N]
//
// Phases (each client picks a variant by its index, so every variant runs):
//   reset-request   half a request head, or a head and part of a POST body, then a reset
//   reset-response  /1m read in part (none, the head, 64 KiB ...) then a reset
//   connect         CONNECT tunnels to the origin: used for one request, then closed or reset;
//                   dropped before any byte
//   slow            request heads sent a byte at a time, --gap-ms apart; answers must be exact
//   decrypted-silent  CONNECTs to the intercepted host "localhost" that go silent: before the
//                   ClientHello, in the middle of it, after TLS, or in the middle of a request head;
//                   held --hold-ms, and with --expect-close 1 the proxy must close each within it
//   decrypted-slow  inside TLS, a request head a byte at a time, --gap-ms apart; an answer must come
//   stall-reset     inside an intercepted tunnel, a client that stalls (half a ClientHello, half a
//                   head, or a request whose answer it never reads) and then resets
#include <openssl/ssl.h>
//   mcp-unread      on the MCP socket (--socket PATH): one session that pipelines --count
//                   corvane_requests_list calls and never reads an answer, held --seconds while
//                   a second session must be answered every second, then closed
//   stall           a 9 MiB answer left unread for --hold-ms with a small receive buffer, then read
//                   whole (it must be exact) or closed, by turns
//   stall-h2        an intercepted HTTP/2 connection to the TLS origin (--tls-origin) that asks for
//                   --streams 9 MiB answers with a zero flow-control window, holds them --hold-ms
//                   without reading, then closes
//   stall-tls       an intercepted HTTP/1.1 connection to the TLS origin (--tls-origin) that asks for
//                   a 9 MiB answer, leaves it unread for --hold-ms with a small receive buffer, then
//                   reads it whole (it must be exact) or closes, by turns
//   stall-many      --count connections, each bound to one of 127.0.0.2 .. 127.0.0.(1 + --addresses)
//                   by turns (so no per-address cap applies), each asking for a 1 MiB answer it
//                   never reads; every other one also shuts its sending side. Held --hold-ms, in
//                   which a client from 127.0.0.1 must get /small exactly, every second; then all
//                   are closed
//   stall-tls-many  as stall-many, each connection a CONNECT to the intercepted localhost:--tls-origin
//                   with TLS made over it, asking the TLS origin for /1m and never reading: over
//                   HTTP/1.1, or with --h2 1 over HTTP/2 (one stream, the default flow-control window)
//   hpack-bomb      through a CONNECT to an intercepted localhost:ORIGIN, HTTP/2 streams whose
//                   header block names one 3000-byte HPACK table entry 4000 times (about 7 KB sent,
//                   12 MB decoded), --bombs of them per connection; each must be reset, none answered
// Prints one summary line. Exit status: 0 all well, 1 a client got a wrong answer or could not
// reach the proxy, 2 bad arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSmallBody = "hello, world\n";
constexpr std::size_t kLargeSize = 1 << 20;
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr int kIoTimeoutSeconds = 10;

struct Options {
  std::string phase;
  std::uint16_t proxy = 0;
  std::uint16_t origin = 0;
  int count = 100;
  int parallel = 8;
  int gap_ms = 5;
  int seconds = 60;
  std::string socket;  // the MCP socket's path
  int hold_ms = 3000;
  int streams = 100;
  std::uint16_t tls_origin = 0;
  int bombs = 20;
  int expect_close = 0;
  int addresses = 30;
  int h2 = 0;
};

constexpr std::size_t kStallSize = 9u << 20;

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects to 127.0.0.1:port with read, write and connect deadlines.
  static std::expected<Socket, std::string> dial(std::uint16_t port, std::uint32_t from = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    Socket s(fd);
    const timeval timeout{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (from != 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = from;
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return std::unexpected(errno_text("bind"));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return std::unexpected(errno_text("connect"));
    return s;
  }

  // Connects to the Unix domain socket at `path` with read and write deadlines.
  static std::expected<Socket, std::string> dial_unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    Socket s(fd);
    const timeval timeout{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return std::unexpected(errno_text("connect " + path));
    return s;
  }

  // Sends until all is sent or the peer has taken nothing for `patience`; the bytes sent.
  std::size_t send_until_blocked(std::string_view bytes, std::chrono::milliseconds patience) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      pollfd ready{fd_, POLLOUT, 0};
      if (::poll(&ready, 1, static_cast<int>(patience.count())) <= 0) break;
    }
    return sent;
  }

  // The next line without its line feed.
  std::expected<std::string, std::string> read_line() {
    while (true) {
      if (const auto lf = buf_.find('\n'); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      auto more = read_more();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(std::string("end of stream before a whole line"));
    }
  }

  // An abortive close: SO_LINGER 0 makes close() send a RST instead of a FIN.
  void reset() {
    const linger abort_now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    ::close(std::exchange(fd_, -1));
  }
  void close() { ::close(std::exchange(fd_, -1)); }
  int fd() const { return fd_; }
  // A small receive buffer, so that a client that stops reading holds little in its own kernel
  // (smaller than 64 KiB, reading it afterwards crawls on delayed acknowledgements).
  void shrink_receive_buffer() {
    const int size = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  std::expected<void, std::string> send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_text("send"));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Sends one byte at a time with `gap` between them.
  std::expected<void, std::string> send_slowly(std::string_view bytes, std::chrono::milliseconds gap) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (auto sent = send_all(bytes.substr(i, 1)); !sent) return sent;
      std::this_thread::sleep_for(gap);
    }
    return {};
  }

  // Appends what the peer sends next to the buffer; false at its end of stream.
  std::expected<bool, std::string> read_more() {
    char chunk[16 * 1024];
    while (true) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return std::unexpected(std::string("recv: no answer within the deadline"));
      if (n < 0) return std::unexpected(errno_text("recv"));
      buf_.append(chunk, static_cast<std::size_t>(n));
      return n > 0;
    }
  }

  // Reads until at least `n` bytes are buffered.
  std::expected<void, std::string> read_at_least(std::size_t n) {
    while (buf_.size() < n) {
      auto more = read_more();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected("end of stream after " + std::to_string(buf_.size()) + " bytes");
    }
    return {};
  }

  std::string& buffer() { return buf_; }

 private:
  int fd_;
  std::string buf_;
};

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The value of header `name` (lower case) in `head`, when present.
std::optional<std::string> header_value(const std::string& head, std::string_view name) {
  const std::string folded = lower(head);
  const std::string key = "\r\n" + std::string(name) + ":";
  const auto at = folded.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto start = head.find_first_not_of(" \t", at + key.size());
  const auto end = head.find("\r\n", start);
  return head.substr(start, end - start);
}

// Reads a response head; the bytes behind it stay buffered.
std::expected<Answer, std::string> read_head(Socket& s) {
  while (true) {
    const auto end = s.buffer().find("\r\n\r\n");
    if (end != std::string::npos) {
      Answer a;
      a.head = s.buffer().substr(0, end + 2);
      s.buffer().erase(0, end + 4);
      if (a.head.size() < 12 || !a.head.starts_with("HTTP/1.")) return std::unexpected("bad status line");
      a.status = std::atoi(a.head.c_str() + 9);
      return a;
    }
    if (s.buffer().size() > kMaxHeadBytes) return std::unexpected(std::string("head too large"));
    auto more = s.read_more();
    if (!more) return std::unexpected(more.error());
    if (!*more)
      return std::unexpected("end of stream inside the head (" + std::to_string(s.buffer().size()) +
                             " bytes)");
  }
}

std::expected<std::string, std::string> read_chunked(Socket& s) {
  std::string body;
  while (true) {
    std::size_t line_end;
    while ((line_end = s.buffer().find("\r\n")) == std::string::npos) {
      if (auto more = s.read_at_least(s.buffer().size() + 1); !more) return std::unexpected(more.error());
    }
    const std::size_t size = std::strtoul(s.buffer().c_str(), nullptr, 16);
    s.buffer().erase(0, line_end + 2);
    if (auto more = s.read_at_least(size + 2); !more) return std::unexpected(more.error());
    body.append(s.buffer(), 0, size);
    s.buffer().erase(0, size + 2);
    if (size == 0) return body;
  }
}

// Reads a whole response: head and body framed by Content-Length, chunked or the end of stream.
std::expected<Answer, std::string> read_answer(Socket& s) {
  auto answer = read_head(s);
  if (!answer) return answer;
  if (auto te = header_value(answer->head, "transfer-encoding");
      te && lower(*te).find("chunked") != std::string::npos) {
    auto body = read_chunked(s);
    if (!body) return std::unexpected(body.error());
    answer->body = std::move(*body);
  } else if (auto cl = header_value(answer->head, "content-length")) {
    const std::size_t size = std::strtoull(cl->c_str(), nullptr, 10);
    if (auto more = s.read_at_least(size); !more) return std::unexpected(more.error());
    answer->body = s.buffer().substr(0, size);
    s.buffer().erase(0, size);
  } else {
    while (true) {
      auto more = s.read_more();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    answer->body = std::move(s.buffer());
    s.buffer().clear();
  }
  return answer;
}

std::expected<void, std::string> expect_small(const std::expected<Answer, std::string>& answer) {
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected("status " + std::to_string(answer->status));
  if (answer->body != kSmallBody)
    return std::unexpected("body of " + std::to_string(answer->body.size()) +
                           " bytes is not the /small body");
  return {};
}

// ---------------------------------------------------------------------------------------------
// hpack-bomb: HTTP/2 through the proxy's interception, header blocks that decode to far more than
// the SETTINGS_MAX_HEADER_LIST_SIZE the proxy advertises.

// An HTTP/2 client session over TLS on a connected socket; the proxy's leaf is not checked (the
// phase judges the proxy's handling of the frames, not its certificate).
class BombClient {
 public:
  struct Outcome {
    bool closed = false;
    std::uint32_t code = 0;
    int status = 0;
  };

  ~BombClient() {
    if (session_) nghttp2_session_del(session_);
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  std::expected<void, std::string> start(int fd) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = ctx_ ? SSL_new(ctx_) : nullptr;
    if (!ssl_) return std::unexpected(std::string("no TLS context"));
    static constexpr unsigned char kAlpn[] = "\x02h2";
    SSL_set_alpn_protos(ssl_, kAlpn, sizeof kAlpn - 1);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set_fd(ssl_, fd);
    if (SSL_connect(ssl_) != 1) return std::unexpected(std::string("TLS handshake with the proxy failed"));
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
    if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) != "h2")
      return std::unexpected(std::string("the proxy did not choose h2"));
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // nghttp2 bounds a block by its fields' uncompressed size; the bomb is small only once encoded.
    nghttp2_option_set_max_send_header_block_length(opt, 64 << 20);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    return flush();
  }

  void submit_bomb(std::uint16_t origin) {
    static const std::string value(3000, 'b');
    const std::string authority = "localhost:" + std::to_string(origin);
    std::vector<nghttp2_nv> nva = {nv(":method", "GET"), nv(":scheme", "https"), nv(":authority", authority),
                                   nv(":path", "/bomb")};
    for (int i = 0; i < 4000; ++i) nva.push_back(nv("x-bomb", value));
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    if (id > 0) streams_[id];
  }

  // Sends what is queued and reads until every stream has closed; an error when the connection
  // ends first or the deadline passes.
  std::expected<void, std::string> run_until_closed(Clock::time_point deadline) {
    while (true) {
      if (auto sent = flush(); !sent) return sent;
      bool open = false;
      for (const auto& [id, outcome] : streams_) open = open || !outcome.closed;
      if (!open) return {};
      if (Clock::now() > deadline) return std::unexpected(std::string("streams still open at the deadline"));
      char buf[16 * 1024];
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return std::unexpected(std::string("the proxy ended the connection"));
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf),
                                   static_cast<std::size_t>(n)) < 0)
        return std::unexpected(std::string("bad HTTP/2 frames from the proxy"));
    }
  }

  const std::map<std::int32_t, Outcome>& streams() const { return streams_; }

 private:
  static nghttp2_nv nv(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
      static_cast<BombClient*>(user)->streams_[frame->hd.stream_id].status =
          std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto& outcome = static_cast<BombClient*>(user)->streams_[id];
    outcome.closed = true;
    outcome.code = code;
    return 0;
  }
  std::expected<void, std::string> flush() {
    while (true) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return std::unexpected(std::string("nghttp2: ") + nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) return {};
      if (SSL_write(ssl_, data, static_cast<int>(n)) != n)
        return std::unexpected(std::string("the proxy stopped taking bytes"));
    }
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Outcome> streams_;
};

class Runner {
 public:
  explicit Runner(const Options& options) : o_(options) {}

  std::string origin() const { return "127.0.0.1:" + std::to_string(o_.origin); }
  // A request through the proxy: the absolute URL in the request line.
  std::string proxied(std::string_view path, bool close = false) const {
    return "GET http://" + origin() + std::string(path) + " HTTP/1.1\r\nHost: " + origin() +
           "\r\nUser-Agent: corvane-soak\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
  }
  // A request inside a tunnel: the origin form.
  std::string direct(std::string_view path) const {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + origin() +
           "\r\nUser-Agent: corvane-soak\r\n\r\n";
  }

  std::expected<void, std::string> reset_request(int i) {
    auto s = Socket::dial(o_.proxy);
    if (!s) return std::unexpected(s.error());
    switch (i % 4) {
      case 0:
      case 1: {
        const std::string head = proxied("/small");
        if (auto sent = s->send_all(std::string_view(head).substr(0, head.size() / 2)); !sent) return sent;
        // The second variant gives the proxy time to be waiting in the middle of the head.
        if (i % 4 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      }
      case 2: {
        // The request body is on its way upstream when the client goes.
        const std::string head = "POST http://" + origin() + "/small HTTP/1.1\r\nHost: " + origin() +
                                 "\r\nContent-Length: " + std::to_string(kLargeSize) + "\r\n\r\n";
        if (auto sent = s->send_all(head); !sent) return sent;
        // The origin may answer and close before reading the body, so a refused send is fine.
        (void)s->send_all(std::string(kLargeSize / 4, 'p'));
        break;
      }
      default:
        // A whole head, gone before its answer.
        if (auto sent = s->send_all(proxied("/small")); !sent) return sent;
        break;
    }
    s->reset();
    return {};
  }

  std::expected<void, std::string> reset_response(int i) {
    auto s = Socket::dial(o_.proxy);
    if (!s) return std::unexpected(s.error());
    const int variant = i % 5;
    if (variant == 4) {
      // Keep-alive first: a whole small answer on the connection, then the large one cut short.
      if (auto sent = s->send_all(proxied("/small")); !sent) return sent;
      if (auto ok = expect_small(read_answer(*s)); !ok) return std::unexpected("first answer: " + ok.error());
    }
    if (auto sent = s->send_all(proxied("/1m")); !sent) return sent;
    if (variant == 0) {
      s->reset();
      return {};
    }
    auto head = read_head(*s);
    if (!head) return std::unexpected(head.error());
    if (head->status != 200) return std::unexpected("status " + std::to_string(head->status));
    static constexpr std::size_t kReadBeforeReset[] = {0, 0, 64 * 1024, 512 * 1024, 128 * 1024};
    if (auto more = s->read_at_least(kReadBeforeReset[variant]); !more) return more;
    s->reset();
    return {};
  }

  std::expected<void, std::string> tunnel(int i) {
    auto s = Socket::dial(o_.proxy);
    if (!s) return std::unexpected(s.error());
    const int variant = i % 7;
    if (variant == 0) {
      s->close();  // dropped before any byte
      return {};
    }
    const std::string connect = "CONNECT " + origin() + " HTTP/1.1\r\nHost: " + origin() + "\r\n\r\n";
    if (auto sent = s->send_all(connect); !sent) return sent;
    if (variant == 1) {
      s->reset();  // gone before the proxy's answer
      return {};
    }
    auto established = read_head(*s);
    if (!established) return std::unexpected("CONNECT: " + established.error());
    if (established->status != 200)
      return std::unexpected("CONNECT status " + std::to_string(established->status));
    switch (variant) {
      case 2:
        s->close();  // established, then closed before a byte went through
        return {};
      case 3:
        s->reset();
        return {};
      case 4:
      case 5: {
        if (auto sent = s->send_all(direct("/small")); !sent) return sent;
        if (auto ok = expect_small(read_answer(*s)); !ok)
          return std::unexpected("through the tunnel: " + ok.error());
        if (variant == 4) {
          s->close();
        } else {
          s->reset();
        }
        return {};
      }
      default: {
        if (auto sent = s->send_all(direct("/1m")); !sent) return sent;
        if (auto more = s->read_at_least(256 * 1024); !more) return more;
        s->reset();
        return {};
      }
    }
  }

  std::expected<void, std::string> slow(int i) {
    auto s = Socket::dial(o_.proxy);
    if (!s) return std::unexpected(s.error());
    const std::chrono::milliseconds gap(o_.gap_ms);
    // Every other client sends two slow heads on one keep-alive connection.
    const int requests = i % 2 == 0 ? 1 : 2;
    for (int r = 0; r < requests; ++r) {
      if (auto sent = s->send_slowly(proxied("/small", r + 1 == requests), gap); !sent) return sent;
      if (auto ok = expect_small(read_answer(*s)); !ok)
        return std::unexpected("answer " + std::to_string(r + 1) + ": " + ok.error());
    }
    return {};
  }

  std::expected<void, std::string> stall(int i) {
    auto s = Socket::dial(o_.proxy);
    if (!s) return std::unexpected(s.error());
    s->shrink_receive_buffer();
    if (auto sent = s->send_all(proxied("/bytes/" + std::to_string(kStallSize), true)); !sent) return sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(o_.hold_ms));
    if (i % 2 == 1) {
      s->close();  // gone without reading: the proxy must stop reading the origin for it
      return {};
    }
    auto answer = read_answer(*s);
    if (!answer) return std::unexpected("after the stall: " + answer.error());
    if (answer->status != 200) return std::unexpected("status " + std::to_string(answer->status));
    if (answer->body.size() != kStallSize)
      return std::unexpected("after the stall the body had " + std::to_string(answer->body.size()) +
                             " bytes");
    return {};
  }

  // HTTP/2 by hand, so the client side owes nothing to the proxy's own code: the preface, SETTINGS
  // with a zero initial window, and one HEADERS frame per stream (HPACK literals without indexing).
  static std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                              std::string_view payload) {
    std::string f;
    const auto n = payload.size();
    f += static_cast<char>((n >> 16) & 0xff);
    f += static_cast<char>((n >> 8) & 0xff);
    f += static_cast<char>(n & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
    f += payload;
    return f;
  }
  static void hpack_literal(std::string& out, std::string_view name, std::string_view value) {
    out += '\0';
    out += static_cast<char>(name.size());
    out += name;
    out += static_cast<char>(value.size());
    out += value;
  }

  std::expected<void, std::string> stall_h2(int) {
    auto s = Socket::dial(o_.proxy);
    if (!s) return std::unexpected(s.error());
    const std::string authority = "localhost:" + std::to_string(o_.tls_origin);
    if (auto sent = s->send_all("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        !sent)
      return sent;
    auto established = read_head(*s);
    if (!established) return std::unexpected("CONNECT: " + established.error());
    if (established->status != 200)
      return std::unexpected("CONNECT status " + std::to_string(established->status));
    s->shrink_receive_buffer();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    static constexpr unsigned char kH2[] = "\x02h2";
    SSL_set_alpn_protos(ssl.get(), kH2, sizeof kH2 - 1);
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    SSL_set_fd(ssl.get(), s->fd());
    if (SSL_connect(ssl.get()) != 1) return std::unexpected("TLS handshake through the tunnel failed");
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_len);
    if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) != "h2")
      return std::unexpected("the proxy did not choose h2");
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    out += h2_frame(0x4, 0, 0, std::string_view("\x00\x04\x00\x00\x00\x00", 6));  // INITIAL_WINDOW_SIZE 0
    for (int i = 0; i < o_.streams; ++i) {
      std::string block;
      hpack_literal(block, ":method", "GET");
      hpack_literal(block, ":scheme", "https");
      hpack_literal(block, ":path", "/9m");
      hpack_literal(block, ":authority", authority);
      out += h2_frame(0x1, 0x5, static_cast<std::uint32_t>(2 * i + 1), block);  // END_STREAM | END_HEADERS
    }
    for (std::size_t off = 0; off < out.size();) {
      const int n = SSL_write(ssl.get(), out.data() + off, static_cast<int>(out.size() - off));
      if (n <= 0) return std::unexpected("TLS write failed");
      off += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(o_.hold_ms));
    s->reset();
    return {};
  }

  // Slowloris: a request head that never ends, a header line now and then, held until the phase's
  // time runs out or the proxy lets go (its head limit, or room made for a newer connection).
  // Either end is fine; the phase is judged by whether ordinary requests are served meanwhile.
  std::expected<void, std::string> hold(int) {
    auto s = Socket::dial(o_.proxy);
    if (!s) return {};  // a full accept queue under the flood is no failure of the proxy
    std::string head = proxied("/small");
    head.resize(head.size() - 2);  // without the blank line that would end it
    if (!s->send_all(head)) return {};
    const auto until = Clock::now() + std::chrono::seconds(o_.seconds);
    while (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (!s->send_all("X-Hold: 1\r\n")) return {};
    }
    return {};
  }

  // ---------------------------------------------------------------------------------------------
  // Decrypted clients: tunnels to the intercepted host "localhost", TLS by OpenSSL over the socket.

  // A CONNECT to localhost:origin, answered 200.
  std::expected<Socket, std::string> intercepted_tunnel() {
    auto s = Socket::dial(o_.proxy);
    if (!s) return std::unexpected(s.error());
    const std::string target = "localhost:" + std::to_string(o_.origin);
    if (auto sent = s->send_all("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"); !sent)
      return std::unexpected(sent.error());
    auto established = read_head(*s);
    if (!established) return std::unexpected("CONNECT: " + established.error());
    if (established->status != 200)
      return std::unexpected("CONNECT status " + std::to_string(established->status));
    return std::move(*s);
  }

  // TLS as a client over `s`, offering http/1.1; the proxy's certificate is not checked.
  class Tls {
   public:
    Tls() : ctx_(SSL_CTX_new(TLS_client_method())) {}
    ~Tls() {
      if (ssl_) SSL_free(ssl_);
      SSL_CTX_free(ctx_);
    }
    Tls(const Tls&) = delete;
    Tls& operator=(const Tls&) = delete;
    std::expected<void, std::string> connect(Socket& s) {
      ssl_ = SSL_new(ctx_);
      static constexpr unsigned char kAlpn[] = "\x08http/1.1";
      SSL_set_alpn_protos(ssl_, kAlpn, sizeof kAlpn - 1);
      SSL_set_tlsext_host_name(ssl_, "localhost");
      SSL_set_fd(ssl_, s.fd());
      if (SSL_connect(ssl_) != 1) return std::unexpected(std::string("TLS handshake with the proxy failed"));
      return {};
    }
    std::expected<void, std::string> send(std::string_view bytes) {
      while (!bytes.empty()) {
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return std::unexpected(std::string("TLS write failed"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return {};
    }
    // Some decrypted bytes; 0 at the end of the connection (or its reset), -1 when nothing came
    // within the socket's deadline.
    int read_some(std::string& into) {
      char buf[16 * 1024];
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        return n;
      }
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
      return 0;
    }

   private:
    SSL_CTX* ctx_;
    SSL* ssl_ = nullptr;
  };

  // Waits up to --hold-ms; true when the proxy closed the connection first.
  bool closed_within_hold(Socket& s, Tls* tls) {
    const auto until = Clock::now() + std::chrono::milliseconds(o_.hold_ms);
    const timeval step{0, 200'000};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
    std::string ignored;
    while (Clock::now() < until) {
      if (tls) {
        if (tls->read_some(ignored) == 0) return true;
        continue;
      }
      char byte;
      const ssize_t n = ::recv(s.fd(), &byte, 1, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
    return false;
  }

  // The first bytes of a ClientHello record, never finished.
  static constexpr std::string_view kHalfHello{"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11};

  std::expected<void, std::string> decrypted_silent(int i) {
    auto s = intercepted_tunnel();
    if (!s) return std::unexpected(s.error());
    const int variant = i % 4;
    Tls tls;
    if (variant == 1) {
      if (auto sent = s->send_all(kHalfHello); !sent) return sent;
    } else if (variant >= 2) {
      if (auto up = tls.connect(*s); !up) return up;
      if (variant == 3) {
        const std::string head = direct("/small");
        if (auto sent = tls.send(std::string_view(head).substr(0, head.size() / 2)); !sent) return sent;
      }
    }
    const bool closed = closed_within_hold(*s, variant >= 2 ? &tls : nullptr);
    if (o_.expect_close && !closed)
      return std::unexpected("variant " + std::to_string(variant) + " still open after " +
                             std::to_string(o_.hold_ms) + " ms");
    return {};
  }

  std::expected<void, std::string> decrypted_slow(int) {
    auto s = intercepted_tunnel();
    if (!s) return std::unexpected(s.error());
    Tls tls;
    if (auto up = tls.connect(*s); !up) return up;
    const std::string head = direct("/small");
    for (char c : head) {
      if (auto sent = tls.send(std::string_view(&c, 1)); !sent) return sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(o_.gap_ms));
    }
    // The origin speaks no TLS, so the answer is the proxy's own; any whole status line will do.
    std::string got;
    while (got.find("\r\n") == std::string::npos) {
      if (tls.read_some(got) <= 0) return std::unexpected("no answer to a slow head: " + got);
    }
    if (!got.starts_with("HTTP/1.1 ")) return std::unexpected("not an answer: " + got.substr(0, 40));
    return {};
  }

  std::expected<void, std::string> stall_reset(int i) {
    auto s = intercepted_tunnel();
    if (!s) return std::unexpected(s.error());
    const int variant = i % 3;
    Tls tls;
    if (variant == 0) {
      if (auto sent = s->send_all(kHalfHello); !sent) return sent;
    } else {
      if (auto up = tls.connect(*s); !up) return up;
      const std::string head = direct("/small");
      const std::string_view sent = variant == 1 ? std::string_view(head).substr(0, head.size() / 2) : head;
      if (auto ok = tls.send(sent); !ok) return ok;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i % 5) * 40));
    s->reset();
    return {};
  }

  std::expected<void, std::string> stall_tls(int i) {
    auto s = Socket::dial(o_.proxy);
    if (!s) return std::unexpected(s.error());
    const std::string authority = "localhost:" + std::to_string(o_.tls_origin);
    if (auto sent = s->send_all("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        !sent)
      return sent;
    auto established = read_head(*s);
    if (!established) return std::unexpected("CONNECT: " + established.error());
    if (established->status != 200)
      return std::unexpected("CONNECT status " + std::to_string(established->status));
    s->shrink_receive_buffer();
    Tls tls;
    if (auto up = tls.connect(*s); !up) return up;
    const std::string head =
        "GET /9m HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: corvane-soak\r\n\r\n";
    if (auto sent = tls.send(head); !sent) return sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(o_.hold_ms));
    if (i % 2 == 1) {
      s->close();  // gone without reading: the proxy must stop reading the origin for it
      return {};
    }
    std::string got;
    std::size_t body_at = std::string::npos;
    std::size_t length = 0;
    while (body_at == std::string::npos || got.size() < body_at + length) {
      if (tls.read_some(got) <= 0)
        return std::unexpected("after the stall the answer ended after " + std::to_string(got.size()) +
                               " bytes");
      if (body_at != std::string::npos) continue;
      const auto end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_at = end + 4;
      const std::string answer_head = got.substr(0, end + 2);
      if (!answer_head.starts_with("HTTP/1.1 200"))
        return std::unexpected("not a 200: " + answer_head.substr(0, 40));
      const auto cl = header_value(answer_head, "content-length");
      if (!cl) return std::unexpected(std::string("no content-length"));
      length = std::strtoull(cl->c_str(), nullptr, 10);
    }
    if (length != kStallSize || got.size() != body_at + length)
      return std::unexpected("after the stall the body had " + std::to_string(got.size() - body_at) +
                             " bytes");
    return {};
  }
  // ---------------------------------------------------------------------------------------------

  // The opening exchange of an MCP session.
  static std::expected<void, std::string> mcp_handshake(Socket& s) {
    const std::string initialize =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"corvane-soak","version":"1.0"}}})"
        "\n";
    if (auto sent = s.send_all(initialize); !sent) return sent;
    auto answer = s.read_line();
    if (!answer) return std::unexpected("initialize: " + answer.error());
    if (answer->find(R"("id":0,"result")") == std::string::npos)
      return std::unexpected("initialize answered " + answer->substr(0, 200));
    return s.send_all(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n");
  }

  static std::string mcp_list_call(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"corvane_requests_list","arguments":{"limit":200}}})"
           "\n";
  }

  // A session that pipelines --count calls and reads none of their answers, held --seconds while a
  // second session is served once a second (a ping and a call, each answered in time), then closed.
  int mcp_unread() {
    const auto start = Clock::now();
    auto unread = Socket::dial_unix(o_.socket);
    if (!unread) return fail_mcp(unread.error());
    if (auto ready = mcp_handshake(*unread); !ready) return fail_mcp("unread session: " + ready.error());
    std::string calls;
    for (int id = 1; id <= o_.count; ++id) calls += mcp_list_call(id);
    const std::size_t sent = unread->send_until_blocked(calls, std::chrono::milliseconds(1000));
    const auto hold_until = Clock::now() + std::chrono::seconds(o_.seconds);
    int served = 0;
    double slowest = 0;
    while (Clock::now() < hold_until) {
      const auto asked = Clock::now();
      auto other = Socket::dial_unix(o_.socket);
      if (!other) return fail_mcp("second session: " + other.error());
      if (auto ready = mcp_handshake(*other); !ready) return fail_mcp("second session: " + ready.error());
      if (auto ping = other->send_all(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                      "\n");
          !ping)
        return fail_mcp("second session: " + ping.error());
      auto pong = other->read_line();
      if (!pong || *pong != R"({"jsonrpc":"2.0","id":1,"result":{}})")
        return fail_mcp("second session: ping answered " + (pong ? pong->substr(0, 200) : pong.error()));
      if (auto call = other->send_all(mcp_list_call(2)); !call)
        return fail_mcp("second session: " + call.error());
      auto listed = other->read_line();
      if (!listed || !listed->starts_with(R"({"jsonrpc":"2.0","id":2,"result":)"))
        return fail_mcp("second session: the call answered " +
                        (listed ? listed->substr(0, 200) : listed.error()));
      ++served;
      slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - asked).count());
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    unread->close();
    std::printf(
        "mcp-unread: %d calls, %zu of %zu bytes taken before the server stopped reading, second session "
        "served %d times (slowest %.2f s), %.1f s\n",
        o_.count, sent, calls.size(), served, slowest,
        std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
  }

  static int fail_mcp(const std::string& reason) {
    std::printf("mcp-unread: %s\n", reason.c_str());
    return 1;
  }

  std::expected<void, std::string> probe_small() {
    auto s = Socket::dial(o_.proxy);
    if (!s) return std::unexpected(s.error());
    if (auto sent = s->send_all(proxied("/small", true)); !sent) return sent;
    return expect_small(read_answer(*s));
  }

  // Many readers that never read, opened from one thread with no thread per client. Returns the
  // exit status itself: the phase is one run, not a count of clients.
  int stall_many() {
    std::vector<Socket> held;
    held.reserve(static_cast<std::size_t>(o_.count));
    const auto deadline = Clock::now() + std::chrono::seconds(o_.seconds);
    int failed = 0;
    std::string first_failure;
    for (int i = 0; i < o_.count && Clock::now() < deadline; ++i) {
      auto s =
          Socket::dial(o_.proxy, htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(i % o_.addresses)));
      if (!s) {
        if (failed++ == 0) first_failure = "connect #" + std::to_string(i) + ": " + s.error();
        continue;
      }
      if (auto sent = s->send_all(proxied("/bytes/" + std::to_string(kLargeSize))); !sent) {
        if (failed++ == 0) first_failure = "send #" + std::to_string(i) + ": " + sent.error();
        continue;
      }
      if (i % 2 == 1) ::shutdown(s->fd(), SHUT_WR);
      held.push_back(std::move(*s));
    }
    return hold_and_probe(held, failed, first_failure, "stall-many");
  }

  // Holds the stalled readers --hold-ms while a client from 127.0.0.1 must be answered every
  // second, then closes them; the phase's exit status.
  template <class Reader>
  int hold_and_probe(std::vector<Reader>& held, int failed, std::string first_failure, const char* phase) {
    const auto opened = Clock::now();
    std::printf("%s: %zu readers stalled\n", phase, held.size());
    std::fflush(stdout);
    int probes = 0;
    int probes_ok = 0;
    const auto until = opened + std::chrono::milliseconds(o_.hold_ms);
    do {
      ++probes;
      auto ok = probe_small();
      if (ok) {
        ++probes_ok;
      } else if (failed++ == 0) {
        first_failure = "probe: " + ok.error();
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    } while (Clock::now() < until);
    held.clear();
    std::printf("%s: %d of %d probes answered, %d failed\n", phase, probes_ok, probes, failed);
    if (!first_failure.empty()) std::printf("  %s\n", first_failure.c_str());
    return failed > 0 ? 1 : 0;
  }

  // One reader of stall-tls-many: its socket and TLS, kept open and never read.
  struct TlsReader {
    Socket socket;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl;
  };

  std::expected<TlsReader, std::string> open_tls_reader(SSL_CTX* ctx, std::uint32_t from) {
    auto s = Socket::dial(o_.proxy, from);
    if (!s) return std::unexpected(s.error());
    const std::string authority = "localhost:" + std::to_string(o_.tls_origin);
    if (auto sent = s->send_all("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        !sent)
      return std::unexpected(sent.error());
    auto established = read_head(*s);
    if (!established) return std::unexpected("CONNECT: " + established.error());
    if (established->status != 200)
      return std::unexpected("CONNECT status " + std::to_string(established->status));
    s->shrink_receive_buffer();
    TlsReader reader{std::move(*s), {SSL_new(ctx), SSL_free}};
    SSL* ssl = reader.ssl.get();
    static constexpr unsigned char kH2[] = "\x02h2";
    static constexpr unsigned char kHttp1[] = "\x08http/1.1";
    if (o_.h2)
      SSL_set_alpn_protos(ssl, kH2, sizeof kH2 - 1);
    else
      SSL_set_alpn_protos(ssl, kHttp1, sizeof kHttp1 - 1);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set_fd(ssl, reader.socket.fd());
    if (SSL_connect(ssl) != 1) return std::unexpected(std::string("TLS handshake through the tunnel failed"));
    std::string out;
    if (o_.h2) {
      out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0, {});
      std::string block;
      hpack_literal(block, ":method", "GET");
      hpack_literal(block, ":scheme", "https");
      hpack_literal(block, ":path", "/1m");
      hpack_literal(block, ":authority", authority);
      out += h2_frame(0x1, 0x5, 1, block);  // END_STREAM | END_HEADERS
    } else {
      out = "GET /1m HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: corvane-soak\r\n\r\n";
    }
    for (std::size_t off = 0; off < out.size();) {
      const int n = SSL_write(ssl, out.data() + off, static_cast<int>(out.size() - off));
      if (n <= 0) return std::unexpected(std::string("TLS write failed"));
      off += static_cast<std::size_t>(n);
    }
    return reader;
  }

  // Intercepted readers that never read, as stall_many's plain ones.
  int stall_tls_many() {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::vector<TlsReader> held;
    held.reserve(static_cast<std::size_t>(o_.count));
    const auto deadline = Clock::now() + std::chrono::seconds(o_.seconds);
    int failed = 0;
    std::string first_failure;
    for (int i = 0; i < o_.count && Clock::now() < deadline; ++i) {
      auto reader = open_tls_reader(
          ctx.get(), htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(i % o_.addresses)));
      if (!reader) {
        if (failed++ == 0) first_failure = "reader #" + std::to_string(i) + ": " + reader.error();
        continue;
      }
      held.push_back(std::move(*reader));
    }
    return hold_and_probe(held, failed, first_failure, "stall-tls-many");
  }

  // One connection of HPACK bombs: every stream must be reset by the proxy, none answered, and the
  // connection must live through them.
  std::expected<void, std::string> hpack_bomb(int) {
    auto s = Socket::dial(o_.proxy);
    if (!s) return std::unexpected(s.error());
    const std::string target = "localhost:" + std::to_string(o_.origin);
    if (auto sent = s->send_all("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"); !sent)
      return sent;
    auto established = read_head(*s);
    if (!established) return std::unexpected("CONNECT: " + established.error());
    if (established->status != 200)
      return std::unexpected("CONNECT status " + std::to_string(established->status));
    BombClient client;
    if (auto started = client.start(s->fd()); !started) return started;
    for (int b = 0; b < o_.bombs; ++b) client.submit_bomb(o_.origin);
    if (auto ran = client.run_until_closed(Clock::now() + std::chrono::seconds(kIoTimeoutSeconds)); !ran)
      return ran;
    for (const auto& [id, outcome] : client.streams()) {
      if (outcome.status != 0)
        return std::unexpected("stream " + std::to_string(id) + " was answered " +
                               std::to_string(outcome.status));
      if (outcome.code == NGHTTP2_NO_ERROR)
        return std::unexpected("stream " + std::to_string(id) + " ended without a reset");
    }
    return {};
  }

  int run() {
    if (o_.phase == "mcp-unread") return mcp_unread();
    if (o_.phase == "stall-many") return stall_many();
    if (o_.phase == "stall-tls-many") return stall_tls_many();
    std::function<std::expected<void, std::string>(int)> client;
    if (o_.phase == "hpack-bomb") client = [this](int i) { return hpack_bomb(i); };
    if (o_.phase == "decrypted-silent") client = [this](int i) { return decrypted_silent(i); };
    if (o_.phase == "decrypted-slow") client = [this](int i) { return decrypted_slow(i); };
    if (o_.phase == "stall-reset") client = [this](int i) { return stall_reset(i); };
    if (o_.phase == "hold") client = [this](int i) { return hold(i); };
    if (o_.phase == "reset-request") client = [this](int i) { return reset_request(i); };
    if (o_.phase == "reset-response") client = [this](int i) { return reset_response(i); };
    if (o_.phase == "connect") client = [this](int i) { return tunnel(i); };
    if (o_.phase == "slow") client = [this](int i) { return slow(i); };
    if (o_.phase == "stall") client = [this](int i) { return stall(i); };
    if (o_.phase == "stall-h2" && o_.tls_origin != 0) client = [this](int i) { return stall_h2(i); };
    if (o_.phase == "stall-tls" && o_.tls_origin != 0) client = [this](int i) { return stall_tls(i); };
    if (!client) {
      std::fprintf(stderr, "corvane_soak_clients: unknown phase '%s'\n", o_.phase.c_str());
      return 2;
    }
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(o_.seconds);
    std::atomic<int> next{0};
    std::atomic<int> ok{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < o_.parallel; ++w) {
      workers.emplace_back([&] {
        for (int i = next++; i < o_.count && Clock::now() < deadline; i = next++) {
          auto result = client(i);
          if (result) {
            ++ok;
            continue;
          }
          if (failed++ < 5) note_failure(i, result.error());
        }
      });
    }
    for (auto& worker : workers) worker.join();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s: %d clients, %d ok, %d failed, %.1f s\n", o_.phase.c_str(), ok + failed, ok.load(),
                failed.load(), took);
    for (const auto& line : failures_) std::printf("  %s\n", line.c_str());
    if (ok + failed < o_.count) std::printf("  stopped at the %d s limit\n", o_.seconds);
    return failed > 0 ? 1 : 0;
  }

 private:
  void note_failure(int i, const std::string& reason) {
    std::lock_guard lock(failures_mu_);
    failures_.push_back(o_.phase + " #" + std::to_string(i) + ": " + reason);
  }

  const Options& o_;
  std::mutex failures_mu_;
  std::vector<std::string> failures_;
};

bool parse_int(const char* text, int min, int max, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < min || value > max) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: corvane_soak_clients "
                 "reset-request|reset-response|connect|slow|hold|stall|stall-h2|stall-tls|stall-many|stall-"
                 "tls-many|hpack-bomb|"
                 "decrypted-silent|"
                 "decrypted-slow|stall-reset "
                 "--proxy PORT --origin PORT [--count N] [--parallel N] [--gap-ms N] [--seconds N] "
                 "[--hold-ms N] [--streams N] [--tls-origin PORT] [--bombs N] [--expect-close 0|1] "
                 "[--addresses N] [--h2 0|1]\n"
                 "       corvane_soak_clients mcp-unread --socket PATH [--count N] [--seconds N]\n");
    return 2;
  }
  o.phase = argv[1];
  int proxy = 0;
  int origin = 0;
  int tls_origin = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "corvane_soak_clients: %s needs a value\n", argv[i]);
      return 2;
    }
    const char* value = argv[++i];
    if (flag == "--socket") {
      o.socket = value;
      continue;
    }
    const bool parsed = flag == "--proxy"          ? parse_int(value, 1, 65535, proxy)
                        : flag == "--origin"       ? parse_int(value, 1, 65535, origin)
                        : flag == "--count"        ? parse_int(value, 1, 1'000'000, o.count)
                        : flag == "--parallel"     ? parse_int(value, 1, 1024, o.parallel)
                        : flag == "--gap-ms"       ? parse_int(value, 0, 1000, o.gap_ms)
                        : flag == "--seconds"      ? parse_int(value, 1, 3600, o.seconds)
                        : flag == "--hold-ms"      ? parse_int(value, 0, 600'000, o.hold_ms)
                        : flag == "--streams"      ? parse_int(value, 1, 1000, o.streams)
                        : flag == "--tls-origin"   ? parse_int(value, 1, 65535, tls_origin)
                        : flag == "--bombs"        ? parse_int(value, 1, 1000, o.bombs)
                        : flag == "--expect-close" ? parse_int(value, 0, 1, o.expect_close)
                        : flag == "--addresses"    ? parse_int(value, 1, 250, o.addresses)
                        : flag == "--h2"           ? parse_int(value, 0, 1, o.h2)
                                                   : false;
    if (!parsed) {
      std::fprintf(stderr, "corvane_soak_clients: bad option %s %s\n", flag.data(), value);
      return 2;
    }
  }
  if (o.phase == "mcp-unread") {
    if (o.socket.empty()) {
      std::fprintf(stderr, "corvane_soak_clients: mcp-unread needs --socket\n");
      return 2;
    }
    return Runner(o).run();
  }
  if (proxy == 0 || origin == 0) {
    std::fprintf(stderr, "corvane_soak_clients: --proxy and --origin are required\n");
    return 2;
  }
  o.proxy = static_cast<std::uint16_t>(proxy);
  o.origin = static_cast<std::uint16_t>(origin);
  o.tls_origin = static_cast<std::uint16_t>(tls_origin);
  return Runner(o).run();
}
