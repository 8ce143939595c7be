#pragma once
// What the persistence tests share: a scratch folder under the system's temporary folder, the file and
// log helpers of tests/support with builders of expected log lines, and a blocking pool whose jobs the
// test runs by hand, in the order it chooses. A test captures the layer's own logger with
// `LogCapture log(logger(), spdlog::level::info)`.

#include "base/blocking_pool.h"
#include "storage/persistence/log.h"
#include "storage/persistence/path_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/log_capture.h"

namespace corvane::storage::persistence::testing {

namespace fs = std::filesystem;

using corvane::testing::file_text;
using corvane::testing::LogCapture;
using corvane::testing::LogLine;
using corvane::testing::put_file;
using corvane::testing::ScratchDir;

// The names in a folder, sorted.
inline std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The operating system's wording of an errno value, as error texts carry it.
inline std::string system_text(int error_number) {
  return std::error_code(error_number, std::system_category()).message();
}

inline LogLine info(std::string text) {
  return {spdlog::level::info, std::move(text)};
}
inline LogLine warning(std::string text) {
  return {spdlog::level::warn, std::move(text)};
}
inline LogLine error(std::string text) {
  return {spdlog::level::err, std::move(text)};
}

// Holds posted jobs until the test runs them.
class ManualPool final : public base::BlockingPool {
 public:
  void post(Job job) override { jobs_.push_back(std::move(job)); }
  std::size_t pending() const { return jobs_.size(); }
  // Runs the job posted as number `index` among those still pending (0: the oldest).
  void run(std::size_t index) {
    Job job = std::move(jobs_.at(index));
    jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(index));
    job();
  }
  void run_all() {
    while (!jobs_.empty()) run(0);
  }
  // Drops every pending job unrun, as a pool that is stopped does.
  void drop_all() { jobs_.clear(); }

 private:
  std::deque<Job> jobs_;
};

// Runs `operation` on another thread while this one holds the path's lock; once the operation has taken
// its sequence, a write decided after it is recorded as landed, and only then may the operation go on.
template <class F>
auto with_newer_write_landing_first(PathWriter& writer, F operation) {
  auto hold = writer.hold();
  const auto before = writer.next_sequence();
  auto result = std::async(std::launch::async, std::move(operation));
  while (writer.next_sequence() == before) std::this_thread::yield();
  hold.mark_committed(writer.take_sequence());
  hold.release();
  return result.get();
}

}  // namespace corvane::storage::persistence::testing
