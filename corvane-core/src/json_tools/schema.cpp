// JSON Schema (draft 2020-12) inferred from a document.

#include "json_tools/schema.h"

#include "json_tools/document.h"

namespace corvane::json_tools::schema {
namespace {

// Infers a schema in two passes: the document is first reduced to a Shape, then the Shape is
// rendered as a schema value. The reduction works bottom-up, and the elements of an array are
// folded into a single shape by merging them one after another. Merging and pushing into a union
// call each other, which keeps a union flat with one variant per type. Objects count how often
// each property occurred, and rendering turns those counts into the list of required names.
constexpr std::string_view kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

Shape scalar(std::uint8_t kind) {
  Shape s;
  s.type = Shape::Type::Scalars;
  s.scalars = kind;
  return s;
}

// Keeps the rule that a Union has at least two variants: a lone one is returned as itself.
// `variants` must not be empty.
Shape single_or_union(std::vector<Shape> variants) {
  if (variants.size() == 1) return std::move(variants.front());
  Shape s;
  s.type = Shape::Type::Union;
  s.variants = std::move(variants);
  return s;
}

void append_property(ObjectShape& o, Property p) {
  o.properties.push_back(std::move(p));
  // The index key is a view of the name inside the list node, so it is taken after the push. List
  // nodes never move, which keeps both the view and the iterator valid as more properties are
  // added.
  auto it = std::prev(o.properties.end());
  o.index[it->name] = it;
}

Value type_value(std::string_view name) {
  return Value::string(std::string(name));
}

}  // namespace

Shape shape_of(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null:
      return scalar(kNull);
    case ValueKind::Boolean:
      return scalar(kBoolean);
    case ValueKind::Integer:
      return scalar(kInteger);
    case ValueKind::Number:
      return scalar(kNumber);
    case ValueKind::String:
      return scalar(kString);
    case ValueKind::Array: {
      // Starts as Unknown, which merge treats as neutral, so an empty array keeps Unknown items
      // and gets no "items" keyword.
      Shape items;
      for (const Value& item : value.items()) items = merge(std::move(items), shape_of(item));
      Shape s;
      s.type = Shape::Type::Array;
      s.items = std::make_unique<Shape>(std::move(items));
      return s;
    }
    case ValueKind::Object: {
      auto o = std::make_unique<ObjectShape>();
      // One object seen and a count of 1 per property: each starts as required and loses that once
      // merged with an object lacking it.
      o->objects = 1;
      for (const Member& m : value.members())
        append_property(*o, Property{std::string(m.key), shape_of(m.value), 1});
      Shape s;
      s.type = Shape::Type::Object;
      s.object = std::move(o);
      return s;
    }
  }
  return {};
}

// A property found in both is merged and moved to the end, and a new one is appended. Merging {a,
// d} into {a, b, c} gives the order b, c, a, d. Adding up `objects` along with the counts keeps
// the two comparable in render.
void merge_objects(ObjectShape& a, ObjectShape&& b) {
  a.objects += b.objects;
  for (Property& p : b.properties) {
    const auto found = a.index.find(p.name);
    if (found == a.index.end()) {
      append_property(a, std::move(p));
      continue;
    }
    Property held = std::move(*found->second);
    a.properties.erase(found->second);
    a.index.erase(found);
    held.count += p.count;
    held.shape = merge(std::move(held.shape), std::move(p.shape));
    append_property(a, std::move(held));
  }
}

void union_push(std::vector<Shape>& variants, Shape s) {
  if (s.type == Shape::Type::Union) {
    for (Shape& v : s.variants) union_push(variants, std::move(v));
    return;
  }
  for (Shape& held : variants) {
    // All scalar kinds share the type Scalars, so a string and a null end up in one variant with
    // two bits set, not in two variants.
    if (held.type == s.type) {
      held = merge(std::move(held), std::move(s));
      return;
    }
  }
  variants.push_back(std::move(s));
}

Shape merge(Shape a, Shape b) {
  using T = Shape::Type;
  // Unknown means nothing has been seen yet, so the other shape is the result unchanged.
  if (a.type == T::Unknown) return b;
  if (b.type == T::Unknown) return a;
  if (a.type == b.type && a.type != T::Union) {
    switch (a.type) {
      case T::Scalars:
        a.scalars |= b.scalars;
        return a;
      case T::Array:
        *a.items = merge(std::move(*a.items), std::move(*b.items));
        return a;
      case T::Object:
        merge_objects(*a.object, std::move(*b.object));
        return a;
      default:
        break;
    }
  }
  if (b.type == T::Union) {
    if (a.type == T::Union) {
      for (Shape& v : b.variants) union_push(a.variants, std::move(v));
      return single_or_union(std::move(a.variants));
    }
    union_push(b.variants, std::move(a));
    return single_or_union(std::move(b.variants));
  }
  if (a.type == T::Union) {
    union_push(a.variants, std::move(b));
    return single_or_union(std::move(a.variants));
  }
  // Two different types, neither of them a union, become a union with `a` first.
  std::vector<Shape> variants;
  variants.push_back(std::move(a));
  variants.push_back(std::move(b));
  return single_or_union(std::move(variants));
}

Value render(const Shape& shape) {
  std::vector<Member> out;
  switch (shape.type) {
    case Shape::Type::Unknown:
      break;
    case Shape::Type::Scalars: {
      std::uint8_t kinds = shape.scalars;
      // In JSON Schema "number" also accepts integers, so naming both would be redundant: [1, 2.5]
      // gives the bits 4 | 8 = 12, reduced to 8.
      if (kinds & kNumber) kinds &= static_cast<std::uint8_t>(~kInteger);
      std::vector<Value> names;
      constexpr std::pair<std::uint8_t, std::string_view> kNames[] = {{kNull, "null"},
                                                                      {kBoolean, "boolean"},
                                                                      {kInteger, "integer"},
                                                                      {kNumber, "number"},
                                                                      {kString, "string"}};
      for (const auto& [bit, name] : kNames) {
        if (kinds & bit) names.push_back(type_value(name));
      }
      // One kind is written as a plain string, several as an array: bits 1 | 4 give ["null",
      // "integer"].
      out.push_back(
          Member{"type", names.size() == 1 ? std::move(names.front()) : Value::array(std::move(names))});
      break;
    }
    case Shape::Type::Array:
      out.push_back(Member{"type", type_value("array")});
      if (shape.items->type != Shape::Type::Unknown) out.push_back(Member{"items", render(*shape.items)});
      break;
    case Shape::Type::Object: {
      out.push_back(Member{"type", type_value("object")});
      std::vector<Member> properties;
      std::vector<Value> required;
      for (const Property& p : shape.object->properties) {
        properties.push_back(Member{p.name, render(p.shape)});
        // Required means present in every merged object. For [{"a":1},{"a":2,"b":3}] two objects
        // were merged; a has count 2 and is required, b has count 1 and is not.
        if (p.count == shape.object->objects) required.push_back(Value::string(p.name));
      }
      out.push_back(Member{"properties", Value::object(std::move(properties))});
      if (!required.empty()) out.push_back(Member{"required", Value::array(std::move(required))});
      break;
    }
    case Shape::Type::Union: {
      std::vector<Value> any;
      for (const Shape& v : shape.variants) any.push_back(render(v));
      out.push_back(Member{"anyOf", Value::array(std::move(any))});
      break;
    }
  }
  return Value::object(std::move(out));
}

Value infer(const Value& document) {
  // Has to be a named local: the keys copied into `members` below are views into it until
  // Value::object copies their text.
  Value rendered = render(shape_of(document));
  std::vector<Member> members;
  members.push_back(Member{"$schema", Value::string(std::string(kMetaSchema))});
  for (const Member& m : rendered.members()) members.push_back(m);
  return Value::object(std::move(members));
}

}  // namespace corvane::json_tools::schema

namespace corvane::json_tools {

JsonToolsResult<std::string> extract_schema(std::string_view input, const FormatOptions& options) {
  auto root = document::parse(input);
  if (!root) return std::unexpected(root.error());
  auto render = document::render_options(options);
  render.sort_keys = false;
  return document::render(schema::infer(*root), render);
}

}  // namespace corvane::json_tools
