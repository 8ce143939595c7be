// Message bodies as the proxy moves them.

#include "http/body.h"

#include <fmt/format.h>

namespace corvane::http {

std::string TransportError::text() const {
  auto with = [&](std::string_view what) {
    return message.empty() ? std::string(what) : fmt::format("{}: {}", what, message);
  };
  switch (kind) {
    case Kind::Incomplete:
      return with("connection closed before message completed");
    case Kind::Canceled:
      return with("operation was canceled");
    case Kind::Closed:
      return with("channel closed");
    case Kind::Io:
      return with(fmt::format("error reading or writing the connection: {}", io.message()));
    case Kind::Malformed:
      return with("invalid HTTP message");
    case Kind::TooLarge:
      return with("message head too large");
    case Kind::Timeout:
      return with("timed out waiting for the peer");
    case Kind::Service:
      return with("error from user's service");
  }
  return message;
}

BodyFrame BodyFrame::owned(std::string bytes) {
  BodyFrame f;
  f.kind_ = Kind::Owned;
  f.owned_ = std::move(bytes);
  return f;
}

BodyFrame BodyFrame::shared(SharedBytes bytes) {
  BodyFrame f;
  f.kind_ = Kind::Shared;
  f.shared_ = std::move(bytes);
  return f;
}

BodyFrame BodyFrame::static_text(std::string_view text) {
  BodyFrame f;
  f.kind_ = Kind::Static;
  f.static_ = text;
  return f;
}

BodyFrame BodyFrame::trailer_block(HeaderList trailers) {
  BodyFrame f;
  f.kind_ = Kind::Trailers;
  f.trailers_ = std::move(trailers);
  return f;
}

std::string_view BodyFrame::data() const {
  switch (kind_) {
    case Kind::Owned:
      return owned_;
    case Kind::Shared:
      return shared_.view();
    case Kind::Static:
      return static_;
    case Kind::Trailers:
      break;
  }
  return {};
}

SharedBytes BodyFrame::share() {
  if (kind_ == Kind::Shared || kind_ == Kind::Trailers) return shared_;
  shared_ = SharedBytes(take_data());
  owned_ = {};
  static_ = {};
  kind_ = Kind::Shared;
  return shared_;
}

std::string BodyFrame::take_data() {
  if (kind_ == Kind::Owned) return std::move(owned_);
  return std::string(data());
}

}  // namespace corvane::http
