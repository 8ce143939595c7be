#pragma once
// JSON Schema (draft 2020-12) inferred from a document: the document is reduced to a Shape, merging
// the shapes of each array's elements into one as they are computed, and the shape is rendered.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json_tools/error.h"
#include "json_tools/value.h"

namespace corvane::json_tools::schema {

// Scalar kinds in their fixed order, as bits.
enum ScalarKind : std::uint8_t {
  kNull = 1,
  kBoolean = 2,
  kInteger = 4,
  kNumber = 8,
  kString = 16,
};

struct ObjectShape;

struct Shape {
  enum class Type : std::uint8_t { Unknown, Scalars, Array, Object, Union };
  Type type = Type::Unknown;
  std::uint8_t scalars = 0;             // Scalars
  std::unique_ptr<Shape> items;         // Array
  std::unique_ptr<ObjectShape> object;  // Object
  std::vector<Shape> variants;          // Union: two or more, one per type, in order of appearance
};

struct Property {
  std::string name;
  Shape shape;
  std::uint64_t count = 0;  // in how many of the merged objects it occurred
};

struct ObjectShape {
  std::list<Property> properties;  // in property order; re-appending one is O(1)
  std::unordered_map<std::string_view, std::list<Property>::iterator> index;  // views into `properties`
  std::uint64_t objects = 0;
};

Shape shape_of(const Value& value);
Shape merge(Shape a, Shape b);
void merge_objects(ObjectShape& a, ObjectShape&& b);
void union_push(std::vector<Shape>& variants, Shape s);
Value render(const Shape& shape);
// "$schema" first, then the rendered shape's members.
Value infer(const Value& document);

}  // namespace corvane::json_tools::schema

namespace corvane::json_tools {

// sortKeys is ignored: keywords and properties keep their order.
JsonToolsResult<std::string> extract_schema(std::string_view input, const FormatOptions& options);

}  // namespace corvane::json_tools
