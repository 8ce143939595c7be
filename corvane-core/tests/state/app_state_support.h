#pragma once
// A temporary HOME with the data directory under it, and an AppState built there on a manual clock
// with its own blocking pool, so a test can wait for background saves before reading files.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "platform/system_proxy.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/events.h"
#include "state/recording_event_sink.h"
#include "state/traffic/breakpoints.h"
#include "state/workspaces/rule_intake.h"
#include "storage/persistence/file_ops.h"
#include "support/files.h"

namespace corvane::state::testing {

namespace fs = std::filesystem;

class ScratchHome {
 public:
  ScratchHome() : home_(fs::temp_directory_path(), "corvane-home-") {
    if (const char* old = std::getenv("HOME")) previous_ = old;
    setenv("HOME", home_.path().c_str(), 1);
    data_dir_ = default_data_dir();
    fs::create_directories(data_dir_);
  }
  ~ScratchHome() {
    if (previous_) setenv("HOME", previous_->c_str(), 1);
  }
  const fs::path& home() const { return home_.path(); }
  const fs::path& data_dir() const { return data_dir_; }

 private:
  corvane::testing::ScratchDir home_;
  fs::path data_dir_;
  std::optional<std::string> previous_;
};

using corvane::testing::file_text;
using corvane::testing::put_file;

// Names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// How a state file can be there and still not be read: a folder in its place, or a file its user may
// not read.
enum class Unreadable { Folder, Refused };

inline std::string unreadable_name(const ::testing::TestParamInfo<Unreadable>& info) {
  return info.param == Unreadable::Folder ? "Folder" : "Refused";
}

// The operating system's file calls, except that opening one path fails with EACCES: a state file
// its user may not read. (Permission bits do not stop root, which the tests may run as.)
class RefusedOpen final : public storage::persistence::FileOps {
 public:
  explicit RefusedOpen(fs::path refused) : refused_(std::move(refused)) {}
  std::expected<int, std::error_code> open(const fs::path& path, int flags, unsigned mode) override {
    if (path == refused_) return std::unexpected(std::error_code(EACCES, std::system_category()));
    return os().open(path, flags, mode);
  }
  std::expected<std::size_t, std::error_code> read(int fd, std::span<char> into) override {
    return os().read(fd, into);
  }
  std::expected<std::size_t, std::error_code> write(int fd, std::span<const char> bytes) override {
    return os().write(fd, bytes);
  }
  std::error_code sync(int fd) override { return os().sync(fd); }
  std::error_code close(int fd) override { return os().close(fd); }
  std::error_code rename(const fs::path& from, const fs::path& to) override { return os().rename(from, to); }
  std::error_code rename_noreplace(const fs::path& from, const fs::path& to) override {
    return os().rename_noreplace(from, to);
  }
  std::error_code sync_dir(const fs::path& dir) override { return os().sync_dir(dir); }
  std::expected<bool, std::error_code> is_directory(const fs::path& path) override {
    return os().is_directory(path);
  }
  std::error_code unlink(const fs::path& path) override { return os().unlink(path); }
  std::error_code remove_all(const fs::path& path) override { return os().remove_all(path); }

 private:
  static storage::persistence::FileOps& os() { return storage::persistence::posix_file_ops(); }
  fs::path refused_;
};

// Records what the loaders hand over; refuses rules whose name is "refuse".
class RecordingIntake final : public RuleIntake {
 public:
  void bulk_load(const std::function<void()>& load) override {
    ++bulk_loads;
    counts.clear();
    load();
  }
  std::expected<void, std::string> add(models::AnyRule r) override {
    return std::visit([&]<class Rule>(const Rule& one) { return take(one.common, models::kind_of<Rule>); },
                      r);
  }
  std::size_t rule_count(models::RuleKind kind) const override {
    auto it = counts.find(kind);
    return it == counts.end() ? 0 : it->second;
  }
  void set_active_rules(const models::ScenarioRuleRefs& rules,
                        const models::ScenarioToolStates& tools) override {
    active = rules;
    active_tools = tools;
  }

  int bulk_loads = 0;
  std::map<models::RuleKind, std::size_t> counts;
  std::vector<std::string> added;
  std::optional<models::ScenarioRuleRefs> active;
  std::optional<models::ScenarioToolStates> active_tools;

 private:
  std::expected<void, std::string> take(const models::RuleCommon& c, models::RuleKind kind) {
    if (c.name == "refuse") return std::unexpected(std::string("refused by the engine"));
    ++counts[kind];
    added.push_back(c.id);
    return {};
  }
};

// Stands in for the machine's proxy settings: counts the calls and answers as told.
class RecordingSystemProxy final : public platform::SystemProxy {
 public:
  std::expected<void, std::string> configure(std::string_view host, uint16_t port) override {
    configured.emplace_back(std::string(host), port);
    return answer;
  }
  std::expected<void, std::string> reset() override {
    ++resets;
    return answer;
  }
  bool system_proxy_supported() override { return supported; }

  std::expected<void, std::string> answer;
  bool supported = true;
  std::vector<std::pair<std::string, uint16_t>> configured;
  int resets = 0;
};

// The state under test, with the pieces a test looks at.
struct Built {
  std::shared_ptr<base::ThreadBlockingPool> pool;
  std::shared_ptr<RecordingIntake> intake;
  std::shared_ptr<AppState> state;

  // Lets every background save posted so far land. The pool takes no work afterwards.
  void settle() { pool->join(); }
};

// With `executor`, the state's background work runs there; whoever owns it keeps the clock alive
// until it has ended, since a sleeping recording writer stays subscribed to the clock.
// `adjust` changes the options last (a lower body budget, say).
inline Built build_state(const fs::path& data_dir, const base::Clock& clock,
                         std::shared_ptr<platform::SystemProxy> system_proxy = nullptr,
                         std::optional<boost::asio::any_io_executor> executor = std::nullopt,
                         const std::function<void(AppStateOptions&)>& adjust = {}) {
  Built b;
  b.pool = std::make_shared<base::ThreadBlockingPool>(1);
  b.intake = std::make_shared<RecordingIntake>();
  AppStateOptions options;
  options.clock = &clock;
  options.pool = b.pool.get();
  options.rule_intake = b.intake;
  options.executor = std::move(executor);
  options.system_proxy = system_proxy ? std::move(system_proxy) : std::make_shared<RecordingSystemProxy>();
  if (adjust) adjust(options);
  b.state = AppState::create(data_dir, options);
  return b;
}

}  // namespace corvane::state::testing
