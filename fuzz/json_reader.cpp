// Pulls arbitrary bytes through the JSON text reader in several ways and cross-checks them:
// skipping the whole document, finishing it unread, reading every token, a read of the wrong
// type, and nlohmann's parser as an independent judge of validity and of every decoded token.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"

namespace {

using corvane::base::JsonError;
using corvane::base::JsonKind;
using corvane::base::JsonNumber;
using corvane::base::JsonReader;
using corvane::base::JsonReaderOptions;
using corvane::base::JsonResult;

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "json_reader fuzz check failed: %s\n", what);
  std::abort();
}

// One token in a form both parsers can produce. nlohmann reads "-0" as the integer 0 where we
// read the double -0.0, so every zero that is not the unsigned 0 is written alike.
void add_float(std::string& out, double value) {
  if (value == 0) {
    out += "z;";
    return;
  }
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  out += "f" + std::to_string(bits) + ";";
}

void add_text(std::string& out, char tag, std::string_view text) {
  out += tag;
  out += std::to_string(text.size());
  out += ':';
  out += text;
  out += ';';
}

void add_number(std::string& out, const JsonNumber& number) {
  if (const auto* u = std::get_if<std::uint64_t>(&number)) {
    out += "u" + std::to_string(*u) + ";";
  } else if (const auto* s = std::get_if<std::int64_t>(&number)) {
    out += "i" + std::to_string(*s) + ";";
  } else {
    add_float(out, std::get<double>(number));
  }
}

struct NlohmannEvents {
  using json = nlohmann::json;
  std::string out;

  bool null() { return out += "n;", true; }
  bool boolean(bool value) { return out += value ? "t;" : "f;", true; }
  bool number_integer(json::number_integer_t value) {
    if (value == 0) return out += "z;", true;
    return out += "i" + std::to_string(value) + ";", true;
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return out += "u" + std::to_string(value) + ";", true;
  }
  bool number_float(json::number_float_t value, const json::string_t&) { return add_float(out, value), true; }
  bool string(json::string_t& value) { return add_text(out, 's', value), true; }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return out += "{;", true; }
  bool key(json::string_t& value) { return add_text(out, 'k', value), true; }
  bool end_object() { return out += "};", true; }
  bool start_array(std::size_t) { return out += "[;", true; }
  bool end_array() { return out += "];", true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// Reads every token in document order; iterative like the reader itself.
JsonResult<void> walk(std::string_view text, std::string& out) {
  JsonReader reader(text);
  std::vector<bool> in_object;
  for (;;) {
    const auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
      case JsonKind::Null: {
        if (auto ok = reader.read_null(); !ok) return ok;
        out += "n;";
        break;
      }
      case JsonKind::Bool: {
        const auto value = reader.read_bool();
        if (!value) return std::unexpected(value.error());
        out += *value ? "t;" : "f;";
        break;
      }
      case JsonKind::Number: {
        const auto value = reader.read_number("a number");
        if (!value) return std::unexpected(value.error());
        add_number(out, *value);
        break;
      }
      case JsonKind::String: {
        const auto value = reader.read_string();
        if (!value) return std::unexpected(value.error());
        add_text(out, 's', *value);
        break;
      }
      case JsonKind::Array: {
        if (auto ok = reader.begin_array(); !ok) return ok;
        out += "[;";
        in_object.push_back(false);
        break;
      }
      case JsonKind::Object: {
        if (auto ok = reader.begin_object(); !ok) return ok;
        out += "{;";
        in_object.push_back(true);
        break;
      }
    }
    for (;;) {
      check(reader.depth() == in_object.size(), "depth follows the open containers");
      if (in_object.empty()) return reader.finish();
      if (in_object.back()) {
        const auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (*key) {
          add_text(out, 'k', **key);
          break;
        }
        out += "};";
      } else {
        const auto more = reader.has_next_element();
        if (!more) return std::unexpected(more.error());
        if (*more) break;
        out += "];";
      }
      in_object.pop_back();
    }
  }
}

// Reads as a careless caller might, each choice taken from the input: skipping values, reading
// the wrong type, leaving containers early. Whatever it meets, the reader must not misbehave,
// and its first error must stick.
void wander(std::string_view text) {
  JsonReader reader(text);
  std::vector<bool> in_object;
  std::size_t step = 0;
  const auto choice = [&] {
    return text.empty() ? 0 : static_cast<unsigned char>(text[step++ % text.size()]) % 6;
  };
  JsonResult<void> last;
  while (last) {
    if (step > 4 * text.size() + 16) return;
    switch (choice()) {
      case 0:
        last = reader.skip_value();
        break;
      case 1:
        last = std::unexpected(reader.invalid_type("a boolean"));
        break;
      case 2: {
        const auto value = reader.read_string();
        if (!value) last = std::unexpected(value.error());
        break;
      }
      case 3:
        last = reader.finish();
        if (last) return;
        break;
      default: {
        const auto kind = reader.peek();
        if (!kind) {
          last = std::unexpected(kind.error());
        } else if (*kind == JsonKind::Array || *kind == JsonKind::Object) {
          last = *kind == JsonKind::Array ? reader.begin_array() : reader.begin_object();
          if (last) in_object.push_back(*kind == JsonKind::Object);
        } else {
          last = reader.skip_value();
        }
      }
    }
    while (last && !in_object.empty()) {
      if (choice() == 0) {
        last = in_object.back() ? reader.end_object() : reader.end_array();
        in_object.pop_back();
        continue;
      }
      if (in_object.back()) {
        const auto key = reader.next_key();
        if (!key) last = std::unexpected(key.error());
        if (key && *key) break;
      } else {
        const auto more = reader.has_next_element();
        if (!more) last = std::unexpected(more.error());
        if (more && *more) break;
      }
      if (last) in_object.pop_back();
    }
    if (last && in_object.empty() && reader.depth() == 0) {
      last = reader.finish();
      break;
    }
  }
  if (!last) check(reader.finish() == last, "the first error sticks");
}

JsonResult<void> skip_all(std::string_view text, JsonReaderOptions options = {}) {
  JsonReader reader(text, options);
  if (auto ok = reader.skip_value(); !ok) return ok;
  return reader.finish();
}

bool is_message(const JsonResult<void>& result, std::string_view message) {
  return !result && result.error().message == message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto skipped = skip_all(text);
  const auto finished = JsonReader(text).finish();
  check(skipped == finished, "finish() alone reads like skip_value() then finish()");

  std::string events;
  const auto walked = walk(text, events);
  // Skipped numbers are not converted, so only a reading walk meets "number out of range".
  if (walked) check(skipped.has_value(), "what reads also skips");
  if (!is_message(walked, "number out of range")) check(walked == skipped, "read and skip fail alike");

  const auto unlimited = skip_all(text, {.max_depth = 0});
  if (!is_message(skipped, "recursion limit exceeded"))
    check(unlimited == skipped, "the limit changes nothing else");

  // A read of the wrong type is refused with the type error, or with the syntax error it met.
  if (walked) {
    JsonReader typed(text);
    const auto kind = typed.peek();
    check(kind.has_value(), "a readable document has a kind");
    const auto value = typed.read_bool();
    check(value.has_value() == (*kind == JsonKind::Bool), "a boolean reads only as a boolean");
    if (!value) check(value.error().message.starts_with("invalid type: "), "wrong type is a type error");
  }

  wander(text);

  // nlohmann skips a byte order mark, takes a NUL byte for the end of the text and has no
  // nesting limit; elsewhere both follow RFC 8259.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos ||
      is_message(walked, "recursion limit exceeded")) {
    return 0;
  }
  NlohmannEvents judge;
  const bool accepted = nlohmann::json::sax_parse(text.begin(), text.end(), &judge);
  check(accepted == walked.has_value(), "valid exactly when nlohmann says so");
  if (accepted) check(judge.out == events, "same tokens as nlohmann");
  return 0;
}
