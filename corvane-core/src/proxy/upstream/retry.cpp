// When a request that failed on a reused connection may go once more on a fresh one.

#include "proxy/upstream/retry.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>
#include <system_error>

namespace corvane::proxy::upstream {

bool is_retry_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

bool is_stale_channel(const TransportError& failure, bool http2) {
  if (http2) return failure.kind != TransportError::Kind::Malformed;
  static const std::error_code truncated =
      boost::system::error_code(boost::asio::ssl::error::stream_truncated);
  return failure.kind == TransportError::Kind::Closed || failure.kind == TransportError::Kind::Incomplete ||
         (failure.kind == TransportError::Kind::Io &&
          (failure.io == std::errc::connection_reset || failure.io == std::errc::broken_pipe ||
           failure.io == truncated));
}

bool may_resend(const TransportError& failure, std::string_view method, bool reused, bool http2) {
  if (failure.unprocessed) return true;
  return reused && is_retry_safe_method(method) && is_stale_channel(failure, http2);
}

}  // namespace corvane::proxy::upstream
