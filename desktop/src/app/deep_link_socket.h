#pragma once
// Deep links opened while the program runs: a later start hands its URLs to the running instance
// over a socket in the data directory, one URL a line, and ends; the running one queues them.

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

inline constexpr std::string_view kDeepLinkSocketName = "deep-links.sock";

// Hands the URLs to the instance listening on `socket` and waits for it to take them; false when
// none listens or it did not answer in time.
bool forward_deep_links(const std::filesystem::path& socket, const std::vector<std::string>& urls);

class DeepLinkListener {
 public:
  using Batch = std::function<void(std::vector<std::string> urls)>;
  // Listens on `socket`, replacing a file no instance listens on; each connection's URLs reach
  // `on_batch` on an executor thread. An error text when the socket cannot be taken.
  static std::expected<std::unique_ptr<DeepLinkListener>, std::string> start(
      boost::asio::any_io_executor executor, std::filesystem::path socket, Batch on_batch);
  // Stops listening and removes the socket file.
  ~DeepLinkListener();

  struct Impl;

 private:
  explicit DeepLinkListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::app
