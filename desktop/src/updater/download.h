#pragma once
// The download job: the offered update file into memory over libcurl, resumed with Range and
// If-Range after interruptions, retried with growing pauses, then checked and installed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "updater/update_state.h"

namespace corvane::base {
class BlockingPool;
}

namespace corvane::updater::download {

// One failed attempt that is retried.
struct Failure {
  enum class Class { Offline, Server };
  Class cls = Class::Offline;
  unsigned status = 0;  // the answer's status for Server
  bool operator==(const Failure&) const = default;
};

// A failure that ends the job; its text is what the updater shows.
struct DownloadError {
  enum class Kind { Refused, ServerKeptFailing, TooLarge, Request };
  Kind kind = Kind::Request;
  unsigned status = 0;
  std::uint64_t limit = 0;
  std::string request_text;
  std::string text() const;
  bool operator==(const DownloadError&) const = default;
};

// "404 Not Found": the number and its standard reason phrase.
std::string status_text(unsigned status);

// The parts of an answer the job reads.
struct Response {
  unsigned status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> content_length;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> content_range;
};

using AttemptFailure = std::variant<Failure, DownloadError>;

struct Partial {
  std::optional<std::uint64_t> total;
  std::vector<std::uint8_t> buffer;
  std::optional<std::string> validator;
  std::uint64_t received = 0;

  void restart();
  // Whether the answer's body is to be read, and from where: it continues the buffer or the buffer
  // was restarted from zero.
  std::expected<void, AttemptFailure> accept(const Response& response, bool resuming, std::uint64_t offset);
};

}  // namespace corvane::updater::download

namespace corvane::updater {

// The whole job: download, signature check and, with install_after_download, the install.
boost::asio::awaitable<void> download_job(std::shared_ptr<Shared> shared, std::uint64_t job_id,
                                          std::shared_ptr<const Release> release,
                                          std::shared_ptr<RetrySignal> retry, base::BlockingPool& pool);

boost::asio::awaitable<void> install_job(std::shared_ptr<Shared> shared, std::uint64_t job_id,
                                         std::shared_ptr<const Release> release, UpdateBytes bytes,
                                         base::BlockingPool& pool);

// Spawns each job on its own strand of the runtime; its abort handle cancels it at any await.
class AsioJobRunner final : public JobRunner {
 public:
  AsioJobRunner(boost::asio::any_io_executor executor, base::BlockingPool& pool)
      : executor_(std::move(executor)), pool_(pool) {}
  AbortHandle spawn_download(std::shared_ptr<Shared> shared, std::uint64_t job_id,
                             std::shared_ptr<const Release> release,
                             std::shared_ptr<RetrySignal> retry) override;
  AbortHandle spawn_install(std::shared_ptr<Shared> shared, std::uint64_t job_id,
                            std::shared_ptr<const Release> release, UpdateBytes bytes) override;

 private:
  boost::asio::any_io_executor executor_;
  base::BlockingPool& pool_;
};

}  // namespace corvane::updater
