#pragma once
// The result records of the JSON tool commands and their JSON writers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::json_tools {

struct QueryMatch {
  std::optional<std::string> path;  // JSONPath matches only; jq outputs leave the key out
  std::string value;                // the node or output rendered with the options
  bool operator==(const QueryMatch&) const = default;
};

struct QueryResult {
  std::vector<QueryMatch> matches;
  bool truncated = false;
  std::string to_json() const;
};

struct JsonStats {
  std::uint64_t nodes = 0;
  std::uint64_t max_depth = 0;
  std::uint64_t objects = 0;
  std::uint64_t arrays = 0;
  std::uint64_t strings = 0;
  std::uint64_t numbers = 0;
  std::uint64_t booleans = 0;
  std::uint64_t nulls = 0;
  std::uint64_t keys = 0;
  bool operator==(const JsonStats&) const = default;
  std::string to_json() const;
};

struct FormatResult {
  std::string output;
  JsonStats stats;
  std::string to_json() const;
};

enum class JsonKind : std::uint8_t { Object, Array, String, Number, Boolean, Null };

struct JsonTreeNode {
  std::string path;
  std::optional<std::string> key;
  std::optional<std::uint64_t> index;
  JsonKind kind = JsonKind::Null;
  std::string preview;
  std::uint64_t child_count = 0;
  std::vector<JsonTreeNode> children;
  std::string to_json() const;
};

struct JsonTree {
  JsonTreeNode root;
  std::uint64_t node_count = 0;
  bool truncated = false;
  std::string to_json() const;
};

}  // namespace corvane::json_tools
