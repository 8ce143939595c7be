#pragma once
// The certificate download server: a small HTTP/1.1 server on every interface that gives devices on
// the local network the install page, the CA certificate, a PAC script and an iOS profile.
//
// The accept loop holds no handle that keeps it alive: it runs while a `CertServer` handle exists
// and has not been stopped. Dropping the last handle stops it as `stop` does, so a handle that is
// replaced or forgotten never leaves a server behind holding its port.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cert_server/documents.h"

namespace corvane::state {
class AppState;
}

namespace corvane::cert_server {

// What one client connection may cost. Devices fetch a handful of small documents, so these are far
// below the proxy's own client limits.
struct CertServerLimits {
  // Request line and header fields together; a longer head is answered 431 and the connection closed.
  std::size_t head_bytes = 16 * 1024;
  // A request body is read and thrown away up to this size; a longer one closes the connection.
  std::uint64_t body_bytes = 1024 * 1024;
  // Waiting for the next request and reading it: past this the connection closes. A device asks
  // for its few documents in a row, so a connection silent this long is done or is no device.
  std::chrono::milliseconds idle_timeout{10'000};
  // Writing one answer.
  std::chrono::milliseconds write_timeout{30'000};
  // Connections open at once, in all and from one address. The server shares the process's
  // descriptors with the proxy, so it takes a small share of the open-file limit at most
  // (connection_cap_for). At either cap a newcomer is admitted by closing the connection that has
  // waited longest for a request, and refused when none waits: a device that just connected is
  // served whatever idle connections others hold, and one address can only displace its own. A
  // connection whose whole request head has arrived by then is not idle: it is answered, and the
  // count stays over the cap until it ends.
  std::size_t max_connection_count = 64;
  std::size_t max_per_address_connection_count = 8;
  // After a failed accept (descriptors used up, say) the loop waits this long before the next one.
  std::chrono::milliseconds accept_backoff{100};
  // After an error answer the connection still reads (and drops) what the client sends, this long
  // and this much at most, so the answer is not lost to a reset caused by unread bytes.
  std::chrono::milliseconds linger_timeout{500};
  std::size_t linger_bytes = 64 * 1024;
};

// The connections a server takes at once under a soft open-file limit of `soft_open_files`: a
// sixteenth of it (4 at the fewest), and `limits.max_connection_count` at the most.
std::size_t connection_cap_for(const CertServerLimits& limits, std::uint64_t soft_open_files);

// This machine's LAN address, asked at every "/proxy.pac" request.
using LocalIpLookup = std::function<std::optional<std::string>()>;

struct CertServerOptions {
  CertServerLimits limits{};
  // network::local_ip::local_ip when empty; tests give a fixed address.
  LocalIpLookup local_ip{};
  // Runs on the loop's strand once the accept loop has ended, however it ends; after a stop the
  // listener is closed and the stop logged by then, so the port is free.
  std::function<void()> on_stopped{};
  // Asked before each accept, on the loop's strand: an error it returns stands for that accept's
  // failure (a process out of descriptors, for tests). Empty: every accept is real.
  std::function<std::error_code()> accept_fault{};
};

// One answer of the route table; every status, name and value is a fixed, valid text.
struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;
};

// Answers a request for `target` (origin or absolute form; the query is ignored). The method and
// body do not matter. "/proxy.pac" reads the proxy's running flag, allow-LAN switch and port from
// `state` and asks `local_ip` for the address other devices reach this machine at.
Response handle_request(std::string_view target, const ServedCa& served, const state::AppState& state,
                        const LocalIpLookup& local_ip);

class CertServer {
 public:
  // Binds 0.0.0.0:`port` (0: a free port the system picks) and starts the accept loop on
  // `executor`; every connection gets a strand of that executor. A bind failure is the socket
  // error, and then nothing runs and no port is held.
  static std::expected<CertServer, std::error_code> start(boost::asio::any_io_executor executor,
                                                          uint16_t port,
                                                          std::shared_ptr<const ServedCa> served,
                                                          std::shared_ptr<const state::AppState> state,
                                                          CertServerOptions options = {});

  // Copies share the one server; it stops when the last copy is dropped.
  CertServer(const CertServer&) = default;
  CertServer(CertServer&&) noexcept = default;
  CertServer& operator=(const CertServer&) = default;
  CertServer& operator=(CertServer&&) noexcept = default;
  ~CertServer() = default;

  // The port actually bound.
  uint16_t port() const { return port_; }

  // Stops accepting and closes the listener; idle connections close at once, one that is reading
  // or answering a request finishes it and then closes. Idempotent. Returns at once: the port is
  // free when the loop has run its last step.
  void stop() const;

  struct Stopper;

 private:
  CertServer(uint16_t port, std::shared_ptr<Stopper> stopper) : port_(port), stopper_(std::move(stopper)) {}

  uint16_t port_ = 0;
  std::shared_ptr<Stopper> stopper_;  // null only in a moved-from handle
};

}  // namespace corvane::cert_server
