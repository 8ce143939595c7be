#pragma once
// What the persistence tests share: a scratch folder under the system's temporary folder, a capture of
// the layer's log lines, and a blocking pool whose jobs the test runs by hand, in the order it chooses.

#include "base/blocking_pool.h"
#include "storage/persistence/log.h"
#include "storage/persistence/path_writer.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::storage::persistence::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-persistence-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void put_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << spdlog::level::to_string_view(line.level).data() << ": " << line.text;
}

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Records the layer's log lines for its lifetime.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    auto log = logger();
    previous_level_ = log->level();
    log->set_level(spdlog::level::info);
    log->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto log = logger();
    auto& sinks = log->sinks();
    std::erase(sinks, sink_);
    log->set_level(previous_level_);
  }
  std::vector<LogLine> lines() { return sink_->lines(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  spdlog::level::level_enum previous_level_;
};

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
