// The IPC dispatcher over its real table, with a recording responder: which names it takes, the
// exact answer for each kind of malformed call, sync and async, and one answer per call whatever
// the body does.
#include "ipc/dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "base/blocking_pool.h"
#include "base/limits.h"
#include "certs/manager.h"
#include "desktop/deep_link.h"
#include "desktop/desktop_state.h"
#include "ipc/bindings/bindings.h"
#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/exchange.h"
#include "models/json_form.h"
#include "models/map_local.h"
#include "models/sources.h"
#include "platform/command_runner.h"
#include "platform/notifier.h"
#include "platform/shortcut_registrar.h"
#include "shell/recording_shell.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/hosts/ssl_hosts.h"
#include "state/mcp/mcp.h"
#include "state/recording_event_sink.h"
#include "state/scenarios/scenarios.h"
#include "state/traffic/saved_filters.h"
#include "state/traffic/traffic_store.h"
#include "support/eventually.h"
#include "support/runtime.h"

namespace corvane::ipc {

// Failures show the answer, not its object bytes.
void PrintTo(const Answer& a, std::ostream* os) {
  *os << (a.ok ? "ok " : "failed ") << a.json;
  // An answer with empty bytes prints "bytes(0)", so it can be told from an answer that carries no
  // bytes at all.
  if (a.bytes) *os << " bytes(" << a.bytes->size() << ")";
}

namespace {

using nlohmann::json;

// Collects the answers of calls; waits for async ones.
class Answers {
 public:
  // The callback keeps a pointer to this object, and a responder dropped unanswered still calls
  // it. So an Answers must outlive the calls it serves: the tests declare it before the Call.
  // Async answers come from the runtime's threads, hence the lock.
  Responder responder() {
    return Responder([this](Answer a) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(a));
      cv_.notify_all();
    });
  }
  // Returns a copy of all answers so far, which may be fewer than n when 20 seconds pass, or more
  // than n. Callers check the size before they rely on it.
  std::vector<Answer> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so an answer that came in before this call is
    // not missed.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_.size() >= n; });
    return answers_;
  }
  // Does not wait. It serves to show that nothing has been answered yet, or that no extra answer
  // followed.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Binding needs no application state: bodies look it up when they are called. A test can
  // therefore call give_state() later, or leave it out to see what a command answers without one.
  DispatcherTest() { bind_all(dispatcher_); }

  // The one answer of a call; the handled flag must be true.
  Answer call(std::string name, Payload args = json::object()) {
    Answers answers;
    Call c{std::move(name), std::move(args), "main", answers.responder()};
    // True means that the dispatcher took the name, not that the answer is there; an async body
    // may answer after this returns.
    EXPECT_TRUE(dispatcher_.invoke_handler(c)) << c.name;
    auto got = answers.wait_for(1);
    // A second answer, had one been given, would be in by now for a sync call.
    EXPECT_EQ(got.size(), 1u);
    // With no answer in time the test gets an empty Answer and goes on to report its own mismatch,
    // instead of reading the front of an empty vector.
    return got.empty() ? Answer{} : got.front();
  }

  // Creates a fresh state in a folder of its own. The adjust function runs after the executor is
  // set and before the state is created, so a test can add to the options or replace them, as the
  // simulator and blocking-pool tests do.
  void give_state(const std::function<void(state::AppStateOptions&)>& adjust = {}) {
    // The process id keeps test processes running side by side apart, and the counter keeps the
    // tests of one process apart: the first folder ends in "-1", the next in "-2".
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("corvane-dispatcher-{}-{}", ::getpid(), ++counter);
    std::filesystem::create_directories(dir_);
    state::AppStateOptions options;
    options.executor = runtime_.executor();
    if (adjust) adjust(options);
    states_.set_app_state(state::AppState::create(dir_, options));
    states_.app_state()->events().connect(sink_);
  }
  ~DispatcherTest() override {
    // The fixture lets go of the state before the folder it writes to is deleted.
    states_.set_app_state(nullptr);
    // Empty when the test never called give_state(), in which case there is no folder to delete.
    if (!dir_.empty()) {
      // The overload with an error code does not report a failed deletion by throwing; an
      // exception leaving a destructor would end the whole test program.
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  // Declared before the dispatcher, which takes its executor on construction. Members are
  // destroyed in reverse order, so the runtime outlasts both the dispatcher and the states.
  corvane::testing::Runtime runtime_{2};
  std::shared_ptr<state::RecordingEventSink> sink_ = std::make_shared<state::RecordingEventSink>();
  ManagedStates states_;
  shell::RecordingShell shell_;
  // Built on states_ itself and not on a state, so one set after construction is found by the next
  // call. states_ and shell_ must stay declared above it.
  Dispatcher dispatcher_{states_, &shell_, runtime_.executor()};
  std::filesystem::path dir_;
};

// Takes the JSON quotes off a failure that is a plain string: "\"Request not found\"" becomes
// "Request not found". An object, or text that is not JSON, comes back as it stands, because
// parsing is told not to throw and a discarded value is not a string.
std::string failure_text(const Answer& a) {
  EXPECT_FALSE(a.ok) << a.json;
  auto parsed = json::parse(a.json, nullptr, false);
  return parsed.is_string() ? parsed.get<std::string>() : a.json;
}

TEST(CommandTable, FindsEveryNameExactlyAndNothingElse) {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto name = kCommands[i].name;
    // The result is the row's index in kCommands, so this also fails when two rows share a name:
    // the lookup can return just one of the two indices.
    ASSERT_EQ(find_command(name), i) << name;
    std::string capital(name);
    // Works on the first letter, which is a lowercase ASCII one in command names: "start_proxy"
    // becomes "Start_proxy".
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    std::string hyphen(name);
    std::replace(hyphen.begin(), hyphen.end(), '_', '-');
    // Near misses of a real name: other case, a space after or before it, the first letter gone
    // ("tart_proxy") and an extra underscore. A lookup that trimmed, folded case or matched a part
    // would find one of them.
    for (const std::string& miss : {capital, std::string(name) + " ", std::string(name).substr(1),
                                    std::string(name) + "_", std::string(" ") + std::string(name)}) {
      EXPECT_FALSE(find_command(miss)) << miss;
    }
    // A name without an underscore is unchanged by the replacement and would rightly be found, so
    // it is left out.
    if (hyphen != name) {
      EXPECT_FALSE(find_command(hyphen)) << hyphen;
    }
  }
  EXPECT_FALSE(find_command(""));
  EXPECT_FALSE(find_command("plugin:window|minimize"));
}

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShellUnanswered) {
  Answers answers;
  for (const char* name : {"Start_proxy", "start_proxy ", "start-proxy", "get_proxy_statuses"}) {
    Call c{name, json::object(), "main", answers.responder()};
    // False hands the call back to the caller. "get_proxy_statuses" begins with the full name of a
    // real command, so matching by prefix would wrongly take it.
    EXPECT_FALSE(dispatcher_.invoke_handler(c)) << name;
    // The call stays with the shell, still able to answer.
    EXPECT_FALSE(c.responder.answered());
    // The responder takes JSON text, hence the inner quotes.
    c.responder.reject("\"handled by the shell\"");
  }
  // Four calls, four answers: the rejection above is the sole answer of each, and destroying the
  // Call afterwards adds none.
  EXPECT_EQ(answers.count(), 4u);
}

// The answer is compared after failure_text() has removed the JSON quotes, so it is written here
// as plain text.
struct Case {
  const char* command;
  const char* args;  // JSON text
  const char* answer;
};

// Per area, a command with its arguments and the exact failure text the page receives.
TEST_F(DispatcherTest, MalformedArgumentsAnswerInTheDispatchersWords) {
  // With a state in place, a failure below can only be about the arguments and not about a state
  // that is not managed.
  give_state();
  // Decoding stops at the first key that fails and comes before the body's own checks. In the
  // set_rule_assignment case the keys before `assigned` are well formed, and workspace "w" does
  // not exist, yet the answer speaks of `assigned`. Port 70000 is a valid integer but above 65535,
  // the largest u16, so it is an invalid value and not an invalid type.
  const Case cases[] = {
      // rules (sync): missing, null, wrong type, in key order
      {"remove_breakpoint", "{}",
       "invalid args `id` for command `remove_breakpoint`: command remove_breakpoint missing required key "
       "id"},
      {"remove_breakpoint", R"({"id":null})",
       "invalid args `id` for command `remove_breakpoint`: invalid type: unit value, expected a string"},
      {"remove_breakpoint", R"({"id":5})",
       "invalid args `id` for command `remove_breakpoint`: invalid type: integer `5`, expected a string"},
      {"set_rule_assignment",
       R"({"workspaceId":"w","kind":"mapLocal","ruleId":"r","target":{"type":"scenario","scenarioId":"s"},"assigned":"yes"})",
       "invalid args `assigned` for command `set_rule_assignment`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"set_rule_priority", R"({"workspaceId":"w","kind":"nope","ruleId":"r"})",
       "invalid args `kind` for command `set_rule_priority`: unknown variant `nope`, expected one of "
       "`mapLocal`, `breakpoints`, `blockList`, `networkConditioning`, `scripting`"},
      // saved filters: the first missing key in declaration order is named
      {"clone_saved_filter", R"({"id":"f"})",
       "invalid args `name` for command `clone_saved_filter`: command clone_saved_filter missing required "
       "key "
       "name"},
      {"clone_saved_filter", "{}",
       "invalid args `id` for command `clone_saved_filter`: command clone_saved_filter missing required key "
       "id"},
      // proxy: a port out of range, an optional boolean of the wrong type (async)
      {"start_proxy", R"({"port":70000})",
       "invalid args `port` for command `start_proxy`: invalid value: integer `70000`, expected u16"},
      {"start_proxy", R"({"port":8080,"configureSystemProxy":1})",
       "invalid args `configureSystemProxy` for command `start_proxy`: invalid type: integer `1`, expected a "
       "boolean"},
      {"set_tls_passthrough_hosts", R"({"hosts":["a",2]})",
       "invalid args `hosts` for command `set_tls_passthrough_hosts`: invalid type: integer `2`, expected a "
       "string"},
      // workspaces: any JSON value takes a null
      {"set_workspace_rule", R"({"workspaceId":"w","kind":"blockList"})",
       "invalid args `rule` for command `set_workspace_rule`: command set_workspace_rule missing required "
       "key "
       "rule"},
      // live traffic: the optional origin, absent and null alike; a bad one refused
      {"get_details_body_text", R"({"id":"x","bodyKind":"response","origin":"elsewhere"})",
       "invalid args `origin` for command `get_details_body_text`: unknown variant `elsewhere`, expected one "
       "of `live`, `saved`, `session`"},
      {"get_diff_entry_details", R"({"id":"x"})",
       "invalid args `bodySizeLimit` for command `get_diff_entry_details`: command get_diff_entry_details "
       "missing required key bodySizeLimit"},
      {"encode_repeat_body", R"({"body":[]})",
       "invalid args `encoding` for command `encode_repeat_body`: command encode_repeat_body missing "
       "required "
       "key encoding"},
      // JSON tools (bound, async)
      {"json_tools_format", R"({"options":{}})",
       "invalid args `input` for command `json_tools_format`: command json_tools_format missing required key "
       "input"},
      {"json_tools_jq", R"({"input":"1","filter":".","options":{"indent":"two"}})",
       "invalid args `options` for command `json_tools_jq`: invalid type: string \"two\", expected u32"},
      // debug hooks
      {"e2e_switch_scenario_from_native_menu", "{}",
       "invalid args `scenarioId` for command `e2e_switch_scenario_from_native_menu`: command "
       "e2e_switch_scenario_from_native_menu missing required key scenarioId"},
      {"e2e_expire_breakpoint", R"({"anything":true})",
       "e2e_expire_breakpoint is only available in debug builds"},
      {"e2e_get_blocked_request_rule", "{}",
       "e2e_get_blocked_request_rule is only available in debug builds"},
  };
  for (const auto& c : cases) {
    const auto a = call(c.command, json::parse(c.args));
    EXPECT_EQ(failure_text(a), c.answer) << c.command << " " << c.args;
  }
}

// Bound async bodies decode in their task with the same words, after the state they take first.
TEST_F(DispatcherTest, BoundAsyncBodiesDecodeInTheirTask) {
  // These bodies take the state before their keys, so without one the answers would name the
  // missing state instead of the key.
  give_state();
  const Case cases[] = {
      {"rename_session", R"({"id":"s"})",
       "invalid args `name` for command `rename_session`: command rename_session missing required key name"},
      {"create_session", R"({"input":"x"})",
       "invalid args `input` for command `create_session`: invalid type: string \"x\", expected struct "
       "CreateSessionInput"},
      {"export_requests_har", R"({"requestIds":"all","path":"/tmp/x.har"})",
       "invalid args `requestIds` for command `export_requests_har`: invalid type: string \"all\", expected "
       "a "
       "sequence"},
      {"repeat_request", "{}",
       "invalid args `request` for command `repeat_request`: command repeat_request missing required key "
       "request"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_text(call(c.command, json::parse(c.args))), c.answer) << c.command;
}

TEST_F(DispatcherTest, ABytesPayloadFailsTheFirstDecodedKeyOnly) {
  give_state();
  const Bytes bytes{1, 2, 3};
  // The command also needs `content`, but the answer names `path` alone, since decoding ends at
  // the first key.
  EXPECT_EQ(failure_text(call("write_map_local_file", bytes)),
            "invalid args `path` for command `write_map_local_file`: command write_map_local_file expected a "
            "value for key path but the IPC call used a bytes payload");
  // Optional keys too.
  EXPECT_EQ(failure_text(call("start_cert_server", bytes)),
            "invalid args `port` for command `start_cert_server`: command start_cert_server expected a value "
            "for key port but the IPC call used a bytes payload");
  // A command without keys runs, whatever the arguments hold.
  EXPECT_TRUE(call("get_local_ip", bytes).ok);
  EXPECT_TRUE(call("get_local_ip", json{{"unrelated", 1}}).ok);
}

TEST_F(DispatcherTest, WindowErrorsOfTheAsyncHooksAreObjects) {
  // No state is given: these hooks refuse before they need one. The bytes payload draws no
  // complaint either, as no key is decoded before the refusal.
  for (const char* name : {"e2e_allow_file_path", "e2e_graceful_quit"}) {
    const auto a = call(name, Bytes{7});
    EXPECT_FALSE(a.ok);
    // Compared as parsed values, so the order of the two keys does not matter.
    EXPECT_EQ(json::parse(a.json),
              json({{"type", "operationFailed"},
                    {"message", fmt::format("{} is only available in debug builds", name)}}));
  }
  // Unlike the two hooks above, this one decodes its key first and then refuses with a plain
  // string. The key has to be present for the refusal to be reached.
  EXPECT_EQ(failure_text(call("e2e_switch_scenario_from_native_menu", json{{"scenarioId", "anything"}})),
            "E2E native Scenario switching is only available in debug builds");
}

TEST_F(DispatcherTest, AMissingStateIsNamedAfterTheArgumentsBeforeIt) {
  EXPECT_EQ(
      failure_text(call("get_proxy_status")),
      "state not managed for field `state` on command `get_proxy_status`. You must call `.manage()` before "
      "using this command");
  // In declaration order: the key before the application handle.
  Dispatcher without_app{states_, nullptr, runtime_.executor()};
  // Bodies belong to the dispatcher they were bound on, so a second dispatcher needs its own
  // binding. This one has no shell, which makes the application handle the next thing to fail
  // after the key.
  bind_all(without_app);
  Answers answers;
  Call c{"e2e_switch_scenario_from_native_menu", json::object(), "main", answers.responder()};
  ASSERT_TRUE(without_app.invoke_handler(c));
  EXPECT_EQ(failure_text(answers.wait_for(1).at(0)),
            "invalid args `scenarioId` for command `e2e_switch_scenario_from_native_menu`: command "
            "e2e_switch_scenario_from_native_menu missing required key scenarioId");
}

TEST_F(DispatcherTest, InlinedCommandsAnswerFromTheEngineInRecordKeyOrder) {
  give_state();
  // A key the command does not know is ignored, not refused.
  const auto status = call("get_proxy_status", json{{"ignored", 1}});
  ASSERT_TRUE(status.ok) << status.json;
  // The record's own key order, not the sorted order of a value tree.
  EXPECT_EQ(status.json.find("\"isRunning\""), 1u) << status.json;
  // Sorted keys would put allowLan before port, so this order shows that the text did not pass
  // through a sorted tree.
  EXPECT_LT(status.json.find("\"port\""), status.json.find("\"allowLan\"")) << status.json;

  EXPECT_EQ(call("get_requests"), (Answer{true, "[]"}));
  // An id that no request has is a successful null, not a failure.
  EXPECT_EQ(call("get_request_details", json{{"id", "none"}}), (Answer{true, "null"}));
  // An optional key sent as null is the key left out.
  EXPECT_EQ(call("get_request_details_preview", json{{"id", "none"}, {"bodySizeLimit", nullptr}}),
            (Answer{true, "null"}));
  EXPECT_EQ(call("get_request_details_preview", json{{"id", "none"}}), (Answer{true, "null"}));
  // Null counts as left out, but a number of the wrong range does not: -1 is an integer that u64
  // cannot hold.
  EXPECT_EQ(failure_text(call("get_request_details_preview", json{{"id", "none"}, {"bodySizeLimit", -1}})),
            "invalid args `bodySizeLimit` for command `get_request_details_preview`: invalid value: integer "
            "`-1`, expected u64");
  const auto health = call("get_health_snapshot");
  // The content depends on the machine, so only the shape is checked. Parsing happens only if the
  // call succeeded.
  EXPECT_TRUE(health.ok && json::parse(health.json).is_object()) << health.json;
  // A bound async body answers through the task.
  EXPECT_EQ(call("get_sessions"), (Answer{true, "[]"}));
}

TEST_F(DispatcherTest, ABodyThatThrowsStillAnswersOnce) {
  // A dispatcher of its own, without bind_all, so that the two bodies below are the only ones
  // bound.
  Dispatcher d{states_, nullptr, runtime_.executor()};
  d.bind<"get_local_ip">([]() -> std::optional<std::string> { throw std::runtime_error("no interfaces"); });
  d.bind<"open_proxy_terminal">([](uint16_t) -> boost::asio::awaitable<void> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // exception is then raised inside the task when the awaitable runs; in a plain function it
    // would leave the call that creates the awaitable.
    throw std::runtime_error("no terminal");
    co_return;
  });
  EXPECT_TRUE(d.bound("get_local_ip") && d.bound("open_proxy_terminal") && !d.bound("get_sources"));
  Answers answers;
  Call sync{"get_local_ip", json::object(), "main", answers.responder()};
  Call async{"open_proxy_terminal", json{{"port", 8080}}, "main", answers.responder()};
  ASSERT_TRUE(d.invoke_handler(sync));
  ASSERT_TRUE(d.invoke_handler(async));
  auto got = answers.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> texts{failure_text(got[0]), failure_text(got[1])};
  // Sorted so that the comparison does not rest on which of the two calls answers first.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"command get_local_ip failed: no interfaces",
                                             "command open_proxy_terminal failed: no terminal"}));
  // wait_for(2) returns as soon as two answers are in. The pause gives a wrongly sent third one
  // time to arrive before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answers.count(), 2u);
}

// Every command of the traffic, rule, workspace, scenario, bundle, proxy, network, certificate and
// MCP areas has its body; install_mcp_command waits for the installer it runs.
TEST_F(DispatcherTest, EveryCommandOfTheEngineAreasHasItsBody) {
  // Written out by name and not taken from kCommands, so a command that disappears from the table
  // is noticed too. Add a name here when one of these areas gets a new command.
  const char* const names[] = {
      "activate_scenario",
      "add_block_rule",
      "add_breakpoint",
      "add_map_local_rule",
      "add_request_marker",
      "add_script_rule",
      "add_ssl_host",
      "add_throttle_rule",
      "add_to_diff",
      "cancel_breakpoint",
      "check_block_rule_tunnel_gap",
      "check_feature_flag",
      "clear_remote_devices",
      "clear_requests",
      "clone_saved_filter",
      "configure_system_proxy",
      "continue_breakpoint",
      "copy_rule_to_workspace",
      "count_filter_matches",
      "create_saved_filter",
      "create_scenario",
      "create_workspace",
      "decode_repeat_body",
      "delete_scenario",
      "delete_workspace",
      "duplicate_map_local_rule",
      "duplicate_scenario",
      "duplicate_workspace_map_local_rule",
      "e2e_expire_breakpoint",
      "e2e_get_blocked_request_rule",
      "e2e_switch_scenario_from_native_menu",
      "encode_repeat_body",
      "export_scenario_bundle",
      "export_workspace_bundle",
      "filter_requests",
      "force_stop_mcp_server",
      "generate_cert_qr_code",
      "get_allow_lan",
      "get_analytics_identity",
      "get_block_rules",
      "get_breakpoints",
      "get_browser_trust_status",
      "get_ca_cert_path",
      "get_ca_certificate_info",
      "get_ca_trust_status",
      "get_cert_server_url",
      "get_client_catalog",
      "get_details_body_bytes",
      "get_details_body_text",
      "get_diff_entry_details",
      "get_diff_pool",
      "get_feature_flags",
      "get_local_ip",
      "get_map_local_rules",
      "get_mcp_command_status",
      "get_mcp_endpoint_info",
      "get_mcp_privacy_settings",
      "get_network_config",
      "get_pac_url",
      "get_remote_devices",
      "get_request_details",
      "get_request_details_preview",
      "get_request_markers",
      "get_saved_filters",
      "get_saved_request_details",
      "get_saved_request_details_preview",
      "get_saved_requests",
      "get_scenarios",
      "get_script_rules",
      "get_session_request_details",
      "get_sessions",
      "get_sources",
      "get_ssl_hosts",
      "get_throttle_rules",
      "get_tls_passthrough_hosts",
      "get_tools_enabled",
      "get_websocket_frames",
      "get_workspace_rules",
      "get_workspaces",
      "import_ca_certificate",
      "import_scenario_bundle",
      "import_workspace_bundle",
      "import_workspace_map_local_rule",
      "install_ca_certificate",
      "install_ca_to_ios_simulator",
      "is_ssl_enabled_for_host",
      "make_scenario_rule_independent",
      "open_proxy_terminal",
      "preview_scenario_activation",
      "preview_scenario_import",
      "preview_workspace_import",
      "read_map_local_file",
      "read_map_local_file_bytes",
      "regenerate_ca_certificate",
      "remove_block_rule",
      "remove_breakpoint",
      "remove_ca_certificate",
      "remove_imported_ca_certificate",
      "remove_map_local_rule",
      "remove_request_marker",
      "remove_requests",
      "remove_saved_filter",
      "remove_saved_request",
      "remove_script_rule",
      "remove_ssl_host",
      "remove_throttle_rule",
      "remove_workspace_rule",
      "rename_workspace",
      "reset_system_proxy",
      "save_response_body",
      "save_saved_request",
      "search_body_content",
      "set_active_workspace",
      "set_allow_lan",
      "set_block_list_enabled",
      "set_breakpoints_enabled",
      "set_health_settings",
      "set_map_local_enabled",
      "set_mcp_hide_sensitive_data",
      "set_network_conditioning_enabled",
      "set_network_config",
      "set_proxy_port",
      "set_rule_annotations",
      "set_rule_assignment",
      "set_rule_priority",
      "set_scenario_passthrough",
      "set_scenario_ssl_prerequisites",
      "set_scenario_tags",
      "set_scenario_tool_enabled",
      "set_scripting_enabled",
      "set_tls_passthrough_hosts",
      "set_workspace_rule",
      "set_workspace_tool_enabled",
      "start_cert_server",
      "start_mcp_server",
      "start_proxy",
      "stop_cert_server",
      "stop_mcp_server",
      "stop_proxy",
      "update_block_rule",
      "update_breakpoint",
      "update_diff_pool",
      "update_map_local_rule",
      "update_saved_filter",
      "update_scenario",
      "update_script_rule",
      "update_ssl_host",
      "update_throttle_rule",
      "validate_rule_url_pattern",
      "write_map_local_file",
  };
  for (const char* name : names) {
    // A name that is misspelt here or no longer in the table stops the test, instead of being
    // reported as a missing body.
    ASSERT_TRUE(find_command(name)) << name;
    EXPECT_TRUE(dispatcher_.bound(name)) << name;
  }
}

// With the program's notifier bound beside them, no row of the table is left without a body: none
// answers that it is not available.
TEST_F(DispatcherTest, EveryRowOfTheTableIsBound) {
  // bind_all leaves the notification commands without a body, as they need the program's notifier.
  // No body is run here, so the empty locale function is never called.
  bind_notification_permission(dispatcher_, std::make_shared<platform::RecordingNotifier>(), {});
  for (const CommandRow& row : kCommands) EXPECT_TRUE(dispatcher_.bound(row.name)) << row.name;
}

// Holds the expected outcome as a value: ok tells success from failure, and answer is compared
// with the parsed JSON, so key order and spacing do not matter. A failure may be a string or an
// object.
struct RealCase {
  const char* command;
  json args;
  bool ok;
  json answer;
};

// A few real calls per area on a real state: the answer as the page receives it.
TEST_F(DispatcherTest, BoundBodiesAnswerFromARealState) {
  give_state();
  const auto workspace = states_.app_state()->active_workspace_id();
  // Apart from its version the bundle is well formed, so the version is the single error the
  // preview has to report.
  const json version_two = {{"version", 2},
                            {"metadata", {{"name", "Later"}}},
                            {"toolStates",
                             {{"mapLocalEnabled", true},
                              {"breakpointsEnabled", true},
                              {"blockListEnabled", true},
                              {"networkConditioningEnabled", true},
                              {"scriptingEnabled", true}}},
                            {"scenarioRuleRefs", json::object()},
                            {"sharedRuleRefs", json::object()},
                            {"rules", json::object()}};
  // The cases run in this order on one state, so a setting made by one is still there for the
  // next. Among the edges: port 1023 is one below the minimum of 1024, a host of one space counts
  // as empty, host names are stored in lower case, and the bytes 104, 105 ("hi") are not brotli
  // data.
  const RealCase cases[] = {
      // proxy and network
      {"set_proxy_port",
       {{"port", 1023}},
       false,
       {{"type", "invalidPort"},
        {"message", "Port 1023 is below minimum allowed port 1024. Use a port >= 1024."}}},
      {"set_proxy_port", {{"port", 9123}}, true, nullptr},
      {"get_allow_lan", json::object(), true, false},
      {"set_tls_passthrough_hosts", {{"hosts", {"Pinned.Example.com"}}}, true, {"pinned.example.com"}},
      {"set_network_config",
       {{"config", {{"parentProxy", {{"kind", "http"}, {"host", " "}, {"port", 8080}}}}}},
       false,
       "parent proxy host must not be empty"},
      // certificates and SSL hosts
      {"get_cert_server_url", json::object(), true, nullptr},
      {"get_ssl_hosts", json::object(), true, json::array()},
      {"is_ssl_enabled_for_host", {{"host", "example.com"}}, true, false},
      // live traffic, bodies, diff, markers, codecs
      {"search_body_content",
       {{"searchTerm", ""}, {"searchRequest", true}, {"searchResponse", true}},
       true,
       json::array()},
      {"get_details_body_text", {{"id", "x"}, {"bodyKind", "response"}, {"origin", nullptr}}, true, nullptr},
      {"remove_requests", {{"ids", {"x"}}}, true, nullptr},
      {"update_diff_pool",
       {{"action", {{"type", "assign"}, {"id", "none"}, {"side", "left"}}}},
       false,
       {{"type", "entryNotFound"}}},
      {"decode_repeat_body", {{"body", json::array()}}, true, json::array()},
      {"decode_repeat_body",
       {{"body", {104, 105}}, {"encoding", "br"}},
       false,
       "Failed to decompress brotli"},
      // rules and map-local files
      {"remove_breakpoint", {{"id", "r1"}, {"extra", {1, 2}}}, true, false},
      {"validate_rule_url_pattern", {{"urlPattern", "https://*.example.com/*"}}, true, true},
      // workspaces, scenarios, bundles
      {"set_workspace_rule",
       {{"workspaceId", "w"}, {"kind", "blockList"}, {"rule", nullptr}},
       false,
       "Workspace not found"},
      {"get_scenarios", {{"workspaceId", "none"}}, false, "Workspace not found"},
      {"preview_workspace_import", {{"path", dir_.string()}}, false, dir_.string() + " is not a file"},
      // MCP server and flags
      {"set_mcp_hide_sensitive_data", {{"hideSensitiveData", true}}, true, {{"hideSensitiveData", true}}},
      {"check_feature_flag", {{"key", "no-such-flag"}}, true, false},
  };
  for (const auto& c : cases) {
    const auto a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args << ": " << a.json;
    // Parsing without exceptions turns an answer that is not JSON into a mismatch for this one
    // case, and the cases after it still run.
    EXPECT_EQ(json::parse(a.json, nullptr, false), c.answer) << c.command << " " << c.args;
  }

  // A scenario bundle of another version is a finding of the preview, not a failure.
  const auto preview =
      call("preview_scenario_import", json{{"workspaceId", workspace}, {"bundle", version_two}});
  ASSERT_TRUE(preview.ok) << preview.json;
  EXPECT_EQ(json::parse(preview.json).at("errors"), json({"Unsupported Scenario bundle version: 2"}));
}

// A rule removal whose scenario registry cannot be written is refused with the write's own text,
// for every tool, and the rule stays listed: answering false would tell the page there was no such
// rule, and it would drop one that is still in force. A folder in the file's place fails for root too.
TEST_F(DispatcherTest, RuleRemovalsRejectWithTheRegistryWriteAndKeepTheRule) {
  give_state();
  // Builds a rule with the fields the kinds have in common and returns it as JSON. The
  // type_identity argument serves just to name the rule type, because the template parameter of a
  // lambda is awkward to give explicitly.
  const auto record = []<class Rule>(std::type_identity<Rule>, const char* id) {
    Rule r;
    r.common.id = id;
    r.common.name = id;
    r.common.url_pattern = "*://api.test/*";
    // This branch is compiled for map-local rules alone, which need a source as well: here an
    // inline body.
    if constexpr (std::is_same_v<Rule, models::MapLocalRule>) {
      r.source_type = models::MapLocalSourceType::Inline;
      r.body = "{}";
    }
    // Written by the record's own JSON form and parsed again, so the add commands receive the keys
    // they read.
    return json::parse(models::json_form::write_compact(r));
  };
  struct Tool {
    std::string list, remove;
    json rule;
  };
  const Tool tools[] = {
      {"get_map_local_rules", "remove_map_local_rule",
       record(std::type_identity<models::MapLocalRule>{}, "m")},
      {"get_breakpoints", "remove_breakpoint", record(std::type_identity<models::BreakpointRule>{}, "bp")},
      {"get_block_rules", "remove_block_rule", record(std::type_identity<models::BlockRule>{}, "blk")},
      {"get_throttle_rules", "remove_throttle_rule",
       record(std::type_identity<models::ThrottleRule>{}, "thr")},
      {"get_script_rules", "remove_script_rule", record(std::type_identity<models::ScriptRule>{}, "scr")},
  };
  // Lists the rules through the dispatcher, as the page would, and not from the state behind it.
  const auto ids_of = [&](const std::string& list) {
    std::vector<std::string> ids;
    for (const auto& r : json::parse(call(list).json)) ids.push_back(r.at("id").get<std::string>());
    return ids;
  };
  for (const auto& tool : tools) {
    // Derives the add command from the remove command: "remove_block_rule" loses "remove_" and
    // becomes "add_block_rule".
    const std::string add = "add_" + tool.remove.substr(std::string_view("remove_").size());
    ASSERT_EQ(call(add, json{{"rule", tool.rule}}), (Answer{true, "null"})) << add;
  }
  auto& state = *states_.app_state();
  const auto registry = state.workspace_folder(state.active_workspace_id()) / "scenarios.json";
  std::string kept;
  {
    // Keeps the registry's bytes to put them back later. The inner block closes the file before it
    // is removed.
    std::ifstream in(registry, std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(in), {});
  }
  // An empty copy would mean there was no registry to restore, and the second half of the test
  // would prove nothing.
  ASSERT_FALSE(kept.empty());
  std::filesystem::remove(registry);
  std::filesystem::create_directory(registry);
  for (const auto& tool : tools) {
    const std::string id = tool.rule.at("id").get<std::string>();
    const auto refused = call(tool.remove, json{{"id", id}});
    // Only the start is compared, because the rest is the reason given for the failed write.
    EXPECT_TRUE(failure_text(refused).starts_with("Failed to write Scenario registry: ")) << refused.json;
    EXPECT_EQ(ids_of(tool.list), std::vector<std::string>{id}) << tool.list;
    // An id no rule has is still no error.
    EXPECT_EQ(call(tool.remove, json{{"id", "no-such-rule"}}), (Answer{true, "false"})) << tool.remove;
  }
  std::filesystem::remove(registry);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // next command needs the file.
  std::ofstream(registry, std::ios::binary) << kept;
  for (const auto& tool : tools) {
    // With the registry back, the same removals go through, so the refused ones left nothing half
    // done.
    EXPECT_EQ(call(tool.remove, json{{"id", tool.rule.at("id")}}), (Answer{true, "true"})) << tool.remove;
    EXPECT_TRUE(ids_of(tool.list).empty()) << tool.list;
  }
}

TEST_F(DispatcherTest, RoundTripsThroughTheDispatcher) {
  give_state();
  // The codecs: what gzip encodes, gzip decodes.
  const json plain = {104, 101, 108, 108, 111};
  const auto encoded = call("encode_repeat_body", json{{"body", plain}, {"encoding", "gzip"}});
  ASSERT_TRUE(encoded.ok) << encoded.json;
  // Guards the next check: an encoder that returned its input unchanged could otherwise look like
  // a working round trip.
  EXPECT_NE(json::parse(encoded.json), plain);
  // The bytes are gzip alone, yet the list "gzip, br" still decodes them. Answers are compared as
  // raw text here, and dump() writes the array without spaces, as the command does:
  // "[104,101,108,108,111]".
  EXPECT_EQ(call("decode_repeat_body", json{{"body", json::parse(encoded.json)}, {"encoding", "gzip, br"}}),
            (Answer{true, plain.dump()}));

  // A map-local file written is read back as text.
  const auto file = (dir_ / "mock.json").string();
  EXPECT_EQ(call("write_map_local_file", json{{"path", file}, {"content", "{\"a\":1}"}}),
            (Answer{true, "null"}));
  // The answer is a JSON string whose content is itself JSON, hence the outer quotes and the
  // escaped inner ones.
  EXPECT_EQ(call("read_map_local_file", json{{"path", file}}), (Answer{true, R"("{\"a\":1}")"}));
  // The same file as bytes: seven of them, beside an empty JSON text.
  EXPECT_EQ(call("read_map_local_file_bytes", json{{"path", file}}),
            (Answer{true, "", Bytes{'{', '"', 'a', '"', ':', '1', '}'}}));

  // A saved filter created is listed; its name is taken.
  const json query = json::parse(
      R"({"id":"g","combinator":"and","rules":[{"id":"r","field":"host","operator":"equals","value":"a.test"}]})");
  const auto created = call("create_saved_filter", json{{"name", "Mine"}, {"query", query}});
  ASSERT_TRUE(created.ok) << created.json;
  // The same query under the same name is refused; the list below then shows that the refused call
  // added nothing.
  EXPECT_EQ(failure_text(call("create_saved_filter", json{{"name", "Mine"}, {"query", query}})),
            "A saved filter with this name already exists");
  const auto listed = json::parse(call("get_saved_filters").json);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.at(0).at("name"), "Mine");

  // Markers: each added one is listed.
  const auto marked = call("add_request_marker");
  ASSERT_TRUE(marked.ok) << marked.json;
  // Adding a marker answers with the same value that listing the markers gives, not with a shape
  // of its own.
  EXPECT_EQ(json::parse(call("get_request_markers").json), json::parse(marked.json));

  // A workspace created becomes active when switched to.
  const auto made = call("create_workspace", json{{"name", "Second"}});
  ASSERT_TRUE(made.ok) << made.json;
  const auto id = json::parse(made.json).at("id").get<std::string>();
  EXPECT_EQ(call("set_active_workspace", json{{"id", id}}), (Answer{true, "null"}));
  // Read from the state itself, so it shows that the switch took effect and not just that the
  // command answered.
  EXPECT_EQ(states_.app_state()->active_workspace_id(), id);
}

// The desktop's own settings through the dispatcher on a real desktop state in a scratch folder.
TEST_F(DispatcherTest, DesktopStateCommandsAnswerFromTheirState) {
  give_state();
  auto desktop = desktop::DesktopState::load(dir_, "en_US");
  states_.set_desktop_state(desktop);
  // The desktop state is loaded but no application is connected yet, so commands that need the
  // shell refuse. The shortcut command does so with an object, and its accelerator is well formed,
  // so readiness is the only ground for the refusal.
  EXPECT_EQ(failure_text(call("set_tray_icon_visible", json{{"visible", false}})),
            "Cannot update tray icon before app handle is available");
  EXPECT_EQ(
      json::parse(call("set_marker_shortcut", json{{"enabled", true}, {"accelerator", "ctrl+alt+k"}}).json),
      json({{"type", "notReady"}}));

  platform::RecordingShortcutRegistrar registrar;
  std::vector<bool> tray;
  std::string tray_failure;
  auto app = std::make_shared<desktop::DesktopApp>();
  app->shortcuts = &registrar;
  app->set_tray_visible = [&](bool visible) -> std::expected<void, std::string> {
    // Read at each call, so setting the text later in the test makes this same tray start to fail.
    if (!tray_failure.empty()) return std::unexpected(tray_failure);
    tray.push_back(visible);
    return {};
  };
  desktop->connect(app);
  auto queue = std::make_shared<desktop::deep_link::DeepLinkQueue>();
  states_.set_deep_link_queue(queue);

  // The order matters, since each case sees what the earlier ones changed. "FR" is stored as "fr"
  // and " dark " as "dark", while the refused "de" and "auto" leave nothing behind, as the second
  // reading of the settings shows. "alt+K" has one modifier and is refused; Ctrl and Alt together
  // are enough.
  const RealCase cases[] = {
      {"get_appearance_settings",
       json::object(),
       true,
       {{"trayIconVisible", true}, {"language", "en"}, {"themeMode", "system"}}},
      {"set_app_language", {{"language", "de"}}, false, "Unsupported language: de"},
      {"set_app_language", {{"language", "FR"}}, true, nullptr},
      {"set_app_theme_mode", {{"mode", "auto"}}, false, "Unsupported theme mode: auto"},
      {"set_app_theme_mode", {{"mode", " dark "}}, true, nullptr},
      {"set_tray_icon_visible", {{"visible", false}}, true, nullptr},
      {"get_appearance_settings",
       json::object(),
       true,
       {{"trayIconVisible", false}, {"language", "fr"}, {"themeMode", "dark"}}},
      {"get_marker_shortcut",
       json::object(),
       true,
       {{"enabled", true},
        {"accelerator", "shift+alt+super+KeyM"},
        {"defaultAccelerator", "shift+alt+super+KeyM"},
        {"registration", "unavailable"}}},
      {"set_marker_shortcut",
       {{"enabled", true}, {"accelerator", "alt+K"}},
       false,
       {{"type", "tooFewModifiers"}}},
      {"set_marker_shortcut",
       {{"enabled", true}, {"accelerator", "Ctrl + Alt + K"}},
       true,
       {{"enabled", true},
        {"accelerator", "control+alt+KeyK"},
        {"defaultAccelerator", "shift+alt+super+KeyM"},
        {"registration", "registered"}}},
      {"take_pending_deep_links", json::object(), true, json::array()},
  };
  for (const auto& c : cases) {
    const auto a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args << ": " << a.json;
    EXPECT_EQ(json::parse(a.json, nullptr, false), c.answer) << c.command << " " << c.args;
  }
  // One accepted change, one call to the shell.
  EXPECT_EQ(tray, std::vector<bool>{false});
  // Compared as raw text this time, which also fixes the order of the keys.
  EXPECT_EQ(call("get_appearance_settings").json,
            R"({"trayIconVisible":false,"language":"fr","themeMode":"dark"})");
  // Neither connecting the application nor the refused "alt+K" reached the registrar; the one
  // accepted change did, in its normalised spelling.
  EXPECT_EQ(registrar.calls(), std::vector<std::string>{"register control+alt+KeyK"});

  // A tray the shell cannot change keeps the setting as it was.
  tray_failure = "the tray icon could not be created";
  EXPECT_EQ(failure_text(call("set_tray_icon_visible", json{{"visible", true}})), tray_failure);
  // The earlier value was false, so a setting stored before the shell was asked would show up here
  // as true.
  EXPECT_FALSE(desktop->get_tray_icon_visible());

  // Queued links come out once, in arrival order.
  for (const char* url : {"corvane://settings/network", "corvane://mcp/connect?client=cursor"})
    queue->push({*desktop::deep_link::parse_deep_link(url)});
  // A link without a scope still carries the key, as null.
  EXPECT_EQ(json::parse(call("take_pending_deep_links").json),
            json::parse(R"([{"type":"openSettings","section":"network"},)"
                        R"({"type":"connectMcpClient","client":"cursor","scope":null}])"));
  EXPECT_EQ(call("take_pending_deep_links").json, "[]");

  // Resetting deletes the desktop's files; one that cannot go is named, and the rest still go.
  for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "global_shortcuts.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Without the file in place, the later check that resetting removed it would pass without
  // anything having been deleted.
  ASSERT_TRUE(std::filesystem::exists(dir_ / "global_shortcuts.json"));
  // A folder with something in it cannot be deleted by a plain file removal, not even by root, so
  // exactly this one entry fails.
  std::filesystem::create_directories(dir_ / "window_geometry.json" / "kept");
  const std::string failed = failure_text(call("reset_all_settings"));
  EXPECT_TRUE(failed.starts_with("Failed to remove: " + (dir_ / "window_geometry.json").string() + ": "))
      << failed;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "global_shortcuts.json"));
  std::filesystem::remove_all(dir_ / "window_geometry.json");
  // Once the obstacle is gone the reset succeeds, although the other file was already deleted by
  // the first attempt: a missing file is not an error.
  EXPECT_EQ(call("reset_all_settings"), (Answer{true, "null"}));
}

TEST_F(DispatcherTest, NotificationPermissionAsksTheProgramsNotifier) {
  // The name is in the table, so the dispatcher takes the call, but it has no body until the
  // notifier is bound below.
  EXPECT_EQ(failure_text(call("get_notification_permission")),
            "get_notification_permission is not available in this build");
  auto notifier = std::make_shared<platform::RecordingNotifier>(platform::DesktopPermission::NotDetermined);
  // Sets what a later request will be answered with; the current permission stays undetermined
  // until then.
  notifier->answer_requests_with(platform::DesktopPermission::Denied);
  bind_notification_permission(dispatcher_, notifier, {});
  EXPECT_EQ(call("get_notification_permission"), (Answer{true, R"("notDetermined")"}));
  EXPECT_EQ(call("request_notification_permission"), (Answer{true, R"("denied")"}));
  EXPECT_EQ(call("get_notification_permission"), (Answer{true, R"("denied")"}));
  // Reading the permission twice asked the user nothing; the one request did.
  EXPECT_EQ(notifier->requests(), 1);
}

// A captured HTTPS exchange of an intercepted host is saved once, listed, and removed once.
TEST_F(DispatcherTest, SavedRequestsAreSavedListedAndRemoved) {
  give_state();
  auto state = states_.app_state();
  models::HttpRequest request;
  request.id = state->traffic().next_request_id();
  request.method = "GET";
  request.url = "https://api.test/items";
  state->traffic().emit_request(request);
  // The exchange is in the traffic store, but its host is not yet among the enabled SSL hosts.
  EXPECT_EQ(failure_text(call("save_saved_request", json{{"id", request.id}})),
            "SSL interception is not enabled for this request");
  models::SslHost host;
  host.host = "api.test";
  host.enabled = true;
  // Enabling the host is enough for the exchange captured earlier, so the condition is checked
  // when saving and not when capturing.
  ASSERT_TRUE(state->ssl_hosts().add(host));

  // The refused attempt above saved nothing.
  EXPECT_EQ(call("get_saved_requests"), (Answer{true, "[]"}));
  const auto saved = call("save_saved_request", json{{"id", request.id}});
  ASSERT_TRUE(saved.ok) << saved.json;
  const json summary = json::parse(saved.json);
  // A saved request has an id of its own and keeps the captured one beside it. The removal below
  // goes by the saved id.
  EXPECT_EQ(summary.at("originalRequestId"), request.id);
  EXPECT_EQ(summary.at("url"), "https://api.test/items");
  // Saved again: the first snapshot.
  EXPECT_EQ(call("save_saved_request", json{{"id", request.id}}), saved);
  EXPECT_EQ(json::parse(call("get_saved_requests").json), json::array({summary}));
  EXPECT_EQ(call("remove_saved_request", json{{"id", summary.at("id")}}), (Answer{true, "null"}));
  EXPECT_EQ(failure_text(call("remove_saved_request", json{{"id", summary.at("id")}})),
            "Saved request not found");
  EXPECT_EQ(failure_text(call("save_saved_request", json{{"id", "missing"}})), "Request not found");
  EXPECT_EQ(call("get_saved_requests"), (Answer{true, "[]"}));
}

// The CA goes to every booted simulator the simulator tool lists; where the tool is missing (as on
// Linux) the command says it could not run it.
TEST_F(DispatcherTest, TheCaIsInstalledIntoEveryBootedSimulator) {
  auto runner = std::make_shared<platform::RecordingCommandRunner>();
  give_state([&](state::AppStateOptions& o) { o.command_runner = runner; });
  // Without a certificate file the command stops before it tries the simulator tool, whose failure
  // has a different text.
  EXPECT_EQ(failure_text(call("install_ca_to_ios_simulator")),
            "CA certificate file not found. Start the proxy first to generate it.");
  const auto cert = certs::manager::ca_cert_file(dir_);
  std::filesystem::create_directories(cert.parent_path());
  // Any content will do: the command needs the file to exist and does not look inside it.
  std::ofstream(cert) << "certificate";
  // Nothing has been set up for xcrun so far, and the recording runner then behaves as if the
  // program were not installed.
  EXPECT_EQ(failure_text(call("install_ca_to_ios_simulator")),
            "Failed to check simulators: could not run simctl: No such file or directory");

  // Two booted devices and one that is shut down. The keychain step is set to fail for B-2 and to
  // succeed for the others.
  runner->on({"xcrun", "simctl", "list"},
             platform::RecordingCommandRunner::exits(
                 0, R"({"devices":{"iOS-17":[{"udid":"A-1","name":"iPhone","state":"Booted"},)"
                    R"({"udid":"B-2","name":"iPad","state":"Booted"},{"udid":"C-3","state":"Shutdown"}]}})"));
  runner->on({"xcrun", "simctl", "keychain", "B-2"},
             platform::RecordingCommandRunner::exits(1, "", "  keychain is locked\n"));
  runner->on({"xcrun", "simctl", "keychain"}, platform::RecordingCommandRunner::exits(0));
  const auto done = call("install_ca_to_ios_simulator");
  ASSERT_TRUE(done.ok) << done.json;
  // One device failing does not fail the command: it is listed with its error, which is the tool's
  // error output without the surrounding blanks. C-3 is shut down and appears in neither list.
  EXPECT_EQ(json::parse(done.json),
            json({{"installed", {{{"udid", "A-1"}, {"name", "iPhone"}, {"certificatePath", cert.string()}}}},
                  {"failed", {{{"udid", "B-2"}, {"name", "iPad"}, {"error", "keychain is locked"}}}}}));
}

// One switch changed is written and announced; a test notification needs health notifications on
// and the user's permission, and speaks the language of the moment.
TEST_F(DispatcherTest, HealthSettingsAndTheTestNotification) {
  give_state();
  auto notifier = std::make_shared<platform::RecordingNotifier>(platform::DesktopPermission::Denied);
  desktop::Locale locale = desktop::Locale::French;
  // The locale is passed as a function, so it is asked for when a notification is composed and not
  // fixed at binding.
  bind_notification_permission(dispatcher_, notifier, [&locale] { return locale; });

  const auto changed = call("set_health_settings", json{{"key", "notifyRecovery"}, {"value", false}});
  ASSERT_TRUE(changed.ok) << changed.json;
  EXPECT_EQ(json::parse(changed.json).at("settings").at("notifyRecovery"), false);
  const auto announced = sink_->payloads_of("health:changed");
  ASSERT_EQ(announced.size(), 1u);
  // The announcement carries the same value as the command's answer.
  EXPECT_EQ(json::parse(announced[0]), json::parse(changed.json));
  std::ifstream file(dir_ / "health_settings.json");
  // Read right after the answer and without polling, so the file has to be written before the
  // command answers.
  EXPECT_EQ(json::parse(file).at("notifyRecovery"), false);
  // Keys are matched with their case. The refused call changes nothing and announces nothing.
  EXPECT_EQ(failure_text(call("set_health_settings", json{{"key", "NotifyRecovery"}, {"value", true}})),
            "invalid args `key` for command `set_health_settings`: unknown variant `NotifyRecovery`, "
            "expected one of `enabled`, `proxyStopped`, `proxyUnresponsive`, `systemProxyChanged`, "
            "`localIpChanged`, `networkChanged`, `internetUnreachable`, `desktopNotifications`, "
            "`notifyRecovery`");

  // Permission is denied as well at this point, but the switches are checked first, so their text
  // is the one returned.
  EXPECT_EQ(failure_text(call("send_health_test_notification")), "Enable desktop health notifications first");
  ASSERT_TRUE(call("set_health_settings", json{{"key", "enabled"}, {"value", true}}).ok);
  ASSERT_TRUE(call("set_health_settings", json{{"key", "desktopNotifications"}, {"value", true}}).ok);
  EXPECT_EQ(failure_text(call("send_health_test_notification")),
            "Allow Corvane notifications in System Settings first");
  notifier->set_permission(platform::DesktopPermission::Granted);
  EXPECT_EQ(call("send_health_test_notification"), (Answer{true, "null"}));
  EXPECT_EQ(notifier->posted(),
            (std::vector<platform::PostedNotification>{
                {"État du réseau Corvane",
                 "Les notifications système fonctionnent. Les alertes réseau sélectionnées "
                 "apparaîtront ici."}}));
  // One change at the start and two switches turned on make three. Neither the refused key nor the
  // test notifications were announced.
  EXPECT_EQ(sink_->payloads_of("health:changed").size(), 3u);
}

// Holds its jobs until released, so a test sees what waits for the pool.
class HeldPool final : public base::BlockingPool {
 public:
  // While not held, a job runs at once on the caller's thread. The lock is released first, because
  // a job that posts another would otherwise block on the mutex its own thread holds.
  void post(Job job) override {
    std::unique_lock lock(mu_);
    if (!held_) {
      lock.unlock();
      job();
      return;
    }
    jobs_.push_back(std::move(job));
  }
  // Affects jobs posted from now on; one that is already running goes on.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // Runs what waited, on this thread, and lets later jobs through.
  void release() {
    std::vector<Job> jobs;
    {
      std::lock_guard lock(mu_);
      held_ = false;
      // The jobs are taken out under the lock and run outside it, so that they can post in turn.
      // held_ is already false by then, and what they post runs straight away.
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
  }
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }

 private:
  std::mutex mu_;
  bool held_ = false;
  std::vector<Job> jobs_;
};

// A body spooled to disk is read back on the blocking pool: the call that asks for it returns at
// once, and the answer comes when the pool has read the body.
TEST_F(DispatcherTest, RequestDetailsReadSpooledBodiesOnTheBlockingPool) {
  HeldPool pool;
  give_state([&](state::AppStateOptions& o) {
    o.pool = &pool;
    // The body below is 256 * 1024 = 262144 bytes against a budget of 1024, so it cannot stay in
    // memory and goes to disk.
    o.body_memory_budget_bytes = 1024;
  });
  auto state = states_.app_state();
  const std::string body(256 * 1024, 'b');
  models::HttpRequest request;
  request.id = state->traffic().next_request_id();
  request.method = "POST";
  request.url = "http://big.test/upload";
  request.body = models::to_bytes(body);
  state->traffic().emit_request(request);

  // Held only after the exchange has been stored, so that the job found waiting is the read for
  // the details and not the earlier spooling.
  pool.hold();
  Answers answers;
  Call c{"get_request_details", json{{"id", request.id}}, "main", answers.responder()};
  ASSERT_TRUE(dispatcher_.invoke_handler(c));
  // The async body starts on a thread of the runtime, so its job may reach the pool a moment after
  // invoke_handler has returned.
  ASSERT_TRUE(corvane::testing::eventually([&] { return pool.waiting() > 0; }));
  // The read is still waiting, so an answer at this point could not have come from the spooled
  // body.
  EXPECT_EQ(answers.count(), 0u);
  pool.release();
  const auto got = answers.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].ok) << got[0].json;
  const json details = json::parse(got[0].json);
  EXPECT_EQ(details.at("request").at("body"), json(models::to_bytes(body)));
  // The pool is local to this test and the state holds a pointer to it. Both references are
  // dropped here, while the pool still exists; the fixture's destructor would come too late.
  states_.set_app_state(nullptr);
  state.reset();
}

// Map-local bytes are the channel's binary answer: the file's bytes exactly, never their JSON
// form, up to the limit; past it, and for every other failure, the error record as JSON.
TEST_F(DispatcherTest, MapLocalBytesAreABinaryAnswer) {
  give_state();
  const uint64_t limit = base::kCommandLimits.map_local_raw_bytes;
  // Writes the head and then extends the file to the size asked for. The added part reads as zero
  // bytes, so a file at the limit needs no buffer of that size. The temporary stream is closed
  // before the file is resized.
  const auto make = [&](const std::string& name, const Bytes& head, uint64_t size) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    if (size > head.size()) std::filesystem::resize_file(path, size);
    return path.string();
  };
  // NUL, the high bytes and sequences no UTF-8 reader takes.
  const Bytes odd = {0x00, 0x80, 0xFF, 0xC0, 0xAF, 0xED, 0xA0, 0x80, 0xF8, 0x88, 0x00, '\n'};
  EXPECT_EQ(call("read_map_local_file_bytes", json{{"path", make("odd.bin", odd, odd.size())}}),
            (Answer{true, "", odd}));
  // An empty file gives bytes that are present but empty, which is not the same answer as one
  // without bytes.
  EXPECT_EQ(call("read_map_local_file_bytes", json{{"path", make("empty.bin", {}, 0)}}),
            (Answer{true, "", Bytes{}}));

  // A file of exactly the limit is still accepted; one byte more, further down, is refused.
  const auto full = call("read_map_local_file_bytes", json{{"path", make("full.bin", odd, limit)}});
  ASSERT_TRUE(full.ok && full.bytes) << full.json;
  EXPECT_EQ(full.json, "");
  ASSERT_EQ(full.bytes->size(), limit);
  EXPECT_TRUE(std::equal(odd.begin(), odd.end(), full.bytes->begin()));
  // The last byte comes from the zero filling, so together with the size it shows that the end of
  // the file was delivered.
  EXPECT_EQ(full.bytes->back(), 0x00);

  const auto over = call("read_map_local_file_bytes", json{{"path", make("over.bin", odd, limit + 1)}});
  EXPECT_FALSE(over.ok);
  EXPECT_FALSE(over.bytes);
  const auto error = json::parse(over.json);
  EXPECT_EQ(error.at("kind"), "tooLarge") << over.json;
  // The error gives the file's real size and not the limit it went past.
  EXPECT_EQ(error.at("size"), limit + 1) << over.json;

  const auto missing = call("read_map_local_file_bytes", json{{"path", (dir_ / "none.bin").string()}});
  EXPECT_FALSE(missing.ok || missing.bytes);
  EXPECT_EQ(json::parse(missing.json).at("kind"), "notFound") << missing.json;
  // The text read of the same file stays text.
  EXPECT_EQ(json::parse(call("read_map_local_file", json{{"path", make("text.txt", {'h', 'i'}, 2)}}).json),
            "hi");
}

TEST(Responder, AnswersOnceAndAnswersWhenDropped) {
  std::vector<Answer> got;
  {
    Responder r([&](Answer a) { got.push_back(std::move(a)); });
    // The first answer wins. The second returns false and never reaches the callback, as the count
    // of two at the end confirms.
    EXPECT_TRUE(r.answer({true, "1"}));
    EXPECT_FALSE(r.answer({true, "2"}));
  }
  {
    // Destroyed without having answered, so the responder sends a failure itself and the page is
    // not left waiting for a call that was dropped.
    Responder dropped([&](Answer a) { got.push_back(std::move(a)); });
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Answer{true, "1"}));
  EXPECT_FALSE(got[1].ok);
}

}  // namespace
}  // namespace corvane::ipc
