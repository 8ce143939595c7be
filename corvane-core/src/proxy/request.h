#pragma once
// A request as a client connection hands it to the request service: the head as received, the
// body still to read, and for a request that may take the connection over (CONNECT, Upgrade) the
// pending hand-over that resolves once the answer has been written.

#include <expected>
#include <optional>
#include <string>

#include "http/body.h"
#include "http/response.h"
#include "proxy/http1/message.h"
#include "proxy/server/service_error.h"
#include "proxy/tunnels/upgrade.h"

namespace corvane::proxy {

struct ProxyRequest {
  http1::RequestHead head;
  ProxyBody body;  // never null
  std::optional<PendingUpgrade> upgrade;
  // The :protocol of an HTTP/2 extended CONNECT (RFC 8441), byte for byte; the method is then
  // CONNECT and the head's version 20. Absent for every other request.
  std::optional<std::string> extended_connect_protocol = std::nullopt;
};

// What the request service gives back: the answer, or the error that closes the connection
// without one.
using ServiceResult = std::expected<Response, ProxyServiceError>;

}  // namespace corvane::proxy
