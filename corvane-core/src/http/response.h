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
  // How the origin spelled the answer's names, when the path kept it for a client whose HTTP/1.1
  // writer spells names as recorded; empty for the proxy's own answers.
  HeaderCaseMap header_case = {};
};

}  // namespace corvane::http
