// The TLS origin of the interception benchmark (bench/mitm_bench.sh) and the soak: HTTP/2 or
// HTTP/1.1 as the client's ALPN asks, served by the engine's own server side of decrypted
// connections, so the direct figures and the proxy's upstream both meet the same server. "/small"
// answers 13 bytes, "/1m" one MiB, "/9m" 9 MiB, anything else 404. Prints its port on the first line of
// standard output. With "http/1.1" as the last argument it offers HTTP/1.1 alone, as an origin without HTTP/2
// would.
//   corvane_bench_tls_origin <cert.pem> <key.pem> [port] [threads] [h2|http/1.1]
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>
#include <vector>

#include "http/answers.h"
#include "proxy/mitm/serve.h"
#include "proxy/tls_byte_stream.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace corvane::proxy;

const SharedBytes kSmall(std::string("hello, world\n"));

// The protocols offered, in the server's order of preference.
struct AlpnOffer {
  const unsigned char* list;
  unsigned length;
};
const unsigned char kBoth[] = "\x02h2\x08http/1.1";
const unsigned char kHttp11Only[] = "\x08http/1.1";
const AlpnOffer kOfferBoth{kBoth, sizeof kBoth - 1};
const AlpnOffer kOfferHttp11{kHttp11Only, sizeof kHttp11Only - 1};

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned inlen, void* arg) {
  const auto* offer = static_cast<const AlpnOffer*>(arg);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, offer->list, offer->length, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The soak's large answer, for readers that stall (scripts/soak.sh), and the benchmark's.
const SharedBytes kLarge(std::string(9u << 20, 'L'));
const SharedBytes kMebibyte(std::string(1u << 20, 'M'));

asio::awaitable<ServiceResult> answer(mitm::InterceptedRequest request) {
  const auto& target = request.head.target;
  const SharedBytes* body = target.ends_with("/small") ? &kSmall
                            : target.ends_with("/1m")  ? &kMebibyte
                            : target.ends_with("/9m")  ? &kLarge
                                                       : nullptr;
  if (body == nullptr) co_return corvane::http::error_response(404, "no such path");
  HeaderList headers = {{"Content-Type", body == &kSmall ? "text/plain" : "application/octet-stream"}};
  co_return corvane::http::build_response_with_headers(200, std::move(headers),
                                                       corvane::http::full_body(*body));
}

asio::awaitable<void> session(tcp::socket socket, asio::ssl::context& tls, CancellationToken stop) {
  socket.set_option(tcp::no_delay(true));
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
  auto [ec] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  const unsigned char* alpn = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &alpn, &len);
  const auto protocol = mitm::protocol_from_alpn(std::string_view(reinterpret_cast<const char*>(alpn), len));
  mitm::InterceptedRequestHandler handler = answer;
  co_await mitm::serve_decrypted_connection(make_byte_stream(std::move(stream)), protocol, "origin", 0,
                                            std::move(handler), stop);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context& tls, CancellationToken stop) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(asio::make_strand(acceptor.get_executor()), session(std::move(socket), tls, stop),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <cert.pem> <key.pem> [port] [threads] [h2|http/1.1]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(argc > 3 ? std::atoi(argv[3]) : 0);
  const unsigned threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 2;
  const bool http11_only = argc > 5 && std::string_view(argv[5]) == "http/1.1";
  asio::ssl::context tls(asio::ssl::context::tls_server);
  try {
    tls.use_certificate_chain_file(argv[1]);
    tls.use_private_key_file(argv[2], asio::ssl::context::pem);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot load the certificate: %s\n", e.what());
    return 1;
  }
  SSL_CTX_set_alpn_select_cb(tls.native_handle(), select_alpn,
                             const_cast<AlpnOffer*>(http11_only ? &kOfferHttp11 : &kOfferBoth));
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  std::printf("%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  CancellationToken stop_token;
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(acceptor, tls, stop_token), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
