// Builders of the responses the proxy hands to clients, and the plain-text error answer.

#include "http/answers.h"

#include <cstring>

namespace corvane::http {
namespace {

class EmptyBody final : public BodyStream {
 public:
  boost::asio::awaitable<BodyResult> next_frame() override { co_return std::optional<BodyFrame>(); }
  bool is_end_stream() const override { return true; }
  std::optional<std::uint64_t> exact_size() const override { return 0; }
};

class FullBody final : public BodyStream {
 public:
  explicit FullBody(BodyFrame frame) : frame_(std::move(frame)), size_(frame_->data().size()) {
    if (size_ == 0) frame_.reset();
  }
  boost::asio::awaitable<BodyResult> next_frame() override {
    std::optional<BodyFrame> out = std::move(frame_);
    frame_.reset();
    size_ = 0;
    co_return out;
  }
  bool is_end_stream() const override { return !frame_; }
  std::optional<std::uint64_t> exact_size() const override { return size_; }

 private:
  std::optional<BodyFrame> frame_;
  std::uint64_t size_;
};

Response plain_text(std::uint16_t status, BodyFrame text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain");
  r.body = std::make_unique<FullBody>(std::move(text));
  return r;
}

}  // namespace

ProxyBody empty_body() {
  return std::make_unique<EmptyBody>();
}

ProxyBody full_body(SharedBytes bytes) {
  return std::make_unique<FullBody>(BodyFrame::shared(std::move(bytes)));
}

ProxyBody full_body(std::string bytes) {
  return std::make_unique<FullBody>(BodyFrame::owned(std::move(bytes)));
}

Response build_response(std::uint16_t status, ProxyBody body) {
  Response r;
  r.status = status;
  r.body = body ? std::move(body) : empty_body();
  return r;
}

Response build_response_with_headers(std::uint16_t status, HeaderList headers, ProxyBody body) {
  // The list is filtered where it is: every answer passes here, and a list built anew cost an
  // allocation and a move of each pair.
  std::erase_if(headers, [](const HeaderPair& pair) {
    return !is_valid_name(pair.first) || !is_valid_value(pair.second);
  });
  if (headers.size() > kMaxResponseHeaders) return build_response(200, empty_body());
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = body ? std::move(body) : empty_body();
  return r;
}

Response error_response(std::uint16_t status, const char* static_text) {
  return plain_text(status, BodyFrame::static_text(std::string_view(static_text, std::strlen(static_text))));
}

Response error_response(std::uint16_t status, std::string text) {
  return plain_text(status, BodyFrame::owned(std::move(text)));
}

bool is_benign_connection_error(const TransportError& error) {
  using Kind = TransportError::Kind;
  switch (error.kind) {
    case Kind::Incomplete:
    case Kind::Canceled:
    case Kind::Closed:
    case Kind::Service:
    // One of our own time limits ended a peer that went quiet: routine, and a slow client flood
    // must not fill the log with error lines.
    case Kind::Timeout:
      return true;
    case Kind::Io:
      return error.io == std::errc::connection_reset || error.io == std::errc::connection_aborted ||
             error.io == std::errc::broken_pipe;
    default:
      return false;
  }
}

}  // namespace corvane::http
