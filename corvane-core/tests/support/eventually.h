#pragma once
// Waiting in a test for what work on other threads records.

#include <chrono>
#include <functional>
#include <thread>

namespace corvane::testing {

// Whether `done` holds within 20 s, asked every millisecond; the bound only keeps a broken test
// from hanging.
inline bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvane::testing
