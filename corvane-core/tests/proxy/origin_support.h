#pragma once
// Origins of our own on 127.0.0.1 for the upstream tests: plain HTTP/1.1, or TLS with a certificate
// from a test CA, answering in HTTP/1.1 or (when the client offers it) HTTP/2 through an nghttp2
// server session. Each answer echoes what arrived, except that "/silent" is never answered; the
// origin counts accepted TCP connections.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "certs/test_ca_support.h"
#include "http/answers.h"
#include "http/body_limit.h"
#include "proxy/http1/connection.h"

namespace corvane::testing {

namespace asio = boost::asio;

// Byte `i` of a "/big/N" answer: a pattern that shows a lost, doubled or reordered frame.
inline char big_answer_byte(std::size_t i) {
  return static_cast<char>((i * 131 + i / 16384) & 0xff);
}

// Whether `body` is the whole "/big/N" answer of `size` bytes; names the first byte that is not.
inline ::testing::AssertionResult is_big_answer(std::string_view body, std::size_t size) {
  if (body.size() != size) return ::testing::AssertionFailure() << body.size() << " bytes, not " << size;
  for (std::size_t i = 0; i < size; ++i)
    if (body[i] != big_answer_byte(i)) return ::testing::AssertionFailure() << "byte " << i << " differs";
  return ::testing::AssertionSuccess();
}
using tcp = asio::ip::tcp;

class TestOrigin {
 public:
  enum class Mode { Plain, TlsHttp1, TlsHttp2 };

  // `close_after_answer`: each HTTP/1.1 connection ends after one answer that does not say so, as
  // an origin that drops idle connections does.
  explicit TestOrigin(Mode mode, const IssuedCert* cert = nullptr, bool close_after_answer = false)
      : mode_(mode),
        close_after_answer_(close_after_answer),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    if (mode != Mode::Plain) {
      tls_.use_certificate_chain(asio::buffer(cert->cert_pem));
      tls_.use_private_key(asio::buffer(cert->key_pem), asio::ssl::context::pem);
      SSL_CTX_set_alpn_select_cb(tls_.native_handle(), select_alpn, this);
    }
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestOrigin() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // http://127.0.0.1:{port}{path}
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }
  int accepts() const { return accepts_.load(); }
  // TLS handshakes completed.
  int handshakes() const { return handshakes_.load(); }
  int closes() const { return closes_.load(); }

  // How an HTTP/2 origin turns a request away unprocessed: RST_STREAM with REFUSED_STREAM, or a
  // GOAWAY whose last stream id lies below the request's stream.
  enum class Refusal { Reset, GoAway };
  // The next `count` HTTP/2 requests, on whichever connection, are turned away as `how` says.
  void refuse_streams(Refusal how, int count) {
    refusal_ = how;
    refusals_left_ = count;
  }
  // Each TLS connection accepted from now on waits this long before it reads the ClientHello, as a
  // distant or overloaded origin does.
  void delay_handshakes(std::chrono::milliseconds delay) { handshake_delay_ms_ = delay.count(); }
  // HTTP/2 requests that were turned away.
  int refused() const { return refused_.load(); }
  // RST_STREAM frames the HTTP/2 client sent.
  int resets() const { return resets_.load(); }
  // Answer body bytes handed to HTTP/2 DATA frames, every stream together.
  std::size_t http2_body_bytes_sent() const { return http2_body_bytes_sent_.load(); }

 private:
  static int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned int inlen, void* arg) {
    auto* self = static_cast<TestOrigin*>(arg);
    auto offered = [&](std::string_view proto) {
      for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
        if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == proto) {
          *out = in + i + 1;
          *outlen = in[i];
          return true;
        }
      }
      return false;
    };
    if (self->mode_ == Mode::TlsHttp2 && offered("h2")) return SSL_TLSEXT_ERR_OK;
    if (offered("http/1.1")) return SSL_TLSEXT_ERR_OK;
    return SSL_TLSEXT_ERR_NOACK;
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepts_;
      if (mode_ == Mode::Plain) {
        asio::co_spawn(io_, serve_http1(std::move(socket)), asio::detached);
        continue;
      }
      asio::co_spawn(io_, serve_tls(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    if (const auto delay = std::chrono::milliseconds(handshake_delay_ms_.load()); delay.count() > 0) {
      asio::steady_timer timer(io_, delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    auto [ec] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++handshakes_;
    const unsigned char* alpn = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &alpn, &len);
    if (std::string_view(reinterpret_cast<const char*>(alpn), len) == "h2")
      co_await serve_http2(std::move(stream));
    else
      co_await serve_http1(std::move(stream));
  }

  template <class Stream>
  asio::awaitable<void> serve_http1(Stream stream) {
    using Conn = proxy::http1::ServerConnection<Stream>;
    auto conn = Conn::create(std::move(stream));
    while (true) {
      auto req = co_await conn->read_request();
      if (!req || !*req) break;
      auto body = co_await proxy::body_limit::collect_bounded(std::move((*req)->body), 64 << 20);
      if ((*req)->head.target == "/silent") continue;
      std::string names;
      for (const auto& [n, v] : (*req)->head.headers) names += n + ",";
      auto host = proxy::find_header((*req)->head.headers, "host");
      auto text = fmt::format("h1 {} {} host={} names={} body={}", (*req)->head.method, (*req)->head.target,
                              std::string(host.value_or(std::string_view())), names, body ? body->size() : 0);
      proxy::HeaderList headers;
      headers.emplace_back("Content-Type", "text/plain");
      auto response =
          http::build_response_with_headers(200, std::move(headers), http::full_body(std::move(text)));
      auto written = co_await conn->write_response(std::move(response));
      if (!written || !conn->keep_alive() || close_after_answer_) break;
    }
    auto& socket = conn->stream().lowest_layer();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await until_the_peer_has_our_fin(socket);
    socket.close(ignored);
    ++closes_;
  }

  // A close counted only once the client's side can see it: on a loaded machine the peer's kernel
  // may take our FIN in some time after our close returns, and a test that acts on the count
  // would race it. The peer's ACK of the FIN (FIN_WAIT2, or later) says it has it; the wait is
  // bounded, for a peer that went away.
  asio::awaitable<void> until_the_peer_has_our_fin(asio::basic_socket<tcp>& socket) {
    asio::steady_timer poll(io_);
    for (int i = 0; i < 5000; ++i) {
      tcp_info info{};
      socklen_t size = sizeof info;
      if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
          info.tcpi_state != TCP_FIN_WAIT1)
        co_return;
      poll.expires_after(std::chrono::milliseconds(1));
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  struct H2Request {
    std::string method, path, authority, body, answer;
    std::size_t sent = 0;
    bool trailer = false;
    std::size_t piece = SIZE_MAX;  // the most bytes of one DATA frame
  };

  struct H2Server {
    TestOrigin* origin = nullptr;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, H2Request> requests;
    // The origin may stop while a session is open; the coroutine frame is then destroyed unrun.
    ~H2Server() { nghttp2_session_del(session); }

    static ssize_t read_answer(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source*, void* user) {
      auto& req = static_cast<H2Server*>(user)->requests[id];
      std::size_t n = std::min({length, req.piece, req.answer.size() - req.sent});
      std::memcpy(buf, req.answer.data() + req.sent, n);
      req.sent += n;
      static_cast<H2Server*>(user)->origin->http2_body_bytes_sent_ += n;
      if (req.sent == req.answer.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (req.trailer) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          nghttp2_nv trailer[] = {
              {(std::uint8_t*)"x-checksum", (std::uint8_t*)"abc", 10, 3, NGHTTP2_NV_FLAG_NONE}};
          nghttp2_submit_trailer(static_cast<H2Server*>(user)->session, id, trailer, 1);
        }
      }
      return static_cast<ssize_t>(n);
    }
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t nl, const std::uint8_t* value, std::size_t vl, std::uint8_t,
                         void* user) {
      auto& req = static_cast<H2Server*>(user)->requests[frame->hd.stream_id];
      std::string_view n(reinterpret_cast<const char*>(name), nl);
      std::string v(reinterpret_cast<const char*>(value), vl);
      if (n == ":method") req.method = v;
      if (n == ":path") req.path = v;
      if (n == ":authority") req.authority = v;
      return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* user) {
      static_cast<H2Server*>(user)->requests[id].body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    }
    static int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
      if (frame->hd.type == NGHTTP2_RST_STREAM) ++static_cast<H2Server*>(user)->origin->resets_;
      if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
          !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
        return 0;
      auto* self = static_cast<H2Server*>(user);
      if (self->origin->refusals_left_.fetch_sub(1) > 0) {
        ++self->origin->refused_;
        if (self->origin->refusal_ == Refusal::Reset)
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        else
          nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, std::max(frame->hd.stream_id - 2, 0),
                                NGHTTP2_NO_ERROR, nullptr, 0);
        return 0;
      }
      auto& req = self->requests[frame->hd.stream_id];
      if (req.path == "/silent") return 0;
      // "/big/N" answers N bytes of big_answer_byte, "/pieces/N" the same in DATA frames of 100
      // bytes; "/trailers" ends its body with a trailer.
      if (req.path.starts_with("/big/") || req.path.starts_with("/pieces/")) {
        req.answer.resize(std::stoull(req.path.substr(req.path.find('/', 1) + 1)));
        for (std::size_t i = 0; i < req.answer.size(); ++i) req.answer[i] = big_answer_byte(i);
        if (req.path.starts_with("/pieces/")) req.piece = 100;
      } else {
        req.answer = fmt::format("h2 {} {} authority={} body={}", req.method, req.path, req.authority,
                                 req.body.size());
      }
      req.trailer = req.path == "/trailers";
      std::string length = std::to_string(req.answer.size());
      std::vector<std::pair<std::string, std::string>> fields = {{":status", "200"},
                                                                 {"content-length", length}};
      // "/head-bytes/N": an answer head of exactly N bytes as SETTINGS_MAX_HEADER_LIST_SIZE counts
      // them; "/bomb": one 3000-byte field 2000 times, which HPACK sends as one table entry and a
      // byte per repeat.
      if (req.path.starts_with("/head-bytes/")) {
        std::size_t left = std::stoull(req.path.substr(12));
        for (const auto& [n, v] : fields) left -= n.size() + v.size() + 32;
        const std::string name = "x-fill";
        while (left >= name.size() + 32) {
          const std::size_t value = std::min<std::size_t>(3000, left - name.size() - 32);
          fields.emplace_back(name, std::string(value, 'f'));
          left -= name.size() + value + 32;
        }
      } else if (req.path == "/bomb") {
        for (int i = 0; i < 2000; ++i) fields.emplace_back("x-bomb", std::string(3000, 'b'));
      }
      std::vector<nghttp2_nv> nva;
      for (auto& [n, v] : fields)
        nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                       n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
      nghttp2_data_provider provider{};
      provider.read_callback = read_answer;
      nghttp2_submit_response(session, frame->hd.stream_id, nva.data(), nva.size(), &provider);
      return 0;
    }
  };

  asio::awaitable<void> serve_http2(asio::ssl::stream<tcp::socket> stream) {
    H2Server server;
    server.origin = this;
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, H2Server::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Server::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Server::on_frame);
    // Answer heads of any size go out: nghttp2 bounds them by their uncompressed size, and the
    // client is the one to judge them.
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_send_header_block_length(opt, 64 << 20);
    nghttp2_session_server_new2(&server.session, cbs, &server, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(server.session, NGHTTP2_FLAG_NONE, iv, 1);
    std::string buf(16384, '\0');
    while (true) {
      std::string out;
      const std::uint8_t* data;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(server.session, &data)) > 0) out.append((const char*)data, n);
      if (!out.empty()) {
        auto [wec, w] =
            co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (wec) break;
      }
      if (!nghttp2_session_want_read(server.session) && !nghttp2_session_want_write(server.session)) break;
      auto [ec, got] =
          co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (nghttp2_session_mem_recv(server.session, (const std::uint8_t*)buf.data(), got) < 0) break;
    }
    // Closing with bytes of the client's still unread (a SETTINGS ACK that crossed our GOAWAY) would
    // send a TCP reset, which can throw away the GOAWAY before the client reads it. Our side ends
    // first; what the client still sends is read and dropped until it closes too.
    boost::system::error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    while (true) {
      auto [ec, got] = co_await stream.next_layer().async_read_some(asio::buffer(buf),
                                                                    asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  }

  Mode mode_;
  bool close_after_answer_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  std::atomic<int> accepts_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<std::int64_t> handshake_delay_ms_{0};
  std::atomic<int> closes_{0};
  std::atomic<Refusal> refusal_{Refusal::Reset};
  std::atomic<int> refusals_left_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> resets_{0};
  std::atomic<std::size_t> http2_body_bytes_sent_{0};
  std::thread thread_;
};

}  // namespace corvane::testing
