// The server object: starts and stops with their errors, the configuration revision, the endpoint
// information and the client records.
#include <gtest/gtest.h>

#include "mcp/empty_tool_host.h"
#include "mcp/mcp_test_support.h"
#include "mcp/server.h"
#include "mcp/socket.h"
#include "models/json_form.h"
#include "models/mcp_types.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/runtime.h"

namespace corvane::mcp {
namespace {

namespace fs = std::filesystem;

using state::McpStdioEndpoint;

// Each test gets its own runtime, log capture and temporary directory, and builds its server
// through make_server, so the options are set before anything starts. Members are destroyed in
// reverse order, so the server goes first, while the directory, the runtime and the log its tasks
// use are still alive.
class McpServerTest : public ::testing::Test {
 protected:
  McpServer& make_server() {
    McpServerOptions options;
    options.tools = empty_tool_host_factory();
    // The resolver ignores the socket path and reads the member when it is called, so a test
    // changes what the next start finds by assigning to `offered`. It captures the fixture, which
    // must therefore outlive the server.
    options.resolve = [this](const std::string&) { return offered; };
    server = std::make_unique<McpServer>(runtime.executor(), std::move(options));
    return *server;
  }
  // Needs make_server to have run, since it dereferences `server`. Comparing the whole compact
  // text also pins the key order and shows which optional members are left out.
  std::string info_json() const { return models::json_form::write_compact(server->endpoint_info()); }

  ::corvane::testing::LogCapture log;
  ::corvane::testing::Runtime runtime;
  testing::TempDir dir;
  std::optional<McpStdioEndpoint> offered = McpStdioEndpoint{"/opt/corvane-mcp", {}};
  std::unique_ptr<McpServer> server;
};

TEST_F(McpServerTest, StartsAndStopsReportTheirStateAndErrors) {
  auto& s = make_server();
  EXPECT_EQ(info_json(), R"({"running":false,"configurationRevision":0,"connections":[]})");
  ASSERT_TRUE(s.start(dir.path()));
  EXPECT_EQ(info_json(),
            R"({"running":true,"configurationRevision":1,"stdio":{"command":"/opt/corvane-mcp","args":[]},)"
            R"("connections":[]})");
  EXPECT_EQ(s.start(dir.path()).error().text(), "MCP server is already running");
  EXPECT_TRUE(log.contains(spdlog::level::info, "MCP stdio transport is accepting connections"));

  // Four records give three entries: the second ClaudeCode record replaces the first, leaving
  // version 1.1 at second 03. The expected order (vscode, claude-code, other) follows neither the
  // order of storing nor the times, which read 01, 03, 02. A record without a version has no
  // version key.
  s.store_client_connection({McpClientTarget::Other, std::nullopt, "2026-12-16T10:00:02+00:00"});
  s.store_client_connection({McpClientTarget::ClaudeCode, "1.0", "2026-12-16T10:00:00+00:00"});
  s.store_client_connection({McpClientTarget::VsCode, "1.9", "2026-12-16T10:00:01+00:00"});
  s.store_client_connection({McpClientTarget::ClaudeCode, "1.1", "2026-12-16T10:00:03+00:00"});
  EXPECT_EQ(models::json_form::write_compact(s.endpoint_info().connections),
            R"([{"client":"vscode","version":"1.9","lastConnectedAt":"2026-12-16T10:00:01+00:00"},)"
            R"({"client":"claude-code","version":"1.1","lastConnectedAt":"2026-12-16T10:00:03+00:00"},)"
            R"({"client":"other","lastConnectedAt":"2026-12-16T10:00:02+00:00"}])");

  ASSERT_TRUE(s.stop());
  // Stopping hides the stdio command and the connections but leaves the revision at 1, so a later
  // start can tell whether the configuration has changed.
  EXPECT_EQ(info_json(), R"({"running":false,"configurationRevision":1,"connections":[]})");
  EXPECT_EQ(s.stop().error().text(), "MCP server is not running");
  // Recorded while stopped: kept, but not shown.
  s.store_client_connection({McpClientTarget::Cursor, "2", "2026-12-16T10:00:04+00:00"});
  EXPECT_TRUE(s.endpoint_info().connections.empty());
}

TEST_F(McpServerTest, RevisionRisesOnlyWhenTheConfigurationChanges) {
  auto& s = make_server();
  // The first call only starts the server, and later ones stop it first, because starting a
  // running server is an error. The lambda returns nothing, as the ASSERT macros require.
  const auto restart = [&] {
    if (s.is_running()) {
      ASSERT_TRUE(s.stop());
    }
    ASSERT_TRUE(s.start(dir.path()));
  };
  restart();
  EXPECT_EQ(s.endpoint_info().configuration_revision, 1u);
  restart();
  EXPECT_EQ(s.endpoint_info().configuration_revision, 1u);
  // Having no program to offer is a configuration of its own: the start still succeeds, the
  // revision goes from 1 to 2, and the information carries a reason in place of the command.
  offered.reset();  // the bridge program was removed
  restart();
  EXPECT_EQ(info_json(), R"({"running":true,"configurationRevision":2,"stdioUnavailable":"helperMissing",)"
                         R"("connections":[]})");
  EXPECT_TRUE(
      log.contains(spdlog::level::warn,
                   "MCP stdio transport is accepting connections, but the helper is not installed next to "
                   "the app, so no stdio configuration can be generated"));
  // The same endpoint as at the first start still raises the revision, from 2 to 3: what counts is
  // the difference from the last configuration, not whether the value was ever seen before.
  offered = McpStdioEndpoint{"/opt/corvane-mcp", {}};
  restart();
  EXPECT_EQ(s.endpoint_info().configuration_revision, 3u);
}

TEST_F(McpServerTest, AnEndpointThatCannotOpenFailsTheStartAndKeepsTheRevision) {
  auto& s = make_server();
  ASSERT_TRUE(s.start(dir.path()));
  ASSERT_TRUE(s.stop());
  // 120 characters are fine for a file name, but a Unix socket address holds only about 100 bytes
  // of path (108 on Linux), so the socket below this directory cannot be bound.
  const auto deep = dir.path() / std::string(120, 'd');
  const auto failed = s.start(deep);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Failed to start MCP server: the endpoint could not be opened");
  // The revision is still the 1 of the earlier good start, and the reason for the failure is shown
  // although the server is not running.
  EXPECT_EQ(info_json(), R"({"running":false,"configurationRevision":1,"stdioUnavailable":"endpointFailed",)"
                         R"("connections":[]})");
  EXPECT_FALSE(
      log.find(spdlog::level::err, "Failed to open the MCP stdio endpoint: the data directory is too deep")
          .empty());
}

TEST_F(McpServerTest, ARestartedTransportReplacesItsOwnSocketAndAForeignOneIsLeftAtStop) {
  auto& s = make_server();
  const auto path = dir.path() / "mcp" / "default.sock";
  ASSERT_TRUE(s.start(dir.path()));
  ASSERT_TRUE(s.stop());
  // A stale socket from a crashed run is replaced.
  ::corvane::testing::put_file(path, "stale");
  ASSERT_TRUE(s.start(dir.path()));
  testing::RawClient client(path);
  EXPECT_TRUE(testing::handshake(client));
  // Another process publishes over ours: our stop leaves it.
  const auto theirs = dir.path() / "mcp" / "theirs";
  ::corvane::testing::put_file(theirs, "theirs");
  // The rename puts the other file in the socket's place in one step. The server's listener stays
  // open, but the path now names a different file, which the stop must not delete.
  fs::rename(theirs, path);
  ASSERT_TRUE(s.stop());
  EXPECT_EQ(::corvane::testing::file_text(path), "theirs");
}

// Dropping the server waits until its accept task and its sessions have ended: at a program's end
// they would otherwise still run, and log, while the process tears down what they use.
TEST_F(McpServerTest, DroppingTheServerWaitsForItsAcceptTaskAndSessionsToEnd) {
  auto held_by_sessions = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = held_by_sessions;
  McpServerOptions options;
  // Moving the pointer into the factory leaves the test without a strong reference, so `watched`
  // expires only when the last copy of the factory is gone.
  options.tools = [factory = empty_tool_host_factory(), held = std::move(held_by_sessions)] {
    return factory();
  };
  options.resolve = [this](const std::string&) { return offered; };
  server = std::make_unique<McpServer>(runtime.executor(), std::move(options));
  ASSERT_TRUE(server->start(dir.path()));
  testing::RawClient client(dir.path() / "mcp" / "default.sock");
  ASSERT_TRUE(testing::handshake(client));
  // Answered only once the session serves (a session still initializing is not stopped).
  ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                          "\n"));
  ASSERT_EQ(client.line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");

  // With the runtime held up, nothing the stop signalled can end before the server is dropped.
  auto held = runtime.hold(std::chrono::milliseconds(300));
  server.reset();
  // Checked at once, without polling: a destructor that returned before its tasks had ended could
  // leave a copy of the factory alive here.
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(log.contains(spdlog::level::info, "MCP stdio transport stopped accepting connections"));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "MCP stdio session ended: Cancelled"));
  held->release();
  EXPECT_TRUE(client.closed_unwritten());
}

// A second copy on the same data directory finds the first one serving: its start fails and says
// so, the first keeps its socket and its clients, and once the first has stopped the second starts.
TEST_F(McpServerTest, ASecondServerOnTheSameFolderLeavesTheLiveOneServing) {
  auto& first = make_server();
  McpServerOptions options;
  options.tools = empty_tool_host_factory();
  options.resolve = [this](const std::string&) { return offered; };
  McpServer second(runtime.executor(), std::move(options));
  const auto path = dir.path() / "mcp" / "default.sock";
  ASSERT_TRUE(first.start(dir.path()));
  // Taken before the second start and compared after it, to show that the refused server did not
  // replace the socket file.
  const auto published = current_identity(path);

  const auto refused = second.start(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Failed to start MCP server: another copy of Corvane is serving the endpoint");
  // The refused server never had a configuration, so its revision stays 0.
  EXPECT_EQ(
      models::json_form::write_compact(second.endpoint_info()),
      R"({"running":false,"configurationRevision":0,"stdioUnavailable":"alreadyServed","connections":[]})");
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "MCP stdio transport is already served by another instance: a server already "
                           "answers on " +
                               path.string()));
  EXPECT_EQ(current_identity(path), published);
  {
    testing::RawClient client(path);
    EXPECT_TRUE(testing::handshake(client));
  }

  ASSERT_TRUE(first.stop());
  // The same object is started again, so a refused start must leave it usable. The first server
  // has to stop before this, or the endpoint would still be taken.
  ASSERT_TRUE(second.start(dir.path()));
  testing::RawClient client(path);
  EXPECT_TRUE(testing::handshake(client));
  ASSERT_TRUE(second.stop());
}

}  // namespace
}  // namespace corvane::mcp
