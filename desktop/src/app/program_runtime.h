#pragma once
// The program's runtime, alike with and without the window: the shared loop on its threads, chosen
// as the async runtime, and the client connections' own loops.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "base/io_workers.h"

namespace corvane::app {

class ProgramRuntime {
 public:
  ProgramRuntime();
  ProgramRuntime(const ProgramRuntime&) = delete;
  ProgramRuntime& operator=(const ProgramRuntime&) = delete;
  // Called once before the runtime goes: lets the shared loop run out, joins its threads, then
  // stops the connection loops.
  void stop();

  // The shared runtime: the listener, the signals, the timers of the state and background work.
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> runners_;

 public:
  // Client connections run on event loops of their own. Declared after the shared runtime, the
  // loops (and any work left in them) go first at the end.
  base::IoWorkers connection_loops;
};

}  // namespace corvane::app
