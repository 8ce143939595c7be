#pragma once
// Writing HTTP/1.1 heads and body framing, byte for byte. The framing decision follows the message:
// no body bytes for HEAD, 1xx, 204, 304 and a successful CONNECT; a Content-Length the head already
// holds, else one from an exact body size, else chunked, or close-delimited for HTTP/1.0 peers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/http1/message.h"

namespace corvane::proxy::http1 {

// How header names are spelled on the wire.
enum class NameCase {
  Lower,    // content-type
  AsGiven,  // as the head holds them
  Title,    // Content-Type
  // As the response head's record of the origin's spelling gives them; a name without one as the
  // head holds it when it carries a capital (the case it was created in), else Title-Case: a
  // lower-case name has no case of its own worth keeping.
  RecordedElseTitle,
  // As the request head's record of the client's spelling gives them, else Title-Case (a name the
  // client did not send, or a request with no record).
  Recorded,
};

// What the writer of a response knows of the request it answers.
struct RequestFacts {
  std::string_view method = "GET";
  unsigned version = 11;
  bool keep_alive = true;  // the request allows another message on the connection
};

struct Framing {
  BodyFraming body = BodyFraming::None;
  std::uint64_t length = 0;  // for BodyFraming::Length
  bool keep_alive = true;    // the connection may carry another message after this one
};

// The standard reason phrase of a status, empty for codes without one.
std::string_view reason_phrase(std::uint16_t status);

// The framing of a response to `request`, and the head edited to match it: framing fields the
// status forbids are removed, a missing Content-Length or Transfer-Encoding is added, and
// Connection is set when persistence differs from what the request's version implies.
Framing frame_response(ResponseHead& head, const RequestFacts& request,
                       std::optional<std::uint64_t> body_size);

// The same for a request sent upstream over HTTP/1.1.
Framing frame_request(RequestHead& head, std::optional<std::uint64_t> body_size);

struct WriteOptions {
  NameCase name_case = NameCase::Lower;
  // The Date value added when the head has none; empty adds nothing.
  std::string_view date;
};

// Appends the status line and fields. Pairs that could not be written safely (a name that is not a
// token, a value with a control byte) are left out, so no field can split the head.
void write_response_head(std::string& out, const ResponseHead& head, const WriteOptions& options);
void write_request_head(std::string& out, const RequestHead& head, const WriteOptions& options);

// Chunked framing of one data piece (nothing for an empty piece) and of the end of the body.
void write_chunk_header(std::string& out, std::size_t size);
inline constexpr std::string_view kCrlf = "\r\n";
void write_last_chunk(std::string& out, const HeaderList& trailers, const WriteOptions& options);

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The IMF-fixdate of `when` ("Tue, 15 Nov 1994 08:12:31 GMT").
std::string http_date(std::chrono::system_clock::time_point when);
// The date of now, formatted once per second per thread: every response carries one.
std::string current_http_date();

}  // namespace corvane::proxy::http1
