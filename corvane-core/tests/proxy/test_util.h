#pragma once
// Helpers for driving coroutines and scripted bodies in the proxy tests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <optional>
#include <string>
#include <variant>

#include "http/body.h"

namespace corvane::proxy::testing {

// Runs `aw` on `io` until it and everything it started have finished.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
      boost::asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

// A body that yields the scripted steps in order: data, trailers, or a failure.
class ScriptedBody final : public BodyStream {
 public:
  using Step = std::variant<std::string, HeaderList, TransportError>;
  explicit ScriptedBody(std::deque<Step> steps, std::optional<std::uint64_t> size = std::nullopt)
      : steps_(std::move(steps)), size_(size) {}
  boost::asio::awaitable<BodyResult> next_frame() override {
    ++polls;
    if (steps_.empty()) co_return std::optional<BodyFrame>();
    auto step = std::move(steps_.front());
    steps_.pop_front();
    if (auto* data = std::get_if<std::string>(&step))
      co_return std::optional<BodyFrame>(BodyFrame::owned(*data));
    if (auto* t = std::get_if<HeaderList>(&step))
      co_return std::optional<BodyFrame>(BodyFrame::trailer_block(*t));
    co_return std::unexpected(std::get<TransportError>(step));
  }
  bool is_end_stream() const override { return steps_.empty(); }
  std::optional<std::uint64_t> exact_size() const override { return size_; }
  int polls = 0;

 private:
  std::deque<Step> steps_;
  std::optional<std::uint64_t> size_;
};

inline TransportError reset_error() {
  TransportError e;
  e.kind = TransportError::Kind::Io;
  e.io = std::make_error_code(std::errc::connection_reset);
  return e;
}

// Reads a body to its end as text, or the error's text prefixed with "error: ".
inline boost::asio::awaitable<std::string> drain(BodyStream& body) {
  std::string out;
  while (true) {
    auto f = co_await body.next_frame();
    if (!f) co_return "error: " + f.error().text();
    if (!*f) co_return out;
    if ((*f)->is_data()) out.append((*f)->data());
  }
}

}  // namespace corvane::proxy::testing
