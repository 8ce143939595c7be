// Running JSONPath queries.

#include "json_tools/jsonpath.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <type_traits>

#include "base/unicode.h"
#include "json_tools/document.h"
#include "json_tools/jsonpath_parser.h"
#include "json_tools/number.h"
#include "json_tools/path.h"

namespace corvane::json_tools::jsonpath {
namespace {

// Top-level lists carry paths; lists inside filters carry values only, since nothing shows them.
template <bool kPaths>
using Node = std::conditional_t<kPaths, Match, const Value*>;

// With the overload below, hides which shape a Node has, so apply_selector() and slice() are
// written once for lists with and without paths.
const Value& value_of(const Match& m) {
  return *m.value;
}
const Value& value_of(const Value* v) {
  return *v;
}

// Wraps a child in the node type of the list. With paths, the parent's path is copied before it is
// extended, because the next sibling needs it unchanged; without paths no string is built at all.
template <bool kPaths>
Node<kPaths> element_of(const Node<kPaths>& parent, const Value& v, std::size_t index) {
  if constexpr (kPaths) {
    std::string p = parent.path;
    path::append_index(p, index);
    return Match{std::move(p), &v};
  } else {
    return &v;
  }
}

template <bool kPaths>
Node<kPaths> member_of(const Node<kPaths>& parent, const Member& m) {
  if constexpr (kPaths) {
    std::string p = parent.path;
    path::append_member(p, m.key);
    return Match{std::move(p), &m.value};
  } else {
    return &m.value;
  }
}

// Adds without signed overflow, which is undefined behaviour in C++. Overflow needs two operands
// of the same sign, so the sign of `b` tells which end was passed. Index 3 plus the largest
// possible step stays at the maximum, past the end of the array, and the slice loop stops.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// The result of an operand: a value (borrowed or made here) or the Nothing of RFC 9535.
struct Operand {
  // Points at a value owned elsewhere, in the document or in a literal of the query, and that
  // owner must outlive the operand. A value computed on the spot goes through made() instead,
  // which keeps it in `owned`.
  const Value* ref = nullptr;
  std::optional<Value> owned;

  static Operand nothing() { return {}; }
  static Operand of(const Value& v) { return Operand{&v, std::nullopt}; }
  static Operand made(Value v) {
    Operand o;
    o.owned = std::move(v);
    return o;
  }
  bool present() const { return ref != nullptr || owned.has_value(); }
  const Value& get() const { return ref != nullptr ? *ref : *owned; }
};

// Walks the document for one query, by two routes through the same selector code. top_level() runs
// the main query with paths and the node cap; nodes() runs the queries inside filters on bare
// pointers. A filter leads from apply_selector() to logical(), and from there through comparable()
// and function() back to nodes(), which is how filters nest. Both routes draw on one visit
// counter, and once exhausted_ is set the loops wind down.
class Evaluator {
 public:
  Evaluator(const Value& root, std::uint64_t budget) : root_(root), budget_(budget) {}

  bool exhausted() const { return exhausted_; }

  // Feeds the output of each segment to the next as input. The list starts with the root, so `$`
  // without segments gives one match with the path `$`.
  std::vector<Match> top_level(const Query& query) {
    std::vector<Match> list;
    list.push_back(Match{"$", &root_});
    for (const Segment& seg : query.segments) {
      list = apply_capped(seg, list);
      if (exhausted_) break;
    }
    return list;
  }

 private:
  // With a budget of 3 the third visit still succeeds and the fourth sets exhausted_. The flag is
  // not cleared again, so an evaluator serves a single query.
  bool spend() {
    if (++visits_ > budget_) exhausted_ = true;
    return !exhausted_;
  }

  std::vector<Match> apply_capped(const Segment& seg, const std::vector<Match>& input) {
    std::vector<Match> out;
    const auto apply_all = [&](const Match& node) {
      for (const Selector& sel : seg.selectors) {
        // Tested between selectors, not inside one, so a single wildcard over a long array may
        // carry the list past kNodeCap; select() trims the excess.
        if (out.size() >= kNodeCap || exhausted_) return false;
        apply_selector<true>(sel, node, out);
      }
      return true;
    };
    for (const Match& node : input) {
      if (!seg.descendant) {
        if (!apply_all(node)) break;
        continue;
      }
      std::vector<Match> collected;
      collect_capped(node, collected);
      bool going = true;
      for (const Match& c : collected) {
        if (!(going = apply_all(c))) break;
      }
      if (!going) break;
    }
    return out;
  }

  // Pre-order, the node first; stops once kNodeCap nodes are collected.
  void collect_capped(const Match& node, std::vector<Match>& out) {
    if (out.size() >= kNodeCap || !spend()) return;
    out.push_back(node);
    const Value& v = *node.value;
    if (v.kind() == ValueKind::Array) {
      const auto& items = v.items();
      for (std::size_t i = 0; i < items.size() && out.size() < kNodeCap; ++i) {
        collect_capped(element_of<true>(node, items[i], i), out);
      }
    } else if (v.kind() == ValueKind::Object) {
      for (const Member& m : v.members()) {
        if (out.size() >= kNodeCap) break;
        collect_capped(member_of<true>(node, m), out);
      }
    }
  }

  // Selectors add their nodes through here, so a selected node costs one visit. When the budget
  // runs out the node is dropped.
  template <bool kPaths>
  void push(std::vector<Node<kPaths>>& out, Node<kPaths> node) {
    if (spend()) out.push_back(std::move(node));
  }

  // Appends what one selector picks from one node. A selector that does not suit the kind of the
  // node, such as a name on an array, adds nothing and is no error.
  template <bool kPaths>
  void apply_selector(const Selector& sel, const Node<kPaths>& node, std::vector<Node<kPaths>>& out) {
    const Value& v = value_of(node);
    switch (sel.type) {
      case Selector::Type::Name:
        if (v.kind() == ValueKind::Object) {
          for (const Member& m : v.members()) {
            if (m.key == sel.name) {
              push<kPaths>(out, member_of<kPaths>(node, m));
              // Leaves the loop over the members, not the switch: the first member with this key
              // is taken, so a name selects at most one node.
              break;
            }
          }
        }
        break;
      case Selector::Type::Wildcard:
        if (v.kind() == ValueKind::Array) {
          const auto& items = v.items();
          for (std::size_t i = 0; i < items.size() && !exhausted_; ++i)
            push<kPaths>(out, element_of<kPaths>(node, items[i], i));
        } else if (v.kind() == ValueKind::Object) {
          for (const Member& m : v.members()) {
            if (exhausted_) break;
            push<kPaths>(out, member_of<kPaths>(node, m));
          }
        }
        break;
      case Selector::Type::Index:
        if (v.kind() == ValueKind::Array) {
          const auto n = static_cast<std::int64_t>(v.items().size());
          // Negative indexes count from the end: with 3 items, -1 becomes 2, while -4 becomes -1
          // and fails the range check.
          const std::int64_t i = sel.index < 0 ? saturating_add(sel.index, n) : sel.index;
          if (i >= 0 && i < n) {
            push<kPaths>(out, element_of<kPaths>(node, v.items()[static_cast<std::size_t>(i)],
                                                 static_cast<std::size_t>(i)));
          }
        }
        break;
      case Selector::Type::Slice:
        if (v.kind() == ValueKind::Array) slice<kPaths>(sel, node, out);
        break;
      case Selector::Type::Filter:
        if (v.kind() == ValueKind::Array) {
          const auto& items = v.items();
          for (std::size_t i = 0; i < items.size() && !exhausted_; ++i) {
            // The child, not its container, is `@` inside the filter.
            if (logical(*sel.filter, items[i])) push<kPaths>(out, element_of<kPaths>(node, items[i], i));
          }
        } else if (v.kind() == ValueKind::Object) {
          for (const Member& m : v.members()) {
            if (exhausted_) break;
            if (logical(*sel.filter, m.value)) push<kPaths>(out, member_of<kPaths>(node, m));
          }
        }
        break;
    }
  }

  // The start is inclusive and the end exclusive in both directions, and bounds are clamped rather
  // than refused: over 5 items `[1:10:2]` takes 1 and 3, and `[-2:]` starts at 3. The parser
  // refuses step 0, with which the index would stand still here.
  template <bool kPaths>
  void slice(const Selector& sel, const Node<kPaths>& node, std::vector<Node<kPaths>>& out) {
    const auto& items = value_of(node).items();
    const auto n = static_cast<std::int64_t>(items.size());
    const auto normalize = [n](std::int64_t i) { return i < 0 ? saturating_add(i, n) : i; };
    const std::int64_t step = sel.step;
    const auto take = [&](std::int64_t i) {
      push<kPaths>(out,
                   element_of<kPaths>(node, items[static_cast<std::size_t>(i)], static_cast<std::size_t>(i)));
    };
    if (step > 0) {
      const std::int64_t lower = sel.start ? std::clamp<std::int64_t>(normalize(*sel.start), 0, n) : 0;
      const std::int64_t upper = sel.end ? std::clamp<std::int64_t>(normalize(*sel.end), 0, n) : n;
      for (std::int64_t i = lower; i < upper && !exhausted_; i = saturating_add(i, step)) take(i);
    } else {
      // Going down, -1 is the place before the first item, so that an exclusive end can still let
      // item 0 in: over 3 items `[::-1]` takes 2, 1, 0. A written end of -1 is normalized to n - 1
      // first and so differs from an omitted one.
      const std::int64_t upper =
          sel.start ? std::clamp<std::int64_t>(normalize(*sel.start), -1, n - 1) : n - 1;
      const std::int64_t lower = sel.end ? std::clamp<std::int64_t>(normalize(*sel.end), -1, n - 1) : -1;
      for (std::int64_t i = upper; i > lower && !exhausted_; i = saturating_add(i, step)) {
        if (i >= 0) take(i);
      }
    }
  }

  // Filter queries run uncapped, so count() is exact; only the visit budget bounds them.
  void nodes(const Relative& query, const Value& current, std::vector<const Value*>& out) {
    // A query without segments yields this start node itself, so a bare `@` exists for any child.
    std::vector<const Value*> list{query.from_root ? &root_ : &current};
    for (const Segment& seg : query.segments) {
      std::vector<const Value*> next;
      for (const Value* node : list) {
        if (seg.descendant) {
          descend(seg, node, next);
        } else {
          for (const Selector& sel : seg.selectors) apply_selector<false>(sel, node, next);
        }
        // Leaves `out` empty. Whatever the caller concludes from that goes no further, since
        // select() then fails the whole query.
        if (exhausted_) return;
      }
      list = std::move(next);
    }
    out = std::move(list);
  }

  // Pre-order like collect_capped(), but the selectors run during the walk, so no list of
  // descendants is held. The visit spent here is for the node itself: a walk that selects nothing
  // still uses up the budget.
  void descend(const Segment& seg, const Value* node, std::vector<const Value*>& out) {
    if (!spend()) return;
    for (const Selector& sel : seg.selectors) apply_selector<false>(sel, node, out);
    if (node->kind() == ValueKind::Array) {
      for (const Value& item : node->items()) {
        if (exhausted_) return;
        descend(seg, &item, out);
      }
    } else if (node->kind() == ValueKind::Object) {
      for (const Member& m : node->members()) {
        if (exhausted_) return;
        descend(seg, &m.value, out);
      }
    }
  }

  // Evaluates the filter for one child. After exhaustion it returns false, which a surrounding Not
  // turns into true; still no node gets in, because push() refuses it.
  bool logical(const Logical& expr, const Value& current) {
    if (exhausted_) return false;
    switch (expr.type) {
      case Logical::Type::Or:
        return logical(*expr.left, current) || logical(*expr.right, current);
      case Logical::Type::And:
        return logical(*expr.left, current) && logical(*expr.right, current);
      case Logical::Type::Not:
        return !logical(*expr.left, current);
      case Logical::Type::Test: {
        if (expr.lhs.type == Comparable::Type::Query) {
          std::vector<const Value*> found;
          nodes(expr.lhs.query, current, found);
          // Tests existence, not the value: `?@.a` holds even where `a` is null or false.
          return !found.empty();
        }
        const Operand r = function(*expr.lhs.call, current);
        if (!r.present()) return false;
        const auto f = expr.lhs.call->function;
        // The boolean of match() and search() is the condition itself. For the other functions a
        // present result is enough, so a length of 0 passes.
        if (f == Function::Match || f == Function::Search) return r.get().as_bool();
        return true;
      }
      case Logical::Type::Compare:
        return compare(expr.op, comparable(expr.lhs, current), comparable(expr.rhs, current));
    }
    return false;
  }

  static bool equal_operands(const Operand& a, const Operand& b) {
    // Two missing operands are equal, and a missing one differs from any value, null included.
    if (!a.present() || !b.present()) return a.present() == b.present();
    return equal(a.get(), b.get());
  }

  static bool less_operands(const Operand& a, const Operand& b) {
    if (!a.present() || !b.present()) return false;
    const Value& x = a.get();
    const Value& y = b.get();
    if (x.is_number() && y.is_number()) return compare_numbers(x.text(), y.text()) < 0;
    if (x.kind() == ValueKind::String && y.kind() == ValueKind::String) return x.text() < y.text();
    return false;
  }

  // `<=` and `>=` are built from equality, not as the negation of the opposite order. Two missing
  // operands therefore satisfy both, while an unequal pair without an order, such as a string and
  // a number, fails both.
  static bool compare(CompareOp op, const Operand& a, const Operand& b) {
    switch (op) {
      case CompareOp::Equal:
        return equal_operands(a, b);
      case CompareOp::NotEqual:
        return !equal_operands(a, b);
      case CompareOp::Less:
        return less_operands(a, b);
      case CompareOp::Greater:
        return less_operands(b, a);
      case CompareOp::LessOrEqual:
        return equal_operands(a, b) || less_operands(a, b);
      case CompareOp::GreaterOrEqual:
        return equal_operands(a, b) || less_operands(b, a);
    }
    return false;
  }

  Operand comparable(const Comparable& c, const Value& current) {
    switch (c.type) {
      case Comparable::Type::Literal:
        return Operand::of(c.literal);
      case Comparable::Type::Function:
        return function(*c.call, current);
      case Comparable::Type::Query: {
        std::vector<const Value*> found;
        nodes(c.query, current, found);
        // The parser lets only singular queries into comparisons, but function arguments are not
        // held to that: `length(@.*)` gets Nothing here unless exactly one node was found.
        return found.size() == 1 ? Operand::of(*found.front()) : Operand::nothing();
      }
    }
    return Operand::nothing();
  }

  // Indexes the arguments without a size test, relying on the parser to have enforced their
  // number. Their types are not checked there, hence the tests below: `count(1)` parses and gives
  // Nothing.
  Operand function(const FunctionCall& call, const Value& current) {
    const auto& args = call.arguments;
    switch (call.function) {
      case Function::Length: {
        const Operand a = comparable(args[0], current);
        if (!a.present()) return Operand::nothing();
        const Value& v = a.get();
        std::size_t n = 0;
        if (v.kind() == ValueKind::String)
          n = base::count_scalar_values(v.text());
        else if (v.is_container())
          n = v.size();
        else
          return Operand::nothing();
        return Operand::made(Value::number(std::to_string(n)));
      }
      case Function::Count: {
        if (args[0].type != Comparable::Type::Query) return Operand::nothing();
        std::vector<const Value*> found;
        nodes(args[0].query, current, found);
        return Operand::made(Value::number(std::to_string(found.size())));
      }
      case Function::Value: {
        if (args[0].type != Comparable::Type::Query) return Operand::nothing();
        std::vector<const Value*> found;
        nodes(args[0].query, current, found);
        return found.size() == 1 ? Operand::of(*found.front()) : Operand::nothing();
      }
      case Function::Match:
      case Function::Search: {
        const Operand text = comparable(args[0], current);
        const Operand pattern = comparable(args[1], current);
        if (!text.present() || !pattern.present()) return Operand::nothing();
        if (text.get().kind() != ValueKind::String || pattern.get().kind() != ValueKind::String) {
          return Operand::nothing();
        }
        if (!base::is_valid_utf8(text.get().text()) || !base::is_valid_utf8(pattern.get().text())) {
          return Operand::nothing();
        }
        return Operand::made(Value::boolean(
            matches(text.get().text(), pattern.get().text(), call.function == Function::Match)));
      }
    }
    return Operand::nothing();
  }

  // Compiled patterns are kept because a filter runs the same one for many children. The anchoring
  // is part of the key, since match() and search() compile one pattern differently.
  bool matches(std::string_view text, std::string_view pattern, bool anchored) {
    auto key = std::make_pair(std::string(pattern), anchored);
    auto it = regexes_.find(key);
    if (it == regexes_.end()) {
      RE2::Options options;
      options.set_log_errors(false);
      // The group holds alternatives together: `a|b` becomes `^(?:a|b)$`, whereas `^a|b$` would
      // accept `ax`. `key` is read here, so it may be moved from only afterwards.
      auto re = std::make_unique<RE2>(anchored ? "^(?:" + key.first + ")$" : key.first, options);
      if (!re->ok()) re.reset();  // a pattern that does not compile matches nothing, remembered too
      it = regexes_.emplace(std::move(key), std::move(re)).first;
    }
    return it->second != nullptr &&
           RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *it->second);
  }

  const Value& root_;
  std::uint64_t budget_;
  std::uint64_t visits_ = 0;
  bool exhausted_ = false;
  std::map<std::pair<std::string, bool>, std::unique_ptr<RE2>> regexes_;
};

}  // namespace

// Running out of budget is an error and discards the matches found so far, while too many matches
// are cut and flagged.
JsonToolsResult<Selection> select(const Query& query, const Value& root, std::uint64_t visit_budget) {
  Evaluator evaluator(root, visit_budget);
  Selection selection;
  selection.matches = evaluator.top_level(query);
  if (evaluator.exhausted()) {
    return std::unexpected(JsonToolsError::query_failed(fmt::format(
        "the query stopped after visiting {} nodes, its limit; narrow it, for instance with fewer "
        "descendant queries inside filters",
        visit_budget)));
  }
  // kNodeCap is one above kMaxMatches so that an excess can show: 10,000 matches stay as they are,
  // 10,001 become 10,000 with the flag set.
  if (selection.matches.size() > kMaxMatches) {
    selection.matches.resize(kMaxMatches);
    selection.truncated = true;
  }
  return selection;
}

}  // namespace corvane::json_tools::jsonpath

namespace corvane::json_tools {

JsonToolsResult<QueryResult> run_jsonpath(std::string_view input, std::string_view expression,
                                          const FormatOptions& options) {
  if (base::trim_white_space(expression).empty()) {
    return std::unexpected(JsonToolsError::invalid_query("the expression is empty"));
  }
  // Parsed before the expression, so when both are malformed the document's error is reported.
  // `root` must stay alive until the matches are rendered, since they point into it.
  auto root = document::parse(input);
  if (!root) return std::unexpected(root.error());
  auto query = jsonpath::parser::parse(expression);
  if (!query) return std::unexpected(query.error());
  auto selection = jsonpath::select(*query, *root);
  if (!selection) return std::unexpected(selection.error());
  const auto render = document::render_options(options);
  QueryResult result;
  result.truncated = selection->truncated;
  result.matches.reserve(selection->matches.size());
  for (auto& m : selection->matches) {
    result.matches.push_back(QueryMatch{std::move(m.path), document::render(*m.value, render)});
  }
  return result;
}

}  // namespace corvane::json_tools
