#include "json_tools/document.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include "base/ascii.h"
#include "base/unicode.h"
#include "models/json_writer.h"

namespace corvane::json_tools::document {
namespace {

std::size_t max_depth_outside_strings(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      while (p < end) {
        const char s = *p++;
        if (s == '\\') {
          if (p < end) ++p;
        } else if (s == '"') {
          break;
        }
      }
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Builds the value of text that the syntax and depth checks have already passed, so it trusts the
// grammar and recurses at most kMaxDepth levels.
class Builder {
 public:
  explicit Builder(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  Value value() {
    skip_ws();
    switch (*p_) {
      case '{':
        return object();
      case '[':
        return array();
      case '"':
        return Value::string(string());
      case 't':
        p_ += 4;
        return Value::boolean(true);
      case 'f':
        p_ += 5;
        return Value::boolean(false);
      case 'n':
        p_ += 4;
        return Value();
      default:
        return number();
    }
  }

 private:
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  Value number() {
    const char* start = p_;
    while (p_ < end_) {
      const char c = *p_;
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        ++p_;
      } else {
        break;
      }
    }
    return Value::number(std::string(start, p_));
  }

  std::string string() {
    ++p_;  // opening quote
    std::string out;
    for (;;) {
      const char* run = p_;
      while (*p_ != '"' && *p_ != '\\') ++p_;
      out.append(run, p_);
      if (*p_ == '"') {
        ++p_;
        return out;
      }
      ++p_;  // backslash
      const char e = *p_++;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t c = hex4();
          if (c >= 0xD800 && c < 0xDC00) {
            p_ += 2;  // the reader has checked that "\u" and a low surrogate follow
            const char32_t low = hex4();
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          }
          base::append_utf8(out, c);
          break;
        }
        default:
          out += e;  // quote, backslash, slash
      }
    }
  }

  char32_t hex4() {
    char32_t c = 0;
    for (int i = 0; i < 4; ++i) c = c * 16 + static_cast<char32_t>(base::hex_digit_value(*p_++));
    return c;
  }

  // Elements and members gather on one stack per kind and move into a vector of the exact size
  // when their container closes: one allocation a container instead of a chain of regrowths.
  Value array() {
    ++p_;
    skip_ws();
    if (*p_ == ']') {
      ++p_;
      return Value::array({});
    }
    const std::size_t base = items_.size();
    for (;;) {
      Value v = value();
      items_.push_back(std::move(v));
      skip_ws();
      if (*p_++ == ']') break;
    }
    std::vector<Value> items(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base)),
                             std::make_move_iterator(items_.end()));
    items_.resize(base);
    return Value::array(std::move(items));
  }

  Value object() {
    ++p_;
    skip_ws();
    if (*p_ == '}') {
      ++p_;
      return Value::object({});
    }
    const std::size_t base = members_.size();
    for (;;) {
      skip_ws();
      std::string key = string();
      skip_ws();
      ++p_;  // colon
      Value v = value();
      members_.push_back(Member{std::move(key), std::move(v)});
      skip_ws();
      if (*p_++ == '}') break;
    }
    std::vector<Member> members(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
                                std::make_move_iterator(members_.end()));
    members_.resize(base);
    dedupe(members);
    return Value::object(std::move(members));
  }

  // A repeated key keeps its first place and takes its last value, as jq reads it.
  static void dedupe(std::vector<Member>& members) {
    constexpr std::size_t kLinear = 16;
    std::vector<std::size_t> drop;
    if (members.size() <= kLinear) {
      for (std::size_t i = 1; i < members.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (members[j].key == members[i].key) {
            members[j].value = std::move(members[i].value);
            drop.push_back(i);
            break;
          }
        }
      }
    } else {
      std::unordered_map<std::string_view, std::size_t> first;
      first.reserve(members.size());
      for (std::size_t i = 0; i < members.size(); ++i) {
        const auto [it, fresh] = first.emplace(members[i].key, i);
        if (!fresh) {
          members[it->second].value = std::move(members[i].value);
          drop.push_back(i);
        }
      }
    }
    if (drop.empty()) return;
    std::size_t next_drop = 0;
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (next_drop < drop.size() && drop[next_drop] == i) {
        ++next_drop;
        continue;
      }
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
    members.resize(out);
  }

  const char* p_;
  const char* end_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

void newline(std::string& out, const IndentUnit& unit, std::size_t depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(unit.count) * depth, unit.character);
}

class Renderer {
 public:
  Renderer(std::string& out, const RenderOptions& options) : out_(out), options_(options) {}

  void value(const Value& v, std::size_t depth) {
    switch (v.kind()) {
      case ValueKind::Null:
        out_ += "null";
        break;
      case ValueKind::Boolean:
        out_ += v.as_bool() ? "true" : "false";
        break;
      case ValueKind::Integer:
        out_ += v.text() == "-0" ? std::string_view("0") : std::string_view(v.text());
        break;
      case ValueKind::Number:
        out_ += v.text();
        break;
      case ValueKind::String:
        models::append_json_string(out_, v.text());
        break;
      case ValueKind::Array: {
        const auto& items = v.items();
        if (items.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i) out_ += ',';
          break_line(depth + 1);
          value(items[i], depth + 1);
        }
        break_line(depth);
        out_ += ']';
        break;
      }
      case ValueKind::Object: {
        const auto& members = v.members();
        if (members.empty()) {
          out_ += "{}";
          break;
        }
        std::vector<const Member*> order;
        order.reserve(members.size());
        for (const Member& m : members) order.push_back(&m);
        if (options_.sort_keys) {
          std::ranges::sort(order, [](const Member* a, const Member* b) { return a->key < b->key; });
        }
        out_ += '{';
        for (std::size_t i = 0; i < order.size(); ++i) {
          if (i) out_ += ',';
          break_line(depth + 1);
          models::append_json_string(out_, order[i]->key);
          out_ += options_.indent ? ": " : ":";
          value(order[i]->value, depth + 1);
        }
        break_line(depth);
        out_ += '}';
        break;
      }
    }
  }

 private:
  void break_line(std::size_t depth) {
    if (options_.indent) newline(out_, *options_.indent, depth);
  }

  std::string& out_;
  const RenderOptions& options_;
};

bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

}  // namespace

JsonToolsError invalid_input(const base::JsonError& error) {
  std::string message = error.message;
  if (const auto cut = message.find(" at line "); cut != std::string::npos) message.resize(cut);
  return JsonToolsError::invalid_input(std::move(message), error.line, error.column);
}

JsonToolsResult<Value> parse(std::string_view text) {
  if (text.size() > kMaxInputBytes)
    return std::unexpected(JsonToolsError::input_too_large(text.size(), kMaxInputBytes));
  return parse_any_size(text);
}

JsonToolsResult<Value> parse_any_size(std::string_view text) {
  base::JsonReader reader(text, base::JsonReaderOptions{.max_depth = 0});
  if (auto r = reader.skip_value(); !r) return std::unexpected(invalid_input(r.error()));
  if (auto r = reader.finish(); !r) return std::unexpected(invalid_input(r.error()));
  if (const std::size_t depth = max_depth_outside_strings(text); depth > kMaxDepth) {
    return std::unexpected(JsonToolsError::nesting_too_deep(depth, kMaxDepth));
  }
  return Builder(text).value();
}

std::optional<IndentUnit> indent_unit(const FormatOptions& options) {
  if (options.minify) return std::nullopt;
  return IndentUnit{options.use_tabs ? '\t' : ' ', std::clamp<std::uint32_t>(options.indent, 1, 8)};
}

RenderOptions render_options(const FormatOptions& options) {
  return RenderOptions{indent_unit(options), options.sort_keys};
}

void render_into(std::string& out, const Value& value, const RenderOptions& options) {
  Renderer(out, options).value(value, 0);
}

std::string render(const Value& value, const RenderOptions& options) {
  std::string out;
  render_into(out, value, options);
  return out;
}

std::string relayout(std::string_view json, const std::optional<IndentUnit>& indent) {
  std::string out;
  out.reserve(json.size() + json.size() / 4);
  std::size_t depth = 0;
  std::size_t i = 0;
  const std::size_t n = json.size();
  while (i < n) {
    const char c = json[i];
    if (c == '"') {
      const std::size_t start = i++;
      while (i < n && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, n);
      out.append(json.substr(start, i - start));
      continue;
    }
    ++i;
    if (is_ws(c)) continue;
    if (!indent) {
      out += c;
      continue;
    }
    switch (c) {
      case '[':
      case '{': {
        std::size_t k = i;
        while (k < n && is_ws(json[k])) ++k;
        out += c;
        if (k < n && json[k] == (c == '[' ? ']' : '}')) {
          out += json[k];
          i = k + 1;
        } else {
          newline(out, *indent, ++depth);
        }
        break;
      }
      case ']':
      case '}':
        if (depth > 0) --depth;
        newline(out, *indent, depth);
        out += c;
        break;
      case ',':
        out += ',';
        newline(out, *indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  if (!base::is_valid_utf8(out)) return base::to_utf8_lossy(out);
  return out;
}

}  // namespace corvane::json_tools::document
