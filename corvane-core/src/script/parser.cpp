// Parses script source into a Program.

#include "script/parser.h"

#include <algorithm>

#include "script/builtins.h"

namespace corvane::script {

namespace {

// Deeper trees than this are refused: freeing and walking them recurses once per level.
constexpr uint16_t kMaxTreeDepth = 1000;

// Shared by two separate limits: Level, which counts how deeply the parse functions are nested,
// and set_depth and finish, which measure the height of the tree that was built.
constexpr std::string_view kTooComplex = "Expression exceeds maximum complexity";

// A name bound to a slot. Two entries may carry the same name when an inner declaration shadows an
// outer one; each has its own slot.
struct Local {
  std::string name;
  uint32_t slot;
  bool is_const;
};

// Variables of one function body (or of the top level) while it is being parsed.
struct FnScope {
  // Points at the FnScope of the enclosing parse call, which lives on the C++ stack, so it is
  // valid just while that call is active. Named functions leave it null, so their bodies do not
  // see top-level variables.
  FnScope* parent = nullptr;  // set for closures only: the scope they capture from
  bool is_function = false;
  std::vector<Local> locals;
  // Names already captured, with the slot each has inside this function. A second use of the same
  // outer variable is found here and takes no further slot.
  std::vector<Local> captured;
  // The same captures as pairs of outer and inner slot, in the same order as `captured`.
  // parse_closure copies them into the Closure node and into the function's capture_slots.
  std::vector<Capture> captures;
  // Goes up by one for each declaration or capture and never down, even when a block ends. Its
  // value after the whole body is parsed is the number of slots the body needs.
  uint32_t next_slot = 0;
  // Kept per function, so a closure written inside a loop starts again at 0 and cannot `break` out
  // of the loop around it.
  int loop_depth = 0;
};

// The result of a name lookup. A slot of kNoSlot means no variable of that name is in reach;
// is_const is then false.
struct Resolved {
  uint32_t slot = kNoSlot;
  bool is_const = false;
};

// A prec of 0 means the token is no binary operator, which ends the loop in parse_binary. Higher
// numbers bind tighter.
struct BinInfo {
  int prec = 0;
  bool right = false;
};

// Shifts bind tighter than arithmetic: `1 + 2 << 3` is 1 + (2 << 3) = 17. Ranges sit below `+`, so
// `0..n + 1` ends at n + 1, and above `in`, so `x in 0..5` tests x against the whole range. `||`,
// `|` and `^` share one tier and group from the left, as do `&&` and `&`.
BinInfo bin_info(Tok t) {
  switch (t) {
    case Tok::PipePipe:
    case Tok::Pipe:
    case Tok::Caret:
      return {30};
    case Tok::AmpAmp:
    case Tok::Amp:
      return {60};
    case Tok::EqEq:
    case Tok::NotEq:
      return {90};
    case Tok::In:
      return {110};
    case Tok::Lt:
    case Tok::Le:
    case Tok::Gt:
    case Tok::Ge:
      return {130};
    case Tok::QQ:
      return {135};
    case Tok::DotDot:
    case Tok::DotDotEq:
      return {140};
    case Tok::Plus:
    case Tok::Minus:
      return {150};
    case Tok::Star:
    case Tok::Slash:
    case Tok::Percent:
      return {180};
    case Tok::StarStar:
      return {190, true};
    case Tok::Shl:
    case Tok::Shr:
      return {210};
    default:
      return {};
  }
}

Op binary_op(Tok t) {
  switch (t) {
    case Tok::Pipe:
      return Op::BitOr;
    case Tok::Caret:
      return Op::BitXor;
    case Tok::Amp:
      return Op::BitAnd;
    case Tok::EqEq:
      return Op::Eq;
    case Tok::NotEq:
      return Op::Ne;
    case Tok::Lt:
      return Op::Lt;
    case Tok::Le:
      return Op::Le;
    case Tok::Gt:
      return Op::Gt;
    case Tok::Ge:
      return Op::Ge;
    case Tok::Plus:
      return Op::Add;
    case Tok::Minus:
      return Op::Sub;
    case Tok::Star:
      return Op::Mul;
    case Tok::Slash:
      return Op::Div;
    case Tok::Percent:
      return Op::Mod;
    case Tok::StarStar:
      return Op::Pow;
    case Tok::Shl:
      return Op::Shl;
    case Tok::Shr:
      return Op::Shr;
    default:
      return Op::None;
  }
}

// Op::None covers plain `=` as well as tokens that assign nothing, so parse_statement tests for
// Tok::Assign separately.
Op compound_op(Tok t) {
  switch (t) {
    case Tok::PlusAssign:
      return Op::Add;
    case Tok::MinusAssign:
      return Op::Sub;
    case Tok::StarAssign:
      return Op::Mul;
    case Tok::SlashAssign:
      return Op::Div;
    case Tok::PercentAssign:
      return Op::Mod;
    case Tok::StarStarAssign:
      return Op::Pow;
    case Tok::ShlAssign:
      return Op::Shl;
    case Tok::ShrAssign:
      return Op::Shr;
    case Tok::AmpAssign:
      return Op::BitAnd;
    case Tok::PipeAssign:
      return Op::BitOr;
    case Tok::CaretAssign:
      return Op::BitXor;
    default:
      return Op::None;
  }
}

// A recursive descent parser that works on a token list made up front. It writes straight into the
// Program it was given and reports each error by throwing ParseFailure, so no method has to undo
// its changes to the state when it fails.
class Parser {
 public:
  Parser(std::string_view source, const ParseOptions& opt, Program& prog)
      : toks_(tokenize(source)), opt_(opt), prog_(prog) {}

  // Statements go to prog_.top in source order, while functions are set aside by parse_fn. Calls
  // are linked at the very end, which lets a script call a function defined further down.
  void run() {
    FnScope top;
    // The scope is a local of this method, so declare and resolve_in may be used just while run is
    // active.
    scope_ = &top;
    max_level_ = opt_.max_expr_depth;
    while (cur().kind != Tok::Eof) {
      if (cur().kind == Tok::Semi) {
        advance();
        continue;
      }
      // `private` counts as the start of a function when `fn` comes right after it, hence the look
      // one token ahead.
      if (cur().kind == Tok::Fn || (cur().kind == Tok::Private && peek(1).kind == Tok::Fn)) {
        parse_fn();
        continue;
      }
      auto s = parse_statement(true);
      // Has to be read before the statement is moved into the program. Statements that end in a
      // block may go without the semicolon.
      bool block_like = is_block_like(*s);
      prog_.top.push_back(std::move(s));
      if (cur().kind == Tok::Semi) {
        advance();
      } else if (cur().kind != Tok::Eof && !block_like) {
        fail("Expecting ';' to terminate this statement", cur().pos);
      }
    }
    // Read after the last statement, because each top-level declaration, including those in nested
    // blocks, may still have raised next_slot.
    prog_.top_slots = top.next_slot;
    link();
  }

 private:
  // ---- tokens ----
  const Token& cur() const { return toks_[p_]; }
  // Clamped to the last token, so looking past the end gives that token again instead of reading
  // outside the list.
  const Token& peek(size_t n) const { return toks_[std::min(p_ + n, toks_.size() - 1)]; }
  // Returns the token that was consumed, not the one now current. On the last token the position
  // stays put, so cur() remains valid however often this is called. The reference points into
  // toks_, which parse_interp swaps for another list for a while.
  const Token& advance() {
    const Token& t = toks_[p_];
    if (p_ + 1 < toks_.size()) ++p_;
    return t;
  }
  [[noreturn]] void fail(std::string message, Position pos) { throw ParseFailure{{std::move(message), pos}}; }
  // Quotes the source text for identifiers and strings, where the spelling of the token kind would
  // say little, and the fixed spelling for the rest.
  [[noreturn]] void unexpected() {
    if (cur().kind == Tok::Eof) fail("Script is incomplete", cur().pos);
    fail("Unexpected '" +
             std::string(cur().kind == Tok::Ident || cur().kind == Tok::String ? cur().text
                                                                               : token_spelling(cur().kind)) +
             "'",
         cur().pos);
  }
  // Running out of input gives a message of its own, apart from a wrong token, so an unfinished
  // script can be told from a faulty one.
  void expect(Tok kind, std::string_view why) {
    if (cur().kind != kind) {
      if (cur().kind == Tok::Eof) fail("Script is incomplete", cur().pos);
      fail("Expecting '" + std::string(token_spelling(kind)) + "' " + std::string(why), cur().pos);
    }
    advance();
  }
  std::string expect_ident(std::string_view what) {
    if (cur().kind != Tok::Ident) {
      if (cur().kind == Tok::Eof) fail("Script is incomplete", cur().pos);
      fail("Expecting " + std::string(what), cur().pos);
    }
    check_disabled(cur());
    return advance().text;
  }
  // Compares the token's text with the names in the options. It works only where a parse method
  // calls it, so any new place that consumes an identifier as a name must call it too.
  void check_disabled(const Token& t) {
    for (const auto& s : opt_.disabled_symbols)
      if (s == t.text) fail("'" + s + "' is a reserved keyword", t.pos);
  }

  // ---- nesting ----
  struct Level {
    // Holds one nesting level for as long as it lives. The count is raised before the test, so
    // with a limit of 3 the third nested level passes and the fourth fails. Leaving the scope
    // gives the level back on each return path.
    Parser& p;
    explicit Level(Parser& parser, Position pos) : p(parser) {
      if (++p.level_ > p.max_level_) p.fail(std::string(kTooComplex), pos);
    }
    ~Level() { --p.level_; }
  };

  // Must run after all arguments and the statement are attached, since it reads their stored
  // depths. It catches what Level does not see: `a + a + a` is parsed in a loop without nesting,
  // yet each operator makes the tree one level taller.
  void set_depth(Expr& e) {
    uint16_t d = 0;
    for (const auto& a : e.args)
      if (a) d = std::max(d, a->depth);
    if (e.stmt) d = std::max(d, stmt_depth_of(*e.stmt));
    // The sum is computed as int, so it cannot wrap in 16 bits before the test; after the test it
    // is at most 1000 and fits the cast below.
    if (d + 1 > kMaxTreeDepth) fail(std::string(kTooComplex), e.pos);
    e.depth = static_cast<uint16_t>(d + 1);
  }
  // Looks one level down and trusts the depth stored in each child, so children have to be through
  // set_depth or finish before their parent is. A new child field in Stmt or SwitchCase must be
  // added here, or its subtree escapes the limit.
  static uint16_t stmt_depth_of(const Stmt& s) {
    uint16_t d = 0;
    if (s.expr) d = std::max(d, s.expr->depth);
    for (const auto& b : s.body) d = std::max(d, b->depth);
    if (s.then_s) d = std::max(d, s.then_s->depth);
    if (s.else_s) d = std::max(d, s.else_s->depth);
    for (const auto& c : s.cases) {
      if (c.guard) d = std::max(d, c.guard->depth);
      if (c.body) d = std::max(d, c.body->depth);
    }
    return d;
  }
  // The last step for a statement: it stores the depth and hands the node back, so methods can end
  // with it. Fields holding children must not be filled afterwards.
  StmtPtr finish(StmtPtr s) {
    uint16_t d = stmt_depth_of(*s);
    if (d + 1 > kMaxTreeDepth) fail(std::string(kTooComplex), s->pos);
    s->depth = static_cast<uint16_t>(d + 1);
    return s;
  }
  ExprPtr make(ExprKind kind, Position pos) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->pos = pos;
    return e;
  }
  StmtPtr make_stmt(StmtKind kind, Position pos) {
    auto s = std::make_unique<Stmt>();
    s->kind = kind;
    s->pos = pos;
    return s;
  }

  // ---- scopes ----
  uint32_t declare(const std::string& name, bool is_const) {
    uint32_t slot = scope_->next_slot++;
    scope_->locals.push_back({name, slot, is_const});
    return slot;
  }

  // Looks up a name and, in a closure, captures it on first use. For a top-level x in slot 0 and
  // the closure `|a| a + x`, a has slot 0 of the closure, and x gets slot 1 with the capture pair
  // (0, 1). With nested closures the recursion makes each closure in between capture the variable
  // too, so every closure takes it from its direct parent.
  static Resolved resolve_in(FnScope* s, const std::string& name) {
    // Searched from the back, so the innermost and latest declaration of a name wins.
    for (auto it = s->locals.rbegin(); it != s->locals.rend(); ++it)
      if (it->name == name) return {it->slot, it->is_const};
    for (const auto& c : s->captured)
      if (c.name == name) return {c.slot, c.is_const};
    if (s->parent == nullptr) return {};
    Resolved outer = resolve_in(s->parent, name);
    if (outer.slot == kNoSlot) return {};
    // Taken after the recursive call succeeded, so a name that is found nowhere uses up no slot.
    uint32_t inner = s->next_slot++;
    s->captured.push_back({name, inner, outer.is_const});
    s->captures.push_back({outer.slot, inner});
    return {inner, outer.is_const};
  }

  // Covers the current function alone: its own variables and those it has captured so far.
  // Variables of an enclosing scope that were not used yet are missing from the list.
  std::vector<std::string> visible_names() const {
    std::vector<std::string> names;
    for (const auto& l : scope_->locals) names.push_back(l.name);
    for (const auto& c : scope_->captured) names.push_back(c.name);
    return names;
  }

  // ---- statements ----
  static bool is_block_like(const Stmt& s) {
    switch (s.kind) {
      case StmtKind::Block:
      case StmtKind::If:
      case StmtKind::Switch:
      case StmtKind::While:
      case StmtKind::Loop:
      case StmtKind::For:
      case StmtKind::Try:
        return true;
      case StmtKind::Expr:
        return s.expr->kind == ExprKind::Block;
      default:
        return false;
    }
  }

  void parse_fn() {
    Position pos = cur().pos;
    bool is_private = false;
    if (cur().kind == Tok::Private) {
      is_private = true;
      advance();
    }
    advance();  // fn
    if (scope_->is_function || scope_->parent != nullptr || level_ > 0)
      fail("Function definitions must be at global level and cannot be inside a block or another function",
           pos);
    if (cur().kind != Tok::Ident) fail("Expecting function name in function declaration", cur().pos);
    check_disabled(cur());
    auto def = std::make_unique<FnDef>();
    def->name = advance().text;
    def->pos = pos;
    def->is_private = is_private;
    if (cur().kind != Tok::LParen) fail("Expecting parameters for function '" + def->name + "'", cur().pos);
    advance();
    FnScope fs;
    fs.is_function = true;
    FnScope* saved = scope_;
    scope_ = &fs;
    parse_params(*def, Tok::RParen);
    // Tested once the parameters are known, because the number of parameters is part of a
    // function's identity: f(a) and f(a, b) may both exist, a second f(x) is refused.
    if (prog_.find(def->name, def->params.size()) != nullptr)
      fail("Function '" + def->name + "' with " + std::to_string(def->params.size()) +
               " parameters already exists",
           pos);
    if (cur().kind != Tok::LBrace)
      fail("Expecting body statement block for function '" + def->name + "'", cur().pos);
    // A function body has its own nesting budget, counted from 0 against its own limit. The
    // caller's count and limit are put back after the body.
    uint32_t saved_level = level_, saved_max = max_level_;
    level_ = 0;
    max_level_ = opt_.max_function_expr_depth;
    def->body = parse_block();
    level_ = saved_level;
    max_level_ = saved_max;
    scope_ = saved;
    // Parameters were declared first and so hold slots 0 to n - 1 in order; variables of the body
    // follow them.
    def->num_slots = fs.next_slot;
    // The raw pointer must be taken before def is moved on the next line. The FnDef itself stays
    // at its heap address when the owning pointer moves.
    prog_.by_name[def->name].push_back(def.get());
    prog_.functions.push_back(std::move(def));
  }

  // Serves functions, closed by `)`, and closures, closed by `|`. The opening token must already
  // be consumed; the closing one is consumed here. A trailing comma is accepted, as in `(a, b,)`.
  void parse_params(FnDef& def, Tok close) {
    while (cur().kind != close) {
      std::string name = expect_ident("a parameter name");
      // expect_ident has already moved past the name, so the error points at the token before the
      // current one.
      if (std::find(def.params.begin(), def.params.end(), name) != def.params.end())
        fail("Duplicated parameter '" + name + "' for function '" + def.name + "'", toks_[p_ - 1].pos);
      def.params.push_back(name);
      declare(name, false);
      if (cur().kind == Tok::Comma) {
        advance();
      } else if (cur().kind != close) {
        fail("Expecting '" + std::string(token_spelling(close)) +
                 "' to close the parameters list of function '" + def.name + "'",
             cur().pos);
      }
    }
    advance();
  }

  StmtPtr parse_block() {
    Position pos = cur().pos;
    if (cur().kind != Tok::LBrace) {
      if (cur().kind == Tok::Eof) fail("Script is incomplete", pos);
      fail("Expecting '{' to start a statement block", pos);
    }
    advance();
    // Counted from here to the end of the block, so blocks inside blocks add up even when no
    // expression lies between them.
    Level lv(*this, pos);
    auto block = make_stmt(StmtKind::Block, pos);
    // Marks where this block's variables begin. Cutting the list back to it at the end hides their
    // names and brings shadowed ones back into view, while their slots stay reserved.
    size_t mark = scope_->locals.size();
    while (cur().kind != Tok::RBrace) {
      if (cur().kind == Tok::Eof) fail("Expecting '}' to end this statement block", cur().pos);
      if (cur().kind == Tok::Semi) {
        advance();
        continue;
      }
      if (cur().kind == Tok::Fn || (cur().kind == Tok::Private && peek(1).kind == Tok::Fn))
        fail("Function definitions must be at global level and cannot be inside a block or another function",
             cur().pos);
      auto s = parse_statement(false);
      bool block_like = is_block_like(*s);
      block->body.push_back(std::move(s));
      if (cur().kind == Tok::Semi) {
        advance();
      } else if (cur().kind != Tok::RBrace && !block_like) {
        fail("Expecting ';' to terminate this statement", cur().pos);
      }
    }
    advance();
    scope_->locals.resize(mark);
    return finish(std::move(block));
  }

  // `at_top` is true just for statements read directly by run and for the declaration behind
  // `export`; parse_export relies on it.
  StmtPtr parse_statement(bool at_top) {
    Position pos = cur().pos;
    switch (cur().kind) {
      case Tok::Let:
      case Tok::Const: {
        bool is_const = cur().kind == Tok::Const;
        advance();
        auto s = make_stmt(StmtKind::Let, pos);
        s->flag = is_const;
        s->name = expect_ident("name of a variable");
        if (cur().kind == Tok::Assign) {
          advance();
          // Parsed before the variable is declared, so the name on the left is not yet visible in
          // its own value. A `let` without `=` leaves expr null; a constant must have a value.
          s->expr = parse_expr();
        } else if (is_const) {
          fail("Expecting '=' to give the constant '" + s->name + "' its value", cur().pos);
        }
        s->slot = declare(s->name, is_const);
        return finish(std::move(s));
      }
      // In statement position a block, `if` or `switch` ends at its brace: `if a {1} else {2} - 3`
      // is two statements, the second being `-3`. Behind `let x =` the same text goes through
      // parse_primary and the subtraction applies to the result of the `if`.
      case Tok::LBrace:
        return parse_block();
      case Tok::If:
        return parse_if();
      case Tok::Switch:
        return parse_switch();
      case Tok::While: {
        advance();
        auto s = make_stmt(StmtKind::While, pos);
        // Read before loop_depth is raised, so a `break` inside the condition belongs to an outer
        // loop or is refused.
        s->expr = parse_expr();
        s->then_s = parse_loop_body();
        return finish(std::move(s));
      }
      case Tok::Loop: {
        advance();
        auto s = make_stmt(StmtKind::Loop, pos);
        s->then_s = parse_loop_body();
        return finish(std::move(s));
      }
      case Tok::Do: {
        advance();
        auto s = make_stmt(StmtKind::Do, pos);
        s->then_s = parse_loop_body();
        if (cur().kind == Tok::Until) {
          // Here flag tells `until`, which stops when the condition holds, from `while`.
          s->flag = true;
        } else if (cur().kind != Tok::While) {
          fail("Expecting 'while' or 'until' after the body of a do loop", cur().pos);
        }
        advance();
        s->expr = parse_expr();
        return finish(std::move(s));
      }
      case Tok::For:
        return parse_for();
      case Tok::Break:
      case Tok::Continue: {
        bool is_break = cur().kind == Tok::Break;
        advance();
        if (scope_->loop_depth == 0)
          fail(is_break ? "Break statement should only be used inside a loop"
                        : "Continue statement should only be used inside a loop",
               pos);
        auto s = make_stmt(is_break ? StmtKind::Break : StmtKind::Continue, pos);
        // A loop can yield a value through `break`, so an expression is read when one may follow;
        // `continue` takes none.
        if (is_break && starts_expression()) s->expr = parse_expr();
        return finish(std::move(s));
      }
      case Tok::Return:
      case Tok::Throw: {
        auto kind = cur().kind == Tok::Return ? StmtKind::Return : StmtKind::Throw;
        advance();
        auto s = make_stmt(kind, pos);
        if (starts_expression()) s->expr = parse_expr();
        return finish(std::move(s));
      }
      case Tok::Try:
        return parse_try();
      case Tok::Import: {
        advance();
        auto s = make_stmt(StmtKind::Import, pos);
        s->expr = parse_expr();
        if (cur().kind == Tok::As) {
          advance();
          s->name = expect_ident("name of the module");
        }
        return finish(std::move(s));
      }
      case Tok::Export:
        return parse_export(at_top);
      default:
        break;
    }
    auto s = make_stmt(StmtKind::Expr, pos);
    auto e = parse_expr();
    // Assignment exists just at statement level and is not an operator in parse_binary. `a = b =
    // c` therefore fails: after `a = b` a semicolon is expected and a second `=` is found.
    Op op = compound_op(cur().kind);
    if (cur().kind == Tok::Assign || op != Op::None) {
      Position apos = cur().pos;
      // Has to come before e is moved into the Assign node, and before the right side is parsed,
      // so that a bad target is the first error reported.
      check_assignable(*e);
      advance();
      auto a = make(ExprKind::Assign, apos);
      a->op = op;
      // args[0] is the target and args[1] the value. For `x += 2` the op is Add; for `x = 2` it is
      // None.
      a->args.push_back(std::move(e));
      a->args.push_back(parse_expr());
      set_depth(*a);
      e = std::move(a);
    }
    s->expr = std::move(e);
    return finish(std::move(s));
  }

  // Lists the tokens that end a statement or an enclosing construct. Whatever else follows is
  // handed to parse_expr, which then reports the error if it is no expression.
  bool starts_expression() const {
    switch (cur().kind) {
      case Tok::Semi:
      case Tok::RBrace:
      case Tok::Eof:
      case Tok::Comma:
      case Tok::RParen:
      case Tok::RBracket:
        return false;
      default:
        return true;
    }
  }

  // Walks from the outer access down to the root variable, so for a constant a both `a = 1` and
  // `a.b[0] = 1` are refused. A name that resolved to no slot passes, since its flag is false.
  void check_assignable(const Expr& e) {
    switch (e.kind) {
      case ExprKind::Var:
        if (e.flag) fail("Cannot assign to constant '" + e.name + "'", e.pos);
        return;
      case ExprKind::This:
        return;
      case ExprKind::Prop:
      case ExprKind::Index:
        // The flag marks `?.` and `?[`, which cannot be assigned through at any step of the path.
        // A path whose root is a call or a literal, such as `f().x`, ends in the same error.
        if (!e.flag) {
          const Expr& base = *e.args[0];
          if (base.kind == ExprKind::Var || base.kind == ExprKind::This || base.kind == ExprKind::Prop ||
              base.kind == ExprKind::Index) {
            check_assignable(base);
            return;
          }
        }
        break;
      default:
        break;
    }
    fail("Expression cannot be assigned to", e.pos);
  }

  // Raises the count around the body alone, which is what allows `break` and `continue` there.
  StmtPtr parse_loop_body() {
    ++scope_->loop_depth;
    auto b = parse_block();
    --scope_->loop_depth;
    return b;
  }

  StmtPtr parse_if() {
    Position pos = cur().pos;
    advance();
    // Still held while parse_if calls itself for `else if`, so each link of such a chain counts as
    // one more level.
    Level lv(*this, pos);
    auto s = make_stmt(StmtKind::If, pos);
    s->expr = parse_expr();
    s->then_s = parse_block();
    if (cur().kind == Tok::Else) {
      advance();
      s->else_s = cur().kind == Tok::If ? parse_if() : parse_block();
    }
    return finish(std::move(s));
  }

  // Reads one literal with an optional minus and never a general expression. That is why the `|`
  // between alternatives is left for parse_switch instead of being taken as an operator.
  Value parse_case_constant() {
    bool neg = false;
    Position pos = cur().pos;
    if (cur().kind == Tok::Minus) {
      neg = true;
      advance();
    }
    const Token& t = cur();
    Value v;
    switch (t.kind) {
      case Tok::Int:
        if (neg && t.int_value == INT64_MIN)
          fail("Invalid number: '-" + std::to_string(t.int_value) + "'", pos);
        v = Value::integer(neg ? -t.int_value : t.int_value);
        break;
      case Tok::Float:
        v = Value::floating(neg ? -t.float_value : t.float_value);
        break;
      case Tok::String:
        if (neg) unexpected();
        v = Value::string(t.text);
        break;
      case Tok::Char:
        if (neg) unexpected();
        v = Value::character(t.char_value);
        break;
      case Tok::True:
      case Tok::False:
        if (neg) unexpected();
        v = Value::boolean(t.kind == Tok::True);
        break;
      case Tok::LParen:
        if (neg || peek(1).kind != Tok::RParen) fail("Expecting a constant", pos);
        // Consumes `(`; the advance after the switch takes `)`. v keeps its default value, the
        // same one parse_primary gives for `()`.
        advance();
        break;
      default:
        fail("Expecting a constant", pos);
    }
    advance();
    return v;
  }

  StmtPtr parse_switch() {
    Position pos = cur().pos;
    advance();
    Level lv(*this, pos);
    auto s = make_stmt(StmtKind::Switch, pos);
    s->expr = parse_expr();
    expect(Tok::LBrace, "to start a switch block");
    bool have_default = false;
    while (cur().kind != Tok::RBrace) {
      if (cur().kind == Tok::Eof) fail("Expecting '}' to end this switch block", cur().pos);
      Position cpos = cur().pos;
      SwitchCase c;
      bool is_default = false;
      // The default arm is the identifier `_`. It must come last and carry no condition, and may
      // appear once.
      if (cur().kind == Tok::Ident && cur().text == "_") {
        if (have_default) fail("Duplicated default case in switch", cpos);
        is_default = true;
        advance();
      } else {
        if (have_default) fail("Default case must be the last case in switch", cpos);
        for (;;) {
          Value v = parse_case_constant();
          // Alternatives are sorted into single values and integer ranges. `1 | 3..5 | 8..=9`
          // gives the value 1, the range 3 to 5 without its end and the range 8 to 9 with it. A
          // range whose start is not an integer is not taken here and fails at the arrow.
          if ((cur().kind == Tok::DotDot || cur().kind == Tok::DotDotEq) && v.is(Type::Int)) {
            bool inclusive = cur().kind == Tok::DotDotEq;
            advance();
            Value end = parse_case_constant();
            if (!end.is(Type::Int)) fail("Expecting an integer to end the range", cpos);
            c.ranges.push_back({v.as_int(), end.as_int(), inclusive});
          } else {
            c.values.push_back(std::move(v));
          }
          if (cur().kind != Tok::Pipe) break;
          advance();
        }
      }
      if (cur().kind == Tok::If) {
        if (is_default) fail("Default case cannot have a condition", cur().pos);
        advance();
        // One condition stands for the whole arm, whichever of its alternatives matched.
        c.guard = parse_expr();
      }
      expect(Tok::Arrow, "in this switch case");
      c.body = parse_expr_or_statement();
      if (cur().kind == Tok::Comma) {
        advance();
      } else if (cur().kind != Tok::RBrace && c.body->kind != ExprKind::Block) {
        fail("Expecting ',' to separate the cases of this switch", cur().pos);
      }
      if (is_default) {
        have_default = true;
        // The default arm is stored apart from the cases, as an expression statement in else_s,
        // since that field holds a statement and an arm is an expression.
        auto d = make_stmt(StmtKind::Expr, cpos);
        d->expr = std::move(c.body);
        s->else_s = finish(std::move(d));
      } else {
        s->cases.push_back(std::move(c));
      }
    }
    advance();
    return finish(std::move(s));
  }

  // A switch arm: an expression, or a statement such as `return` or `throw`.
  ExprPtr parse_expr_or_statement() {
    switch (cur().kind) {
      case Tok::Return:
      case Tok::Throw:
      case Tok::Break:
      case Tok::Continue: {
        Position pos = cur().pos;
        auto e = make(ExprKind::Block, pos);
        // The statement is wrapped in a Block expression, so an arm has one type whether it yields
        // a value or leaves. `break` and `continue` are still checked against the loop around the
        // switch.
        e->stmt = parse_statement(false);
        set_depth(*e);
        return e;
      }
      default:
        return parse_expr();
    }
  }

  StmtPtr parse_for() {
    Position pos = cur().pos;
    advance();
    Level lv(*this, pos);
    auto s = make_stmt(StmtKind::For, pos);
    std::string item, index;
    if (cur().kind == Tok::LParen) {
      advance();
      item = expect_ident("name of a variable");
      expect(Tok::Comma, "to separate the two variables of the for loop");
      index = expect_ident("name of a variable");
      expect(Tok::RParen, "to close the variables of the for loop");
    } else {
      item = expect_ident("name of a variable");
    }
    expect(Tok::In, "after the iteration variable");
    // The collection is read before the loop variables are declared, so `for x in x` walks the
    // outer x.
    s->expr = parse_expr();
    size_t mark = scope_->locals.size();
    s->slot = declare(item, false);
    // In `for (item, index) in list` the second name is the index. Without the brackets slot2
    // keeps its default.
    if (!index.empty()) s->slot2 = declare(index, false);
    s->then_s = parse_loop_body();
    scope_->locals.resize(mark);
    return finish(std::move(s));
  }

  StmtPtr parse_try() {
    Position pos = cur().pos;
    advance();
    auto s = make_stmt(StmtKind::Try, pos);
    s->then_s = parse_block();
    expect(Tok::Catch, "for the 'try' statement");
    // Set after the try block, so the error variable is visible in the catch block alone.
    size_t mark = scope_->locals.size();
    if (cur().kind == Tok::LParen) {
      advance();
      std::string name = expect_ident("name of the error variable");
      expect(Tok::RParen, "to close the catch variable");
      s->slot = declare(name, false);
    }
    s->else_s = parse_block();
    scope_->locals.resize(mark);
    return finish(std::move(s));
  }

  StmtPtr parse_export(bool at_top) {
    Position pos = cur().pos;
    advance();
    // Both tests are needed: a block hands down false for `at_top`, and the scope and level tests
    // guard calls from inside an expression or a function.
    if (!at_top || scope_->is_function || level_ > 0)
      fail("Export statement can only appear at global level", pos);
    if (cur().kind == Tok::Let || cur().kind == Tok::Const) {
      auto let = parse_statement(true);
      auto s = make_stmt(StmtKind::Block, pos);
      auto ex = make_stmt(StmtKind::Export, pos);
      // The declaration has just been parsed, so its slot and name can be copied, which has to
      // happen before `let` is moved into the body.
      ex->slot = let->slot;
      ex->name = let->name;
      // The declaration must stay visible after this statement, so no block scope is opened.
      s->body.push_back(std::move(let));
      s->body.push_back(finish(std::move(ex)));
      s->flag = true;  // a plain sequence, not a scope
      return finish(std::move(s));
    }
    auto s = make_stmt(StmtKind::Export, pos);
    std::string name = expect_ident("name of the variable to export");
    Resolved r = resolve_in(scope_, name);
    // Unlike a plain use of an unknown name, which leaves kNoSlot in its node, an export of one is
    // an error at parse time.
    if (r.slot == kNoSlot) fail("Variable not found: " + name, toks_[p_ - 1].pos);
    s->slot = r.slot;
    s->name = name;
    if (cur().kind == Tok::As) {
      advance();
      s->name = expect_ident("the exported name");
    }
    return finish(std::move(s));
  }

  // ---- expressions ----
  ExprPtr parse_expr() {
    Level lv(*this, cur().pos);
    return parse_binary(1);
  }

  // Precedence climbing: it takes operators as long as they bind at least as tightly as min_prec.
  // In `1 - 2 - 3` the right side is read with 151, stops at the second `-` of 150, and the loop
  // builds (1 - 2) - 3.
  ExprPtr parse_binary(int min_prec) {
    auto lhs = parse_unary();
    for (;;) {
      Tok t = cur().kind;
      bool not_in = false;
      // `!in` is two tokens, recognised by looking one ahead and consumed by two advances. The
      // node is a plain In with its flag set.
      if (t == Tok::Bang && peek(1).kind == Tok::In) {
        not_in = true;
        t = Tok::In;
      }
      BinInfo info = bin_info(t);
      if (info.prec == 0 || info.prec < min_prec) return lhs;
      Position pos = cur().pos;
      advance();
      if (not_in) advance();
      ExprPtr rhs;
      if (info.right) {
        // For `2 ** 3 ** 2` the right side is read with the same 190 and takes the second `**`,
        // giving 2 ** (3 ** 2) = 512. Each further `**` recurses, so it needs a level; the
        // left-grouping branch can recurse no deeper than there are tiers.
        Level lv(*this, pos);
        rhs = parse_binary(info.prec);
      } else {
        rhs = parse_binary(info.prec + 1);
      }
      ExprKind kind = ExprKind::Binary;
      switch (t) {
        case Tok::AmpAmp:
          kind = ExprKind::And;
          break;
        case Tok::PipePipe:
          kind = ExprKind::Or;
          break;
        case Tok::QQ:
          kind = ExprKind::Coalesce;
          break;
        case Tok::In:
          kind = ExprKind::In;
          break;
        case Tok::DotDot:
        case Tok::DotDotEq:
          kind = ExprKind::RangeLit;
          break;
        default:
          break;
      }
      auto e = make(kind, pos);
      e->op = binary_op(t);
      // The flag depends on the kind: negation for In, an included end for a range.
      e->flag = kind == ExprKind::In ? not_in : t == Tok::DotDotEq;
      e->args.push_back(std::move(lhs));
      e->args.push_back(std::move(rhs));
      set_depth(*e);
      // The finished node becomes the left side of the next operator, which is what makes equal
      // tiers group from the left.
      lhs = std::move(e);
    }
  }

  ExprPtr parse_unary() {
    Tok t = cur().kind;
    if (t == Tok::Minus || t == Tok::Plus || t == Tok::Bang) {
      Position pos = cur().pos;
      advance();
      // Signs recurse into this method, so each one in a run such as `- - -x` costs a level.
      Level lv(*this, pos);
      // A negative literal folds, so the smallest integer can be written.
      if (t == Tok::Minus && (cur().kind == Tok::Int || cur().kind == Tok::Float) &&
          bin_info(peek(1).kind).prec < 190 && !is_postfix(peek(1).kind)) {
        // A literal followed by a dot or a bracket is not folded: the access applies to the bare
        // literal first and the sign to its result.
        auto e = make(ExprKind::Constant, pos);
        if (cur().kind == Tok::Int) {
          // Negated as unsigned, where wrapping is defined. For 5 this is 2^64 - 5, which converts
          // to -5; for the smallest integer it is 2^63, which converts back to that same value
          // instead of overflowing.
          e->constant = Value::integer(static_cast<int64_t>(0ULL - static_cast<uint64_t>(cur().int_value)));
        } else {
          e->constant = Value::floating(-cur().float_value);
        }
        advance();
        return e;
      }
      auto e = make(ExprKind::Unary, pos);
      e->op = t == Tok::Minus ? Op::Neg : t == Tok::Plus ? Op::Plus : Op::Not;
      e->args.push_back(parse_unary());
      set_depth(*e);
      return e;
    }
    return parse_postfix(parse_primary());
  }

  static bool is_postfix(Tok t) {
    return t == Tok::Dot || t == Tok::QDot || t == Tok::LBracket || t == Tok::QBracket;
  }

  // Each access wraps the expression so far, so `a.b[0].c` becomes a Prop over an Index over a
  // Prop over a. There is no nesting here, so set_depth alone bounds long chains.
  ExprPtr parse_postfix(ExprPtr e) {
    for (;;) {
      Tok t = cur().kind;
      if (t == Tok::Dot || t == Tok::QDot) {
        Position pos = cur().pos;
        advance();
        if (cur().kind != Tok::Ident) fail("Expecting name of a property", cur().pos);
        check_disabled(cur());
        Position npos = cur().pos;
        std::string name = advance().text;
        if (cur().kind == Tok::LParen) {
          auto m = make(ExprKind::MethodCall, npos);
          m->name = std::move(name);
          m->flag = t == Tok::QDot;
          // The receiver is args[0] and goes in before the arguments are read; link subtracts it
          // again when counting them.
          m->args.push_back(std::move(e));
          parse_args(*m);
          set_depth(*m);
          // The pointer stays good when m is moved, because the node lives on the heap and just
          // its owner changes.
          calls_.push_back(m.get());
          e = std::move(m);
        } else {
          auto p = make(ExprKind::Prop, pos);
          p->name = std::move(name);
          p->flag = t == Tok::QDot;
          p->args.push_back(std::move(e));
          set_depth(*p);
          e = std::move(p);
        }
      } else if (t == Tok::LBracket || t == Tok::QBracket) {
        Position pos = cur().pos;
        advance();
        auto ix = make(ExprKind::Index, pos);
        ix->flag = t == Tok::QBracket;
        ix->args.push_back(std::move(e));
        ix->args.push_back(parse_expr());
        expect(Tok::RBracket, "for index expression");
        set_depth(*ix);
        e = std::move(ix);
      } else {
        return e;
      }
    }
  }

  // Appends to what the node already holds and accepts a trailing comma.
  void parse_args(Expr& call) {
    advance();  // (
    while (cur().kind != Tok::RParen) {
      call.args.push_back(parse_expr());
      if (cur().kind == Tok::Comma) {
        advance();
      } else if (cur().kind != Tok::RParen) {
        if (cur().kind == Tok::Eof) fail("Script is incomplete", cur().pos);
        fail("Expecting ')' to close the arguments list of this function call", cur().pos);
      }
    }
    advance();
  }

  ExprPtr constant(Position pos, Value v) {
    auto e = make(ExprKind::Constant, pos);
    e->constant = std::move(v);
    return e;
  }

  ExprPtr wrap_stmt(StmtPtr s, Position pos) {
    auto e = make(ExprKind::Block, pos);
    e->stmt = std::move(s);
    set_depth(*e);
    return e;
  }

  ExprPtr parse_primary() {
    const Token& t = cur();
    Position pos = t.pos;
    switch (t.kind) {
      case Tok::Int:
        // An Int token that carries text is refused as a plain number. parse_unary folds its
        // literal without coming here, so the same token can still be valid behind a minus.
        if (!t.text.empty()) fail("Invalid number: '" + t.text + "'", pos);
        advance();
        return constant(pos, Value::integer(t.int_value));
      case Tok::Float:
        advance();
        return constant(pos, Value::floating(t.float_value));
      case Tok::Char:
        advance();
        return constant(pos, Value::character(t.char_value));
      case Tok::String:
        advance();
        return constant(pos, Value::string(t.text));
      case Tok::True:
      case Tok::False:
        advance();
        return constant(pos, Value::boolean(t.kind == Tok::True));
      case Tok::Interp:
        return parse_interp();
      case Tok::LParen: {
        advance();
        if (cur().kind == Tok::RParen) {
          advance();
          return constant(pos, Value());
        }
        auto e = parse_expr();
        expect(Tok::RParen, "to end a sub-expression");
        // Brackets leave no node of their own; the grouping is in the shape of the tree.
        return e;
      }
      case Tok::LBracket: {
        advance();
        auto e = make(ExprKind::ArrayLit, pos);
        while (cur().kind != Tok::RBracket) {
          e->args.push_back(parse_expr());
          if (cur().kind == Tok::Comma) {
            advance();
          } else if (cur().kind != Tok::RBracket) {
            if (cur().kind == Tok::Eof) fail("Script is incomplete", cur().pos);
            fail("Expecting ']' to end this array literal", cur().pos);
          }
        }
        advance();
        set_depth(*e);
        return e;
      }
      case Tok::MapStart: {
        advance();
        auto e = make(ExprKind::MapLit, pos);
        // names[i] belongs to args[i], so both lists must grow together. Keys may be identifiers
        // or strings and, unlike property names after a dot, are not checked against the disabled
        // symbols.
        while (cur().kind != Tok::RBrace) {
          if (cur().kind != Tok::Ident && cur().kind != Tok::String) {
            if (cur().kind == Tok::Eof) fail("Script is incomplete", cur().pos);
            fail("Expecting name of a property", cur().pos);
          }
          Position kpos = cur().pos;
          std::string key = advance().text;
          if (std::find(e->names.begin(), e->names.end(), key) != e->names.end())
            fail("Duplicated property '" + key + "' for object map literal", kpos);
          expect(Tok::Colon, "to follow the property '" + key + "'");
          e->names.push_back(std::move(key));
          e->args.push_back(parse_expr());
          if (cur().kind == Tok::Comma) {
            advance();
          } else if (cur().kind != Tok::RBrace) {
            if (cur().kind == Tok::Eof) fail("Script is incomplete", cur().pos);
            fail("Expecting '}' to end this object map literal", cur().pos);
          }
        }
        advance();
        set_depth(*e);
        return e;
      }
      case Tok::LBrace:
        return wrap_stmt(parse_block(), pos);
      case Tok::If:
        return wrap_stmt(parse_if(), pos);
      case Tok::Switch:
        return wrap_stmt(parse_switch(), pos);
      case Tok::Loop:
      case Tok::While:
      case Tok::For:
      case Tok::Do:
        return wrap_stmt(parse_statement(false), pos);
      case Tok::Pipe:
      case Tok::PipePipe:
        return parse_closure();
      case Tok::This:
        advance();
        return make(ExprKind::This, pos);
      case Tok::Global:
      case Tok::Ident:
        return parse_name();
      default:
        unexpected();
    }
  }

  // Splits a string with `${...}` into arguments in source order: constants for the text, parsed
  // expressions for the rest.
  ExprPtr parse_interp() {
    Position pos = cur().pos;
    // A copy, because text is moved out of the parts and toks_ is replaced while they are being
    // walked.
    auto parts = cur().parts;
    advance();
    auto e = make(ExprKind::Interp, pos);
    for (auto& part : parts) {
      if (!part.is_expr) {
        e->args.push_back(constant(part.pos, Value::string(std::move(part.text))));
        continue;
      }
      // Parse the embedded expression with its own tokens, in the current scope.
      auto saved_toks = std::move(toks_);
      size_t saved_p = p_;
      // The part's own position is passed on, so tokens and errors are placed relative to the
      // script and not to the fragment.
      toks_ = tokenize(part.text, part.pos);
      p_ = 0;
      if (cur().kind == Tok::Eof) fail("Expecting an expression inside '${}'", part.pos);
      auto inner = parse_expr();
      // The fragment must be used up completely, so `${a b}` is an error at b.
      if (cur().kind != Tok::Eof) unexpected();
      // List and position belong together and are put back before the next part is read. After a
      // failure they stay as they are, since the whole parse ends.
      toks_ = std::move(saved_toks);
      p_ = saved_p;
      e->args.push_back(std::move(inner));
    }
    set_depth(*e);
    return e;
  }

  ExprPtr parse_closure() {
    Position pos = cur().pos;
    auto def = std::make_unique<FnDef>();
    def->name = "anon$" + std::to_string(prog_.closures.size());
    def->pos = pos;
    FnScope fs;
    // The link to the enclosing scope is what lets resolve_in capture variables; parse_fn sets
    // none.
    fs.parent = scope_;
    fs.is_function = true;
    scope_ = &fs;
    // `||` arrives as one token and means no parameters, so the list is read just after a single
    // `|`.
    if (advance().kind == Tok::Pipe) parse_params(*def, Tok::Pipe);
    uint32_t saved_level = level_, saved_max = max_level_;
    level_ = 0;
    max_level_ = opt_.max_function_expr_depth;
    auto body_expr = parse_expr();
    level_ = saved_level;
    max_level_ = saved_max;
    scope_ = fs.parent;
    auto body = make_stmt(StmtKind::Expr, pos);
    body->expr = std::move(body_expr);
    def->body = finish(std::move(body));
    // Read after the body, because each capture found in the body has taken one more slot.
    def->num_slots = fs.next_slot;
    for (const auto& c : fs.captures) def->capture_slots.push_back(c.inner_slot);
    auto e = make(ExprKind::Closure, pos);
    // The node refers to the function without owning it; prog_.closures does, so the Program has
    // to outlive the use of its nodes.
    e->closure = def.get();
    e->captures = fs.captures;
    prog_.closures.push_back(std::move(def));
    return e;
  }

  ExprPtr parse_name() {
    const Token& t = cur();
    Position pos = t.pos;
    check_disabled(t);
    std::string name = t.kind == Tok::Global ? "global" : t.text;
    advance();
    // `a::b(...)` and `a::b` name a module member. They are not looked up among the variables and
    // not added to calls_, so link leaves them alone.
    if (cur().kind == Tok::DoubleColon) {
      advance();
      if (cur().kind != Tok::Ident) fail("Expecting name of a module member", cur().pos);
      check_disabled(cur());
      std::string member = advance().text;
      if (cur().kind == Tok::LParen) {
        auto e = make(ExprKind::ModuleCall, pos);
        e->name = std::move(name);
        e->name2 = std::move(member);
        parse_args(*e);
        set_depth(*e);
        return e;
      }
      auto e = make(ExprKind::ModuleVar, pos);
      e->name = std::move(name);
      e->name2 = std::move(member);
      return e;
    }
    if (t.kind == Tok::Global) fail("Expecting '::' after 'global'", cur().pos);
    if (cur().kind == Tok::LParen) {
      auto e = make(ExprKind::Call, pos);
      e->name = std::move(name);
      // A local holding a function pointer can be called like a function.
      e->slot = resolve_in(scope_, e->name).slot;
      // Taken at the place of the call, so variables declared later in the same function are not
      // in the list.
      if (e->name == "is_def_var") e->visible = visible_names();
      parse_args(*e);
      set_depth(*e);
      calls_.push_back(e.get());
      return e;
    }
    auto e = make(ExprKind::Var, pos);
    // An unknown name is no parse error; the node keeps the name and gets kNoSlot.
    Resolved r = resolve_in(scope_, name);
    e->slot = r.slot;
    e->flag = r.is_const;
    e->name = std::move(name);
    return e;
  }

  void link() {
    for (Expr* e : calls_) {
      // For `a.f(1, 2)` args holds three entries, and the receiver does not count, so f is looked
      // up with two parameters.
      size_t arity = e->kind == ExprKind::MethodCall ? e->args.size() - 1 : e->args.size();
      e->script_fn = prog_.find(e->name, arity);
      // A script function with the same name and number of parameters goes before a builtin. When
      // neither is found both pointers stay null and the script still parses.
      if (e->script_fn == nullptr) e->builtin = find_builtin(e->name);
    }
  }

  std::vector<Token> toks_;
  size_t p_ = 0;
  const ParseOptions& opt_;
  Program& prog_;
  FnScope* scope_ = nullptr;
  uint32_t level_ = 0;
  uint32_t max_level_ = 64;
  // Calls and method calls from the whole script, closures and string fragments included, waiting
  // for link. The nodes are owned by the tree in prog_.
  std::vector<Expr*> calls_;
};

}  // namespace

std::expected<std::shared_ptr<Program>, ParseError> parse_program(std::string_view source,
                                                                  const ParseOptions& options) {
  auto prog = std::make_shared<Program>();
  // The tokens are made in the constructor, so it has to be inside the try as well. On failure the
  // half-filled Program is dropped and the error alone goes to the caller; exceptions of other
  // types pass through.
  try {
    Parser parser(source, options, *prog);
    parser.run();
  } catch (ParseFailure& f) {
    return std::unexpected(std::move(f.error));
  }
  return prog;
}

}  // namespace corvane::script
