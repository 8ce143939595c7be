#pragma once
// Message bodies as the proxy moves them: a stream of frames (data pieces, then at most one trailer
// block) read one at a time, so a body passes through in pieces instead of being held whole.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "http/headers.h"

namespace corvane::http {

// Immutable bytes shared without copying (a collected body, a capture copy).
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::string bytes) : data_(std::make_shared<const std::string>(std::move(bytes))) {}
  std::string_view view() const { return data_ ? std::string_view(*data_) : std::string_view(); }
  std::size_t size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }
  bool operator==(const SharedBytes& other) const { return view() == other.view(); }

 private:
  std::shared_ptr<const std::string> data_;
};

// Why a body or connection could not be read or written.
struct TransportError {
  enum class Kind {
    Incomplete,  // the peer closed before the message was complete
    Canceled,    // the operation was cancelled because its connection went away
    Closed,      // the connection or body channel was already closed
    Io,          // the operating system reported `io`
    Malformed,   // the bytes broke HTTP/1.1 framing (`message` says how)
    TooLarge,    // a head or trailer section passed its size or count limit
    Timeout,     // a deadline passed while waiting for the peer
    Service,     // the proxy's own request service closed the connection
  };
  Kind kind = Kind::Io;
  std::error_code io;
  std::string message;
  // The peer never processed the request (an HTTP/2 stream refused, or above a GOAWAY's last
  // stream id), so it may go again on another connection whatever its method.
  bool unprocessed = false;

  static TransportError of(Kind kind, std::string message = {}) {
    TransportError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
  }

  // The description of the error's kind, with the detail where there is one.
  std::string text() const;
};

class BodyFrame {
 public:
  static BodyFrame owned(std::string bytes);
  static BodyFrame shared(SharedBytes bytes);
  // Text that lives for the whole run of the program, used without copying.
  static BodyFrame static_text(std::string_view text);
  static BodyFrame trailer_block(HeaderList trailers);

  bool is_data() const { return kind_ != Kind::Trailers; }
  std::string_view data() const;
  // The data bytes, moved out when the frame owns them.
  std::string take_data();
  // The data bytes to hold beside the frame: an owned frame becomes a shared one, its bytes moved
  // rather than copied.
  SharedBytes share();
  const HeaderList& trailers() const { return trailers_; }

 private:
  enum class Kind { Owned, Shared, Static, Trailers };
  Kind kind_ = Kind::Owned;
  std::string owned_;
  SharedBytes shared_;
  std::string_view static_;
  HeaderList trailers_;
};

using BodyResult = std::expected<std::optional<BodyFrame>, TransportError>;

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next frame; an empty optional at the end of the body.
  virtual boost::asio::awaitable<BodyResult> next_frame() = 0;
  // True once no frame is left.
  virtual bool is_end_stream() const = 0;
  // The exact length of the data still to come when the framing announces it.
  virtual std::optional<std::uint64_t> exact_size() const = 0;
};

// The body of every message the proxy sends or receives.
using ProxyBody = std::unique_ptr<BodyStream>;

}  // namespace corvane::http
