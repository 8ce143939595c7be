// The result records of the JSON tool commands and their JSON writers.

#include "json_tools/results.h"

#include "models/json_writer.h"

namespace corvane::json_tools {
namespace {

using models::JsonWriter;

// Turns the result records into JSON text by streaming keys and values through a JsonWriter into
// one string. Each object or array being written has its own `first` flag, handed to every key or
// element call of that level and then to the call that closes it. The records nest by sharing the
// helpers here: the statistics and tree nodes are written the same way whether they stand alone or
// inside a larger result.
void write_stats(JsonWriter& w, const JsonStats& s) {
  bool first = true;
  w.begin_object();
  const auto number = [&](std::string_view key, std::uint64_t value) {
    w.key(key, first);
    w.unsigned_integer(value);
  };
  number("nodes", s.nodes);
  number("maxDepth", s.max_depth);
  number("objects", s.objects);
  number("arrays", s.arrays);
  number("strings", s.strings);
  number("numbers", s.numbers);
  number("booleans", s.booleans);
  number("nulls", s.nulls);
  number("keys", s.keys);
  w.end_object(first);
}

std::string_view kind_text(JsonKind kind) {
  switch (kind) {
    case JsonKind::Object:
      return "object";
    case JsonKind::Array:
      return "array";
    case JsonKind::String:
      return "string";
    case JsonKind::Number:
      return "number";
    case JsonKind::Boolean:
      return "boolean";
    case JsonKind::Null:
      return "null";
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "null";
}

// The tree is at most 100,000 nodes but may be 256 levels deep; recursion is bounded by that depth.
void write_node(JsonWriter& w, const JsonTreeNode& n) {
  bool first = true;
  w.begin_object();
  w.key("path", first);
  w.string(n.path);
  // An element of an array carries an index and a member of an object a key; the root has neither,
  // and an absent one is left out rather than written as null.
  if (n.key) {
    w.key("key", first);
    w.string(*n.key);
  }
  if (n.index) {
    w.key("index", first);
    w.unsigned_integer(*n.index);
  }
  w.key("kind", first);
  w.string(kind_text(n.kind));
  w.key("preview", first);
  w.string(n.preview);
  // This is the size of the container in the document, so it can exceed the length of "children"
  // when the node budget ran out.
  w.key("childCount", first);
  w.unsigned_integer(n.child_count);
  w.key("children", first);
  bool first_child = true;
  w.begin_array();
  for (const auto& c : n.children) {
    w.element(first_child);
    write_node(w, c);
  }
  w.end_array(first_child);
  w.end_object(first);
}

}  // namespace

std::string QueryResult::to_json() const {
  std::string out;
  JsonWriter w(out);
  bool first = true;
  w.begin_object();
  w.key("matches", first);
  bool first_match = true;
  w.begin_array();
  for (const auto& m : matches) {
    w.element(first_match);
    // A new flag per match, since each match opens an object of its own.
    bool f = true;
    w.begin_object();
    if (m.path) {
      w.key("path", f);
      w.string(*m.path);
    }
    // The value is already rendered text and goes out as a JSON string, not as nested JSON.
    w.key("value", f);
    w.string(m.value);
    w.end_object(f);
  }
  w.end_array(first_match);
  w.key("truncated", first);
  w.boolean(truncated);
  w.end_object(first);
  return out;
}

std::string JsonStats::to_json() const {
  std::string out;
  JsonWriter w(out);
  write_stats(w, *this);
  return out;
}

std::string FormatResult::to_json() const {
  std::string out;
  JsonWriter w(out);
  bool first = true;
  w.begin_object();
  w.key("output", first);
  w.string(output);
  w.key("stats", first);
  write_stats(w, stats);
  w.end_object(first);
  return out;
}

std::string JsonTreeNode::to_json() const {
  std::string out;
  JsonWriter w(out);
  // The paths in a subtree written alone still start from the document's root.
  write_node(w, *this);
  return out;
}

std::string JsonTree::to_json() const {
  std::string out;
  JsonWriter w(out);
  bool first = true;
  w.begin_object();
  w.key("root", first);
  write_node(w, root);
  w.key("nodeCount", first);
  w.unsigned_integer(node_count);
  w.key("truncated", first);
  w.boolean(truncated);
  w.end_object(first);
  return out;
}

}  // namespace corvane::json_tools
