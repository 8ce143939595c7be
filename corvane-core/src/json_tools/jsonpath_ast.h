#pragma once
// The syntax tree of a JSONPath expression (RFC 9535 with the deviations the parser documents).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json_tools/value.h"

namespace corvane::json_tools::jsonpath {

struct Logical;
struct FunctionCall;

struct Selector {
  enum class Type : std::uint8_t { Name, Wildcard, Index, Slice, Filter };
  Type type = Type::Wildcard;
  std::string name;                   // Name: the decoded member name
  std::int64_t index = 0;             // Index
  std::optional<std::int64_t> start;  // Slice
  std::optional<std::int64_t> end;
  std::int64_t step = 1;            // never 0
  std::unique_ptr<Logical> filter;  // Filter
};

struct Segment {
  bool descendant = false;
  std::vector<Selector> selectors;  // never empty
};

// A query inside a filter, from the root ($) or from the current node (@).
struct Relative {
  bool from_root = false;
  std::vector<Segment> segments;

  // Every segment a child segment with one name or index selector.
  bool singular() const;
};

struct Query {
  std::vector<Segment> segments;
};

enum class Function : std::uint8_t { Length, Count, Match, Search, Value };

struct Comparable {
  enum class Type : std::uint8_t { Literal, Query, Function };
  Type type = Type::Literal;
  json_tools::Value literal;
  Relative query;
  std::unique_ptr<FunctionCall> call;
};

// Function arguments are comparables.
using Argument = Comparable;

struct FunctionCall {
  Function function = Function::Length;
  std::vector<Argument> arguments;
};

enum class CompareOp : std::uint8_t { Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual };

struct Logical {
  enum class Type : std::uint8_t { Or, And, Not, Compare, Test };
  Type type = Type::Test;
  std::unique_ptr<Logical> left;  // Or, And, Not
  std::unique_ptr<Logical> right;
  CompareOp op = CompareOp::Equal;
  Comparable lhs;  // Compare; Test holds its query or function call here
  Comparable rhs;
};

}  // namespace corvane::json_tools::jsonpath
