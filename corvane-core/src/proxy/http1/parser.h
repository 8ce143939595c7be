#pragma once
// Incremental HTTP/1.1 readers without I/O: bytes go in as they arrive, the head comes out once
// complete, then the body in pieces that point into the bytes given (never buffered here).
// fuzz-target: http1_request_head
// fuzz-target: http1_response_head

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "http/body.h"
#include "proxy/http1/message.h"

namespace corvane::proxy::http1 {

namespace detail {
class ParserCore;
}

// What one `put` did: how many bytes it used, and the body bytes among them.
struct PutResult {
  std::size_t consumed = 0;
  std::string_view body;  // a view into the bytes given to `put`
};

class ParserBase {
 public:
  ParserBase(ParserBase&&) noexcept;
  ParserBase& operator=(ParserBase&&) noexcept;
  ~ParserBase();

  // Feeds bytes. Consumes nothing until a whole head is there; after the head each call takes at
  // most one body piece. Unused bytes must be given again, with more behind them.
  std::expected<PutResult, TransportError> put(std::string_view data);
  // The peer closed its side: ends a close-delimited body, or fails an unfinished message.
  std::expected<void, TransportError> put_eof();

  bool head_done() const;
  bool done() const;
  BodyFraming framing() const;
  // Content-Length as announced (valid once the head is done and framing is Length).
  std::optional<std::uint64_t> content_length() const;
  // Body bytes still expected under Length framing.
  std::optional<std::uint64_t> remaining_length() const;
  // Whether the connection may carry another message after this one (version and Connection).
  bool keep_alive() const;
  // Trailer fields of a chunked body, valid once done.
  const HeaderList& trailers() const;

 protected:
  explicit ParserBase(std::unique_ptr<detail::ParserCore> core);
  std::unique_ptr<detail::ParserCore> core_;
};

class RequestParser : public ParserBase {
 public:
  RequestParser();
  const RequestHead& head() const;
  RequestHead& head();
};

class ResponseParser : public ParserBase {
 public:
  // `no_body`: the answer to a HEAD request or a successful CONNECT, which carries no body whatever
  // its framing fields say.
  explicit ResponseParser(bool no_body = false);
  const ResponseHead& head() const;
  ResponseHead& head();
};

}  // namespace corvane::proxy::http1
