// The process's MCP server.

#include "mcp/server.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <exception>

#include "base/timestamp.h"
#include "base/unicode.h"
#include "models/mcp_types.h"

namespace corvane::mcp {

namespace asio = boost::asio;

StdioTransport::StdioTransport(asio::any_io_executor executor,
                               std::shared_ptr<const SessionServices> services)
    : executor_(std::move(executor)), services_(std::move(services)) {}

// The flag is set under the lock that waiters test it under, so a waiter cannot check it, miss the
// change and then sleep through the notification.
void RunEnded::mark() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool RunEnded::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool RunEnded::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wake-ups and a mark made before the wait began, which returns
  // true at once. False means the deadline passed with the run still going.
  return cv_.wait_until(lock, deadline, [&] { return ended_; });
}

namespace {

// Whether a thread may block until tasks on `executor` end: not one of its own threads, whose
// waiting would hold up the very tasks waited for, and not a runtime that was stopped.
bool may_wait_for(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  // Stays empty for an executor that is neither a plain io_context executor nor a strand over one.
  // The answer is then no, because nothing can be told about its threads.
  std::optional<IoExecutor> io;
  if (const auto* plain = executor.target<IoExecutor>())
    io = *plain;
  else if (const auto* strand = executor.target<asio::strand<IoExecutor>>())
    io = strand->get_inner_executor();
  return io && !io->context().stopped() && !io->running_in_this_thread();
}

}  // namespace

StdioTransport::~StdioTransport() {
  // Comes before the wait: without the stop signal the accept task would keep running and the wait
  // would only use up its bound.
  stop();
  // The sessions and the accept task log and reach their services to their last step; a server
  // dropped at the end of a program must not leave them running into its teardown.
  (void)wait_for_tasks();
}

bool StdioTransport::wait_for_tasks() const {
  std::vector<std::shared_ptr<const RunEnded>> waited;
  {
    std::lock_guard lock(mu_);
    // Finished runs are dropped here, and the rest are copied so that the wait below happens
    // without mu_, leaving start, stop and running free to take it.
    std::erase_if(runs_, [](const auto& run) { return run->ended(); });
    waited = runs_;
  }
  // Tested before may_wait_for, so that with nothing left to wait for the answer is true even on
  // one of the executor's own threads.
  if (waited.empty()) return true;
  if (!may_wait_for(executor_)) return false;
  const auto bound = services_->limits.stop_wait;
  // One deadline for all runs together, not one for each: with the default 2000 ms, a first run
  // that takes 1500 leaves 500 for the second.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (const auto& run : waited) {
    if (run->wait_until(deadline)) continue;
    spdlog::debug("MCP stdio sessions were still ending after {} ms", bound.count());
    return false;
  }
  return true;
}

bool StdioTransport::running() const {
  std::lock_guard lock(mu_);
  return running_.has_value();
}

std::expected<std::string, SocketError> StdioTransport::start(const std::filesystem::path& data_dir) {
  // A start is also a restart: the earlier run gives up its socket before the same path is bound
  // again. If the bind then fails, the transport is left stopped.
  stop();
  const auto path = data_dir / "mcp" / "default.sock";
  auto bound = bind(path, executor_);
  if (!bound) return std::unexpected(bound.error());
  std::string path_text = base::to_utf8_lossy(path.native());
  StopSender shutdown;
  // Taken before `bound` moves into the accept task, so that stop can still remove the socket.
  SocketCleanup cleanup = bound->cleanup();
  // The run's tasks share this handle; when the last of them drops it, the run has ended.
  auto ended = std::make_shared<RunEnded>();
  // Points at the shared services but owns them only through `keep`: the deleter frees no object,
  // it releases that reference and marks the run ended. Every task of the run must hold this
  // pointer, not services_, or the run would count as over too early.
  std::shared_ptr<const SessionServices> run_services(
      services_.get(), [keep = services_, ended](const SessionServices*) mutable {
        keep.reset();  // before the mark: a waiter may go on to drop the last other reference
        ended->mark();
      });
  {
    std::lock_guard lock(mu_);
    // Recorded before the task is spawned, so no task runs that wait_for_tasks does not know of.
    runs_.push_back(ended);
  }
  asio::co_spawn(
      asio::make_strand(executor_),
      accept_sessions(std::move(*bound), std::move(run_services), shutdown.subscribe()),
      [](const std::exception_ptr& error) {
        // A null pointer is the normal end of the coroutine.
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          spdlog::error("MCP stdio accept task failed: {}", e.what());
        } catch (...) {
          // Rethrown from a completion handler, anything uncaught here ends the process.
          spdlog::error("MCP stdio accept task failed with an exception that is not a std::exception");
        }
      });
  std::optional<Running> replaced;
  {
    std::lock_guard lock(mu_);
    // A concurrent start got there first: its record goes, which closes its channel.
    replaced = std::move(running_);
    running_.emplace(Running{std::move(cleanup), std::move(shutdown)});
  }
  // Emptied after the lock is released, so the old record's destructors do not run under mu_.
  replaced.reset();
  spdlog::info("MCP stdio transport is accepting connections");
  return path_text;
}

void StdioTransport::stop() {
  std::optional<Running> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::move(running_);
    // Moving from an optional leaves it engaged, so without the reset running() would still say
    // true. As the record is taken under the lock, only one of two concurrent stops gets it and
    // the other returns below.
    running_.reset();
  }
  if (!taken) return;
  // Signals only and does not wait; sessions may still be ending when stop returns. The destructor
  // is what waits.
  if (taken->shutdown.receiver_count() > 0) taken->shutdown.send(true);
  taken->cleanup.remove();
  spdlog::debug("MCP stdio transport shutdown initiated");
  // Dropping the record drops the sender, which closes the channel.
}

namespace {

std::shared_ptr<const SessionServices> session_services(McpServerOptions& options,
                                                        std::shared_ptr<ClientRecords> clients) {
  auto services = std::make_shared<SessionServices>();
  services->tools = std::move(options.tools);
  services->limits = options.limits;
  // A caller's own hook replaces the recording altogether: client_record and announce are then not
  // used.
  if (options.on_initialized) {
    services->on_initialized = std::move(options.on_initialized);
    return services;
  }
  // Shares ownership of the records, so a session that outlasts the server still writes to a live
  // object. Without an own hook client_record must be set, since it is called unchecked, while
  // announce may be empty.
  services->on_initialized = [clients = std::move(clients), to_record = std::move(options.client_record),
                              announce = std::move(options.announce)](const ClientInfo& client) {
    const auto record = clients->record(to_record(client));
    if (announce) announce(record);
  };
  return services;
}

}  // namespace

// session_services receives clients_ and moves parts out of `options`, so clients_ must be
// initialised before transport_.
McpServer::McpServer(asio::any_io_executor executor, McpServerOptions options)
    : resolve_(std::move(options.resolve)),
      transport_(std::move(executor), session_services(options, clients_)) {}

McpServer::~McpServer() {
  (void)stop();
}

// Turns the outcome of the bind into an answer of three parts: whether the transport accepts
// connections, the client configuration, and the reason if something is lacking. The first two
// failures are expected situations and are logged as information, the others as errors.
state::StdioTransportAnswer McpServer::start_stdio_transport(const std::filesystem::path& data_dir) {
  auto started = transport_.start(data_dir);
  if (!started) {
    const auto& error = started.error();
    if (error.code == std::errc::operation_not_supported ||
        error.code == std::errc::address_family_not_supported) {
      spdlog::info("MCP stdio transport is unavailable on this platform: {}", error.message);
      return {false, std::nullopt, state::McpStdioUnavailable::UnsupportedPlatform};
    }
    if (error.code == std::errc::address_in_use) {
      spdlog::info("MCP stdio transport is already served by another instance: {}", error.message);
      return {false, std::nullopt, state::McpStdioUnavailable::AlreadyServed};
    }
    spdlog::error("Failed to open the MCP stdio endpoint: {}", error.message);
    return {false, std::nullopt, state::McpStdioUnavailable::EndpointFailed};
  }
  // Asked only once the socket is open. An empty result does not undo the start: the answer still
  // says accepting, with HelperMissing as the reason.
  auto config = resolve_(*started);
  if (config) return {true, std::move(config), std::nullopt};
  spdlog::warn(
      "MCP stdio transport is accepting connections, but the helper is not installed next to the app, so no "
      "stdio "
      "configuration can be generated");
  return {true, std::nullopt, state::McpStdioUnavailable::HelperMissing};
}

std::expected<void, state::McpError> McpServer::start(const std::filesystem::path& data_dir) {
  // The claim comes before anything is opened, so a refused start leaves the socket and the
  // present state untouched.
  auto claim = starter_.claim(*this);
  if (!claim) return std::unexpected(claim.error());
  const auto answer = start_stdio_transport(data_dir);
  return claim->complete(*this, answer);
}

std::expected<void, state::McpError> McpServer::stop() {
  bool expected = true;
  // Only the caller that turns true into false goes on; a second stop, or one before any start,
  // gets NotRunning and changes nothing.
  if (!running_.compare_exchange_strong(expected, false, std::memory_order_acq_rel))
    return std::unexpected(state::McpError{state::McpError::Kind::NotRunning, {}});
  transport_.stop();
  set_stdio_config(std::nullopt);
  set_stdio_unavailable(std::nullopt);
  clear_connections();
  spdlog::info("MCP server shutdown initiated");
  return {};
}

McpEndpointInfo McpServer::endpoint_info() const {
  McpEndpointInfo info;
  // Read once, so stdio and connections follow the same answer even if the server stops meanwhile.
  // Each part is copied under its own lock, so together they are no single atomic snapshot.
  info.running = is_running();
  info.configuration_revision = configuration_revision_.load(std::memory_order_acquire);
  if (info.running) {
    std::shared_lock lock(stdio_mu_);
    info.stdio = stdio_;
  }
  {
    std::shared_lock lock(unavailable_mu_);
    // Filled in whether running or not, so the reason for a failed start can still be shown.
    info.stdio_unavailable = stdio_unavailable_;
  }
  if (info.running) info.connections = clients_->list();
  return info;
}

namespace {

// The client families in the order the endpoint information lists them, the enumeration's order.
std::size_t family_rank(McpClientTarget client) {
  return static_cast<std::size_t>(client);
}

}  // namespace

// Keeps at most one record per client family, sorted by family_rank. With ranks 0, 2, 3 held, a
// new 2 removes the old one and goes in before 3; with nothing higher it goes last. One exclusive
// lock spans both steps, so list never sees the gap.
state::McpClientConnection ClientRecords::record(state::McpClientConnection record) {
  std::unique_lock lock(mu_);
  std::erase_if(records_, [&](const auto& c) { return c.client == record.client; });
  const auto at = std::find_if(records_.begin(), records_.end(), [&](const auto& c) {
    return family_rank(c.client) > family_rank(record.client);
  });
  records_.insert(at, record);
  return record;
}

std::vector<state::McpClientConnection> ClientRecords::list() const {
  std::shared_lock lock(mu_);
  return records_;
}

void ClientRecords::clear() {
  std::unique_lock lock(mu_);
  records_.clear();
}

state::McpClientConnection client_record_of(const ClientInfo& client) {
  const McpClientTarget target = client_target_from_reported_name(client.name);
  std::optional<std::string> version;
  // Clients that are not recognised all become Other, hence share one record, and their version is
  // left out. A recognised client's version is sanitised first, being text the client sent.
  if (target != McpClientTarget::Other) version = types::sanitize_client_version(client.version);
  return state::McpClientConnection{target, std::move(version), mcp_time_text(base::Timestamp::now())};
}

state::McpClientConnection McpServer::record_client_connection(std::string_view name,
                                                               std::string_view version) {
  ClientInfo client;
  client.name = std::string(name);
  client.version = std::string(version);
  return store_client_connection(client_record_of(client));
}

state::McpClientConnection McpServer::store_client_connection(state::McpClientConnection record) {
  return clients_->record(std::move(record));
}

void McpServer::set_stdio_config(std::optional<state::McpStdioEndpoint> config) {
  std::unique_lock lock(stdio_mu_);
  stdio_ = std::move(config);
}

void McpServer::set_stdio_unavailable(std::optional<state::McpStdioUnavailable> reason) {
  std::unique_lock lock(unavailable_mu_);
  stdio_unavailable_ = reason;
}

void McpServer::note_configuration(const std::optional<state::McpStdioEndpoint>& config) {
  std::lock_guard lock(noted_mu_);
  const bool changed = config != noted_configuration_;
  // The revision also moves on the first note, even of an empty configuration, so 0 means none was
  // noted yet. After that, noting an equal value leaves it at 1 and a different one makes it 2.
  if (changed || configuration_revision_.load(std::memory_order_acquire) == 0)
    configuration_revision_.fetch_add(1, std::memory_order_acq_rel);
  noted_configuration_ = config;
}

void McpServer::clear_connections() {
  clients_->clear();
}

}  // namespace corvane::mcp
