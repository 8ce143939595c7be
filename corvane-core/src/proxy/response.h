#pragma once
// A response as the proxy hands it to a connection for writing.

#include <cstdint>

#include "proxy/body.h"
#include "proxy/headers.h"

namespace corvane::proxy {

struct Response {
  std::uint16_t status = 200;
  HeaderList headers;
  ProxyBody body;  // null counts as empty
};

}  // namespace corvane::proxy
