#pragma once
// One MCP session per admitted connection, and the accept task that admits them. A session reads
// newline-framed JSON-RPC under the frame limit, runs the opening exchange in strict order against
// the initialization deadline, then serves until the client goes, a line cannot be read, or the
// stop signal changes. Requests are served concurrently; one writer puts out whole lines.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "mcp/limits.h"
#include "mcp/socket.h"
#include "mcp/stop_signal.h"
#include "mcp/tool_host.h"

namespace corvane::mcp {

// What every session of a transport shares.
struct SessionServices {
  ToolHostFactory tools;
  // Runs on every notifications/initialized, with the client information of the first initialize.
  std::function<void(const ClientInfo&)> on_initialized;
  McpLimits limits;
};

// The counting semaphore of open sessions; permits are taken without waiting.
class SessionPermits : public std::enable_shared_from_this<SessionPermits> {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_) owner_->available_.fetch_add(1, std::memory_order_acq_rel);
    }

   private:
    friend class SessionPermits;
    explicit Permit(std::shared_ptr<SessionPermits> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<SessionPermits> owner_;
  };

  explicit SessionPermits(std::size_t count) : available_(count) {}
  std::optional<Permit> try_take();
  std::size_t available() const { return available_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> available_;
};

// Serves one connection to its end. Run it on a strand: the session's tasks share its state.
boost::asio::awaitable<void> serve_session(LocalStream stream,
                                           std::shared_ptr<const SessionServices> services, StopReceiver stop,
                                           SessionPermits::Permit permit);

// Admits connections until the stop signal changes or closes, then closes the listener (the
// socket file is left to the transport).
boost::asio::awaitable<void> accept_sessions(BoundSocket socket,
                                             std::shared_ptr<const SessionServices> services,
                                             StopReceiver stop);

}  // namespace corvane::mcp
