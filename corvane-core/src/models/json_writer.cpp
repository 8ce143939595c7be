// The one JSON text writer behind every record.

#include "models/json_writer.h"

#include <charconv>

#include "base/escape.h"

namespace corvane::models {

// Appends JSON text to the caller's buffer, with separate() placing commas and indents ahead of
// members and elements and close() ending a container by the same `first` flag.
void append_json_string(std::string& out, std::string_view text) {
  base::escape::append_quoted(out, text, base::escape::kJson);
}

// Cannot run out of room: the longest value, -9223372036854775808, takes 20 of the 24 characters.
void JsonWriter::signed_integer(int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::unsigned_integer(uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::separate(bool& first) {
  if (pretty_) {
    out_ += first ? "\n" : ",\n";
    // At depth 2, a second member gets ",\n" and four spaces.
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  } else if (!first) {
    out_ += ',';
  }
  first = false;
}

void JsonWriter::key(std::string_view name, bool& first) {
  separate(first);
  append_json_string(out_, name);
  out_ += pretty_ ? ": " : ":";
}

void JsonWriter::element(bool& first) {
  separate(first);
}

void JsonWriter::close(char bracket, bool first) {
  // Lowered before indenting, so the bracket lines up with the line that opened the container.
  --depth_;
  if (pretty_ && !first) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  out_ += bracket;
}

}  // namespace corvane::models
