#pragma once
// JSON Schemas of records, generated from the same field lists as their writers and readers. Records,
// tagged records and enumerations become named definitions referred to by "$ref". The default dialect
// keeps them under "definitions" (draft 7, what the record tests and the IPC schemas read); the MCP tool
// catalog asks for draft 2020-12, whose definitions sit under "$defs" and whose fixed-length arrays use
// "prefixItems".

#include <limits>
#include <string>

#include "models/json_form.h"

namespace corvane::models::json_form {

// Input schemas describe what a tool reads (a field with a default is optional); output schemas what it
// returns (a field with a default that is always written is required).
enum class SchemaMode : uint8_t { Input, Output };

enum class SchemaDialect : uint8_t { Draft7, Draft2020_12 };

// The standard meta-schema URI of draft 2020-12.
inline constexpr std::string_view kDraft2020_12MetaSchema = "https://json-schema.org/draft/2020-12/schema";

std::string join_lines(Lines lines);

// {"anyOf": [string, number, boolean, null, object, array]}: a field that holds any JSON value.
nlohmann::json any_json_value_schema();

class SchemaBuilder {
 public:
  explicit SchemaBuilder(SchemaMode mode, SchemaDialect dialect = SchemaDialect::Draft7)
      : mode_(mode), dialect_(dialect) {}

  // The schema of T; a named type is added to definitions() and referred to.
  template <class T>
  nlohmann::json schema_of();

  // The named definition of T itself, in place.
  template <class T>
  nlohmann::json definition_of() {
    const auto r = schema_of<T>();
    const std::string path = r.at("$ref");
    return definitions_.at(path.substr(path.rfind('/') + 1));
  }

  const nlohmann::json& definitions() const { return definitions_; }

  // A whole schema document for the record R: R's own object schema at the top, with "title" its name,
  // "$schema" the draft 2020-12 meta-schema URI and "$defs" the definitions it needed (left out when it
  // needed none). R itself is not among the definitions unless it refers to itself. Only a builder of
  // the 2020-12 dialect writes documents (see document_schema below).
  template <Record R>
  nlohmann::json root_schema() {
    nlohmann::json out = record_schema<R>();
    out["title"] = std::string(R::kName);
    out["$schema"] = std::string(kDraft2020_12MetaSchema);
    if (!definitions_.empty()) out["$defs"] = definitions_;
    return out;
  }

 private:
  nlohmann::json ref(std::string_view name) const {
    const std::string_view path = dialect_ == SchemaDialect::Draft7 ? "#/definitions/" : "#/$defs/";
    return {{"$ref", std::string(path) + std::string(name)}};
  }

  template <class T>
  nlohmann::json named(nlohmann::json (SchemaBuilder::*build)()) {
    std::string name;
    if constexpr (SpelledEnum<T>) {
      name = EnumForm<T>::kName;
    } else {
      name = T::kName;
    }
    if (!definitions_.contains(name)) {
      definitions_[name] = nullptr;  // placeholder: a type that refers to itself stops here
      definitions_[name] = (this->*build)();
    }
    return ref(name);
  }

  template <class R>
  void add_properties(const R& defaults, nlohmann::json& properties, nlohmann::json& required) {
    R::json_fields(defaults, [&](const Field& f, const auto& value) {
      using M = std::remove_cvref_t<decltype(value)>;
      const bool outer = exact_width_;
      exact_width_ = f.exact_width;
      nlohmann::json s = schema_of<M>();
      exact_width_ = outer;
      const bool has_default = f.read == Read::Default && f.write == Write::Always;
      if (s.contains("$ref") && (!f.doc.empty() || has_default)) s = {{"allOf", nlohmann::json::array({s})}};
      if (!f.doc.empty()) s["description"] = join_lines(f.doc);
      if (has_default) s["default"] = to_value_tree(value);
      properties[std::string(f.key)] = std::move(s);
      if (f.read == Read::Required || (mode_ == SchemaMode::Output && has_default))
        required.push_back(std::string(f.key));
    });
  }

  // `tag_field` is the key that holds a tagged record's variant spelling.
  template <class R>
  nlohmann::json object_schema(const R& defaults, std::optional<std::string_view> tag,
                               std::string_view tag_field = "type") {
    nlohmann::json out = {{"type", "object"}};
    if constexpr (requires { R::kDoc; }) out["description"] = join_lines(R::kDoc);
    auto properties = nlohmann::json::object();
    auto required = nlohmann::json::array();
    if (tag) {
      properties[std::string(tag_field)] = {{"type", "string"}, {"const", std::string(*tag)}};
      required.push_back(std::string(tag_field));
    }
    add_properties(defaults, properties, required);
    out["properties"] = std::move(properties);
    if (!required.empty()) out["required"] = std::move(required);
    return out;
  }

  template <class R>
  nlohmann::json record_schema() {
    return object_schema(R{}, std::nullopt);
  }

  template <class T>
  nlohmann::json tagged_schema() {
    using Variant = decltype(T::value);
    auto one_of = nlohmann::json::array();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((one_of.push_back(object_schema(std::variant_alternative_t<I, Variant>{},
                                       std::variant_alternative_t<I, Variant>::kTag, tag_key<T>()))),
       ...);
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>{});
    nlohmann::json out = nlohmann::json::object();
    if constexpr (requires { T::kDoc; }) out["description"] = join_lines(T::kDoc);
    out["oneOf"] = std::move(one_of);
    return out;
  }

  // A type that writes its own schema (an untagged union) through `static json json_schema(SchemaBuilder&)`.
  template <class T>
  nlohmann::json custom_schema() {
    return T::json_schema(*this);
  }

  template <class E>
  nlohmann::json enum_schema() {
    using Form = EnumForm<E>;
    nlohmann::json out = nlohmann::json::object();
    if constexpr (requires { Form::kDoc; }) out["description"] = join_lines(Form::kDoc);
    if constexpr (requires { Form::kValueDocs; }) {
      // Values without a description of their own share one leading "enum" alternative.
      auto one_of = nlohmann::json::array();
      auto plain = nlohmann::json::array();
      for (std::size_t i = 0; i < Form::kSpellings.size(); ++i)
        if (Form::kValueDocs[i].empty()) plain.push_back(std::string(Form::kSpellings[i]));
      if (!plain.empty()) one_of.push_back({{"type", "string"}, {"enum", std::move(plain)}});
      for (std::size_t i = 0; i < Form::kSpellings.size(); ++i) {
        if (Form::kValueDocs[i].empty()) continue;
        one_of.push_back({{"type", "string"},
                          {"const", std::string(Form::kSpellings[i])},
                          {"description", join_lines(Form::kValueDocs[i])}});
      }
      out["oneOf"] = std::move(one_of);
    } else {
      out["type"] = "string";
      auto values = nlohmann::json::array();
      for (const auto name : Form::kSpellings) values.push_back(std::string(name));
      out["enum"] = std::move(values);
    }
    return out;
  }

  SchemaMode mode_;
  SchemaDialect dialect_;
  bool exact_width_ = false;  // the field being written is marked exact_width
  nlohmann::json definitions_ = nlohmann::json::object();
};

template <class T>
nlohmann::json SchemaBuilder::schema_of() {
  using J = nlohmann::json;
  if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (SpelledEnum<T>) {
    return named<T>(&SchemaBuilder::enum_schema<T>);
  } else if constexpr (std::is_integral_v<T>) {
    const std::string bits = std::to_string(sizeof(T) * 8);
    J out = {{"type", "integer"}, {"format", (std::is_signed_v<T> ? "int" : "uint") + bits}};
    if constexpr (std::is_unsigned_v<T>) {
      out["minimum"] = 0;
      // The tool schemas (draft 2020-12) write a count or a size as a plain "uint", and bound the
      // narrow kinds from above.
      if (dialect_ == SchemaDialect::Draft2020_12) {
        if constexpr (sizeof(T) == 8) {
          if (!exact_width_) out["format"] = "uint";
        } else {
          out["maximum"] = std::numeric_limits<T>::max();
        }
      }
    }
    return out;
  } else if constexpr (std::is_floating_point_v<T>) {
    return {{"type", "number"}, {"format", "double"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, base::Timestamp>) {
    return {{"type", "string"}, {"format", "date-time"}};
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return any_json_value_schema();
  } else if constexpr (kIsOptional<T>) {
    J inner = schema_of<typename T::value_type>();
    if (inner.contains("type") && inner["type"].is_string()) {
      inner["type"] = J::array({inner["type"], "null"});
      return inner;
    }
    return {{"anyOf", J::array({std::move(inner), {{"type", "null"}}})}};
  } else if constexpr (kIsVector<T>) {
    return {{"type", "array"}, {"items", schema_of<typename T::value_type>()}};
  } else if constexpr (kIsPair<T>) {
    // Draft 2020-12 spells a tuple "prefixItems"; "items" there takes one schema only.
    const char* tuple = dialect_ == SchemaDialect::Draft7 ? "items" : "prefixItems";
    return {{"type", "array"},
            {tuple, J::array({schema_of<typename T::first_type>(), schema_of<typename T::second_type>()})},
            {"minItems", 2},
            {"maxItems", 2}};
  } else if constexpr (kIsStringMap<T>) {
    return {{"type", "object"}, {"additionalProperties", schema_of<typename T::mapped_type>()}};
  } else if constexpr (requires(SchemaBuilder & b) { T::json_schema(b); }) {
    return named<T>(&SchemaBuilder::custom_schema<T>);
  } else if constexpr (Tagged<T>) {
    return named<T>(&SchemaBuilder::tagged_schema<T>);
  } else if constexpr (Record<T>) {
    return named<T>(&SchemaBuilder::record_schema<T>);
  } else {
    static_assert(kUnsupported<T>, "no JSON Schema for this type");
  }
}

// The draft 2020-12 schema document of the record R, from a builder of its own.
template <Record R>
nlohmann::json document_schema(SchemaMode mode) {
  SchemaBuilder builder(mode, SchemaDialect::Draft2020_12);
  return builder.root_schema<R>();
}

}  // namespace corvane::models::json_form
