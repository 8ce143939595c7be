#pragma once
// An HTTP server of ours on 127.0.0.1 (Beast, blocking) that answers requests from a script of raw
// replies, for the updater's feed and download.

#include <fmt/format.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "support/scripted_server.h"

namespace corvane::updater::fakes {

namespace http = boost::beast::http;

struct Seen {
  std::string range, if_range, user_agent, accept, accept_encoding;
};

// Answers the n-th request with the n-th reply (the last one repeats), then closes the connection.
class FeedServer {
 public:
  explicit FeedServer(std::vector<std::string> replies)
      : replies_(std::move(replies)),
        server_([this](corvane::testing::tcp::socket& socket) { serve(socket); }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/corvane.tar"; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(corvane::testing::tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    std::string reply;
    {
      std::lock_guard lock(mu_);
      auto field = [&](http::field f) { return std::string(request[f]); };
      seen_.push_back({field(http::field::range), field(http::field::if_range),
                       field(http::field::user_agent), field(http::field::accept),
                       field(http::field::accept_encoding)});
      reply = replies_[std::min(seen_.size(), replies_.size()) - 1];
    }
    boost::asio::write(socket, boost::asio::buffer(reply), ec);
    socket.shutdown(corvane::testing::tcp::socket::shutdown_both, ec);
  }
  std::mutex mu_;
  std::vector<std::string> replies_;
  std::vector<Seen> seen_;
  corvane::testing::ScriptedServer server_;
};

inline std::string head(std::string_view status, std::string_view headers) {
  return fmt::format("HTTP/1.1 {}\r\n{}Connection: close\r\n\r\n", status, headers);
}
// A 200 that announces the whole file and sends its first `sent` bytes.
inline std::string ok(std::string_view file, std::string_view headers = "",
                      std::size_t sent = std::string::npos) {
  return head("200 OK", fmt::format("Content-Length: {}\r\n{}", file.size(), headers)) +
         std::string(file.substr(0, sent));
}
inline std::string partial(std::string_view file, std::size_t start, std::string_view total) {
  return head("206 Partial Content", fmt::format("Content-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\n",
                                                 start, file.size() - 1, total, file.size() - start)) +
         std::string(file.substr(start));
}
inline std::string status(std::string_view line) {
  return head(line, "Content-Length: 0\r\n");
}

}  // namespace corvane::updater::fakes
