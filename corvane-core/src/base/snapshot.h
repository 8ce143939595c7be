#pragma once
// An immutable value that readers take without locking and writers replace whole. A reader keeps
// the snapshot it loaded for as long as it holds it, even after a writer swapped in another; the
// old one is freed when its last reader drops it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::base {

template <class T>
class Snapshot {
 public:
  explicit Snapshot(T initial = T{}) : current_(std::make_shared<const T>(std::move(initial))) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> load() const { return current_.load(std::memory_order_acquire); }

  // Replaces the value. Takes the writer lock, so it never lands in the middle of an update().
  void store(std::shared_ptr<const T> next) {
    std::lock_guard lock(write_mu_);
    current_.store(std::move(next), std::memory_order_release);
  }
  void store(T next) { store(std::make_shared<const T>(std::move(next))); }

  // Read-modify-write: `change(const T&)` returns the next value, built from the current one with
  // other writers held off, so no concurrent update is lost. Returns what was stored.
  template <class Change>
  std::shared_ptr<const T> update(Change&& change) {
    std::lock_guard lock(write_mu_);
    auto next =
        std::make_shared<const T>(std::forward<Change>(change)(*current_.load(std::memory_order_acquire)));
    current_.store(next, std::memory_order_release);
    return next;
  }

  // As update(), but `change` returns std::optional<T> and nullopt keeps the current value.
  // Returns the value stored, or null when nothing changed.
  template <class Change>
  std::shared_ptr<const T> update_if(Change&& change) {
    std::lock_guard lock(write_mu_);
    std::optional<T> next = std::forward<Change>(change)(*current_.load(std::memory_order_acquire));
    if (!next) return nullptr;
    auto stored = std::make_shared<const T>(std::move(*next));
    current_.store(stored, std::memory_order_release);
    return stored;
  }

 private:
  std::atomic<std::shared_ptr<const T>> current_;
  std::mutex write_mu_;
};

}  // namespace corvane::base
