#pragma once
// The shared async runtime: the executor the boot hands over, or else a multi-threaded runtime
// started on first use and kept to the end of the process.

#include <boost/asio/any_io_executor.hpp>

namespace corvane::base::runtime {

// The process's runtime: the one handed over, or else the fallback, started by the first call.
boost::asio::any_io_executor handle();
// Hands over the process's runtime: true when this call fixed it, false when a runtime was already
// chosen (handed over before, or the fallback started by an earlier use), which stays.
bool set(boost::asio::any_io_executor executor);

}  // namespace corvane::base::runtime
