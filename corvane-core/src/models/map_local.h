#pragma once
// The Map Local rule: answers a matching request itself, from a local file, inline text or a remote URL.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/canonical_rule.h"
#include "models/rule_common.h"

namespace corvane::models {

enum class MapLocalSourceType : uint8_t { LocalFile, RemoteUrl, Inline };

// How a condition compares the value it selected out of the request.
enum class MapLocalConditionOp : uint8_t { Equals, Exists, Absent };

}  // namespace corvane::models

namespace corvane::models::json_form {

template <>
struct EnumForm<MapLocalSourceType> {
  static constexpr std::string_view kName = "MapLocalSourceType";
  static constexpr std::array<std::string_view, 3> kSpellings = {"localFile", "remoteUrl", "inline"};
};

template <>
struct EnumForm<MapLocalConditionOp> {
  static constexpr std::string_view kName = "MapLocalConditionOp";
  static constexpr std::array<std::string_view, 3> kSpellings = {"equals", "exists", "absent"};
  // Buffered content may give the position (0 equals, 1 exists, 2 absent).
  static constexpr bool kBufferedIndex = true;
  static constexpr std::string_view kDoc[] = {
      "How a [`MapLocalCondition`] or [`MapLocalJsonPathCondition`] compares the",
      "value it selected out of the request.",
  };
  static constexpr std::string_view kEqualsDoc[] = {"Present and exactly equal to the configured value."};
  static constexpr std::string_view kExistsDoc[] = {"Present with any value."};
  static constexpr std::string_view kAbsentDoc[] = {"Not present at all."};
  static constexpr std::array<Lines, 3> kValueDocs = {kEqualsDoc, kExistsDoc, kAbsentDoc};
};

}  // namespace corvane::models::json_form

namespace corvane::models {

// A response header of the answer; replaces a same-named header of the source.
struct MapLocalHeader {
  std::string name;
  std::string value;

  static constexpr std::string_view kName = "MapLocalHeader";
  static constexpr std::string_view kDoc[] = {
      "A response header sent with a mocked Map Local response.",
      "",
      "Modelled as a named pair rather than a tuple so it reads the same in the",
      "persisted rule files, the MCP schema, and the panel's editor rows.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"name"}, self.name);
    visit(json_form::Field{"value"}, self.value);
  }
  friend bool operator==(const MapLocalHeader&, const MapLocalHeader&) = default;
};

// A condition on a query parameter or request header ("value" is used only with equals).
struct MapLocalCondition {
  std::string name{};  // header names compare case-insensitively, query parameter names do not
  MapLocalConditionOp op = MapLocalConditionOp::Equals;
  std::string value{};

  static constexpr std::string_view kName = "MapLocalCondition";
  static constexpr std::string_view kDoc[] = {"A condition on a named query parameter or request header."};
  static constexpr std::string_view kNameDoc[] = {
      "Query parameter or header name. Header names compare",
      "case-insensitively; query parameter names do not.",
  };
  static constexpr std::string_view kValueDoc[] = {"Expected value. Ignored unless `op` is `equals`."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"name", Write::Always, Read::Required, kNameDoc}, self.name);
    visit(Field{"op", Write::Always, Read::Default}, self.op);
    visit(Field{"value", Write::Always, Read::Default, kValueDoc}, self.value);
  }
  friend bool operator==(const MapLocalCondition&, const MapLocalCondition&) = default;
};

// A condition on a JSON value inside the request body.
struct MapLocalJsonPathCondition {
  std::string path{};  // "user.email", "items[0].id"; a leading "$." is ignored
  MapLocalConditionOp op = MapLocalConditionOp::Equals;
  nlohmann::json value{};  // any JSON value; a string also matches the equal number or boolean

  static constexpr std::string_view kName = "MapLocalJsonPathCondition";
  static constexpr std::string_view kDoc[] = {"A condition on a JSON value inside the request body."};
  static constexpr std::string_view kPathDoc[] = {
      "Path into the request body, e.g. `user.email` or `items[0].id`. A",
      "leading `$.` is accepted and ignored.",
  };
  static constexpr std::string_view kValueDoc[] = {
      "Expected value. Ignored unless `op` is `equals`. A JSON string also",
      "matches the equivalent number or boolean (`\"42\"` matches `42`) so a",
      "fixture written with string values keeps working.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"path", Write::Always, Read::Required, kPathDoc}, self.path);
    visit(Field{"op", Write::Always, Read::Default}, self.op);
    visit(Field{"value", Write::Always, Read::Default, kValueDoc}, self.value);
  }
  friend bool operator==(const MapLocalJsonPathCondition&, const MapLocalJsonPathCondition&) = default;
};

// Extra request conditions; all must hold. A match with no condition is written {}.
struct MapLocalMatch {
  std::vector<MapLocalCondition> query_params{};
  std::vector<MapLocalCondition> headers{};
  std::optional<std::string> body_contains{};  // compared on the body's lossy UTF-8 form
  std::vector<MapLocalJsonPathCondition> body_json_path{};

  static constexpr std::string_view kName = "MapLocalMatch";
  static constexpr std::string_view kDoc[] = {
      "Extra request conditions layered on a rule's URL pattern and method filter.",
      "",
      "Every listed condition must hold for the rule to answer, which is what lets",
      "one endpoint carry several fixtures: `?page=1` vs `?page=2`, valid vs",
      "invalid credentials, authenticated vs anonymous.",
  };
  static constexpr std::string_view kBodyContainsDoc[] = {
      "Substring the request body must contain, compared on the body's lossy",
      "UTF-8 form.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"queryParams", Write::WhenNotEmpty, Read::Default}, self.query_params);
    visit(Field{"headers", Write::WhenNotEmpty, Read::Default}, self.headers);
    visit(Field{"bodyContains", Write::WhenPresent, Read::Default, kBodyContainsDoc}, self.body_contains);
    visit(Field{"bodyJsonPath", Write::WhenNotEmpty, Read::Default}, self.body_json_path);
  }
  friend bool operator==(const MapLocalMatch&, const MapLocalMatch&) = default;
};

struct MapLocalRule {
  RuleCommon common;
  MapLocalSourceType source_type = MapLocalSourceType::LocalFile;
  // The three sources are kept whatever source_type says; it only picks the one the answer uses.
  std::string local_path;
  std::optional<std::string> remote_url;
  std::optional<std::string> body;
  std::optional<uint16_t> status_code;  // absent: 200 for file and inline, the remote status passes through
  std::vector<MapLocalHeader> response_headers;
  std::optional<MapLocalMatch> match;

  CanonicalSourceType canonical_source_type() const { return static_cast<CanonicalSourceType>(source_type); }

  static constexpr std::string_view kName = "MapLocalRule";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    rule_fields::head(self.common, visit);
    visit(Field{"sourceType", Write::Always, Read::Default}, self.source_type);
    visit(Field{"localPath", Write::Always, Read::Default}, self.local_path);
    visit(Field{"remoteUrl", Write::WhenPresent, Read::Default}, self.remote_url);
    visit(Field{"body", Write::WhenPresent, Read::Default}, self.body);
    visit(Field{"statusCode", Write::WhenPresent, Read::Default}, self.status_code);
    visit(Field{"responseHeaders", Write::WhenNotEmpty, Read::Default}, self.response_headers);
    visit(Field{"match", Write::WhenPresent, Read::Default}, self.match);
    rule_fields::enabled(self.common, visit);
    rule_fields::method(self.common, visit);
    rule_fields::tail(self.common, visit);
  }
  friend bool operator==(const MapLocalRule&, const MapLocalRule&) = default;
};

static_assert(static_cast<int>(CanonicalSourceType::LocalFile) ==
                  static_cast<int>(MapLocalSourceType::LocalFile) &&
              static_cast<int>(CanonicalSourceType::RemoteUrl) ==
                  static_cast<int>(MapLocalSourceType::RemoteUrl) &&
              static_cast<int>(CanonicalSourceType::Inline) == static_cast<int>(MapLocalSourceType::Inline));

}  // namespace corvane::models
