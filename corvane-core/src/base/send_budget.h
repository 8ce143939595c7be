#pragma once
// The answer bytes the proxy holds in memory on their way to clients (read ahead of a slow client,
// waiting in an HTTP/2 stream's send buffer), counted across the process, so that clients that stop
// reading cost a bounded amount however many they are.

#include <atomic>
#include <cstdint>

namespace corvane::base {

class SendBudget {
 public:
  explicit SendBudget(std::uint64_t limit) : limit_(limit) {}
  SendBudget(const SendBudget&) = delete;
  SendBudget& operator=(const SendBudget&) = delete;

  std::uint64_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }
  bool spent() const { return in_use() >= limit_; }
  void take(std::uint64_t bytes) { in_use_.fetch_add(bytes, std::memory_order_relaxed); }
  void give_back(std::uint64_t bytes) { in_use_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> in_use_{0};
  const std::uint64_t limit_;
};

// The process's budget, of BodyLimits::client_send_budget_bytes.
SendBudget& client_send_budget();

// What one answer holds against a budget; given back when it is dropped. Bytes are counted as they
// are held, whether or not the budget has room (they are in memory either way); the budget decides
// only whether the answer may take on more. Any thread may add and release.
class SendHold {
 public:
  explicit SendHold(SendBudget& budget = client_send_budget()) : budget_(budget) {}
  ~SendHold() { budget_.give_back(held_.exchange(0, std::memory_order_relaxed)); }
  SendHold(const SendHold&) = delete;
  SendHold& operator=(const SendHold&) = delete;

  void add(std::uint64_t bytes) {
    held_.fetch_add(bytes, std::memory_order_relaxed);
    budget_.take(bytes);
  }
  void release(std::uint64_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    budget_.give_back(bytes);
  }
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  // Whether the answer may take on more: one holding nothing always may; one holding some while it
  // holds less than `cap` and the budget has room.
  bool may_take_more(std::uint64_t cap) const {
    const std::uint64_t now = held();
    return now == 0 || (now < cap && !budget_.spent());
  }

 private:
  SendBudget& budget_;
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace corvane::base
