#pragma once
// HTTP/1.1 message heads as read from and written to the wire: names and values raw, in wire order,
// duplicates and original case kept.

#include <cstdint>
#include <string>

#include "http/headers.h"

namespace corvane::proxy::http1 {

struct RequestHead {
  std::string method;
  std::string target;     // as received: origin, absolute, authority or asterisk form
  unsigned version = 11;  // 10 or 11
  HeaderList headers;
  // How the client spelled the names, where the server records it; what an upstream writer with
  // NameCase::Recorded spells the names by.
  HeaderCaseMap header_case = {};
};

struct ResponseHead {
  unsigned version = 11;
  std::uint16_t status = 200;
  std::string reason;  // empty: the standard phrase of the status is written
  HeaderList headers;
  // How the origin spelled the names, where the answer carries it: what a writer with
  // NameCase::RecordedElseTitle spells them by, before its own rule.
  HeaderCaseMap header_case = {};
};

// How a message's body is delimited on the wire.
enum class BodyFraming {
  None,        // no body bytes at all
  Length,      // exactly Content-Length bytes
  Chunked,     // chunked transfer coding
  UntilClose,  // every byte until the connection closes (responses, and answers to HTTP/1.0 clients)
};

}  // namespace corvane::proxy::http1
