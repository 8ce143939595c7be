// The HAR 1.2 schema checker: required keys, JSON types, and the date-time, uri and IP formats.
#include "har_schema.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <utility>

namespace corvane::har::testing {

namespace {

using nlohmann::json;

bool digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

int number_at(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

enum class Type { String, Number, Integer, Boolean, Array, Object, StringOrNull };

bool has_type(const json& value, Type type) {
  switch (type) {
    case Type::String:
      return value.is_string();
    case Type::Number:
      return value.is_number();
    case Type::Integer:
      // JSON Schema counts 1.0 as an integer, as JavaScript does.
      return value.is_number_integer() ||
             (value.is_number_float() && std::trunc(value.get<double>()) == value.get<double>());
    case Type::Boolean:
      return value.is_boolean();
    case Type::Array:
      return value.is_array();
    case Type::Object:
      return value.is_object();
    case Type::StringOrNull:
      return value.is_string() || value.is_null();
  }
  return false;
}

std::string_view type_name(Type type) {
  switch (type) {
    case Type::String:
      return "string";
    case Type::Number:
      return "number";
    case Type::Integer:
      return "integer";
    case Type::Boolean:
      return "boolean";
    case Type::Array:
      return "array";
    case Type::Object:
      return "object";
    case Type::StringOrNull:
      return "string or null";
  }
  return "";
}

class Checker {
 public:
  std::vector<std::string> errors;

  void fail(const std::string& at, std::string_view what) { errors.push_back(at + ": " + std::string(what)); }

  // Whether the value has the type; reports it when not.
  bool type(const json& value, const std::string& at, Type t) {
    if (has_type(value, t)) return true;
    fail(at, "must be " + std::string(type_name(t)));
    return false;
  }

  using Rule = std::function<void(const json&, const std::string&)>;
  struct Property {
    std::string_view key;
    Rule rule;
  };

  // "type": "object" (unless `any_type`), "required" and "properties".
  void object(const json& value, const std::string& at, std::initializer_list<std::string_view> required,
              std::initializer_list<Property> properties, bool any_type = false) {
    if (!value.is_object()) {
      if (!any_type) fail(at, "must be object");
      return;
    }
    for (auto key : required)
      if (!value.contains(key)) fail(at, "must have required property '" + std::string(key) + "'");
    for (const auto& property : properties) {
      const auto it = value.find(property.key);
      if (it != value.end()) property.rule(*it, at + "/" + std::string(property.key));
    }
  }

  Rule of(Type t) {
    return [this, t](const json& v, const std::string& at) { type(v, at, t); };
  }
  Rule formatted(Type t, bool (*format)(std::string_view), std::string_view name) {
    return [this, t, format, name](const json& v, const std::string& at) {
      if (type(v, at, t) && v.is_string() && !format(v.get_ref<const std::string&>()))
        fail(at, "must match format \"" + std::string(name) + "\"");
    };
  }
  Rule array_of(Rule item) {
    return [this, item](const json& v, const std::string& at) {
      if (!type(v, at, Type::Array)) return;
      for (std::size_t i = 0; i < v.size(); ++i) item(v[i], at + "/" + std::to_string(i));
    };
  }
  Rule ref(void (Checker::*check)(const json&, const std::string&)) {
    return [this, check](const json& v, const std::string& at) { (this->*check)(v, at); };
  }

  void har(const json& v, const std::string& at) { object(v, at, {"log"}, {{"log", ref(&Checker::log)}}); }

  void log(const json& v, const std::string& at) {
    object(v, at, {"version", "creator", "entries"},
           {{"version", of(Type::String)},
            {"creator", ref(&Checker::creator)},
            {"browser", ref(&Checker::creator)},
            {"pages", array_of(ref(&Checker::page))},
            {"entries", array_of(ref(&Checker::entry))},
            {"comment", of(Type::String)}});
  }

  void creator(const json& v, const std::string& at) {
    object(v, at, {"name", "version"},
           {{"name", of(Type::String)}, {"version", of(Type::String)}, {"comment", of(Type::String)}});
  }

  void page(const json& v, const std::string& at) {
    object(v, at, {"startedDateTime", "id", "title", "pageTimings"},
           {{"startedDateTime", formatted(Type::String, is_rfc3339_date_time, "date-time")},
            {"id", of(Type::String)},
            {"title", of(Type::String)},
            {"comment", of(Type::String)}});
  }

  void entry(const json& v, const std::string& at) {
    object(v, at, {"startedDateTime", "time", "request", "response", "cache", "timings"},
           {{"pageref", of(Type::String)},
            {"startedDateTime", formatted(Type::String, is_rfc3339_date_time, "date-time")},
            {"time", of(Type::Number)},
            {"request", ref(&Checker::request)},
            {"response", ref(&Checker::response)},
            {"cache", ref(&Checker::cache)},
            {"timings", ref(&Checker::timings)},
            {"serverIPAddress",
             [this](const json& ip, const std::string& ip_at) {
               if (!type(ip, ip_at, Type::String)) return;
               const auto& text = ip.get_ref<const std::string&>();
               // "oneOf": exactly one of the two formats.
               if (is_ipv4(text) == is_ipv6(text)) fail(ip_at, "must match exactly one of ipv4, ipv6");
             }},
            {"connection", of(Type::String)},
            {"comment", of(Type::String)}});
  }

  void request(const json& v, const std::string& at) {
    object(v, at,
           {"method", "url", "httpVersion", "cookies", "headers", "queryString", "headersSize", "bodySize"},
           {{"method", of(Type::String)},
            {"url", formatted(Type::String, is_uri, "uri")},
            {"httpVersion", of(Type::String)},
            {"cookies", array_of(ref(&Checker::cookie))},
            {"headers", array_of(ref(&Checker::name_value))},
            {"queryString", array_of(ref(&Checker::name_value))},
            {"postData", ref(&Checker::post_data)},
            {"headersSize", of(Type::Integer)},
            {"bodySize", of(Type::Integer)},
            {"comment", of(Type::String)}});
  }

  void response(const json& v, const std::string& at) {
    object(v, at,
           {"status", "statusText", "httpVersion", "cookies", "headers", "content", "redirectURL",
            "headersSize", "bodySize"},
           {{"status", of(Type::Integer)},
            {"statusText", of(Type::String)},
            {"httpVersion", of(Type::String)},
            {"cookies", array_of(ref(&Checker::cookie))},
            {"headers", array_of(ref(&Checker::name_value))},
            {"content", ref(&Checker::content)},
            {"redirectURL", of(Type::String)},
            {"headersSize", of(Type::Integer)},
            {"bodySize", of(Type::Integer)},
            {"comment", of(Type::String)}});
  }

  void cookie(const json& v, const std::string& at) {
    object(v, at, {"name", "value"},
           {{"name", of(Type::String)},
            {"value", of(Type::String)},
            {"path", of(Type::String)},
            {"domain", of(Type::String)},
            {"expires", formatted(Type::StringOrNull, is_rfc3339_date_time, "date-time")},
            {"httpOnly", of(Type::Boolean)},
            {"secure", of(Type::Boolean)},
            {"comment", of(Type::String)}});
  }

  void name_value(const json& v, const std::string& at) {
    object(v, at, {"name", "value"},
           {{"name", of(Type::String)}, {"value", of(Type::String)}, {"comment", of(Type::String)}});
  }

  // The schema's "params" is an array whose item rules are written as object rules, so only its
  // type applies.
  void post_data(const json& v, const std::string& at) {
    object(v, at, {"mimeType"},
           {{"mimeType", of(Type::String)},
            {"text", of(Type::String)},
            {"params", of(Type::Array)},
            {"comment", of(Type::String)}});
  }

  void content(const json& v, const std::string& at) {
    object(v, at, {"size", "mimeType"},
           {{"size", of(Type::Integer)},
            {"compression", of(Type::Integer)},
            {"mimeType", of(Type::String)},
            {"text", of(Type::String)},
            {"encoding", of(Type::String)},
            {"comment", of(Type::String)}});
  }

  // No "type" in the schema: only an object is checked further.
  void cache(const json& v, const std::string& at) {
    object(v, at, {},
           {{"beforeRequest", ref(&Checker::cache_state)},
            {"afterRequest", ref(&Checker::cache_state)},
            {"comment", of(Type::String)}},
           true);
  }

  void cache_state(const json& v, const std::string& at) {
    if (v.is_null()) return;
    object(v, at, {"lastAccess", "eTag", "hitCount"},
           {{"expires", of(Type::String)},
            {"lastAccess", of(Type::String)},
            {"eTag", of(Type::String)},
            {"hitCount", of(Type::Integer)},
            {"comment", of(Type::String)}});
  }

  void timings(const json& v, const std::string& at) {
    object(v, at, {"send", "wait", "receive"},
           {{"dns", of(Type::Number)},
            {"connect", of(Type::Number)},
            {"blocked", of(Type::Number)},
            {"send", of(Type::Number)},
            {"wait", of(Type::Number)},
            {"receive", of(Type::Number)},
            {"ssl", of(Type::Number)},
            {"comment", of(Type::String)}},
           true);
  }
};

}  // namespace

bool is_rfc3339_date_time(std::string_view t) {
  // full-date "T" full-time, RFC 3339 section 5.6 (the "T" in either case, as the RFC allows).
  if (t.size() < 20 || !digits(t, 0, 4) || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' ||
      !digits(t, 8, 2) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2) || t[13] != ':' ||
      !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2))
    return false;
  const int year = number_at(t, 0, 4), month = number_at(t, 5, 2), day = number_at(t, 8, 2);
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const int month_days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1]) return false;
  if (number_at(t, 11, 2) > 23 || number_at(t, 14, 2) > 59 || number_at(t, 17, 2) > 60) return false;
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    const std::size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return false;
  }
  const auto offset = t.substr(at);
  if (offset == "Z" || offset == "z") return true;
  return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && digits(offset, 1, 2) &&
         offset[3] == ':' && digits(offset, 4, 2) && number_at(offset, 1, 2) <= 23 &&
         number_at(offset, 4, 2) <= 59;
}

bool is_uri(std::string_view text) {
  // An absolute URI starts with its scheme (RFC 3986 section 3.1).
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  return true;
}

bool is_ipv4(std::string_view text) {
  unsigned char bytes[4];
  return inet_pton(AF_INET, std::string(text).c_str(), bytes) == 1;
}

bool is_ipv6(std::string_view text) {
  unsigned char bytes[16];
  return inet_pton(AF_INET6, std::string(text).c_str(), bytes) == 1;
}

std::vector<std::string> har_schema_errors(std::string_view file_text) {
  json document;
  try {
    document = json::parse(file_text);
  } catch (const json::exception& e) {
    return {std::string(": not JSON: ") + e.what()};
  }
  Checker checker;
  checker.har(document, "");
  return std::move(checker.errors);
}

}  // namespace corvane::har::testing
