//  A hand-written recursive-descent parser of JSONPath expressions over bytes.

#include "json_tools/jsonpath_parser.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/ascii.h"
#include "base/unicode.h"
#include "json_tools/document.h"

namespace corvane::json_tools::jsonpath {

// Tells whether a query can yield more than one node, which a comparison does not allow. `@`
// without segments and `@.a[0]` pass; `@.a[0,1]` and `@..a` do not.
bool Relative::singular() const {
  for (const Segment& s : segments) {
    if (s.descendant || s.selectors.size() != 1) return false;
    const auto type = s.selectors.front().type;
    if (type != Selector::Type::Name && type != Selector::Type::Index) return false;
  }
  return true;
}

namespace parser {
namespace {

template <typename T>
using Result = JsonToolsResult<T>;

struct FunctionInfo {
  std::string_view name;
  Function function;
  std::size_t arguments;
};

// The names are matched in full by comparable(), and function_call() enforces the argument count,
// on which the evaluator relies when it indexes the arguments. A new row also needs a case in
// Evaluator::function(), which otherwise gives Nothing.
constexpr std::array<FunctionInfo, 5> kFunctions = {{
    {"length", Function::Length, 1},
    {"count", Function::Count, 1},
    {"match", Function::Match, 2},
    {"search", Function::Search, 2},
    {"value", Function::Value, 1},
}};

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Bytes from 0x80 up belong to multi-byte UTF-8 characters, so non-ASCII names pass without being
// decoded. The cast is needed because char may be signed, which would make those bytes negative.
bool is_name_first(char c) {
  return is_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

Selector selector_of(Selector::Type type) {
  Selector s;
  s.type = type;
  return s;
}
Logical logical_of(Logical::Type type) {
  Logical l;
  l.type = type;
  return l;
}
Comparable comparable_of(Comparable::Type type) {
  Comparable c;
  c.type = type;
  return c;
}

// One method per grammar rule, all moving the shared pos_ forward over the text. parse() reads `$`
// and hands over to segments(); a filter in brackets goes through logical_or(), logical_and() and
// logical_basic() to comparable(), which returns to segments() for a query of its own. An error
// leaves through each level at once, without restoring pos_ or nesting_, so a parser that has
// failed cannot be used again.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Query> parse() {
    skip_ws();
    if (at_end() || peek() != '$') return fail("expected `$`");
    ++pos_;
    auto segs = segments();
    if (!segs) return std::unexpected(segs.error());
    skip_ws();
    // segments() stops without an error at the first character that starts no segment, so leftover
    // text has to be caught here: `$.a-b` fails at the `-`.
    if (!at_end()) return fail("unexpected character");
    return Query{std::move(*segs)};
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Gives '\0' past the end, so looking ahead needs no bounds check. has() tells the end apart
  // from a real NUL byte in the text.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool has(std::size_t ahead = 0) const { return pos_ + ahead < text_.size(); }
  void skip_ws() {
    while (!at_end() && is_ws(text_[pos_])) ++pos_;
  }
  std::unexpected<JsonToolsError> fail(std::string message) const {
    return fail_at(std::move(message), pos_);
  }
  static std::unexpected<JsonToolsError> fail_at(std::string message, std::size_t offset) {
    return std::unexpected(JsonToolsError::invalid_query(std::move(message), offset));
  }

  // Entered at every construct that nests: each must be matched by leave().
  Result<void> enter() {
    if (++nesting_ > kMaxNesting) {
      return fail(fmt::format("the expression nests more than {} levels deep", kMaxNesting));
    }
    return {};
  }
  void leave() { --nesting_; }

  // Reads as many segments as follow and is used for the main query and for queries in filters
  // alike. What comes after the last one, such as `==` or `]`, is left to the caller.
  Result<std::vector<Segment>> segments() {
    std::vector<Segment> out;
    for (;;) {
      skip_ws();
      // Has to be tested before the single dot, which would otherwise take the first of the two
      // and then fail on the second.
      if (peek() == '.' && has(1) && peek(1) == '.') {
        pos_ += 2;
        Segment seg{.descendant = true, .selectors = {}};
        if (peek() == '[' && has()) {
          auto sels = bracket_selectors();
          if (!sels) return std::unexpected(sels.error());
          seg.selectors = std::move(*sels);
        } else {
          auto sel = dotted_selector();
          if (!sel) return std::unexpected(sel.error());
          seg.selectors.push_back(std::move(*sel));
        }
        out.push_back(std::move(seg));
      } else if (has() && peek() == '.') {
        ++pos_;
        auto sel = dotted_selector();
        if (!sel) return std::unexpected(sel.error());
        Segment seg;
        seg.selectors.push_back(std::move(*sel));
        out.push_back(std::move(seg));
      } else if (has() && peek() == '[') {
        auto sels = bracket_selectors();
        if (!sels) return std::unexpected(sels.error());
        out.push_back(Segment{.descendant = false, .selectors = std::move(*sels)});
      } else {
        return out;
      }
    }
  }

  Result<Selector> dotted_selector() {
    if (has() && peek() == '*') {
      ++pos_;
      return selector_of(Selector::Type::Wildcard);
    }
    // No white space is skipped after the dot, and a digit cannot come first: `$.a1` is a name,
    // `$.1a` an error.
    if (!has() || !is_name_first(peek())) return fail("expected a member name");
    const std::size_t start = pos_;
    while (has() && (is_name_first(peek()) || is_digit(peek()))) ++pos_;
    Selector s = selector_of(Selector::Type::Name);
    s.name = std::string(text_.substr(start, pos_ - start));
    return s;
  }

  Result<std::vector<Selector>> bracket_selectors() {
    if (!has() || peek() != '[') return fail("expected `[`");
    ++pos_;
    std::vector<Selector> out;
    for (;;) {
      skip_ws();
      auto sel = bracket_selector();
      if (!sel) return std::unexpected(sel.error());
      out.push_back(std::move(*sel));
      skip_ws();
      if (has() && peek() == ',') {
        // A comma calls for another selector, so `[0,]` fails in bracket_selector().
        ++pos_;
        continue;
      }
      break;
    }
    if (!has() || peek() != ']') return fail("expected `]`");
    ++pos_;
    return out;
  }

  Result<Selector> bracket_selector() {
    const char c = peek();
    if (has() && (c == '"' || c == '\'')) {
      auto name = quoted_string();
      if (!name) return std::unexpected(name.error());
      Selector s = selector_of(Selector::Type::Name);
      s.name = std::move(*name);
      return s;
    }
    if (has() && c == '*') {
      ++pos_;
      return selector_of(Selector::Type::Wildcard);
    }
    if (has() && c == '?') {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      ++pos_;
      skip_ws();
      auto filter = logical_or();
      if (!filter) return std::unexpected(filter.error());
      leave();
      Selector s = selector_of(Selector::Type::Filter);
      s.filter = std::make_unique<Logical>(std::move(*filter));
      return s;
    }
    // An index and a slice begin alike, so the number is read first and a following `:` decides. A
    // missing number is no error yet: `[:3]` is a slice without a start, while `[]` fails further
    // down.
    auto start = optional_integer();
    if (!start) return std::unexpected(start.error());
    skip_ws();
    if (has() && peek() == ':') {
      ++pos_;
      skip_ws();
      auto end = optional_integer();
      if (!end) return std::unexpected(end.error());
      skip_ws();
      Selector s = selector_of(Selector::Type::Slice);
      s.start = *start;
      s.end = *end;
      if (has() && peek() == ':') {
        ++pos_;
        skip_ws();
        auto step = optional_integer();
        if (!step) return std::unexpected(step.error());
        // An omitted step, as in `[1:2:]`, keeps the default of 1.
        if (*step) {
          if (**step == 0) return fail("a slice step cannot be zero");
          s.step = **step;
        }
      }
      return s;
    }
    if (!*start) return fail("expected an index, a slice, a name or a filter");
    Selector s = selector_of(Selector::Type::Index);
    s.index = **start;
    return s;
  }

  // Returns an empty optional and rewinds when no digit follows, even after a `-`, so that the
  // caller can decide whether a number was required.
  Result<std::optional<std::int64_t>> optional_integer() {
    const std::size_t start = pos_;
    const bool negative = has() && peek() == '-';
    if (negative) ++pos_;
    if (!has() || !is_digit(peek())) {
      pos_ = start;
      return std::optional<std::int64_t>();
    }
    // The magnitude may reach 2^63 for a negative number.
    constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    while (has() && is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(peek() - '0');
      if (!overflow) {
        // Checks before multiplying, so the magnitude cannot wrap. With 922337203685477580 read so
        // far, a digit 8 gives exactly 2^63 and passes, and a digit 9 is an overflow. The
        // remaining digits are still consumed, which puts the error offset after the number.
        if (magnitude > (kLimit - d) / 10)
          overflow = true;
        else
          magnitude = magnitude * 10 + d;
      }
      ++pos_;
    }
    if (overflow || (!negative && magnitude == kLimit)) return fail("this number is too large");
    if (negative) {
      // 2^63 does not fit the signed type, so it cannot be converted and then negated; the minimum
      // is returned directly.
      return std::optional<std::int64_t>(magnitude == kLimit ? std::numeric_limits<std::int64_t>::min()
                                                             : -static_cast<std::int64_t>(magnitude));
    }
    return std::optional<std::int64_t>(static_cast<std::int64_t>(magnitude));
  }

  // Returns the decoded text without its quotes. The other kind of quote may stand unescaped
  // inside, and both may be escaped in either kind of string.
  Result<std::string> quoted_string() {
    if (!has() || (peek() != '"' && peek() != '\'')) return fail("expected a string");
    const char quote = peek();
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end()) return fail("unterminated string");
      const char c = text_[pos_];
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return fail("unterminated escape sequence");
      const char e = text_[pos_];
      switch (e) {
        case '"':
        case '\'':
        case '/':
        case '\\':
          out += e;
          ++pos_;
          break;
        case 'b':
          out += '\b';
          ++pos_;
          break;
        case 'f':
          out += '\f';
          ++pos_;
          break;
        case 'n':
          out += '\n';
          ++pos_;
          break;
        case 'r':
          out += '\r';
          ++pos_;
          break;
        case 't':
          out += '\t';
          ++pos_;
          break;
        case 'u': {
          ++pos_;
          char32_t code = 0;
          for (int i = 0; i < 4; ++i) {
            const int v = has() ? base::hex_digit_value(peek()) : -1;
            if (v < 0) return fail("expected four hexadecimal digits");
            code = code * 16 + static_cast<char32_t>(v);
            ++pos_;
          }
          // A surrogate is not a Unicode scalar value and has no valid UTF-8 form.
          if (code >= 0xD800 && code <= 0xDFFF) return fail("invalid code point");
          base::append_utf8(out, code);
          break;
        }
        default:
          // Steps over the whole character, not one byte, to keep the reported offset off the
          // middle of a multi-byte character.
          pos_ += base::decode_utf8_step(text_, pos_).length;
          return fail("unknown escape sequence");
      }
    }
  }

  // Or is the outer chain and And its operand, so `&&` binds more tightly: `a || b && c` reads as
  // `a || (b && c)`.
  Result<Logical> logical_or() { return chain("||", Logical::Type::Or, &Parser::logical_and); }
  Result<Logical> logical_and() { return chain("&&", Logical::Type::And, &Parser::logical_basic); }

  // operand, then any number of: white space, `op`, white space, operand; grouped from the left.
  // Each operator deepens the tree by one level, so a chain counts as nesting too: evaluating and
  // freeing the tree recurse along it.
  Result<Logical> chain(std::string_view op, Logical::Type type, Result<Logical> (Parser::*operand)()) {
    auto left = (this->*operand)();
    if (!left) return left;
    const std::size_t outer = nesting_;
    for (;;) {
      skip_ws();
      if (text_.substr(pos_, 2) != op) {
        // Undoes all the enter() calls of this chain in one step, as its operators have no leave()
        // of their own.
        nesting_ = outer;
        return left;
      }
      if (auto r = enter(); !r) return std::unexpected(r.error());
      pos_ += 2;
      skip_ws();
      auto right = (this->*operand)();
      if (!right) return right;
      Logical node = logical_of(type);
      // The tree so far becomes the left child of the new node: `a || b || c` ends as Or(Or(a, b),
      // c).
      node.left = std::make_unique<Logical>(std::move(*left));
      node.right = std::make_unique<Logical>(std::move(*right));
      *left = std::move(node);
    }
  }

  Result<Logical> logical_basic() {
    skip_ws();
    if (has() && peek() == '(') {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      ++pos_;
      skip_ws();
      auto inner = logical_or();
      if (!inner) return inner;
      skip_ws();
      if (!has() || peek() != ')') return fail("expected `)`");
      ++pos_;
      leave();
      return inner;
    }
    if (has() && peek() == '!') {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      ++pos_;
      skip_ws();
      // Takes in a whole comparison but no `&&` or `||`: `!@.a == 1` negates the comparison, while
      // in `!@.a && @.b` the negation covers `@.a` alone.
      auto inner = logical_basic();
      if (!inner) return inner;
      leave();
      Logical node = logical_of(Logical::Type::Not);
      node.left = std::make_unique<Logical>(std::move(*inner));
      return node;
    }
    auto lhs = comparable();
    if (!lhs) return std::unexpected(lhs.error());
    skip_ws();
    const auto op = comparison_operator();
    // Without an operator the operand is a condition by itself, which suits queries and function
    // calls but not literals.
    if (!op) {
      if (lhs->type == Comparable::Type::Literal) return fail("a literal on its own is not a condition");
      Logical node = logical_of(Logical::Type::Test);
      node.lhs = std::move(*lhs);
      return node;
    }
    skip_ws();
    auto rhs = comparable();
    if (!rhs) return std::unexpected(rhs.error());
    // Checked once both sides are read, since a query may select many nodes as a test or as a
    // function argument, but not next to an operator: `@.* == 1` is refused, `count(@.*) == 1` is
    // not.
    const auto comparable_side = [](const Comparable& c) {
      return c.type != Comparable::Type::Query || c.query.singular();
    };
    if (!comparable_side(*lhs) || !comparable_side(*rhs)) {
      return fail("only a query selecting a single node can be compared; use a filter or `count()`");
    }
    Logical node = logical_of(Logical::Type::Compare);
    node.op = *op;
    node.lhs = std::move(*lhs);
    node.rhs = std::move(*rhs);
    return node;
  }

  // Tries the two-character operators first, so that `<=` is not read as `<` with a stray `=`. If
  // none fits, nothing is consumed; a lone `=` thus ends the operand and becomes an error in the
  // caller.
  std::optional<CompareOp> comparison_operator() {
    const char a = peek();
    const char b = has(1) ? peek(1) : '\0';
    if (!has()) return std::nullopt;
    if (b == '=') {
      std::optional<CompareOp> op;
      if (a == '=') op = CompareOp::Equal;
      if (a == '!') op = CompareOp::NotEqual;
      if (a == '<') op = CompareOp::LessOrEqual;
      if (a == '>') op = CompareOp::GreaterOrEqual;
      if (op) {
        pos_ += 2;
        return op;
      }
    }
    if (a == '<' || a == '>') {
      ++pos_;
      return a == '<' ? CompareOp::Less : CompareOp::Greater;
    }
    return std::nullopt;
  }

  Result<Comparable> comparable() {
    skip_ws();
    if (at_end()) return fail("expected a value, a query or a function call");
    const char c = peek();
    if (c == '"' || c == '\'') {
      auto s = quoted_string();
      if (!s) return std::unexpected(s.error());
      // A new Comparable has the literal type already, so literals just fill in the value, and
      // `null` below returns one untouched.
      Comparable out;
      out.literal = Value::string(std::move(*s));
      return out;
    }
    if (c == '$' || c == '@') {
      ++pos_;
      auto segs = segments();
      if (!segs) return std::unexpected(segs.error());
      Comparable out = comparable_of(Comparable::Type::Query);
      out.query = Relative{.from_root = c == '$', .segments = std::move(*segs)};
      return out;
    }
    if (c == '-' || is_digit(c)) return number_literal();
    if (is_alpha(c)) {
      const std::size_t start = pos_;
      while (has() && (is_alpha(peek()) || is_digit(peek()) || peek() == '_')) ++pos_;
      // The word is read whole before it is compared, so `trueish` is an unknown function and not
      // `true` with a rest.
      const std::string_view word = text_.substr(start, pos_ - start);
      Comparable out;
      if (word == "true" || word == "false") {
        out.literal = Value::boolean(word == "true");
        return out;
      }
      if (word == "null") return out;
      for (const FunctionInfo& f : kFunctions) {
        if (f.name == word) return function_call(f);
      }
      return fail_at(fmt::format("unknown function `{}`", word), start);
    }
    return fail("expected a value, a query or a function call");
  }

  // Finds only the extent of the number and leaves its validation to document::parse(), so
  // literals follow the same rules as numbers in a document. A lone `-` or an unfinished exponent
  // such as `1e` is thus rejected there and reported at the start of the literal.
  Result<Comparable> number_literal() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    while (has() && is_digit(peek())) ++pos_;
    if (has(1) && peek() == '.' && is_digit(peek(1))) {
      ++pos_;
      while (has() && is_digit(peek())) ++pos_;
    }
    if (has() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (has() && (peek() == '+' || peek() == '-')) ++pos_;
      while (has() && is_digit(peek())) ++pos_;
    }
    auto value = document::parse(text_.substr(start, pos_ - start));
    if (!value || !value->is_number()) return fail_at("expected a number", start);
    Comparable out;
    out.literal = std::move(*value);
    return out;
  }

  Result<Comparable> function_call(const FunctionInfo& info) {
    skip_ws();
    if (!has() || peek() != '(') return fail("expected `(`");
    if (auto r = enter(); !r) return std::unexpected(r.error());
    ++pos_;
    skip_ws();
    auto call = std::make_unique<FunctionCall>();
    call->function = info.function;
    if (has() && peek() == ')') {
      // no arguments
    } else {
      for (;;) {
        auto arg = comparable();
        if (!arg) return std::unexpected(arg.error());
        call->arguments.push_back(std::move(*arg));
        skip_ws();
        if (has() && peek() == ',') {
          ++pos_;
          skip_ws();
          continue;
        }
        break;
      }
    }
    if (!has() || peek() != ')') return fail("expected `)`");
    // Tested before the `)` is consumed, so the error points at it.
    if (call->arguments.size() != info.arguments) {
      return fail(fmt::format("`{}` takes {} argument(s), got {}", info.name, info.arguments,
                              call->arguments.size()));
    }
    ++pos_;
    leave();
    Comparable out = comparable_of(Comparable::Type::Function);
    out.call = std::move(call);
    return out;
  }

  std::string_view text_;
  // A byte offset, also used as the position in errors. Only optional_integer() moves it back.
  std::size_t pos_ = 0;
  std::size_t nesting_ = 0;
};

}  // namespace

JsonToolsResult<Query> parse(std::string_view text) {
  return Parser(text).parse();
}

}  // namespace parser
}  // namespace corvane::json_tools::jsonpath
