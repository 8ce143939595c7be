// Reading a repeat request in its keyed and positional forms, and the proxy and agent settings
// files, which read back what was written.
#include <gtest/gtest.h>

#include <string>

#include "models/json_text_read.h"
#include "models/repeat_request.h"
#include "models/scenario_tools.h"
#include "models/settings_files.h"

namespace corvane::models {
namespace {

using json = nlohmann::json;
using json_form::from_json_text;
using json_form::from_value_tree;

// The record, or the exact error text.
template <class T>
using Outcome = std::expected<T, std::string>;

RepeatRequest get(HeaderList headers = {}) {
  RepeatRequest r;
  r.method = "GET";
  r.url = "http://a.test/";
  r.headers = std::move(headers);
  return r;
}

RepeatRequest with(auto change) {
  RepeatRequest r = get();
  change(r);
  return r;
}

TEST(RepeatRequestReader, KeyedForm) {
  const std::string head = R"("method":"GET","url":"http://a.test/")";
  const auto obj = [&](std::string_view rest) { return "{" + head + std::string(rest) + "}"; };
  const std::string kTuple = "expected a tuple of size 2";
  const struct {
    std::string in;
    Outcome<RepeatRequest> out;
  } cases[] = {
      {obj(R"(,"headers":[])"), get()},
      {R"({"url":"http://a.test/","headers":[]})", std::unexpected("missing field `method`")},
      {R"({"method":"GET","headers":[]})", std::unexpected("missing field `url`")},
      {R"({"headers":[]})", std::unexpected("missing field `method`")},
      {"{}", std::unexpected("missing field `method`")},
      {obj(""), std::unexpected("missing field `headers`")},
      // Nothing is judged for meaning while reading.
      {R"({"method":"","url":"","headers":[]})", RepeatRequest{}},
      {obj(R"(,"headers":[["Accept","*/*"],["Accept","text/html"]])"),
       get({{"Accept", "*/*"}, {"Accept", "text/html"}})},
      {obj(R"(,"headers":[["Accept"]])"), std::unexpected("invalid length 1, " + kTuple)},
      {obj(R"(,"headers":[[]])"), std::unexpected("invalid length 0, " + kTuple)},
      {obj(R"(,"headers":[[1]])"), std::unexpected("invalid type: integer `1`, expected a string")},
      {obj(R"(,"headers":[["a","b","c"]])"),
       std::unexpected("invalid length 3, expected fewer elements in array")},
      {obj(R"(,"headers":[{"name":"a","value":"b"}])"), std::unexpected("invalid type: map, " + kTuple)},
      {obj(R"(,"headers":["a"])"), std::unexpected("invalid type: string \"a\", " + kTuple)},
      {obj(R"(,"headers":[["a",1]])"), std::unexpected("invalid type: integer `1`, expected a string")},
      {obj(R"(,"headers":null)"), std::unexpected("invalid type: unit value, expected a sequence")},
      {obj(R"(,"headers":[],"body":[72,105])"), with([](auto& r) {
         r.body = Bytes{'H', 'i'};
       })},
      {obj(R"(,"headers":[],"body":[])"), with([](auto& r) { r.body = Bytes{}; })},
      {obj(R"(,"headers":[],"body":null)"), get()},
      {obj(R"(,"headers":[],"body":[256])"), std::unexpected("invalid value: integer `256`, expected u8")},
      {obj(R"(,"headers":[],"body":[-1])"), std::unexpected("invalid value: integer `-1`, expected u8")},
      {obj(R"(,"headers":[],"body":[1.5])"),
       std::unexpected("invalid type: floating point `1.5`, expected u8")},
      {obj(R"(,"headers":[],"body":[1.0])"),
       std::unexpected("invalid type: floating point `1.0`, expected u8")},
      {obj(R"(,"headers":[],"body":["a"])"), std::unexpected("invalid type: string \"a\", expected u8")},
      {obj(R"(,"headers":[],"body":"Hi")"),
       std::unexpected("invalid type: string \"Hi\", expected a sequence")},
      {obj(R"(,"headers":[],"client":null)"), get()},
      {obj(R"(,"headers":[],"client":"Safari")"), with([](auto& r) { r.client = "Safari"; })},
      {obj(R"(,"headers":[],"client":5)"), std::unexpected("invalid type: integer `5`, expected a string")},
      {obj(R"(,"headers":[],"simulator":{"id":"U","name":"iPhone"})"), with([](auto& r) {
         r.simulator = SimulatorDevice{"U", "iPhone", {}, SimulatorFamily::Other};
       })},
      {obj(R"(,"headers":[],"simulator":["U","iPhone"])"), with([](auto& r) {
         r.simulator = SimulatorDevice{"U", "iPhone", {}, SimulatorFamily::Other};
       })},
      {obj(R"(,"headers":[],"simulator":"X")"),
       std::unexpected("invalid type: string \"X\", expected struct SimulatorDevice")},
      {obj(R"(,"headers":[],"simulator":{"id":"U"})"), std::unexpected("missing field `name`")},
      // A parsed object is walked in key order: "body" comes before "url".
      {R"({"method":"GET","url":1,"headers":[],"body":2})",
       std::unexpected("invalid type: integer `2`, expected a sequence")},
      {obj(R"(,"headers":[],"version":{"a":[1]})"), get()},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_tree<RepeatRequest>(json::parse(c.in)), c.out) << c.in;
}

TEST(RepeatRequestReader, PositionalFormAndWrongShapes) {
  const struct {
    std::string in;
    Outcome<RepeatRequest> out;
  } cases[] = {
      {R"(["GET","http://a.test/",[],null,null,null])", get()},
      {R"(["GET","http://a.test/",[["A","b"]],[1],"c",["U","n"]])",
       RepeatRequest{"GET",
                     "http://a.test/",
                     {{"A", "b"}},
                     Bytes{1},
                     "c",
                     SimulatorDevice{"U", "n", {}, SimulatorFamily::Other}}},
      {R"(["GET","http://a.test/",[],null,null])",
       std::unexpected("invalid length 5, expected struct RepeatRequest with 6 elements")},
      {R"(["GET","http://a.test/",[]])",
       std::unexpected("invalid length 3, expected struct RepeatRequest with 6 elements")},
      {"[]", std::unexpected("invalid length 0, expected struct RepeatRequest with 6 elements")},
      {R"(["GET","http://a.test/",[],null,null,null,null])",
       std::unexpected("invalid length 7, expected fewer elements in array")},
      {R"(["GET",1,[],null,null,null])", std::unexpected("invalid type: integer `1`, expected a string")},
      {R"("GET")", std::unexpected("invalid type: string \"GET\", expected struct RepeatRequest")},
      {"null", std::unexpected("invalid type: unit value, expected struct RepeatRequest")},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_tree<RepeatRequest>(json::parse(c.in)), c.out) << c.in;
}

TEST(SettingsFileReaders, ProxySettings) {
  using P = ProxySettingsConfig;
  const struct {
    std::string in;
    Outcome<P> out;
  } cases[] = {
      {R"({"allowLan":false})", P{false, 4545, {}}},
      {"  \n{\"allowLan\":true}\n\n  ", P{true, 4545, {}}},
      {"{}", std::unexpected("missing field `allowLan` at line 1 column 2")},
      {R"({"allowLan":false,"port":0})", P{false, 0, {}}},
      {R"({"allowLan":false,"port":65535})", P{false, 65535, {}}},
      {R"({"allowLan":false,"port":65536})",
       std::unexpected("invalid value: integer `65536`, expected u16 at line 1 column 30")},
      {R"({"allowLan":false,"port":-1})",
       std::unexpected("invalid value: integer `-1`, expected u16 at line 1 column 27")},
      {R"({"allowLan":false,"port":"8080"})",
       std::unexpected("invalid type: string \"8080\", expected u16 at line 1 column 31")},
      {R"({"allowLan":false,"port":8080.0})",
       std::unexpected("invalid type: floating point `8080.0`, expected u16 at line 1 column 31")},
      {R"({"allowLan":false,"port":null})",
       std::unexpected("invalid type: unit value, expected u16 at line 1 column 29")},
      {R"({"allowLan":null})",
       std::unexpected("invalid type: unit value, expected a boolean at line 1 column 16")},
      {R"({"allowLan":false,"tlsPassthroughHosts":null})",
       std::unexpected("invalid type: unit value, expected a sequence at line 1 column 44")},
      {R"({"allowLan":false,"tlsPassthroughHosts":["a",1]})",
       std::unexpected("invalid type: integer `1`, expected a string at line 1 column 46")},
      {R"({"allowLan":false,"tlsPassthroughHosts":["a","a",""]})", P{false, 4545, {"a", "a", ""}}},
      {R"({"allowLan":false,"allowLan":true})",
       std::unexpected("duplicate field `allowLan` at line 1 column 28")},
      {R"({"version":{"a":[1]},"allowLan":true})", P{true, 4545, {}}},
      {"[true]", P{true, 4545, {}}},
      {R"([true,8080,["h"]])", P{true, 8080, {"h"}}},
      {"[]", std::unexpected(
                 "invalid length 0, expected struct ProxySettingsConfig with 3 elements at line 1 column 2")},
      {R"([true,1,[],2])", std::unexpected("trailing characters at line 1 column 12")},
      {R"({"allowLan":true} {"allowLan":true})", std::unexpected("trailing characters at line 1 column 19")},
      {"\"on\"", std::unexpected(
                     "invalid type: string \"on\", expected struct ProxySettingsConfig at line 1 column 4")},
  };
  for (const auto& c : cases) EXPECT_EQ(from_json_text<P>(c.in), c.out) << c.in;
}

TEST(SettingsFileReaders, McpSettingsAndToolSwitches) {
  using M = McpSettingsConfig;
  EXPECT_EQ(from_json_text<M>(R"({"enabled":true})"), (M{true, true}));
  EXPECT_EQ(from_json_text<M>(R"({"enabled":false,"hideSensitiveData":false})"), (M{false, false}));
  EXPECT_EQ(from_json_text<M>(R"({"hideSensitiveData":false})").error(),
            "missing field `enabled` at line 1 column 27");
  EXPECT_EQ(from_json_text<M>("[false]"), (M{false, true}));
  EXPECT_EQ(from_json_text<M>("[]").error(),
            "invalid length 0, expected struct McpSettingsConfig with 2 elements at line 1 column 2");
  EXPECT_EQ(from_json_text<M>(R"({"enabled":1})").error(),
            "invalid type: integer `1`, expected a boolean at line 1 column 12");

  const ScenarioToolStates two_on{true, false, false, false, false};
  const struct {
    std::string in;
    Outcome<ToolsEnabledConfig> config;
    std::string workspace_error;  // the same outcome read as WorkspaceToolsEnabled, when it differs
  } cases[] = {
      {R"({"mapLocalEnabled":true,"breakpointsEnabled":false})", ToolsEnabledConfig{two_on}, ""},
      {R"({"mapLocalEnabled":true})",
       std::unexpected("missing field `breakpointsEnabled` at line 1 column 24"), ""},
      {R"({"blockListEnabled":true})", std::unexpected("missing field `mapLocalEnabled` at line 1 column 25"),
       ""},
      {"[true,false]", ToolsEnabledConfig{two_on}, ""},
      {"[true,true,true,true,true]", ToolsEnabledConfig{{true, true, true, true, true}}, ""},
      {"[true]",
       std::unexpected(
           "invalid length 1, expected struct ToolsEnabledConfig with 5 elements at line 1 column 6"),
       "invalid length 1, expected struct WorkspaceToolsEnabled with 5 elements at line 1 column 6"},
      {"[true,true,true,true,true,true]", std::unexpected("trailing characters at line 1 column 27"), ""},
      {R"({"mapLocalEnabled":1,"breakpointsEnabled":true})",
       std::unexpected("invalid type: integer `1`, expected a boolean at line 1 column 20"), ""},
      {R"({"mapLocalEnabled":null,"breakpointsEnabled":true})",
       std::unexpected("invalid type: unit value, expected a boolean at line 1 column 23"), ""},
      {R"({"version":{"a":[1]},"mapLocalEnabled":true,"breakpointsEnabled":false})",
       ToolsEnabledConfig{two_on}, ""},
      {"3",
       std::unexpected("invalid type: integer `3`, expected struct ToolsEnabledConfig at line 1 column 1"),
       "invalid type: integer `3`, expected struct WorkspaceToolsEnabled at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_json_text<ToolsEnabledConfig>(c.in), c.config) << c.in;
    const auto workspace = from_json_text<WorkspaceToolsEnabled>(c.in);
    if (c.config) {
      EXPECT_EQ(workspace, WorkspaceToolsEnabled{c.config->switches}) << c.in;
    } else {
      EXPECT_EQ(workspace.error(), c.workspace_error.empty() ? c.config.error() : c.workspace_error) << c.in;
    }
  }
}

TEST(SettingsFileReaders, WrittenFilesReadBack) {
  const ProxySettingsConfig proxy{true, 8888, {"a.test", ""}};
  EXPECT_EQ(json_form::write_pretty(proxy),
            "{\n  \"allowLan\": true,\n  \"port\": 8888,\n  \"tlsPassthroughHosts\": [\n    \"a.test\",\n    "
            "\"\"\n  ]\n}");
  EXPECT_EQ(from_json_text<ProxySettingsConfig>(json_form::write_pretty(proxy)), proxy);
  EXPECT_EQ(json_form::write_compact(ProxySettingsConfig{}),
            R"({"allowLan":false,"port":4545,"tlsPassthroughHosts":[]})");
  EXPECT_EQ(json_form::write_compact(McpSettingsConfig{}), R"({"enabled":false,"hideSensitiveData":true})");
}

}  // namespace
}  // namespace corvane::models
