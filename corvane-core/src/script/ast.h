#pragma once
// The syntax tree of a compiled script. Variables are resolved to frame slots when the script is
// parsed, and calls to the function they name, so evaluation looks nothing up by name on its hot path.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "script/value.h"

namespace corvane::script {

struct Builtin;
struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;

constexpr uint32_t kNoSlot = UINT32_MAX;

enum class ExprKind : uint8_t {
  Constant,    // constant
  Interp,      // args: the parts, joined by their display texts
  ArrayLit,    // args
  MapLit,      // names: keys, args: values
  Var,         // slot (kNoSlot: not declared anywhere visible), name
  This,        //
  ModuleVar,   // name: module alias, name2: variable
  Prop,        // args[0] object, name; flag: `?.`
  Index,       // args[0] object, args[1] index; flag: `?[`
  Call,        // name, args; script_fn or builtin bound after parsing; slot: a local that may hold a Fn
  MethodCall,  // args[0] receiver, args[1..] arguments, name
  ModuleCall,  // name: module alias, name2: function, args
  Unary,       // op, args[0]
  Binary,      // op, args[0], args[1]
  And,         // args[0], args[1]
  Or,          //
  Coalesce,    // `??`
  In,          // flag: `!in`
  Assign,      // args[0] target, args[1] value; op: the operator of a compound assignment, or None
  Closure,     // closure, captures
  Block,       // stmt: a block, `if`, `switch`, `loop`, `while`, `for` or `do` used as a value
  RangeLit,    // args[0], args[1]; flag: inclusive
};

enum class Op : uint8_t {
  None,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  Shl,
  Shr,
  BitAnd,
  BitOr,
  BitXor,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Neg,
  Plus,
  Not,
};

// What a closure takes from the scope it is made in: the outer slot and the closure's slot.
struct Capture {
  uint32_t outer_slot;
  uint32_t inner_slot;
};

struct Expr {
  ExprKind kind = ExprKind::Constant;
  Op op = Op::None;
  bool flag = false;
  uint16_t depth = 1;
  Position pos;
  uint32_t slot = kNoSlot;
  std::string name;
  std::string name2;
  Value constant;
  std::vector<ExprPtr> args;
  std::vector<std::string> names;
  StmtPtr stmt;
  // Bound after parsing.
  const FnDef* script_fn = nullptr;
  const Builtin* builtin = nullptr;
  // Closures.
  const FnDef* closure = nullptr;
  std::vector<Capture> captures;
  // `is_def_var`: the variables visible at the call.
  std::vector<std::string> visible;
};

enum class StmtKind : uint8_t {
  Expr,      // expr
  Let,       // slot, name, expr (null: unit); flag: const
  Block,     // body; slot/slot2: the slots its variables occupy, cleared when it ends
  If,        // expr, then_s, else_s
  Switch,    // expr, cases, else_s: default
  While,     // expr, then_s
  Loop,      // then_s
  Do,        // then_s, expr; flag: until
  For,       // slot (item), slot2 (index or kNoSlot), expr, then_s
  Break,     // expr (may be null)
  Continue,  //
  Return,    // expr (may be null)
  Throw,     // expr (may be null)
  Try,       // then_s, else_s (catch), slot (error variable or kNoSlot)
  Import,    // expr (path), name (alias, may be empty)
  Export,    // slot (the exported variable), name (exported name)
};

struct SwitchCase {
  std::vector<Value> values;
  std::vector<Range> ranges;
  ExprPtr guard;
  ExprPtr body;
};

struct Stmt {
  StmtKind kind = StmtKind::Expr;
  bool flag = false;
  uint16_t depth = 1;
  Position pos;
  uint32_t slot = kNoSlot;
  uint32_t slot2 = kNoSlot;
  std::string name;
  ExprPtr expr;
  std::vector<StmtPtr> body;
  StmtPtr then_s;
  StmtPtr else_s;
  std::vector<SwitchCase> cases;
};

struct FnDef {
  std::string name;
  std::vector<std::string> params;
  std::vector<uint32_t> capture_slots;  // closures: slots the curried captures go into
  uint32_t num_slots = 0;
  bool is_private = false;
  Position pos;
  StmtPtr body;
};

// A compiled script: top-level statements, named functions and the closures inside them.
struct Program {
  std::vector<StmtPtr> top;
  uint32_t top_slots = 0;
  std::vector<std::unique_ptr<FnDef>> functions;
  std::vector<std::unique_ptr<FnDef>> closures;
  std::unordered_map<std::string, std::vector<const FnDef*>> by_name;

  const FnDef* find(std::string_view name, size_t arity) const {
    auto it = by_name.find(std::string(name));
    if (it == by_name.end()) return nullptr;
    for (const FnDef* f : it->second)
      if (f->params.size() == arity) return f;
    return nullptr;
  }
};

}  // namespace corvane::script
