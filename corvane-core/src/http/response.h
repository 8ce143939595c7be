#pragma once
// A response as the proxy hands it to a connection for writing.

#include <cstdint>

#include "http/body.h"
#include "http/headers.h"

namespace corvane::http {

struct Response {
  std::uint16_t status = 200;
  HeaderList headers;
  ProxyBody body;  // null counts as empty
};

}  // namespace corvane::http
