#pragma once
// A set of single-threaded event loops, one thread each. A connection placed on one loop does all
// its socket work, timers and coroutine steps on that one thread: nothing hops between threads and
// no loop's queue is shared, which is what keeps a busy proxy's cost per exchange flat.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace corvane::base {

// The cores this process may run on: those of its affinity mask where the system has one (a
// process pinned to two cores of sixteen gets two), else the machine's count.
unsigned usable_cores();

// Whether `executor` is that of an IoWorkers loop: one thread runs all of that loop's work, in the
// order it was queued, so work placed there needs no strand to run one step at a time.
bool runs_on_one_thread(const boost::asio::any_io_executor& executor);

// A strand for work on `executor`, made on the loop's own executor when `executor` is a loop's: such
// a strand fits inside an any_io_executor, so each copy of it (one per handler and resumption)
// allocates and counts nothing, where a strand on a type-erased executor is held shared.
boost::asio::any_io_executor make_loop_strand(const boost::asio::any_io_executor& executor);

class IoWorkers {
 public:
  // Starts `count` loops (at least one) and `set_apart` more, each run by its own thread until
  // stop(). The loops set apart are handed out only by next_set_apart(): work that serves many
  // connections at once (an origin's one HTTP/2 session) runs there without taking turns with the
  // connections placed by next().
  explicit IoWorkers(std::size_t count, std::size_t set_apart = 0);
  ~IoWorkers();
  IoWorkers(const IoWorkers&) = delete;
  IoWorkers& operator=(const IoWorkers&) = delete;

  // The loops next() and at() hand out, without those set apart.
  std::size_t size() const;
  // The loops in turn: successive calls spread work over all of them.
  boost::asio::any_io_executor next();
  boost::asio::any_io_executor at(std::size_t index) const;
  // The loops set apart in turn; with none set apart, next().
  boost::asio::any_io_executor next_set_apart();

  // Lets the loops run until each has no work left (the aborted connections unwinding, their
  // sockets closing on their own loops) or `grace` has passed, whichever comes first; stop() then
  // drops what is left. Returns whether every loop ran dry.
  bool wind_down(std::chrono::milliseconds grace);

  // Stops every loop and joins its thread, then drops the pending work of every loop while all of
  // them still exist: a connection's frame may hold a socket of another loop, so no loop may be
  // destroyed before the work of all has gone. Safe to call twice.
  void stop();

 private:
  struct Loop;
  // The loops of next() first, then those set apart.
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t shared_count_ = 0;
  std::atomic<std::size_t> turn_{0};
  std::atomic<std::size_t> apart_turn_{0};
  bool stopped_ = false;
};

}  // namespace corvane::base
