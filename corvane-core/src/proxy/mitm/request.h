#pragma once
// A request of a decrypted connection as the serving layer hands it over, and the handler that
// answers it. The head is the plain path's own (`http1::RequestHead`), so the exchange steps serve
// both.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "proxy/request.h"

namespace corvane::proxy::mitm {

struct InterceptedRequest {
  // version 10 or 11 over HTTP/1.1, 20 over HTTP/2. Over HTTP/2 the target is :path (:authority for
  // a CONNECT without :protocol) and the header names are lower case; over HTTP/1.1 every header
  // name keeps the case the client wrote it in.
  http1::RequestHead head;
  // Never null. Empty for an HTTP/2 extended CONNECT, whose stream's bytes belong to the tunnel.
  ProxyBody body;
  // Present when the request may take its connection (HTTP/1.1 Upgrade or CONNECT) or its stream
  // (HTTP/2 extended CONNECT) over; it resolves once an answer that upgrades has been sent: a 101,
  // a 2xx to a CONNECT. Dropping it leaves an upgrading answer without a tunnel: the connection is
  // closed, or the stream reset.
  std::optional<PendingUpgrade> upgrade;
  // The :protocol of an HTTP/2 extended CONNECT, byte for byte.
  std::optional<std::string> protocol;
  // :authority over HTTP/2; empty over HTTP/1.1, whose Host stays among the headers.
  std::string authority;
};

// Answers one request: a response with a streaming body, or a ProxyServiceError, which resets the
// HTTP/2 stream or ends the HTTP/1.1 connection without an answer.
using InterceptedRequestHandler = std::function<boost::asio::awaitable<ServiceResult>(InterceptedRequest)>;

}  // namespace corvane::proxy::mitm
