//  The document pipeline every JSON tool shares.

#include "json_tools/document.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_map>

#include "base/ascii.h"
#include "base/json_scan.h"
#include "base/unicode.h"
#include "models/json_writer.h"

namespace corvane::json_tools::document {
namespace {

// Counts brackets without judging the grammar: strings are stepped over, and a closer at depth
// zero is ignored so the unsigned count cannot wrap. For [{"a":"["}] the answer is 2, because the
// bracket inside the string does not count. checked_error calls it only once the text has passed
// the syntax checks, when the count is the true nesting.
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
          // The byte after a backslash is skipped whatever it is, so an escaped quote does not end
          // the string. The bound matters when the text ends on the backslash.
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

using detail::Arena;
using detail::ValueBuilder;
using Node = ValueBuilder::Node;

// A member waiting for its object to close. In the building pass the key points into the arena, so
// it stays valid after scratch_ is reused for the next string.
struct MemberNode {
  std::string_view key;
  Node value;
};

// Lets unique_ptr release an arena through Arena::destroy, the counterpart of Arena::create, on
// every early return.
struct ArenaDeleter {
  void operator()(Arena* arena) const noexcept { Arena::destroy(arena); }
};

// One pass that checks what the reader checks (grammar, strict UTF-8, escapes, surrogate pairs,
// only whitespace after the root), refuses nesting past the limit and builds the value into one
// arena as it goes. It only tells whether the text is good: on any fault the caller reads the text
// again with the positioned reader, which words the error. Recursion stops at kMaxDepth + 1.
// Without kBuild it only checks, touching no memory beyond the text.
template <bool kBuild>
class FastBuilder {
 public:
  FastBuilder(std::string_view text, Arena& arena)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), arena_(arena) {}

  // True only when one value and its surrounding whitespace use up the whole text; "1 2" fails
  // because p_ stops at the 2. After false, `out` may be half set and must not be used.
  bool document(Node& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // `depth` is the number of containers already open. The root is read at 0, so the outermost
  // array or object runs at depth 1 and the 256th nested one is still accepted.
  bool value(Node& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string_view s;
        if (!string(s)) return false;
        out = Node{s.data(), static_cast<std::uint32_t>(s.size()), ValueKind::String, false};
        return true;
      }
      case 't':
        // The node is filled before the word is checked; if literal() then fails, the whole pass
        // fails and the node is never read.
        out = Node{nullptr, 0, ValueKind::Boolean, true};
        return literal("true");
      case 'f':
        out = Node{nullptr, 0, ValueKind::Boolean, false};
        return literal("false");
      case 'n':
        out = Node{};
        return literal("null");
      default:
        // Any other byte lands here, and number() refuses it when it is neither a minus sign nor a
        // digit. That is also how the "]" in "[1,]" is rejected.
        return number(out);
    }
  }

  bool literal(std::string_view word) {
    // The length test comes first so that memcmp cannot read past the end on a text such as "tru".
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    return p_ != start;
  }

  // Checks the number's grammar and keeps its spelling instead of converting it, so long numbers
  // lose no digits. A fraction or an exponent makes it a Number even when the value is whole: 10
  // is an Integer, 1e1 and 10.0 are Numbers.
  bool number(Node& out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
      // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
      if (p_ < end_ && is_digit(*p_)) return false;
    } else if (!digits()) {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      integer = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      integer = false;
    }
    if constexpr (kBuild) {
      const std::string_view literal(start, static_cast<std::size_t>(p_ - start));
      // The digits are copied into the arena, so the finished value does not depend on the
      // caller's text.
      out = Node{arena_.copy(literal), static_cast<std::uint32_t>(literal.size()),
                 integer ? ValueKind::Integer : ValueKind::Number, false};
    }
    return true;
  }

  bool hex4(char32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = base::hex_digit_value(static_cast<unsigned char>(*p_++));
      if (digit < 0) return false;
      out = out << 4 | static_cast<char32_t>(digit);
    }
    return true;
  }

  // At the backslash.
  bool escape() {
    ++p_;
    if (p_ == end_) return false;
    const char letter = *p_++;
    if (base::json_simple_escape(letter) >= 0) return true;
    if (letter != 'u') return false;
    char32_t c = 0;
    if (!hex4(c) || (c >= 0xDC00 && c <= 0xDFFF)) return false;
    if (c < 0xD800 || c > 0xDBFF) return true;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    return hex4(c) && c >= 0xDC00 && c <= 0xDFFF;
  }

  // At the opening quote; `out` is the decoded text in the arena.
  bool string(std::string_view& out) {
    ++p_;
    const char* start = p_;
    bool escaped = false;
    bool non_ascii = false;
    // Each round jumps to the next byte that needs a decision: the closing quote, a backslash, a
    // non-ASCII byte or a control character. Plain runs are never looked at byte by byte here.
    for (;;) {
      p_ = begin_ + base::find_json_string_special(begin_, static_cast<std::size_t>(end_ - begin_),
                                                   static_cast<std::size_t>(p_ - begin_));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (c >= 0x80) {
        non_ascii = true;
        ++p_;
      } else {
        return false;  // a control character
      }
    }
    const std::string_view raw(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    // UTF-8 is checked once over the whole raw string, and only if a non-ASCII byte was seen.
    // Escapes are plain ASCII at this point, so they cannot disturb the check.
    if (non_ascii && !base::is_valid_utf8(raw)) return false;
    if constexpr (!kBuild) return true;
    // Without escapes the raw bytes are already the decoded text and go straight to the arena;
    // otherwise decode() builds them in scratch_ first.
    if (!escaped) {
      out = {arena_.copy(raw), raw.size()};
      return true;
    }
    decode(raw);
    out = {arena_.copy(scratch_), scratch_.size()};
    return true;
  }

  // Escapes of a string already checked.
  void decode(std::string_view raw) {
    // scratch_ is shared by all strings of the pass, so its content has to be copied into the
    // arena before the next decode.
    scratch_.clear();
    std::size_t i = 0;
    const auto hex = [&](std::size_t at) {
      char32_t c = 0;
      for (std::size_t k = 0; k < 4; ++k)
        c = c * 16 + static_cast<char32_t>(base::hex_digit_value(raw[at + k]));
      return c;
    };
    while (i < raw.size()) {
      const std::size_t slash = raw.find('\\', i);
      if (slash == std::string_view::npos) {
        scratch_.append(raw.substr(i));
        break;
      }
      scratch_.append(raw.substr(i, slash - i));
      const char e = raw[slash + 1];
      i = slash + 2;
      if (e != 'u') {
        scratch_ += static_cast<char>(base::json_simple_escape(e));
        continue;
      }
      char32_t c = hex(i);
      i += 4;
      if (c >= 0xD800 && c < 0xDC00) {
        c = 0x10000 + ((c - 0xD800) << 10) + (hex(i + 2) - 0xDC00);
        i += 6;
      }
      base::append_utf8(scratch_, c);
    }
  }

  // Elements and members gather on one stack per kind and are copied into the arena, at their
  // exact count, when their container closes.
  bool array(Node& out, std::size_t depth) {
    // Checked before anything is consumed or recursed into, which bounds the stack for hostile
    // nesting such as a long run of "[".
    if (depth > kMaxDepth) return false;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = Node{nullptr, 0, ValueKind::Array, false};
      return true;
    }
    // Everything from `base` up belongs to this array; what lies below belongs to the arrays still
    // open around it. In [1,[2,3]] the inner array starts at base 1, takes two items, shrinks the
    // stack back to 1, and is then pushed as the outer array's second item.
    const std::size_t base = items_.size();
    for (;;) {
      skip_ws();
      Node v;
      if (!value(v, depth)) return false;
      if constexpr (kBuild) items_.push_back(v);
      skip_ws();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') break;
      if (c != ',') return false;
    }
    if constexpr (!kBuild) return true;
    const std::size_t count = items_.size() - base;
    auto* slots = static_cast<Value*>(arena_.allocate(sizeof(Value) * count, alignof(Value)));
    // The slots are raw arena memory, so each Value is constructed in place rather than assigned.
    for (std::size_t i = 0; i < count; ++i) new (slots + i) Value(ValueBuilder::make(items_[base + i]));
    // Must happen before returning, or the enclosing array would count these items as its own.
    // Failed paths skip it because the whole pass ends there.
    items_.resize(base);
    out = Node{slots, static_cast<std::uint32_t>(count), ValueKind::Array, false};
    return true;
  }

  // Works like array() on its own stack, members_. A comma must be followed by another quoted key,
  // so {"a":1,} is refused.
  bool object(Node& out, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = Node{nullptr, 0, ValueKind::Object, false};
      return true;
    }
    const std::size_t base = members_.size();
    for (;;) {
      skip_ws();
      if (p_ == end_ || *p_ != '"') return false;
      MemberNode m;
      if (!string(m.key)) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      if (!value(m.value, depth)) return false;
      if constexpr (kBuild) members_.push_back(m);
      skip_ws();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') break;
      if (c != ',') return false;
    }
    if constexpr (!kBuild) return true;
    // Repeated keys are not an error, which is why the checking pass can return before this step.
    // The slots are allocated for the count left after merging.
    const std::size_t count = dedupe(base);
    auto* slots = static_cast<Member*>(arena_.allocate(sizeof(Member) * count, alignof(Member)));
    for (std::size_t i = 0; i < count; ++i) {
      const MemberNode& m = members_[base + i];
      new (slots + i) Member{m.key, ValueBuilder::make(m.value)};
    }
    members_.resize(base);
    out = Node{slots, static_cast<std::uint32_t>(count), ValueKind::Object, false};
    return true;
  }

  // A repeated key keeps its first place and takes its last value, as jq reads it. Works on the
  // members from `base` up; returns how many remain.
  std::size_t dedupe(std::size_t base) {
    // Up to 16 members, comparing pairs costs at most 120 key comparisons and avoids building a
    // hash map for the usual small object.
    constexpr std::size_t kLinear = 16;
    const std::size_t n = members_.size() - base;
    MemberNode* m = members_.data() + base;
    drop_.clear();
    if (n <= kLinear) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (m[j].key == m[i].key) {
            // j runs upward, so the match is the key's first place, and later repeats overwrite it
            // in turn.
            m[j].value = m[i].value;
            drop_.push_back(i);
            break;
          }
        }
      }
    } else {
      std::unordered_map<std::string_view, std::size_t> first;
      first.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto [it, fresh] = first.emplace(m[i].key, i);
        if (!fresh) {
          m[it->second].value = m[i].value;
          drop_.push_back(i);
        }
      }
    }
    if (drop_.empty()) return n;
    // drop_ was filled in ascending order, so one cursor is enough to close the gaps in place.
    // {"a":1,"b":2,"a":3} has drop_ = {2} and leaves a:3, b:2.
    std::size_t next_drop = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (next_drop < drop_.size() && drop_[next_drop] == i) {
        ++next_drop;
        continue;
      }
      m[kept++] = m[i];
    }
    return kept;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Arena& arena_;
  std::string scratch_;
  // Stack of finished elements for all arrays still open; each array owns the part above its own
  // base.
  std::vector<Node> items_;
  std::vector<MemberNode> members_;
  // Scratch list for dedupe(), cleared on each use; nested objects have closed by then, so one
  // list serves them all.
  std::vector<std::size_t> drop_;
};

void newline(std::string& out, const IndentUnit& unit, std::size_t depth) {
  out += '\n';
  // Widened before multiplying, so the product is not computed in 32 bits. Two spaces at depth 3
  // give six.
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
        // Only an integer written as "-0" changes; "-0.0" is a Number and is printed as written.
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
        // Pointers are sorted, so the value itself stays untouched. Keys compare as text, which
        // puts "a10" before "a2", and nested objects are sorted as well because the same options
        // apply throughout the recursion.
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
  // Does nothing in compact output, so value() can call it unconditionally.
  void break_line(std::size_t depth) {
    if (options_.indent) newline(out_, *options_.indent, depth);
  }

  std::string& out_;
  const RenderOptions& options_;
};

bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The checks in their order with the positioned reader, for a text the fast pass refused.
JsonToolsError checked_error(std::string_view text) {
  base::JsonReader reader(text, base::JsonReaderOptions{.max_depth = 0});
  // Syntax comes before depth: a run of 300 "[" that never closes is reported as invalid input,
  // not as nesting too deep.
  if (auto r = reader.skip_value(); !r) return invalid_input(r.error());
  if (auto r = reader.finish(); !r) return invalid_input(r.error());
  if (const std::size_t depth = max_depth_outside_strings(text); depth > kMaxDepth)
    return JsonToolsError::nesting_too_deep(depth, kMaxDepth);
  // Both readers accept the same texts; reaching this is a fault of the fast pass.
  return JsonToolsError::invalid_input("the document could not be read", 1, 1);
}

}  // namespace

JsonToolsError invalid_input(const base::JsonError& error) {
  std::string message = error.message;
  if (const auto cut = message.find(" at line "); cut != std::string::npos) message.resize(cut);
  return JsonToolsError::invalid_input(std::move(message), error.line, error.column);
}

JsonToolsResult<Value> parse(std::string_view text) {
  // The limit is inclusive: a text of exactly 16,777,216 bytes is still read.
  if (text.size() > kMaxInputBytes)
    return std::unexpected(JsonToolsError::input_too_large(text.size(), kMaxInputBytes));
  return parse_any_size(text);
}

JsonToolsResult<Value> parse_any_size(std::string_view text) {
  // Nodes, keys and texts together take about three times the text for typical documents; pages
  // reserved beyond what is used are never touched.
  std::unique_ptr<Arena, ArenaDeleter> arena(Arena::create(text.size() * 3 + 256));
  Node root;
  if (!FastBuilder<true>(text, *arena).document(root)) return std::unexpected(checked_error(text));
  // The nodes under the root point into the arena, so ownership passes to the value here. When the
  // text is refused, the unique_ptr frees the arena with whatever was built.
  return ValueBuilder::adopt(ValueBuilder::make(root), arena.release());
}

std::optional<JsonToolsError> check(std::string_view text) {
  if (text.size() > kMaxInputBytes) return JsonToolsError::input_too_large(text.size(), kMaxInputBytes);
  // The builder's constructor needs an arena reference, but the checking pass never allocates from
  // it.
  std::unique_ptr<Arena, ArenaDeleter> unused(Arena::create(0));
  Node root;
  if (!FastBuilder<false>(text, *unused).document(root)) return checked_error(text);
  return std::nullopt;
}

std::optional<IndentUnit> indent_unit(const FormatOptions& options) {
  if (options.minify) return std::nullopt;
  // With minify off, indent 0 becomes 1, 4 stays 4 and 20 becomes 8; the same count applies to
  // tabs.
  return IndentUnit{options.use_tabs ? '\t' : ' ', std::clamp<std::uint32_t>(options.indent, 1, 8)};
}

RenderOptions render_options(const FormatOptions& options) {
  return RenderOptions{indent_unit(options), options.sort_keys};
}

// Appends to `out` and keeps what is already there.
void render_into(std::string& out, const Value& value, const RenderOptions& options) {
  Renderer(out, options).value(value, 0);
}

std::string render(const Value& value, const RenderOptions& options) {
  std::string out;
  render_into(out, value, options);
  return out;
}

// Copies strings whole and drops whitespace outside them, then breaks lines by punctuation alone.
// With two spaces, {"a":[1]} puts "a": [ at two spaces, 1 at four, ] at two and } at zero.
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
      // Steps past the closing quote. An unfinished string, or one cut off after a backslash, can
      // push i beyond the end, and the minimum brings it back before substr.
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
        // Looks ahead for the matching closer so that an empty container, even one with blanks
        // inside, stays on one line and leaves the depth unchanged.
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
        // The guard keeps the unsigned depth from wrapping on a stray closer.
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
  // Bytes inside strings were copied unchecked, so validity is tested once on the finished text,
  // and valid text is returned as it is.
  if (!base::is_valid_utf8(out)) return base::to_utf8_lossy(out);
  return out;
}

}  // namespace corvane::json_tools::document
