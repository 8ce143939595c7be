// The tool table as a whole: every row's schemas against what its reader and its answers do, and the
// catalog agents read from tools/list.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>

#include "mcp/tool_fixture.h"
#include "mcp/tools/catalog.h"
#include "models/json_schema.h"

namespace corvane::mcp::tools {
namespace {

using testing::Json;
using testing::ToolFixture;

// A value of the schema's type, made of its required members only.
Json sample_of(const Json& schema, const Json& root) {
  if (schema.contains("$ref")) {
    const std::string ref = schema.at("$ref");
    const std::string prefix = "#/$defs/";
    EXPECT_TRUE(ref.starts_with(prefix)) << ref;
    return sample_of(root.at("$defs").at(ref.substr(prefix.size())), root);
  }
  for (const char* list : {"allOf", "anyOf", "oneOf"})
    if (schema.contains(list)) return sample_of(schema.at(list).at(0), root);
  if (schema.contains("const")) return schema.at("const");
  if (schema.contains("enum")) return schema.at("enum").at(0);
  Json type = schema.at("type");
  if (type.is_array()) type = type.at(0) == "null" ? type.at(1) : type.at(0);
  if (type == "string") return "x";
  if (type == "boolean") return true;
  if (type == "integer") return 1;
  if (type == "number") return 1.5;
  if (type == "array") return Json::array();
  Json out = Json::object();
  for (const auto& key : schema.value("required", Json::array()))
    out[key.get<std::string>()] = sample_of(schema.at("properties").at(key.get<std::string>()), root);
  return out;
}

std::set<std::string> required_of(const Json& schema) {
  std::set<std::string> out;
  for (const auto& key : schema.value("required", Json::array())) out.insert(key.get<std::string>());
  return out;
}

// Every "$ref" of the document names one of its definitions.
void expect_refs_resolve(const Json& node, const Json& root) {
  if (node.is_object()) {
    if (const auto ref = node.find("$ref"); ref != node.end()) {
      const std::string text = *ref;
      ASSERT_TRUE(text.starts_with("#/$defs/")) << text;
      EXPECT_TRUE(root.contains("$defs") && root.at("$defs").contains(text.substr(8))) << text;
    }
    for (const auto& [key, value] : node.items()) expect_refs_resolve(value, root);
  } else if (node.is_array()) {
    for (const auto& value : node) expect_refs_resolve(value, root);
  }
}

using ToolTableTest = ToolFixture;

// Walks the whole table: arguments start empty and gain each key the reader reports missing, until
// the tool runs. The keys asked for must be exactly the schema's required ones, and the answer must
// hold every key its output schema requires.
TEST_F(ToolTableTest, EveryRowsRequiredKeysAreTheOnesItsReaderAsksFor) {
  const std::string missing_prefix = "failed to deserialize parameters: missing field `";
  ASSERT_FALSE(handler->registry().list().empty());
  for (const ToolAttributes* tool : handler->registry().list()) {
    SCOPED_TRACE(std::string(tool->name));
    const Json& input = *tool->input_schema;
    Json arguments = Json::object();
    // Optional keys only: the defaults would listen on 4545 and point the machine's proxy at it.
    if (tool->name == "corvane_proxy_start") arguments = {{"port", 0}, {"configureSystemProxy", false}};
    std::set<std::string> asked;
    std::optional<CallToolResult> answer;
    for (int round = 0; round < 32 && !answer; ++round) {
      const auto outcome = call(std::string(tool->name), arguments.dump() + "");
      if (outcome) {
        answer = *outcome;
        break;
      }
      const std::string& message = outcome.error().message;
      ASSERT_EQ(outcome.error().code, kInvalidParams);
      ASSERT_TRUE(message.starts_with(missing_prefix)) << message;
      const std::string key =
          message.substr(missing_prefix.size(), message.size() - missing_prefix.size() - 1);
      ASSERT_TRUE(asked.insert(key).second) << key;
      ASSERT_TRUE(input.at("properties").contains(key)) << key;
      arguments[key] = sample_of(input.at("properties").at(key), input);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(asked, required_of(input));

    // The default shape: the text alone, which is the structured form written compactly.
    ASSERT_EQ(answer->content.size(), 1u);
    EXPECT_FALSE(answer->structured_content);
    const Json written = Json::parse(answer->content[0].text);
    for (const auto& key : required_of(*tool->output_schema)) EXPECT_TRUE(written.contains(key)) << key;
    for (const auto& [key, value] : written.items())
      EXPECT_TRUE(tool->output_schema->at("properties").contains(key)) << key;
  }
}

TEST_F(ToolTableTest, SchemasAreDraft2020DocumentsNamedAfterTheirRecords) {
  for (const ToolAttributes* tool : handler->registry().list()) {
    SCOPED_TRACE(std::string(tool->name));
    for (const auto& [schema, record] : {std::pair{tool->input_schema, tool->input_record},
                                         std::pair{tool->output_schema, tool->output_record}}) {
      EXPECT_EQ(schema->at("$schema"), "https://json-schema.org/draft/2020-12/schema");
      EXPECT_EQ(schema->at("title"), record);
      EXPECT_EQ(schema->at("type"), "object");
      EXPECT_TRUE(schema->at("description").is_string());
      expect_refs_resolve(*schema, *schema);
      EXPECT_FALSE(schema->contains("definitions"));
    }
  }
  // Named records sit under "$defs" and are referred to from there.
  const auto end = handler->get_tool("corvane_session_end");
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->input_schema->at("$defs").contains("QueryRuleGroup"));
  EXPECT_TRUE(end->output_schema->at("$defs").contains("SessionInfo"));
  EXPECT_TRUE(end->output_schema->at("$defs").contains("ResponseToolBreakdown"));
  EXPECT_EQ(end->input_schema->at("properties").at("sessionId"),
            (Json{{"type", {"string", "null"}},
                  {"default", nullptr},
                  {"description", "Session to close. Defaults to the open session."}}));
  const auto add = handler->get_tool("corvane_ssl_addHost");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->input_schema->at("properties").at("enabled").at("default"), true);
  EXPECT_FALSE(add->input_schema->contains("$defs"));
}

// Each integer format under the names of the properties that carry it, through optional, list and
// union wrappers; the narrow ones must also say their maximum.
void collect_formats(const Json& node, const std::string& key,
                     std::map<std::string, std::set<std::string>>& out) {
  if (node.is_array()) {
    for (const auto& item : node) collect_formats(item, key, out);
    return;
  }
  if (!node.is_object()) return;
  if (const auto format = node.find("format");
      format != node.end() && format->get<std::string>() != "date-time") {
    out[*format].insert(key);
    if (*format == "uint16") {
      EXPECT_EQ(node.value("maximum", Json()), 65535) << key;
    }
    if (*format == "uint8") {
      EXPECT_EQ(node.value("maximum", Json()), 255) << key;
    }
  }
  for (const auto& [member, value] : node.items()) {
    if (member == "properties") {
      for (const auto& [name, schema] : value.items()) collect_formats(schema, name, out);
    } else {
      collect_formats(value, key, out);
    }
  }
}

TEST_F(ToolTableTest, CountsAreUintAndOnlyFixedWidthQuantitiesUint64) {
  std::map<std::string, std::set<std::string>> formats;
  for (const ToolAttributes* tool : handler->registry().list()) {
    collect_formats(*tool->input_schema, "", formats);
    collect_formats(*tool->output_schema, "", formats);
  }
  EXPECT_EQ(formats["uint64"], (std::set<std::string>{"bytes", "holdMs", "requestDelayMs", "responseDelayMs",
                                                      "sequence", "stopAfterSecs"}));
  for (const char* count : {"limit", "offset", "totalCount", "bodySizeLimit", "requestCount", "created",
                            "hitCount", "byteLength", "enabledRuleCount", "mapLocal", "entryCount"})
    EXPECT_TRUE(formats["uint"].contains(count)) << count;
  EXPECT_TRUE(formats["uint16"].contains("port"));
  std::set<std::string> known;
  for (const auto& [format, keys] : formats) known.insert(format);
  EXPECT_EQ(known, (std::set<std::string>{"double", "int32", "int64", "uint", "uint16", "uint64", "uint8"}));
}

TEST_F(ToolTableTest, ToolsSharingARecordShareItsSchemaAndNamesAreExact) {
  const auto end = handler->get_tool("corvane_session_end");
  const auto summary = handler->get_tool("corvane_session_summary");
  ASSERT_TRUE(end && summary);
  EXPECT_EQ(end->output_schema.get(), summary->output_schema.get());
  EXPECT_NE(end->input_schema.get(), summary->input_schema.get());
  const auto get_mode = handler->get_tool("corvane_passthrough_getMode");
  const auto set_mode = handler->get_tool("corvane_passthrough_setMode");
  EXPECT_EQ(get_mode->output_schema.get(), set_mode->output_schema.get());
  // A second handler holds the very same schema objects.
  auto other = CorvaneToolHandler::create(built.state);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->get_tool("corvane_session_end")->input_schema.get(), end->input_schema.get());

  EXPECT_FALSE(handler->get_tool("corvane_ssl_addhost"));
  EXPECT_FALSE(handler->get_tool("corvane_ssl_addHost "));
  EXPECT_EQ(end->kind, ToolKind::Sync);
  EXPECT_EQ(end->runs, ToolRuns::BlockingPool);
  EXPECT_EQ(handler->get_tool("corvane_ssl_listHosts")->runs, ToolRuns::Runtime);
}

TEST_F(ToolTableTest, ToolsListIsSortedWithTransportArgumentsAndNoOutputSchemas) {
  const Json listed = handler->list_tools();
  ASSERT_EQ(listed.size(), 1u);
  const Json& tools = listed.at("tools");
  ASSERT_EQ(tools.size(), handler->registry().size());
  const std::regex name_form("corvane_[A-Za-z]+_[A-Za-z]+");
  std::string previous;
  for (const Json& tool : tools) {
    const std::string name = tool.at("name");
    SCOPED_TRACE(name);
    EXPECT_LT(previous, name);
    previous = name;
    EXPECT_TRUE(std::regex_match(name, name_form));
    EXPECT_GE(name.size(), 18u);
    EXPECT_LE(name.size(), 38u);
    EXPECT_EQ(tool.size(), 3u);  // name, description, inputSchema
    EXPECT_EQ(tool.at("description"), handler->get_tool(name)->description);
    const Json& properties = tool.at("inputSchema").at("properties");
    EXPECT_EQ(properties.at("responseShape"), (Json{{"type", "string"},
                                                    {"enum", {"text", "structured", "both"}},
                                                    {"description", "Result delivery. Defaults to text."}}));
    EXPECT_EQ(
        properties.at("includeOutputSchema"),
        (Json{{"type", "boolean"}, {"description", "Append this tool's output schema to the result."}}));
    for (const auto& key : tool.at("inputSchema").value("required", Json::array())) {
      EXPECT_NE(key, "responseShape");
      EXPECT_NE(key, "includeOutputSchema");
    }
    // The registry's own schema is untouched.
    EXPECT_FALSE(handler->get_tool(name)->input_schema->at("properties").contains("responseShape"));
  }
  // Nullable inputs are advertised as anyOf.
  const auto end = std::find_if(tools.begin(), tools.end(),
                                [](const Json& t) { return t.at("name") == "corvane_session_end"; });
  ASSERT_NE(end, tools.end());
  EXPECT_EQ(end->at("inputSchema").at("properties").at("sessionId"),
            (Json{{"anyOf", {{{"type", "string"}}, {{"type", "null"}}}},
                  {"default", nullptr},
                  {"description", "Session to close. Defaults to the open session."}}));
  // Keys are written in byte order, and every session sees the same catalog.
  const std::string text = models::json_form::write_compact(listed);
  EXPECT_EQ(text, listed.dump());
  auto other = CorvaneToolHandler::create(built.state);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->list_tools(), listed);
}

// Counts the jobs handed to a real pool.
class CountingPool final : public base::BlockingPool {
 public:
  void post(Job job) override {
    ++posted;
    pool_.post(std::move(job));
  }
  std::atomic<int> posted{0};

 private:
  base::ThreadBlockingPool pool_{1};
};

TEST_F(ToolTableTest, BodiesMarkedForThePoolRunThereAndOthersDoNot) {
  // Outlives the runtime's threads, which may still be leaving its post when a call's answer is in.
  static CountingPool pool;
  const int before = pool.posted;
  auto counted = CorvaneToolHandler::create(built.state, &pool);
  ASSERT_TRUE(counted);
  const auto run = [&](std::string name, std::string arguments) {
    return runtime.run((*counted)->call_tool(std::move(name), std::move(arguments), RequestContext{}));
  };
  ASSERT_TRUE(run("corvane_ssl_listHosts", "{}"));
  ASSERT_TRUE(run("corvane_passthrough_getMode", "{}"));
  EXPECT_EQ(pool.posted - before, 0);
  ASSERT_TRUE(run("corvane_session_start", R"({"name":"n"})"));
  ASSERT_TRUE(run("corvane_session_summary", "{}"));
  EXPECT_EQ(pool.posted - before, 2);
  // An input that does not read never reaches the pool.
  EXPECT_FALSE(run("corvane_session_start", "{}"));
  EXPECT_EQ(pool.posted - before, 2);
}

}  // namespace
}  // namespace corvane::mcp::tools
