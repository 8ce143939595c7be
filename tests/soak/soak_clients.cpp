// Raw-socket clients for scripts/soak.sh: the clients that misbehave (reset mid-request or
// mid-response, drop tunnels) or crawl (a request head a byte at a time), run against a corvane
// that is already listening. Plain POSIX sockets, so none of the proxy's own code is on the client
// side. Every socket operation has a deadline and every run a bounded count and time.
//
//   corvane_soak_clients PHASE --proxy PORT --origin PORT [--count N] [--parallel N]
//                        [--gap-ms N] [--seconds N] [--hold-ms N] [--expect-close 0|1]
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
// Prints one summary line. Exit status: 0 all well, 1 a client got a wrong answer or could not
// reach the proxy, 2 bad arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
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
  int hold_ms = 2000;
  int expect_close = 0;
};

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
  static std::expected<Socket, std::string> dial(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    Socket s(fd);
    const timeval timeout{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return std::unexpected(errno_text("connect"));
    return s;
  }

  // An abortive close: SO_LINGER 0 makes close() send a RST instead of a FIN.
  void reset() {
    const linger abort_now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    ::close(std::exchange(fd_, -1));
  }
  void close() { ::close(std::exchange(fd_, -1)); }
  int fd() const { return fd_; }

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
  // ---------------------------------------------------------------------------------------------

  int run() {
    std::function<std::expected<void, std::string>(int)> client;
    if (o_.phase == "decrypted-silent") client = [this](int i) { return decrypted_silent(i); };
    if (o_.phase == "decrypted-slow") client = [this](int i) { return decrypted_slow(i); };
    if (o_.phase == "stall-reset") client = [this](int i) { return stall_reset(i); };
    if (o_.phase == "hold") client = [this](int i) { return hold(i); };
    if (o_.phase == "reset-request") client = [this](int i) { return reset_request(i); };
    if (o_.phase == "reset-response") client = [this](int i) { return reset_response(i); };
    if (o_.phase == "connect") client = [this](int i) { return tunnel(i); };
    if (o_.phase == "slow") client = [this](int i) { return slow(i); };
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
    std::fprintf(
        stderr,
        "usage: corvane_soak_clients reset-request|reset-response|connect|slow|hold|decrypted-silent|"
        "decrypted-slow|stall-reset --proxy PORT --origin PORT [--count N] [--parallel N] "
        "[--gap-ms N] [--seconds N] [--hold-ms N] [--expect-close 0|1]\n");
    return 2;
  }
  o.phase = argv[1];
  int proxy = 0;
  int origin = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "corvane_soak_clients: %s needs a value\n", argv[i]);
      return 2;
    }
    const char* value = argv[++i];
    const bool parsed = flag == "--proxy"          ? parse_int(value, 1, 65535, proxy)
                        : flag == "--origin"       ? parse_int(value, 1, 65535, origin)
                        : flag == "--count"        ? parse_int(value, 1, 1'000'000, o.count)
                        : flag == "--parallel"     ? parse_int(value, 1, 1024, o.parallel)
                        : flag == "--gap-ms"       ? parse_int(value, 0, 1000, o.gap_ms)
                        : flag == "--seconds"      ? parse_int(value, 1, 3600, o.seconds)
                        : flag == "--hold-ms"      ? parse_int(value, 0, 600'000, o.hold_ms)
                        : flag == "--expect-close" ? parse_int(value, 0, 1, o.expect_close)
                                                   : false;
    if (!parsed) {
      std::fprintf(stderr, "corvane_soak_clients: bad option %s %s\n", flag.data(), value);
      return 2;
    }
  }
  if (proxy == 0 || origin == 0) {
    std::fprintf(stderr, "corvane_soak_clients: --proxy and --origin are required\n");
    return 2;
  }
  o.proxy = static_cast<std::uint16_t>(proxy);
  o.origin = static_cast<std::uint16_t>(origin);
  return Runner(o).run();
}
