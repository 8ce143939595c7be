#pragma once
// The waits a rule asks for (a block rule's hold, a response delay), in milliseconds as stored.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

namespace corvane::http {

// A stored number of milliseconds as a timer duration. Anything past a century is held for a
// century: a larger value would overflow the clock and fire at once.
std::chrono::milliseconds rule_wait_duration(std::uint64_t ms);

// Waits `ms` milliseconds on the calling coroutine's executor. A cancelled wait ends early, quietly.
boost::asio::awaitable<void> wait_ms(std::uint64_t ms);

}  // namespace corvane::http
