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

}  // namespace corvane::proxy::upstream
