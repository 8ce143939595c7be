#pragma once
// TLS streams as byte streams. Kept apart from byte_stream.h so that OpenSSL reaches only the files
// that make such a stream.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "proxy/byte_stream.h"

namespace corvane::proxy {

// After the handshake. Shutting down the sending direction sends close_notify without waiting for
// the peer's, so reading goes on; closing closes the connection beneath without one.
ByteStream make_byte_stream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream);
ByteStream make_byte_stream(boost::asio::ssl::stream<ByteStream> stream);

}  // namespace corvane::proxy
