#pragma once
// An immutable value that readers take without waiting for writers' work and writers replace
// whole. A reader keeps the snapshot it loaded for as long as it holds it, even after a writer
// swapped in another; the old one is freed when its last reader drops it.
//
// Not std::atomic<std::shared_ptr>: libstdc++ 12 releases that type's internal lock with relaxed
// ordering after a load has read the pointer, so on weakly ordered CPUs a load can pair a new
// pointer with the old control block (ThreadSanitizer reports it as a race). Here the slot is a
// reader-writer lock held only to copy or swap one shared_ptr.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace corvane::base {

template <class T>
class Snapshot {
 public:
  explicit Snapshot(T initial = T{}) : current_(std::make_shared<const T>(std::move(initial))) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> load() const {
    std::shared_lock lock(slot_mu_);
    return current_;
  }

  // Replaces the value. Takes the writer lock, so it never lands in the middle of an update().
  void store(std::shared_ptr<const T> next) {
    std::lock_guard lock(write_mu_);
    swap_in(std::move(next));
  }
  void store(T next) { store(std::make_shared<const T>(std::move(next))); }

  // Read-modify-write: `change(const T&)` returns the next value, built from the current one with
  // other writers held off, so no concurrent update is lost. Returns what was stored.
  template <class Change>
  std::shared_ptr<const T> update(Change&& change) {
    std::lock_guard lock(write_mu_);
    auto next = std::make_shared<const T>(std::forward<Change>(change)(*load()));
    swap_in(next);
    return next;
  }

  // As update(), but `change` returns std::optional<T> and nullopt keeps the current value.
  // Returns the value stored, or null when nothing changed.
  template <class Change>
  std::shared_ptr<const T> update_if(Change&& change) {
    std::lock_guard lock(write_mu_);
    std::optional<T> next = std::forward<Change>(change)(*load());
    if (!next) return nullptr;
    auto stored = std::make_shared<const T>(std::move(*next));
    swap_in(stored);
    return stored;
  }

 private:
  void swap_in(std::shared_ptr<const T> next) {
    {
      std::unique_lock lock(slot_mu_);
      current_.swap(next);
    }
    // `next` now holds the old value; a last reference is freed here, outside the slot lock.
  }

  mutable std::shared_mutex slot_mu_;
  std::shared_ptr<const T> current_;
  std::mutex write_mu_;  // serialises writers; readers never take it
};

}  // namespace corvane::base
