#pragma once
// Deep-link actions waiting for the front end to take them. Starts empty; the deep-link handler
// pushes, `take_pending_deep_links` takes them all.

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>
#include <vector>

namespace corvane::desktop {

class DeepLinkQueue {
 public:
  void push(nlohmann::json action) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(action));
  }
  std::vector<nlohmann::json> take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<nlohmann::json> pending_;
};

}  // namespace corvane::desktop
