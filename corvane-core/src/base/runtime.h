#pragma once
// The shared async runtime: the executor the boot hands over, or else a multi-threaded runtime
// started on first use and kept to the end of the process.

#include <boost/asio/any_io_executor.hpp>

namespace corvane::base {

boost::asio::any_io_executor runtime_executor();
// Hands over the process's runtime; has no effect once the runtime is fixed.
void set_runtime_executor(boost::asio::any_io_executor executor);

}  // namespace corvane::base
