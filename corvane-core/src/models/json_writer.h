#pragma once
// The one JSON text writer behind every record: compact text for IPC, events and digests, pretty text
// (two-space indent) for files. Records never build intermediate values; they stream straight into the
// output buffer.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/number_format.h"

namespace corvane::models {

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped (\n \r \t \b \f or
// \u00XX), everything else, UTF-8 included, passed through as it is.
void append_json_string(std::string& out, std::string_view text);

// The layout: in pretty mode every member and element stands on its own line, ": " follows each key,
// and an empty object or array stays "{}" or "[]". Callers keep one `first` flag per open container, so
// the writer itself needs no stack and nesting depth costs nothing.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void null() { out_ += "null"; }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void signed_integer(int64_t value);
  void unsigned_integer(uint64_t value);
  // Shortest round-trip text ("2.0", "1e21"); null for NaN and the infinities.
  void number(double value) { base::append_json_number(out_, value); }
  void string(std::string_view value) { append_json_string(out_, value); }
  // Text that is already valid JSON.
  void raw(std::string_view json) { out_ += json; }

  void begin_object() { open('{'); }
  void key(std::string_view name, bool& first);
  void end_object(bool first) { close('}', first); }

  void begin_array() { open('['); }
  void element(bool& first);
  void end_array(bool first) { close(']', first); }

  bool pretty() const { return pretty_; }
  std::string& buffer() { return out_; }

 private:
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
  }
  void close(char bracket, bool first);
  void separate(bool& first);

  std::string& out_;
  bool pretty_;
  int depth_ = 0;
};

}  // namespace corvane::models
