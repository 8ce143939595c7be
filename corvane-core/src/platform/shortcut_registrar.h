#pragma once
// System-wide keyboard shortcuts: the shortcut logic asks the desktop to take or release a key
// combination. The Linux form (keybinder on X11) lives in the desktop program; tests use the
// recording fake.

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvane::platform {

// A combination in its written form, "shift+alt+super+KeyM".
class ShortcutRegistrar {
 public:
  virtual ~ShortcutRegistrar() = default;
  // Takes the combination; `pressed` runs on each press (never on release).
  virtual std::expected<void, std::string> register_shortcut(const std::string& accelerator,
                                                             std::function<void()> pressed) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(const std::string& accelerator) = 0;
};

// Records every call in order as "register X" / "unregister X"; refuses the accelerators it is told to.
class RecordingShortcutRegistrar : public ShortcutRegistrar {
 public:
  std::expected<void, std::string> register_shortcut(const std::string& accelerator,
                                                     std::function<void()> pressed) override {
    std::lock_guard lock(mu_);
    calls_.push_back("register " + accelerator);
    if (refuse_register_.contains(accelerator)) return std::unexpected("already grabbed by another client");
    handlers_[accelerator] = std::move(pressed);
    return {};
  }
  std::expected<void, std::string> unregister_shortcut(const std::string& accelerator) override {
    std::lock_guard lock(mu_);
    calls_.push_back("unregister " + accelerator);
    if (refuse_unregister_.contains(accelerator)) return std::unexpected("not released");
    handlers_.erase(accelerator);
    return {};
  }

  void refuse_register(const std::string& accelerator) {
    std::lock_guard lock(mu_);
    refuse_register_.insert(accelerator);
  }
  void refuse_unregister(const std::string& accelerator) {
    std::lock_guard lock(mu_);
    refuse_unregister_.insert(accelerator);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Runs the handler of a taken combination, as a key press would; false when it is not taken.
  bool press(const std::string& accelerator) {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu_);
      auto found = handlers_.find(accelerator);
      if (found == handlers_.end()) return false;
      handler = found->second;
    }
    handler();
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::set<std::string> refuse_register_;
  std::set<std::string> refuse_unregister_;
  std::map<std::string, std::function<void()>> handlers_;
};

}  // namespace corvane::platform
