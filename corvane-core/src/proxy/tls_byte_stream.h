#pragma once
// TLS streams as byte streams. Kept apart from byte_stream.h so that OpenSSL reaches only the files
// that make such a stream.

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>

#include "proxy/byte_stream.h"

namespace corvane::proxy {

class TlsLayerStream;

// TLS over a byte stream: the decrypted side of an interception, and the proxy's own connections to
// origins. It holds buffers only while bytes pass through it, so a connection whose peer stopped
// reading, or that waits idle, costs its TLS object and no more: the records received wait only
// until OpenSSL takes them, and the records of a write only until they are sent, never more than one
// write's worth, counted against the client send budget meanwhile. While that budget is spent a
// write encrypts pieces of BodyLimits::pressed_read_bytes at most, as the plain path reads them.
// Errors are Asio's TLS ones (an end of stream without close_notify is stream_truncated).
class TlsLayer {
 public:
  enum class Side { Server, Client };

  // Takes `ssl` over.
  TlsLayer(ByteStream next, SSL* ssl);
  TlsLayer(TlsLayer&&) noexcept;
  TlsLayer& operator=(TlsLayer&&) noexcept;
  ~TlsLayer();

  boost::asio::awaitable<boost::system::error_code> handshake(Side side);
  ByteStream& next_layer();
  SSL* native_handle();
  // The bytes its own buffers hold now (received records not yet decrypted, records not yet sent).
  std::size_t buffered_bytes() const;

 private:
  friend ByteStream make_byte_stream(TlsLayer stream);
  std::unique_ptr<TlsLayerStream> impl_;
};

// After the handshake. Shutting down the sending direction sends close_notify without waiting for
// the peer's, so reading goes on; closing closes the connection beneath without one.
ByteStream make_byte_stream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream);
ByteStream make_byte_stream(TlsLayer stream);

}  // namespace corvane::proxy
