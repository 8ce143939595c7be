#pragma once
// One small value behind its own reader-writer lock, held only to copy or store the value.
// read() keeps the read lock for as long as its result lives, for callers that read several such
// values together in a fixed lock order.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace corvane::base {

template <class T>
class LockedValue {
 public:
  explicit LockedValue(T initial = T{}) : value_(std::move(initial)) {}
  LockedValue(const LockedValue&) = delete;
  LockedValue& operator=(const LockedValue&) = delete;

  T get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
  }

  class Reader {
   public:
    const T& operator*() const { return *value_; }

   private:
    friend class LockedValue;
    explicit Reader(const LockedValue& owner) : lock_(owner.mu_), value_(&owner.value_) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };
  Reader read() const { return Reader(*this); }

 private:
  mutable std::shared_mutex mu_;
  T value_;
};

}  // namespace corvane::base
