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
#include <mutex>
#include <stdexcept>
#include <thread>

#include "shell/recording_shell.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "support/runtime.h"

namespace corvane::ipc {
namespace {

using nlohmann::json;

// Collects the answers of calls; waits for async ones.
class Answers {
 public:
  Responder responder() {
    return Responder([this](Answer a) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(a));
      cv_.notify_all();
    });
  }
  std::vector<Answer> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_.size() >= n; });
    return answers_;
  }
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
  DispatcherTest() { bind_all(dispatcher_); }

  // The one answer of a call; the handled flag must be true.
  Answer call(std::string name, Payload args = json::object()) {
    Answers answers;
    Call c{std::move(name), std::move(args), "main", answers.responder()};
    EXPECT_TRUE(dispatcher_.invoke_handler(c)) << c.name;
    auto got = answers.wait_for(1);
    // A second answer, had one been given, would be in by now for a sync call.
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? Answer{} : got.front();
  }

  void give_state() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("corvane-dispatcher-{}-{}", ::getpid(), ++counter);
    std::filesystem::create_directories(dir_);
    state::AppStateOptions options;
    options.executor = runtime_.executor();
    states_.set_app_state(state::AppState::create(dir_, options));
  }
  ~DispatcherTest() override {
    states_.set_app_state(nullptr);
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  corvane::testing::Runtime runtime_{2};
  ManagedStates states_;
  shell::RecordingShell shell_;
  Dispatcher dispatcher_{states_, &shell_, runtime_.executor()};
  std::filesystem::path dir_;
};

std::string failure_text(const Answer& a) {
  EXPECT_FALSE(a.ok) << a.json;
  auto parsed = json::parse(a.json, nullptr, false);
  return parsed.is_string() ? parsed.get<std::string>() : a.json;
}

TEST(CommandTable, FindsEveryNameExactlyAndNothingElse) {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto name = kCommands[i].name;
    ASSERT_EQ(find_command(name), i) << name;
    std::string capital(name);
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    std::string hyphen(name);
    std::replace(hyphen.begin(), hyphen.end(), '_', '-');
    for (const std::string& miss : {capital, std::string(name) + " ", std::string(name).substr(1),
                                    std::string(name) + "_", std::string(" ") + std::string(name)}) {
      EXPECT_FALSE(find_command(miss)) << miss;
    }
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
    EXPECT_FALSE(dispatcher_.invoke_handler(c)) << name;
    // The call stays with the shell, still able to answer.
    EXPECT_FALSE(c.responder.answered());
    c.responder.reject("\"handled by the shell\"");
  }
  EXPECT_EQ(answers.count(), 4u);
}

struct Case {
  const char* command;
  const char* args;  // JSON text
  const char* answer;
};

// Per area, a command with its arguments and the exact failure text the page receives.
TEST_F(DispatcherTest, MalformedArgumentsAnswerInTheDispatchersWords) {
  const Case cases[] = {
      // rules (sync, unbound): missing, null, wrong type, in key order
      {"remove_breakpoint", "{}",
       "invalid args `id` for command `remove_breakpoint`: command remove_breakpoint missing required key "
       "id"},
      {"remove_breakpoint", R"({"id":null})",
       "invalid args `id` for command `remove_breakpoint`: invalid type: unit value, expected a string"},
      {"remove_breakpoint", R"({"id":5})",
       "invalid args `id` for command `remove_breakpoint`: invalid type: integer `5`, expected a string"},
      {"remove_breakpoint", R"({"id":"r1","extra":[1,2]})",
       "remove_breakpoint is not available in this build"},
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
      {"set_workspace_rule", R"({"workspaceId":"w","kind":"blockList","rule":null})",
       "set_workspace_rule is not available in this build"},
      {"set_workspace_rule", R"({"workspaceId":"w","kind":"blockList"})",
       "invalid args `rule` for command `set_workspace_rule`: command set_workspace_rule missing required "
       "key "
       "rule"},
      // live traffic: the optional origin, absent and null alike; a bad one refused
      {"get_details_body_text", R"({"id":"x","bodyKind":"response","origin":null})",
       "get_details_body_text is not available in this build"},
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
      {"decode_repeat_body", R"({"body":[]})", "decode_repeat_body is not available in this build"},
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
      // commands without keys ignore what the arguments hold
      {"get_local_ip", R"({"unrelated":1})", "get_local_ip is not available in this build"},
  };
  for (const auto& c : cases) {
    const auto a = call(c.command, json::parse(c.args));
    EXPECT_EQ(failure_text(a), c.answer) << c.command << " " << c.args;
  }
}

// Bound async bodies decode in their task with the same words, after the state they take first.
TEST_F(DispatcherTest, BoundAsyncBodiesDecodeInTheirTask) {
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
  const Bytes bytes{1, 2, 3};
  EXPECT_EQ(failure_text(call("write_map_local_file", bytes)),
            "invalid args `path` for command `write_map_local_file`: command write_map_local_file expected a "
            "value for key path but the IPC call used a bytes payload");
  // Optional keys too.
  EXPECT_EQ(failure_text(call("start_cert_server", bytes)),
            "invalid args `port` for command `start_cert_server`: command start_cert_server expected a value "
            "for key port but the IPC call used a bytes payload");
  // A command without keys runs.
  EXPECT_EQ(failure_text(call("get_local_ip", bytes)), "get_local_ip is not available in this build");
}

TEST_F(DispatcherTest, WindowErrorsOfTheAsyncHooksAreObjects) {
  for (const char* name : {"e2e_allow_file_path", "e2e_graceful_quit"}) {
    const auto a = call(name, Bytes{7});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(json::parse(a.json),
              json({{"type", "operationFailed"},
                    {"message", fmt::format("{} is only available in debug builds", name)}}));
  }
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
  const auto status = call("get_proxy_status", json{{"ignored", 1}});
  ASSERT_TRUE(status.ok) << status.json;
  // The record's own key order, not the sorted order of a value tree.
  EXPECT_EQ(status.json.find("\"isRunning\""), 1u) << status.json;
  EXPECT_LT(status.json.find("\"port\""), status.json.find("\"allowLan\"")) << status.json;

  EXPECT_EQ(call("get_requests"), (Answer{true, "[]"}));
  EXPECT_EQ(call("get_request_details", json{{"id", "none"}}), (Answer{true, "null"}));
  // An optional key sent as null is the key left out.
  EXPECT_EQ(call("get_request_details_preview", json{{"id", "none"}, {"bodySizeLimit", nullptr}}),
            (Answer{true, "null"}));
  EXPECT_EQ(call("get_request_details_preview", json{{"id", "none"}}), (Answer{true, "null"}));
  EXPECT_EQ(failure_text(call("get_request_details_preview", json{{"id", "none"}, {"bodySizeLimit", -1}})),
            "invalid args `bodySizeLimit` for command `get_request_details_preview`: invalid value: integer "
            "`-1`, expected u64");
  const auto health = call("get_health_snapshot");
  EXPECT_TRUE(health.ok && json::parse(health.json).is_object()) << health.json;
  // A bound async body answers through the task.
  EXPECT_EQ(call("get_sessions"), (Answer{true, "[]"}));
}

TEST_F(DispatcherTest, ABodyThatThrowsStillAnswersOnce) {
  Dispatcher d{states_, nullptr, runtime_.executor()};
  d.bind<"get_local_ip">([]() -> std::optional<std::string> { throw std::runtime_error("no interfaces"); });
  d.bind<"open_proxy_terminal">([](uint16_t) -> boost::asio::awaitable<void> {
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
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"command get_local_ip failed: no interfaces",
                                             "command open_proxy_terminal failed: no terminal"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answers.count(), 2u);
}

TEST(Responder, AnswersOnceAndAnswersWhenDropped) {
  std::vector<Answer> got;
  {
    Responder r([&](Answer a) { got.push_back(std::move(a)); });
    EXPECT_TRUE(r.answer({true, "1"}));
    EXPECT_FALSE(r.answer({true, "2"}));
  }
  {
    Responder dropped([&](Answer a) { got.push_back(std::move(a)); });
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Answer{true, "1"}));
  EXPECT_FALSE(got[1].ok);
}

}  // namespace
}  // namespace corvane::ipc
