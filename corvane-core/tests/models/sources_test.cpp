// Where traffic comes from, as JSON: hosts and devices with every key, SSL host file entries, and
// Simulator devices read, written and described by their schemas.
#include "models/sources.h"

#include <gtest/gtest.h>

#include "models/test_time.h"

#include "models/json_schema.h"

namespace corvane::models {
namespace {

using json_form::from_value_tree;
using json_form::to_value_tree;
using json_form::write_compact;
using json_form::write_pretty;
using nlohmann::json;

TEST(Sources, EveryKeyIsAlwaysWritten) {
  // A false flag is written out instead of being dropped as a default.
  EXPECT_EQ(write_compact(Source{"api.test", 1, false}),
            R"({"host":"api.test","requestCount":1,"isSecure":false})");
  // Two instants in the same second show how fractions are written: zero nanoseconds give no
  // fraction at all, while 5'000'000 ns give `.005`, without trailing zeros.
  const RemoteDevice device{
      "10.0.0.7", "10.0.0.7", "10.0.0.7", 1, testing::at(1714550400), testing::at(1714550400, 5'000'000)};
  EXPECT_EQ(write_compact(device),
            R"({"id":"10.0.0.7","name":"10.0.0.7","ipAddress":"10.0.0.7","requestCount":1,)"
            R"("firstSeen":"2024-05-01T08:00:00Z","lastSeen":"2024-05-01T08:00:00.005Z"})");
}

// The entry sets only id, host and the enabled flag. The remaining three keys therefore show the
// defaults: target type `host` and both times at the Unix epoch.
TEST(Sources, SslHostFileEntryIsPrettyWithAllSixKeys) {
  SslHost entry;
  entry.id = "e1";
  entry.host = "*.api.test";
  entry.enabled = true;
  // The vector gives a top-level array, and the raw string holds its exact line breaks and
  // two-space indents, so reindenting this literal breaks the test.
  EXPECT_EQ(write_pretty(std::vector<SslHost>{entry}), R"([
  {
    "id": "e1",
    "host": "*.api.test",
    "targetType": "host",
    "enabled": true,
    "createdAt": "1970-01-01T00:00:00Z",
    "updatedAt": "1970-01-01T00:00:00Z"
  }
])");
  // The second target type is checked through the value tree, where one key can be looked up
  // without comparing the whole text.
  entry.target_type = SslTargetType::Application;
  EXPECT_EQ(to_value_tree(entry)["targetType"], "application");
}

TEST(SimulatorDevice, OsIsLeftOutWhenAbsentAndFamilyAlwaysWritten) {
  // An absent `os` loses its key instead of being written as null, whereas `family` is written
  // even for `Other`, the value a reader would assume without it.
  EXPECT_EQ(write_compact(SimulatorDevice{"U1", "iPhone 17 Pro", std::nullopt, SimulatorFamily::Other}),
            R"({"id":"U1","name":"iPhone 17 Pro","family":"other"})");
  const SimulatorDevice ipad{"U2", "iPad", "iOS 26.0.1", SimulatorFamily::Tablet};
  EXPECT_EQ(write_compact(ipad), R"({"id":"U2","name":"iPad","os":"iOS 26.0.1","family":"tablet"})");
  // `nlohmann::json` keeps object keys sorted, so the tree dumps `family` first. Field order
  // survives only in the direct text form above, which is why key order has to be tested there.
  EXPECT_EQ(to_value_tree(ipad).dump(), R"({"family":"tablet","id":"U2","name":"iPad","os":"iOS 26.0.1"})");
}

// Only `id` and `name` are needed, in both the object and the array form. Each row is read from a
// parsed tree and compared with a device or an exact error.
TEST(SimulatorDevice, ReadsFromAValueTree) {
  using D = SimulatorDevice;
  // The shared tail lists the variants in their declared order, so adding or moving a family
  // changes this one string.
  const std::string kFamilies = "expected one of `phone`, `tablet`, `watch`, `tv`, `vision`, `other`";
  // Null means "absent" for `os` but is a type error for `family`, which must be left out to get
  // `Other`. Unknown keys such as `x` are skipped, yet a fifth array element is refused. For
  // `["U"]` the error names the full count of 4, although two elements are enough to read a
  // device.
  const struct {
    std::string_view in;
    std::expected<D, std::string> out;
  } cases[] = {
      {R"({"id":"U","name":"n"})", D{"U", "n", std::nullopt, SimulatorFamily::Other}},
      {R"({"id":"U","name":"n","os":null,"family":"watch","x":1})",
       D{"U", "n", std::nullopt, SimulatorFamily::Watch}},
      {R"({"id":"U","name":"n","family":{"vision":null}})",
       D{"U", "n", std::nullopt, SimulatorFamily::Vision}},
      {R"(["U","n"])", D{"U", "n", std::nullopt, SimulatorFamily::Other}},
      {R"(["U","n","iOS 18",{"tv":null}])", D{"U", "n", "iOS 18", SimulatorFamily::Tv}},
      {R"({"name":"n"})", std::unexpected("missing field `id`")},
      {R"({"id":"U"})", std::unexpected("missing field `name`")},
      {R"({"id":"U","name":"n","family":"ipad"})", std::unexpected("unknown variant `ipad`, " + kFamilies)},
      {R"({"id":"U","name":"n","family":"Phone"})", std::unexpected("unknown variant `Phone`, " + kFamilies)},
      {R"({"id":"U","name":"n","family":null})",
       std::unexpected("invalid type: unit value, expected string or map")},
      {R"(["U"])", std::unexpected("invalid length 1, expected struct SimulatorDevice with 4 elements")},
      {R"(["U","n",null,"tv",1])", std::unexpected("invalid length 5, expected fewer elements in array")},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_tree<D>(json::parse(c.in)), c.out) << c.in;
}

// The input and output schemas describe the same type and differ only in which keys are required.
TEST(SimulatorDevice, SchemasForInputAndOutput) {
  const json kFamily = json::parse(R"({
    "type": "string",
    "enum": ["phone", "tablet", "watch", "tv", "vision", "other"],
    "description": "The kind of device a Simulator simulates, which picks its icon."
  })");
  // The `allOf` around the single reference lets `default` stand beside it, since JSON Schema
  // drafts up to 7 ignore keywords placed next to a `$ref`. `family` has a default, so input does
  // not require it.
  const json kDevice = json::parse(R"({
    "type": "object",
    "description": "The Simulator device a request came from.\n\nOne per device, not per app: an app keeps its own name inside a Simulator\n(pattern 37), so two Simulators running the same app are told apart only\nby this.",
    "properties": {
      "id": {"type": "string", "description": "The device's UDID: unique per device and stable across boots."},
      "name": {"type": "string", "description": "The name Xcode shows for the device, such as \"iPhone 17 Pro\"."},
      "os": {"type": ["string", "null"], "description": "The OS the device runs, such as \"iOS 26.0.1\", when it is known."},
      "family": {"allOf": [{"$ref": "#/definitions/SimulatorFamily"}], "default": "other"}
    },
    "required": ["id", "name"]
  })");
  json_form::SchemaBuilder input(json_form::SchemaMode::Input);
  // This call returns a bare reference and records the definition as a side effect, so it must run
  // before `definitions()` is examined below.
  EXPECT_EQ(input.schema_of<SimulatorDevice>(), json::parse(R"({"$ref":"#/definitions/SimulatorDevice"})"));
  EXPECT_EQ(input.definitions().at("SimulatorDevice"), kDevice);
  // The family was never asked for directly. It is registered because the device refers to it.
  EXPECT_EQ(input.definitions().at("SimulatorFamily"), kFamily);

  json_form::SchemaBuilder output(json_form::SchemaMode::Output);
  json device_out = kDevice;
  // Output requires `family` because the writer emits it every time, while `os` stays optional
  // because its key can be left out. The list of three strings becomes a JSON array.
  device_out["required"] = {"id", "name", "family"};
  EXPECT_EQ(output.definition_of<SimulatorDevice>(), device_out);
}

}  // namespace
}  // namespace corvane::models
