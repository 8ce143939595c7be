#pragma once
// Clients of a decrypted connection for the serving tests: a blocking TLS client (raw HTTP/1.1)
// and a small HTTP/2 client on libnghttp2 over it, for what curl cannot do (extended CONNECT,
// holding a window shut, watching GOAWAY and resets).

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

// A blocking TLS connection to 127.0.0.1:port that trusts `ca_pem` and offers `alpn` (wire form).
// With `connect_to` ("host:port") the port is a proxy's: a CONNECT opens the tunnel first and TLS
// runs inside it. Every read gives up after ten seconds, so a server that never answers fails the
// test.
class TlsClient {
 public:
  TlsClient(std::uint16_t port, const std::string& ca_pem, std::string_view alpn,
            const std::optional<std::string>& connect_to = std::nullopt)
      : ctx_(boost::asio::ssl::context::tls_client), stream_(io_, ctx_) {
    ctx_.add_certificate_authority(boost::asio::buffer(ca_pem));
    stream_.set_verify_mode(boost::asio::ssl::verify_peer);
    SSL_set_alpn_protos(stream_.native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
    SSL_set_tlsext_host_name(stream_.native_handle(), "localhost");
    auto& socket = stream_.next_layer();
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect_to) {
      boost::asio::write(socket, boost::asio::buffer("CONNECT " + *connect_to +
                                                     " HTTP/1.1\r\nHost: " + *connect_to + "\r\n\r\n"));
      std::string head;
      boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n");
      if (!head.starts_with("HTTP/1.1 200")) throw std::runtime_error("CONNECT refused: " + head);
    }
    stream_.handshake(boost::asio::ssl::stream_base::client);
  }

  std::string alpn() {
    const unsigned char* data = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &data, &len);
    return std::string(reinterpret_cast<const char*>(data), len);
  }

  void write(std::string_view bytes) { boost::asio::write(stream_, boost::asio::buffer(bytes)); }

  // Some bytes; empty at the end of the stream (or an error, kept in `last_error`).
  std::string read_some() {
    std::string buf(64 * 1024, '\0');
    boost::system::error_code ec;
    auto n = stream_.read_some(boost::asio::buffer(buf), ec);
    if (ec) {
      last_error = ec;
      return {};
    }
    buf.resize(n);
    return buf;
  }

  // An HTTP/1.1 answer with a Content-Length (or none): head and body.
  std::string read_answer() {
    boost::system::error_code ec;
    auto head_end = boost::asio::read_until(stream_, boost::asio::dynamic_buffer(buffer_), "\r\n\r\n", ec);
    if (ec) throw std::runtime_error("no answer head: " + ec.message());
    std::string head = buffer_.substr(0, head_end);
    std::size_t length = 0;
    for (std::string_view key : {"content-length: ", "Content-Length: "}) {
      if (auto at = head.find(key); at != std::string::npos)
        length = std::stoul(head.substr(at + key.size()));
    }
    if (buffer_.size() < head_end + length)
      boost::asio::read(stream_, boost::asio::dynamic_buffer(buffer_),
                        boost::asio::transfer_exactly(head_end + length - buffer_.size()));
    std::string answer = buffer_.substr(0, head_end + length);
    buffer_.erase(0, head_end + length);
    return answer;
  }
  std::string take_buffered() { return std::exchange(buffer_, {}); }

  // Drops the TCP connection without a TLS close, as a client that dies would.
  void drop() {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream() { return stream_; }
  boost::system::error_code last_error;

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  std::string buffer_;
};

inline constexpr std::string_view kAlpnH2 = "\x02h2";
inline constexpr std::string_view kAlpnHttp11 = "\x08http/1.1";

// An HTTP/2 client that is driven by hand: `pump` reads once and feeds the session.
class H2Client {
 public:
  struct StreamState {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool ended = false;  // END_STREAM received
    bool closed = false;
    std::uint32_t close_code = 0;
    bool reset = false;  // an RST_STREAM was received
    // What the client sends on the stream; the data source defers while it is empty.
    std::string out;
    bool out_eof = false;
  };

  // `assumed_peer_streams`: the server's concurrency limit the client assumes until its SETTINGS
  // arrive (nghttp2 assumes 100 otherwise).
  // `connect_to`: as for TlsClient, through a proxy's CONNECT.
  explicit H2Client(std::uint16_t port, const std::string& ca_pem, std::uint32_t assumed_peer_streams = 0,
                    const std::optional<std::string>& connect_to = std::nullopt)
      : tls_(port, ca_pem, kAlpnH2, connect_to) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Client::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Client::on_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    if (assumed_peer_streams != 0) nghttp2_option_set_peer_max_concurrent_streams(opt, assumed_peer_streams);
    // Header lists as large as a test asks for go out (nghttp2 bounds what it would send by the
    // fields' uncompressed size); the server is the one to judge them.
    nghttp2_option_set_max_send_header_block_length(opt, 64 << 20);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    flush();
  }
  ~H2Client() { nghttp2_session_del(session_); }

  TlsClient& tls() { return tls_; }
  nghttp2_session* session() { return session_; }

  // Opens a stream; `protocol` makes it an extended CONNECT. With `open_body` the request body
  // stays open for `send`.
  std::int32_t submit(const std::string& method, const std::string& path,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::optional<std::string> protocol = std::nullopt, bool open_body = false) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
    if (protocol) fields.emplace_back(":protocol", *protocol);
    for (auto& h : headers) fields.push_back(std::move(h));
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.read_callback = &H2Client::read_out;
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                   open_body ? &provider : nullptr, nullptr);
    streams_[id];
    flush();
    return id;
  }

  void send(std::int32_t id, std::string_view bytes, bool eof = false) {
    auto& st = streams_[id];
    st.out.append(bytes);
    st.out_eof = st.out_eof || eof;
    nghttp2_session_resume_data(session_, id);
    flush();
  }

  // Whether DATA received opens the windows again; off, the server's sending stops at its window.
  void set_consume(bool consume) {
    consume_ = consume;
    if (consume && unconsumed_ > 0) {
      for (auto& [id, n] : unconsumed_by_stream_) nghttp2_session_consume(session_, id, n);
      unconsumed_by_stream_.clear();
      unconsumed_ = 0;
      flush();
    }
  }

  // Reads once; false at the end of the connection.
  bool pump() {
    auto bytes = tls_.read_some();
    if (bytes.empty()) return false;
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                 bytes.size()) < 0)
      throw std::runtime_error("http2 client: bad frames");
    flush();
    return true;
  }
  // Pumps until `done` holds; false when the connection ended first.
  bool pump_until(const std::function<bool()>& done) {
    while (!done())
      if (!pump()) return done();
    return true;
  }

  void flush() {
    while (true) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      tls_.write(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
    }
  }

  StreamState& stream(std::int32_t id) { return streams_[id]; }
  bool goaway = false;
  std::int32_t goaway_last_stream = -1;
  std::uint32_t goaway_code = 0;

 private:
  static H2Client& self(void* user_data) { return *static_cast<H2Client*>(user_data); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user_data) {
    auto& st = self(user_data).streams_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen),
        v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status")
      st.status = std::stoi(v);
    else
      st.headers.emplace_back(std::move(n), std::move(v));
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& c = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c.goaway = true;
      c.goaway_last_stream = frame->goaway.last_stream_id;
      c.goaway_code = frame->goaway.error_code;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) c.streams_[frame->hd.stream_id].reset = true;
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      c.streams_[frame->hd.stream_id].ended = true;
    return 0;
  }
  static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* user_data) {
    auto& c = self(user_data);
    c.streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    if (c.consume_) {
      nghttp2_session_consume(session, id, len);
    } else {
      c.unconsumed_ += len;
      c.unconsumed_by_stream_[id] += len;
    }
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user_data) {
    auto& st = self(user_data).streams_[id];
    st.closed = true;
    st.close_code = code;
    return 0;
  }
  static ssize_t read_out(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    auto& st = self(user_data).streams_[id];
    const std::size_t n = std::min(length, st.out.size());
    std::memcpy(buf, st.out.data(), n);
    st.out.erase(0, n);
    if (st.out.empty() && st.out_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (n == 0 && !st.out_eof) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  TlsClient tls_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, StreamState> streams_;
  bool consume_ = true;
  std::size_t unconsumed_ = 0;
  std::map<std::int32_t, std::size_t> unconsumed_by_stream_;
};

}  // namespace corvane::testing
