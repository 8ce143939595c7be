// The script engine.

#include "script/eval.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "script/builtins.h"
#include "script/interp.h"

namespace corvane::script {

namespace {

// Arguments of one call, kept on the stack for the common small counts.
class ArgBuf {
 public:
  // Up to six values, the receiver of a method call included, stay in `inline_`; a seventh moves
  // all of them to `heap_`. `data_` points into the object itself in the inline case, so a buffer
  // must not be copied or moved.
  explicit ArgBuf(size_t n) : n_(n) {
    if (n > kInline) {
      heap_.resize(n);
      data_ = heap_.data();
    } else {
      data_ = inline_;
    }
  }
  Value* data() { return data_; }
  size_t size() const { return n_; }
  Value& operator[](size_t i) { return data_[i]; }

 private:
  static constexpr size_t kInline = 6;
  Value inline_[kInline];
  std::vector<Value> heap_;
  Value* data_;
  size_t n_;
};

std::string mismatch(std::string_view actual, std::string_view expected) {
  return fmt::format("Data type incorrect: {} (expecting {})", actual, expected);
}

// `index` is the number the script wrote, before a negative one is wrapped: -4 into three elements
// reads "Array index -4 out of bounds: only 3 elements".
std::string bounds_message(std::string_view what, int64_t index, size_t size) {
  if (size == 0)
    return fmt::format("{} index {} out of bounds: {} is empty", what, index,
                       what == "Array" ? "array" : "string");
  return fmt::format("{} index {} out of bounds: only {} {}{}", what, index, size,
                     what == "Array" ? "element" : "character", size == 1 ? "" : "s");
}

// Gives 0 when either side is NaN, as both tests fail, so `binary` handles NaN before it calls
// this.
int compare_num(double a, double b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

// Restores the caller's frame and depth however a call ends.
struct FrameGuard {
  Interp& in;
  // The caller's frame as it was when the guard was made; the guard must therefore be built before
  // `frame_` is replaced.
  Interp::Frame saved;
  // Read from the interpreter when the guard is built, so `call_script` clears `call_pos_` only
  // after that.
  Position saved_call_pos = in.call_pos_;
  ~FrameGuard() {
    in.frame_ = saved;
    in.call_pos_ = saved_call_pos;
    // The guard takes a level off but does not add one: whoever makes it must have done `++depth_`
    // just before, or the count drifts.
    --in.depth_;
  }
};

Interp::Interp(const Engine& engine, OutputSink* sink)
    : engine_(engine), limits_(engine.options().limits), sink_(sink) {
  // The address that `check_stack` measures from. The interpreter must run on the thread that
  // built it, at or below this stack depth, for the distance to mean anything.
  stack_base_ = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

// Measures native stack use directly, since nested expressions can recurse deeply without adding a
// script call. The subtraction assumes a stack that grows downwards; an address above the base
// counts as no use.
void Interp::check_stack(Position pos) const {
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (stack_base_ > here && stack_base_ - here > limits_.max_native_stack_bytes)
    throw EvalFailure{"Stack overflow", pos, false, false, {}};
}

// An ordinary script error: the first flag makes it catchable by the script's `try`, the second
// says that no thrown value comes with it.
void Interp::fail_at(std::string message, Position pos) const {
  throw EvalFailure{std::move(message), pos, true, false, {}};
}
// For code that has no expression at hand, such as native functions: the error is placed at the
// call that `call_builtin` recorded in `call_pos_`.
void Interp::fail(std::string message) const {
  fail_at(std::move(message), call_pos_);
}
// Limit errors are not catchable, so a script cannot wrap its work in `try` and go on past a
// limit.
void Interp::fail_limit(std::string message, Position pos) const {
  // Without a position of its own the error goes to the running call, and failing that to the last
  // node that ticked.
  if (pos.is_none()) pos = call_pos_.is_none() ? cur_pos_ : call_pos_;
  throw EvalFailure{std::move(message), pos, false, false, {}};
}

// In this check and the two after it a limit of 0 means no limit, and a size equal to the limit
// still passes.
void Interp::check_string(size_t bytes, Position pos) const {
  if (limits_.max_string_size != 0 && bytes > limits_.max_string_size)
    fail_limit("Length of string exceeds maximum limit", pos);
}
void Interp::check_array(size_t elements, Position pos) const {
  if (limits_.max_array_size != 0 && elements > limits_.max_array_size)
    fail_limit("Size of array exceeds maximum limit", pos);
}
void Interp::check_map(size_t properties, Position pos) const {
  if (limits_.max_map_size != 0 && properties > limits_.max_map_size)
    fail_limit("Size of object map exceeds maximum limit", pos);
}

// Builds the signature from the argument types, as in "name (first, second)", and throws. Callers
// rely on it not returning: several end with this call and have no return value after it.
void Interp::not_found(const std::string& name, const Value* args, size_t argc, Position pos) const {
  std::string sig = name + " (";
  for (size_t i = 0; i < argc; ++i) {
    if (i > 0) sig += ", ";
    sig += type_name(args[i]);
  }
  sig += ")";
  fail_at("Function not found: " + sig, pos);
}

// Called for each statement and expression evaluated, which makes it the place where a runaway
// script is stopped. Both failures are uncatchable.
void Interp::tick(Position pos) {
  cur_pos_ = pos;
  // Code that grows data in place adds to the meter without failing there; the excess is noticed
  // here, at the next node.
  if (limits_.max_data_bytes != 0 && meter_.used() > limits_.max_data_bytes)
    throw EvalFailure{"Data built by the script exceeds maximum limit", pos, false, false, {}};
  // With a limit of 100, the hundredth step still runs and the next one throws. Steps are not
  // counted when the limit is 0.
  if (limits_.max_operations != 0 && ++ops_ > limits_.max_operations)
    throw EvalFailure{"Too many operations", pos, false, false, {}};
}

// ---------------------------------------------------------------------------------------------
// Entry points

Value Interp::run_top(const std::shared_ptr<const Program>& program) {
  std::vector<Value> slots(program->top_slots);
  // The frame keeps a pointer to the caller's `shared_ptr`, not a copy of it, so `program` must
  // outlive the run. There is no `this` at the top level.
  frame_ = Frame{slots.data(), nullptr, &program};
  Value last;
  try {
    for (const auto& s : program->top) {
      // A fresh value for each statement, so the result is that of the last statement run and not
      // a leftover from an earlier one.
      Value v;
      Flow f = exec(*s, v);
      last = std::move(v);
      if (f == Flow::Return) {
        // A `return` statement leaves its value in `flow_value_`; `v` holds nothing of use then.
        last = std::move(flow_value_);
        break;
      }
    }
  } catch (ControlFlow& c) {
    // Reached when the `return` sat inside a block used as a value, where `eval` can pass it on
    // only by throwing.
    last = std::move(c.value);
  }
  // The slots die with this function, so the frame that points at them is dropped first.
  frame_ = Frame{};
  return last;
}

Value Interp::call_entry(const std::shared_ptr<const Program>& program, const FnDef& fn,
                         std::vector<Value>& args, Value* this_ptr) {
  // `call_script` saves this frame and puts its own in place. It has no slots because a named
  // function does not see the variables of the top level.
  frame_ = Frame{nullptr, nullptr, &program};
  return call_script(fn, program, args.data(), args.size(), this_ptr, nullptr, 0, fn.pos);
}

// Runs one script function in a frame of its own and returns its `return` value or, without one,
// the value of its last statement. `args` are moved from, and their count must match the
// parameters: `call_fn_ptr` tests it, and `Program::find` selects by it.
Value Interp::call_script(const FnDef& fn, const std::shared_ptr<const Program>& program, Value* args,
                          size_t argc, Value* this_ptr, const Value* captures, size_t ncaptures,
                          Position pos) {
  // With a limit of 64, the call that would be the 65th level fails. The test comes before
  // `++depth_`, as no guard exists yet to take the level back.
  if (limits_.max_call_depth != 0 && depth_ + 1 > limits_.max_call_depth)
    throw EvalFailure{"Stack overflow", pos, false, false, {}};
  check_stack(pos);
  ++depth_;
  // From here on a normal end, a script error or a thrown `return` all restore the caller's frame,
  // position and depth.
  FrameGuard guard{*this, frame_};
  call_pos_ = Position{};  // errors inside the function report their own positions
  // Small frames live on the stack; most hook functions have only a few variables.
  Value small[8];
  std::vector<Value> big;
  Value* slots = small;
  if (fn.num_slots > 8) {
    big.resize(fn.num_slots);
    slots = big.data();
  }
  // Parameter i lives in slot i; other variables and captures have slots of their own.
  for (size_t i = 0; i < argc; ++i) slots[i] = std::move(args[i]);
  // Copied rather than moved, because the function pointer keeps its captures for the next call.
  for (size_t i = 0; i < ncaptures && i < fn.capture_slots.size(); ++i)
    slots[fn.capture_slots[i]] = captures[i];
  frame_ = Frame{slots, this_ptr, &program};
  Value out;
  Flow f;
  try {
    f = exec(*fn.body, out);
  } catch (ControlFlow& c) {
    // A thrown `return` ends at the function it belongs to; any other flow passes on.
    if (c.flow != Flow::Return) throw;
    return std::move(c.value);
  }
  if (f == Flow::Return) return std::move(flow_value_);
  return out;
}

// Puts curried values before the call's own arguments and finds the target. The first entries of a
// closure's `curry` are its captures and the rest are ordinary leading arguments: with two capture
// slots, three curried values and two arguments, `ncap` is 2 and `total` is 3 - 2 + 2 = 3. `fv`
// must stay alive during the call, as the new frame points at the program held inside it.
Value Interp::call_fn_ptr(const Value& fv, Value* args, size_t argc, Value* this_ptr) {
  const Value& v = fv.read();
  if (!v.is(Type::FnPtr)) fail(mismatch(type_name(v), "Fn"));
  const FnPtr& fp = v.as_fn();
  size_t ncap = fp.fn != nullptr ? std::min(fp.fn->capture_slots.size(), fp.curry.size()) : 0;
  size_t total = fp.curry.size() - ncap + argc;
  ArgBuf all(total);
  // Captures are skipped here; they go to `call_script` apart from the arguments, since they fill
  // slots and not parameters.
  for (size_t i = ncap; i < fp.curry.size(); ++i) all[i - ncap] = fp.curry[i].read();
  for (size_t i = 0; i < argc; ++i) all[fp.curry.size() - ncap + i] = args[i];
  const FnDef* def = fp.fn;
  // A pointer made from a name is resolved at the time of the call, in the program it came from,
  // and by the full count. One curried value and one argument find the function with two
  // parameters.
  if (def == nullptr && fp.program) def = fp.program->find(fp.name, total);
  if (def != nullptr) {
    // A function found by name has the right count already, so this can fail just for a pointer
    // bound to its function, such as a closure.
    if (def->params.size() != total) not_found(fp.name, all.data(), total, call_pos_);
    return call_script(*def, fp.program, all.data(), total, this_ptr, fp.curry.data(), ncap, call_pos_);
  }
  // Tried after the script's functions, so a script function with the same name and a fitting
  // count wins.
  if (const Builtin* b = find_builtin(fp.name))
    return call_builtin(*b, fp.name, all.data(), total, call_pos_);
  not_found(fp.name, all.data(), total, call_pos_);
}

// How many arguments the pointer still expects, or -1 if that cannot be told. A closure with three
// parameters, two capture slots and three curried values gives 3 - (3 - 2) = 2.
int Interp::fn_ptr_arity(const Value& fv) const {
  const Value& v = fv.read();
  if (!v.is(Type::FnPtr)) return -1;
  const FnPtr& fp = v.as_fn();
  if (fp.fn != nullptr) {
    size_t ncap = std::min(fp.fn->capture_slots.size(), fp.curry.size());
    return static_cast<int>(fp.fn->params.size()) - static_cast<int>(fp.curry.size() - ncap);
  }
  if (fp.program) {
    auto it = fp.program->by_name.find(fp.name);
    // With several functions of that name the count is ambiguous, so it stays unknown.
    if (it != fp.program->by_name.end() && it->second.size() == 1)
      return static_cast<int>(it->second[0]->params.size()) - static_cast<int>(fp.curry.size());
  }
  return -1;
}

// Sets `call_pos_` while the native function runs, so that its `fail` calls point at the script's
// call, and restores it on each way out. A builtin may call back into script that calls other
// builtins, so the old value has to be kept.
Value Interp::call_builtin(const Builtin& b, const std::string& name, Value* args, size_t argc,
                           Position pos) {
  Position saved = call_pos_;
  call_pos_ = pos;
  try {
    Value r = b.fn(*this, args, argc);
    call_pos_ = saved;
    return r;
  } catch (NoMatch&) {
    call_pos_ = saved;
    // The signature is read from `args` after the function gave up, so a function should throw
    // `NoMatch` before it moves anything out of them.
    not_found(name, args, argc, pos);
  } catch (...) {
    call_pos_ = saved;
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Statements

bool Interp::eval_bool(const Expr& e) {
  Value v = eval(e);
  if (!v.is(Type::Bool)) fail_at(mismatch(type_name(v), "bool"), e.pos);
  return v.as_bool();
}

Interp::Flow Interp::exec_block(const Stmt& s, Value& out) {
  // An empty block has the value unit; otherwise each statement overwrites `out` and the last
  // one's value stays.
  out = Value();
  for (const auto& st : s.body) {
    Flow f = exec(*st, out);
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

// Runs a loop body; a `break` or `continue` raised inside an expression arrives as ControlFlow.
Interp::Flow Interp::exec_loop_body(const Stmt& body, Value& out) {
  try {
    return exec(body, out);
  } catch (ControlFlow& c) {
    // A `return` is not the loop's business and goes on to the function's boundary.
    if (c.flow == Flow::Return) throw;
    // Stored where the statement forms put it, so the loops read one place whichever way the
    // `break` came.
    flow_value_ = std::move(c.value);
    return c.flow;
  }
}

// Runs one statement. On `Normal` its value is in `out`; on any other flow the value is in
// `flow_value_`, and the caller must hand the flow on or take it up. Nothing may be evaluated
// between the two, as that could overwrite `flow_value_`.
Interp::Flow Interp::exec(const Stmt& s, Value& out) {
  tick(s.pos);
  switch (s.kind) {
    case StmtKind::Expr:
      // A block expression in statement position is run directly, so a `break` or `return` inside
      // it comes back as a plain `Flow` instead of the exception that `eval` would need.
      if (s.expr->kind == ExprKind::Block) return exec(*s.expr->stmt, out);
      if (s.expr->kind == ExprKind::Assign) {
        eval_assign(*s.expr);
        out = Value();
        return Flow::Normal;
      }
      out = eval(*s.expr);
      return Flow::Normal;
    case StmtKind::Let:
      // Replaces the slot itself instead of going through `write()`. A closure made in an earlier
      // pass of a loop therefore keeps the variable it captured, and this pass starts a new one.
      frame_.slots[s.slot] = s.expr ? eval(*s.expr) : Value();
      out = Value();
      return Flow::Normal;
    case StmtKind::Block:
      return exec_block(s, out);
    case StmtKind::If:
      if (eval_bool(*s.expr)) return exec(*s.then_s, out);
      if (s.else_s) return exec(*s.else_s, out);
      out = Value();
      return Flow::Normal;
    case StmtKind::Switch:
      return exec_switch(s, out);
    case StmtKind::While:
    case StmtKind::Loop:
    case StmtKind::Do:
      // `while` tests before each pass, `do` after it (`until` stops when the test is true).
      out = Value();
      for (;;) {
        if (s.kind == StmtKind::While && !eval_bool(*s.expr)) return Flow::Normal;
        // The body's value is dropped: a loop yields unit unless a `break` carries a value.
        Value v;
        Flow f = exec_loop_body(*s.then_s, v);
        if (f == Flow::Break) {
          out = std::move(flow_value_);
          return Flow::Normal;
        }
        if (f == Flow::Return) return f;
        // `flag` is true for `until`. `do … while x` stops when x is false, which equals its flag;
        // `do … until x` stops when x is true. `continue` also arrives here, so the test still
        // runs after it.
        if (s.kind == StmtKind::Do && eval_bool(*s.expr) == s.flag) return Flow::Normal;
      }
    case StmtKind::For:
      return exec_for(s, out);
    case StmtKind::Break:
      flow_value_ = s.expr ? eval(*s.expr) : Value();
      return Flow::Break;
    case StmtKind::Continue:
      flow_value_ = Value();
      return Flow::Continue;
    case StmtKind::Return:
      flow_value_ = s.expr ? eval(*s.expr) : Value();
      return Flow::Return;
    case StmtKind::Throw: {
      // The value itself travels with the error for a `catch` to receive; the text made from it
      // serves when nobody catches it.
      Value v = s.expr ? eval(*s.expr) : Value();
      std::string message = v.is_unit() ? "Runtime error" : "Runtime error: " + to_display(v);
      throw EvalFailure{std::move(message), s.pos, true, true, std::move(v)};
    }
    case StmtKind::Try:
      return exec_try(s, out);
    case StmtKind::Import:
      exec_import(s);
      out = Value();
      return Flow::Normal;
    case StmtKind::Export:
      // `exports_` is set just while a module is being imported, so in a main script an `export`
      // has no effect. The value is taken as it stands at this statement.
      if (exports_ != nullptr) (*exports_)[s.name] = frame_.slots[s.slot].read();
      out = Value();
      return Flow::Normal;
  }
  return Flow::Normal;
}

Interp::Flow Interp::exec_switch(const Stmt& s, Value& out) {
  Value v = eval(*s.expr);
  // Runs a block arm as a statement, for the same reason as in `exec`: `break` and `return` then
  // leave the switch without an exception.
  auto run_arm = [&](const Expr& body) -> Flow {
    if (body.kind == ExprKind::Block) return exec(*body.stmt, out);
    out = eval(body);
    return Flow::Normal;
  };
  // Arms are tried in source order and the first that fits wins, even if a later one also lists
  // the value.
  for (const auto& c : s.cases) {
    bool hit = false;
    for (const auto& cv : c.values)
      if (values_equal(v, cv)) {
        hit = true;
        break;
      }
    // Ranges match integers alone, so a float never falls into one. For 5, the range 1..5 misses
    // and 1..=5 hits.
    if (!hit && v.is(Type::Int)) {
      int64_t i = v.as_int();
      for (const auto& r : c.ranges)
        if (i >= r.start && (r.inclusive ? i <= r.end : i < r.end)) {
          hit = true;
          break;
        }
    }
    if (!hit) continue;
    // A false guard does not end the switch: the search goes on with the next arms and may reach
    // the default.
    if (c.guard && !eval_bool(*c.guard)) continue;
    return run_arm(*c.body);
  }
  if (s.else_s) return exec(*s.else_s, out);
  out = Value();
  return Flow::Normal;
}

Interp::Flow Interp::exec_for(const Stmt& s, Value& out) {
  out = Value();
  // Held for the whole loop, because the array and string cases below keep references into it
  // while the body runs.
  Value src = eval(*s.expr);
  int64_t index = 0;
  auto step = [&](Value item) -> int {  // 0 go on, 1 stop, 2 return
    // Also replaces the slot, so closures made in different passes hold different items.
    frame_.slots[s.slot] = std::move(item);
    if (s.slot2 != kNoSlot) frame_.slots[s.slot2] = Value::integer(index);
    ++index;
    Value v;
    Flow f = exec_loop_body(*s.then_s, v);
    if (f == Flow::Break) {
      out = std::move(flow_value_);
      return 1;
    }
    return f == Flow::Return ? 2 : 0;
  };
  int r = 0;
  switch (src.type()) {
    case Type::Range: {
      Range rg = src.as_range();
      // A range whose start lies beyond its end makes no pass. 3..3 is empty, while 3..=3 runs
      // once.
      for (int64_t i = rg.start; r == 0 && (rg.inclusive ? i <= rg.end : i < rg.end); ++i) {
        r = step(Value::integer(i));
        // An inclusive range may end at the largest integer; stepping past it would overflow
        // before the condition could stop the loop.
        if (i == INT64_MAX) break;
      }
      break;
    }
    case Type::Array: {
      const Array& items = src.as_array();
      for (size_t i = 0; r == 0 && i < items.size(); ++i) r = step(items[i]);
      break;
    }
    case Type::String: {
      const std::string& text = src.as_string();
      // Moves by the encoded length of each character, while `index` counts characters: after a
      // two-byte character at index 0, the next item has index 1 although it starts at byte 2.
      for (size_t i = 0; r == 0 && i < text.size();) {
        size_t len = 1;
        char32_t c = utf8_decode(text, i, &len);
        i += len;
        r = step(Value::character(c));
      }
      break;
    }
    default:
      fail_at(fmt::format("For loop expects an iterable type, not '{}'", type_name(src)), s.expr->pos);
  }
  return r == 2 ? Flow::Return : Flow::Normal;
}

Interp::Flow Interp::exec_try(const Stmt& s, Value& out) {
  // Variables of the try block keep what they held when the error arose, as in the source order.
  try {
    return exec(*s.then_s, out);
  } catch (EvalFailure& e) {
    // Limit errors pass through, so the script is still stopped.
    if (!e.catchable) throw;
    // Unwinding has already run the guards of any functions the error came through, so `frame_` is
    // again the one that holds this `try`. The variable gets the thrown value, or the message text
    // for an error raised by the engine.
    if (s.slot != kNoSlot)
      frame_.slots[s.slot] = e.has_thrown ? std::move(e.thrown) : Value::string(e.message);
  }
  // Outside the C++ handler, so an error in the catch block goes to the next enclosing `try` and
  // not back to this one.
  return exec(*s.else_s, out);
}

// Resolves, compiles and runs a module, then keeps its exported variables and its program under
// the alias. The source is compiled afresh at each import statement executed.
void Interp::exec_import(const Stmt& s) {
  Value path = eval(*s.expr);
  if (!path.is(Type::String)) fail_at(mismatch(type_name(path), "string"), s.expr->pos);
  const std::string& name = path.as_string();
  const auto& resolver = engine_.options().resolver;
  if (!resolver) fail_at("Module not found: " + name, s.pos);
  auto source = resolver->resolve(name);
  if (!source) fail_at("Module not found: " + name, s.pos);
  auto compiled = engine_.compile(*source);
  if (!compiled) fail_at("Error in module '" + name + "': " + compiled.error().display(), s.pos);
  // An import takes a call level, so with a limit set a module that imports itself ends in an
  // error instead of recursing on.
  if (limits_.max_call_depth != 0 && depth_ + 1 > limits_.max_call_depth)
    throw EvalFailure{"Stack overflow", s.pos, false, false, {}};
  auto module = std::make_shared<Module>();
  module->program = *compiled;
  {
    ++depth_;
    FrameGuard guard{*this, frame_};
    Map* saved_exports = exports_;
    // Exports now go to this module. The previous target is kept aside because a module may itself
    // import others in the middle of its run.
    exports_ = &module->vars;
    // A module gets slots of its own and no `this`; it shares no variables with the importing
    // script.
    std::vector<Value> slots(module->program->top_slots);
    frame_ = Frame{slots.data(), nullptr, &module->program};
    try {
      for (const auto& st : module->program->top) {
        Value v;
        if (exec(*st, v) == Flow::Return) break;
      }
    } catch (ControlFlow&) {
      // a `return` inside an expression at the module's top level ends it
    } catch (...) {
      // `FrameGuard` does not cover `exports_`, so the error path has to restore it by hand as
      // well as the normal one.
      exports_ = saved_exports;
      throw;
    }
    exports_ = saved_exports;
  }
  // Without an alias the module has still run, but nothing can refer to it afterwards, so it is
  // not kept.
  if (!s.name.empty()) imports_.emplace_back(s.name, std::move(module));
}

const Module* Interp::find_module(const std::string& alias, Position pos) const {
  // Searched from the newest, so a later import under the same alias hides the earlier one.
  for (auto it = imports_.rbegin(); it != imports_.rend(); ++it)
    if (it->first == alias) return it->second.get();
  fail_at("Module not found: " + alias, pos);
}

// ---------------------------------------------------------------------------------------------
// Expressions

Value Interp::eval(const Expr& e) {
  tick(e.pos);
  switch (e.kind) {
    case ExprKind::Constant:
      return e.constant;
    case ExprKind::Interp: {
      std::string s;
      for (const auto& part : e.args) {
        // A constant part is literal text and must hold a string; it is added without evaluating
        // it.
        if (part->kind == ExprKind::Constant) {
          s += part->constant.as_string();
        } else {
          Value v = eval(*part);
          if (v.is(Type::String))
            s += v.as_string();
          else
            s += to_display(v);
        }
        // Tested after each part, so an oversized text is stopped while it grows and not once it
        // is complete.
        check_string(s.size(), e.pos);
      }
      return Value::string(std::move(s));
    }
    case ExprKind::ArrayLit: {
      check_array(e.args.size(), e.pos);
      Array a;
      a.reserve(e.args.size());
      for (const auto& x : e.args) a.push_back(eval(*x));
      return Value::array(std::move(a));
    }
    case ExprKind::MapLit: {
      check_map(e.args.size(), e.pos);
      Map m;
      for (size_t i = 0; i < e.args.size(); ++i) m.emplace(e.names[i], eval(*e.args[i]));
      return Value::map(std::move(m));
    }
    case ExprKind::Var:
      // An undeclared name is an error just when the expression is reached, so code that does not
      // run may mention one.
      if (e.slot == kNoSlot) fail_at("Variable not found: " + e.name, e.pos);
      return frame_.slots[e.slot].read();
    case ExprKind::This:
      // Reading `this` where there is none gives unit, whereas assigning to it fails.
      return frame_.this_ptr != nullptr ? *frame_.this_ptr : Value();
    case ExprKind::ModuleVar: {
      const Module* m = find_module(e.name, e.pos);
      auto it = m->vars.find(e.name2);
      if (it == m->vars.end()) fail_at("Variable not found: " + e.name + "::" + e.name2, e.pos);
      return it->second;
    }
    case ExprKind::Prop: {
      // Read through the variable without copying the container on the way.
      if (e.args[0]->kind == ExprKind::Var && e.args[0]->slot != kNoSlot) {
        const Value& obj = frame_.slots[e.args[0]->slot].read();
        if (e.flag && obj.is_unit()) return Value();
        return get_prop(obj, e.name, e.pos);
      }
      Value obj = eval(*e.args[0]);
      if (e.flag && obj.is_unit()) return Value();
      return get_prop(obj, e.name, e.pos);
    }
    case ExprKind::Index: {
      Value obj = eval(*e.args[0]);
      // Tested before the index is evaluated: with `?[` on unit, the index expression and its side
      // effects are skipped.
      if (e.flag && obj.is_unit()) return Value();
      Value idx = eval(*e.args[1]);
      return get_index(obj, idx, e.pos);
    }
    case ExprKind::Call:
      return eval_call(e);
    case ExprKind::MethodCall:
      return eval_method(e);
    case ExprKind::ModuleCall:
      return eval_module_call(e);
    case ExprKind::Unary:
      return unary(e.op, eval(*e.args[0]), e.pos);
    case ExprKind::Binary: {
      // Operands that are variables or constants are read in place: no code runs between the two
      // reads, so the order of evaluation is kept without copying either value.
      const Expr& l = *e.args[0];
      const Expr& r = *e.args[1];
      if (const Value* pb = peek(r)) {
        if (const Value* pa = peek(l)) {
          // Operands read in place skip `eval`, so they are ticked here; the operation count is
          // the same on either path.
          tick(l.pos);
          tick(r.pos);
          return binary(e.op, *pa, *pb, e.pos);
        }
        Value a = eval(l);
        // Evaluating the left side may run code that changes the right-hand variable, so the right
        // side is peeked again below and the pointer from before is not used.
        tick(r.pos);
        return binary(e.op, a, *peek(r), e.pos);
      }
      Value a = eval(l);
      Value b = eval(r);
      return binary(e.op, a, b, e.pos);
    }
    case ExprKind::And:
    case ExprKind::Or: {
      Value a = eval(*e.args[0]);
      if (!a.is(Type::Bool)) fail_at(mismatch(type_name(a), "bool"), e.args[0]->pos);
      // Short circuit: `false && x` and `true || x` give the left value without evaluating x,
      // whose type then goes unchecked.
      if (e.kind == ExprKind::And ? !a.as_bool() : a.as_bool()) return a;
      Value b = eval(*e.args[1]);
      if (!b.is(Type::Bool)) fail_at(mismatch(type_name(b), "bool"), e.args[1]->pos);
      return b;
    }
    case ExprKind::Coalesce: {
      Value a = eval(*e.args[0]);
      // Just unit counts as absent: `0`, `false` and an empty string are kept.
      if (!a.is_unit()) return a;
      return eval(*e.args[1]);
    }
    case ExprKind::In: {
      Value a = eval(*e.args[0]);
      Value b = eval(*e.args[1]);
      // `flag` marks `!in`, and comparing with it inverts the answer: a value that is found gives
      // true for `in` and false for `!in`.
      return Value::boolean(contains(b, a, e.pos) != e.flag);
    }
    case ExprKind::Assign:
      eval_assign(e);
      return Value();
    case ExprKind::Closure:
      return make_closure(e);
    case ExprKind::Block: {
      check_stack(e.pos);
      Value out;
      Flow f = exec(*e.stmt, out);
      // `eval` has no way to return a flow, so it travels as an exception to the nearest loop
      // body, function call or top level, which turn it back into a normal result.
      if (f != Flow::Normal) throw ControlFlow{f, std::move(flow_value_)};
      return out;
    }
    case ExprKind::RangeLit: {
      Value a = eval(*e.args[0]);
      Value b = eval(*e.args[1]);
      if (!a.is(Type::Int)) fail_at(mismatch(type_name(a), "i64"), e.args[0]->pos);
      if (!b.is(Type::Int)) fail_at(mismatch(type_name(b), "i64"), e.args[1]->pos);
      return Value::range({a.as_int(), b.as_int(), e.flag});
    }
  }
  return Value();
}

// Builds a function pointer whose leading `curry` entries are the captured variables, in the order
// of `capture_slots`. `call_script` pairs the two by index, so the orders must agree.
Value Interp::make_closure(const Expr& e) {
  FnPtr fp;
  fp.name = e.closure->name;
  // Holds the program alive along with the pointer, since `fn` is a bare pointer into its tree.
  fp.program = *frame_.program;
  fp.fn = e.closure;
  fp.curry.reserve(e.captures.size());
  for (const auto& c : e.captures) {
    Value& slot = frame_.slots[c.outer_slot];
    // Moves the variable into a shared cell on first capture. The scope and the closure then refer
    // to one variable, and a second closure over it finds the cell ready and uses the same one.
    if (!slot.is_shared()) slot = Value::shared(std::move(slot));
    fp.curry.push_back(slot);
  }
  return Value::function(std::move(fp));
}

// Arguments are evaluated left to right before the target is chosen. A script function bound by
// the parser comes first, then a local variable that holds a function, then a builtin.
Value Interp::eval_call(const Expr& e) {
  check_stack(e.pos);
  ArgBuf args(e.args.size());
  for (size_t i = 0; i < e.args.size(); ++i) args[i] = eval(*e.args[i]);
  if (e.script_fn != nullptr)
    return call_script(*e.script_fn, *frame_.program, args.data(), args.size(), nullptr, nullptr, 0, e.pos);
  if (e.slot != kNoSlot && frame_.slots[e.slot].read().is(Type::FnPtr)) {
    // A copy, because the called code may assign to that variable while the frame still points
    // into the function value.
    Value fn = frame_.slots[e.slot].read();
    Position saved = call_pos_;
    call_pos_ = e.pos;
    Value r = call_fn_ptr(fn, args.data(), args.size());
    call_pos_ = saved;
    return r;
  }
  if (e.builtin != nullptr) {
    // Answered from the names recorded for this call, as a native function has no view of the
    // caller's scope. Other argument shapes go on to the builtin.
    if (e.name == "is_def_var") {
      if (args.size() == 1 && args[0].is(Type::String)) {
        for (const auto& n : e.visible)
          if (n == args[0].as_string()) return Value::boolean(true);
        return Value::boolean(false);
      }
    }
    return call_builtin(*e.builtin, e.name, args.data(), args.size(), e.pos);
  }
  not_found(e.name, args.data(), args.size(), e.pos);
}

Value Interp::eval_module_call(const Expr& e) {
  ArgBuf args(e.args.size());
  for (size_t i = 0; i < e.args.size(); ++i) args[i] = eval(*e.args[i]);
  const Module* m = find_module(e.name, e.pos);
  const FnDef* f = m->program->find(e.name2, args.size());
  // A private function gets the same error as a missing one.
  if (f == nullptr || f->is_private) not_found(e.name + "::" + e.name2, args.data(), args.size(), e.pos);
  // The module's own program goes into the frame, so names resolved later inside the function are
  // looked up in the module and not in the importing script.
  return call_script(*f, m->program, args.data(), args.size(), nullptr, nullptr, 0, e.pos);
}

// True for an expression that names a place to write to: a chain of properties and indexes that
// starts at a declared variable or `this`, with no `?.` or `?[` in it. `a.b[0]` qualifies, while
// `f().b` does not, because its root is a temporary.
bool Interp::is_path(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Var:
      return e.slot != kNoSlot && !e.flag;
    case ExprKind::This:
      return true;
    case ExprKind::Prop:
    case ExprKind::Index:
      return !e.flag && is_path(*e.args[0]);
    default:
      return false;
  }
}

// Evaluates the index expressions of a path from the root outwards: `a[i].b[j]` gives i, then j.
// Having them in hand lets `walk_path` run without script code and lets a path be walked a second
// time with the same keys.
void Interp::eval_keys(const Expr& e, PathKeys& keys) {
  if (e.kind == ExprKind::Prop) {
    eval_keys(*e.args[0], keys);
  } else if (e.kind == ExprKind::Index) {
    eval_keys(*e.args[0], keys);
    keys.push(eval(*e.args[1]));
  }
}

// Walks to the place an assignment target or receiver names, cloning shared storage on the way;
// nullptr when a link cannot be written in place. Index keys come from `keys`, root first.
Value* Interp::walk_path(const Expr& e, const PathKeys& keys, size_t& used) {
  if (e.kind == ExprKind::Var) {
    if (e.slot == kNoSlot) fail_at("Variable not found: " + e.name, e.pos);
    // `write()` goes through to the shared cell of a captured variable, so closures see the
    // change.
    return &frame_.slots[e.slot].write();
  }
  if (e.kind == ExprKind::This) {
    if (frame_.this_ptr == nullptr) fail_at("Variable not found: this", e.pos);
    return frame_.this_ptr;
  }
  Value* p = walk_path(*e.args[0], keys, used);
  if (p == nullptr) return nullptr;
  // The recursive call above has used up the keys nearer the root, so `keys[used]` belongs to this
  // link.
  return step_into(p, e, e.kind == ExprKind::Index ? &keys[used++] : nullptr);
}

// Goes one link down from `p` and returns the place there, adding a missing map entry. The pointer
// lasts until its container changes, so callers use it before any script code runs.
Value* Interp::step_into(Value* p, const Expr& link, const Value* key) {
  if (link.kind == ExprKind::Prop) {
    if (!p->is(Type::Map))
      fail_at(fmt::format("Unknown property '{}' - a setter is not registered for type '{}'", link.name,
                          type_name(*p)),
              link.pos);
    Map& m = p->map_mut();
    auto it = m.find(link.name);
    // A missing property is created as unit for the caller to fill, which is how an assignment
    // adds one. The size limit is tested before the map grows.
    if (it == m.end()) {
      check_map(m.size() + 1, link.pos);
      charge_data(kMapEntryBytes);
      it = m.emplace(link.name, Value()).first;
    }
    return &it->second;
  }
  if (p->is(Type::Array)) {
    if (!key->is(Type::Int)) fail_at(mismatch(type_name(*key), "i64"), link.args[1]->pos);
    Array& a = p->array_mut();
    int64_t ix = key->as_int();
    int64_t n = static_cast<int64_t>(a.size());
    // Negative indexes count from the end: with three elements, -1 becomes 2, while -4 becomes -1
    // and fails. Arrays do not grow by assignment.
    int64_t at = ix < 0 ? ix + n : ix;
    if (at < 0 || at >= n) fail_at(bounds_message("Array", ix, a.size()), link.pos);
    return &a[static_cast<size_t>(at)];
  }
  if (p->is(Type::Map)) {
    std::string k;
    if (key->is(Type::String)) {
      k = key->as_string();
    } else if (key->is(Type::Char)) {
      // A character key is turned into its UTF-8 text, so `m['a']` and `m["a"]` name the same
      // entry.
      append_utf8(k, key->as_char());
    } else {
      fail_at(fmt::format("Indexer unavailable: map[{}]", type_name(*key)), link.pos);
    }
    Map& m = p->map_mut();
    auto it = m.find(k);
    if (it == m.end()) {
      check_map(m.size() + 1, link.pos);
      charge_data(kMapEntryBytes + k.size());
      it = m.emplace(std::move(k), Value()).first;
    }
    return &it->second;
  }
  // A character in a string is not a `Value` of its own, so there is no place to point at;
  // `eval_assign` handles that case itself.
  if (p->is(Type::String)) return nullptr;
  fail_at(fmt::format("Indexer unavailable: {}[{}]", type_name(*p), type_name(*key)), link.pos);
}

// The right side is evaluated first, then the index keys, and the place is looked up last. That
// order matters: code run after the lookup could reshape a container and leave the pointer
// dangling.
void Interp::eval_assign(const Expr& e) {
  const Expr& target = *e.args[0];
  Value rhs = eval(*e.args[1]);
  // Fast path: a plain variable.
  if (target.kind == ExprKind::Var) {
    if (target.slot == kNoSlot) fail_at("Variable not found: " + target.name, target.pos);
    Value& slot = frame_.slots[target.slot].write();
    if (e.op == Op::None)
      slot = std::move(rhs);
    else
      compound(slot, e.op, std::move(rhs), e.pos);
    return;
  }
  if (target.kind == ExprKind::This) {
    if (frame_.this_ptr == nullptr) fail_at("Variable not found: this", target.pos);
    if (e.op == Op::None)
      *frame_.this_ptr = std::move(rhs);
    else
      compound(*frame_.this_ptr, e.op, std::move(rhs), e.pos);
    return;
  }
  PathKeys keys;
  eval_keys(target, keys);
  size_t used = 0;
  // Walks to the container and not to the target itself, because the last link may be a character
  // in a string, which needs other treatment.
  Value* parent = walk_path(*target.args[0], keys, used);
  if (parent == nullptr) fail_at("Expression cannot be assigned to", target.pos);
  const Expr& last = target;
  // The walk consumed the keys of the parent path, so the next one is that of the last link.
  const Value* key_ptr = target.kind == ExprKind::Index ? &keys[used] : nullptr;
  if (last.kind == ExprKind::Index && parent->is(Type::String)) {
    const Value& key = *key_ptr;
    // Setting one character of a string.
    if (!key.is(Type::Int)) fail_at(mismatch(type_name(key), "i64"), last.args[1]->pos);
    std::string& s = parent->string_mut();
    int64_t n = static_cast<int64_t>(utf8_length(s));
    int64_t ix = key.as_int();
    int64_t at = ix < 0 ? ix + n : ix;
    if (at < 0 || at >= n) fail_at(bounds_message("String", ix, static_cast<size_t>(n)), last.pos);
    // The index counts characters, so it has to be turned into a byte offset before the bytes are
    // replaced.
    size_t off = utf8_offset(s, static_cast<size_t>(at));
    size_t len = 1;
    char32_t old = utf8_decode(s, off, &len);
    Value cur = Value::character(old);
    if (e.op == Op::None)
      cur = std::move(rhs);
    else
      cur = binary(e.op, cur, rhs, e.pos);
    // Rules out compound results that are no longer a character: 'a' += 'b' gives the string "ab"
    // and fails here.
    if (!cur.is(Type::Char)) fail_at(mismatch(type_name(cur), "char"), e.pos);
    std::string enc;
    append_utf8(enc, cur.as_char());
    // The new character may take more or fewer bytes than the old one, which is why the length is
    // tested afterwards.
    s.replace(off, len, enc);
    check_string(s.size(), e.pos);
    return;
  }
  Value* place = step_into(parent, target, key_ptr);
  if (place == nullptr) fail_at("Expression cannot be assigned to", target.pos);
  if (e.op == Op::None)
    *place = std::move(rhs);
  else
    compound(*place, e.op, std::move(rhs), e.pos);
}

// Calls a method, with the receiver in `args[0]`. A receiver that names a place is changed there;
// any other is a temporary whose changes are lost. How the receiver is lent out depends on whether
// script code can run during the call, since such code may touch the same variable.
Value Interp::eval_method(const Expr& e) {
  const Expr& recv = *e.args[0];
  size_t nargs = e.args.size() - 1;
  ArgBuf args(nargs + 1);
  // A map property holding a function pointer is called as a method of the map.
  auto fn_property = [&](const Value& r) -> const Value* {
    // A script function of that name takes precedence over a property of the map.
    if (e.script_fn != nullptr || !r.is(Type::Map)) return nullptr;
    auto it = r.as_map().find(e.name);
    return it != r.as_map().end() && it->second.read().is(Type::FnPtr) ? &it->second.read() : nullptr;
  };
  // A script function sees the receiver as `this`; a builtin takes it as its first argument.
  auto dispatch = [&]() -> Value {
    if (e.script_fn != nullptr)
      return call_script(*e.script_fn, *frame_.program, args.data() + 1, nargs, &args[0], nullptr, 0, e.pos);
    if (const Value* fp = fn_property(args[0])) {
      // A copy, because the function receives the map as `this` and may overwrite the property it
      // was called through.
      Value fn = *fp;
      Position saved = call_pos_;
      call_pos_ = e.pos;
      Value r = call_fn_ptr(fn, args.data() + 1, nargs, &args[0]);
      call_pos_ = saved;
      return r;
    }
    if (e.builtin != nullptr) return call_builtin(*e.builtin, e.name, args.data(), args.size(), e.pos);
    not_found(e.name, args.data(), args.size(), e.pos);
  };
  // `?.` on a unit receiver gives unit without calling anything.
  if (e.flag) {
    Value r = eval(recv);
    if (r.is_unit()) return Value();
    // Reached just when the receiver is not unit, so `x?.f(g())` does not call g for a unit x.
    for (size_t i = 0; i < nargs; ++i) args[i + 1] = eval(*e.args[i + 1]);
    args[0] = std::move(r);
    return dispatch();
  }
  if (!is_path(recv)) {
    args[0] = eval(recv);
    for (size_t i = 0; i < nargs; ++i) args[i + 1] = eval(*e.args[i + 1]);
    return dispatch();
  }
  // The receiver is a place: it is changed in place. Arguments are evaluated first, so no code
  // runs between finding the place and using it.
  PathKeys keys;
  // Keys come before the arguments, which keeps the left-to-right order of the source even though
  // the place is looked up later.
  eval_keys(recv, keys);
  for (size_t i = 0; i < nargs; ++i) args[i + 1] = eval(*e.args[i + 1]);
  size_t used = 0;
  Value* place = walk_path(recv, keys, used);
  if (place == nullptr) {
    args[0] = eval(recv);
    return dispatch();
  }
  uint8_t flags = e.builtin != nullptr ? e.builtin->flags : 0;
  // A map property that holds a function runs script code too, so it is handled like a script
  // function.
  bool runs_script = e.script_fn != nullptr || fn_property(*place) != nullptr;
  if (!runs_script && e.builtin == nullptr) {
    // Copied, not moved, so that the variable keeps its value; the copy is there to give the error
    // its receiver type.
    args[0] = *place;
    not_found(e.name, args.data(), args.size(), e.pos);
  }
  if (!runs_script && (flags & kCallsBack) != 0) {
    // The callback may change the variable itself, and the function goes on working with this copy
    // undisturbed.
    args[0] = *place;
    return call_builtin(*e.builtin, e.name, args.data(), args.size(), e.pos);
  }
  if (!runs_script && (flags & kCallsBackMutates) == 0) {
    // No script code runs inside: the place stays valid, and the receiver goes back even on error.
    args[0] = std::move(*place);
    struct Back {
      Value* place;
      Value& v;
      ~Back() { *place = std::move(v); }
    } back{place, args[0]};
    return call_builtin(*e.builtin, e.name, args.data(), args.size(), e.pos);
  }
  // Script code runs inside and may reshape the containers on the path: move the receiver out, and
  // find its place again afterwards.
  args[0] = std::move(*place);
  // Puts the receiver back when the call ends, also by an error. `call_script` has restored the
  // caller's frame by then, so the path is walked from the right variables. It is declared after
  // `args` and `keys`, which it refers to, and so is destroyed before them.
  struct Restore {
    Interp& in;
    const Expr& recv;
    const PathKeys& keys;
    Value& v;
    ~Restore() {
      // An exception leaving a destructor would end the process, so a failed walk has to be
      // swallowed.
      try {
        size_t used = 0;
        if (Value* p = in.walk_path(recv, keys, used)) *p = std::move(v);
      } catch (...) {
        // The place is gone (an index now out of bounds); the value goes with it.
      }
    }
  } restore{*this, recv, keys, args[0]};
  return dispatch();
}

// ---------------------------------------------------------------------------------------------
// Values

Value Interp::get_prop(const Value& obj, const std::string& name, Position pos) {
  switch (obj.type()) {
    case Type::Map: {
      const Map& m = obj.as_map();
      auto it = m.find(name);
      // A missing property reads as unit and is not an error, unlike an unknown property on the
      // other types.
      return it == m.end() ? Value() : it->second;
    }
    case Type::String:
      // Counts characters and not bytes, in line with string indexing.
      if (name == "len") return Value::integer(static_cast<int64_t>(utf8_length(obj.as_string())));
      if (name == "is_empty") return Value::boolean(obj.as_string().empty());
      break;
    case Type::Array:
      if (name == "len") return Value::integer(static_cast<int64_t>(obj.as_array().size()));
      if (name == "is_empty") return Value::boolean(obj.as_array().empty());
      break;
    case Type::Timestamp:
      if (name == "elapsed") {
        Value v = obj;
        // Relies on the library having a builtin of this name, as the lookup result is used
        // directly.
        const Builtin* b = find_builtin("elapsed");
        return call_builtin(*b, name, &v, 1, pos);
      }
      break;
    case Type::Range:
      if (name == "start") return Value::integer(obj.as_range().start);
      if (name == "end") return Value::integer(obj.as_range().end);
      break;
    case Type::FnPtr:
      if (name == "name") return Value::string(obj.as_fn().name);
      break;
    default:
      break;
  }
  fail_at(
      fmt::format("Unknown property '{}' - a getter is not registered for type '{}'", name, type_name(obj)),
      pos);
}

Value Interp::get_index(const Value& obj, const Value& idx, Position pos) {
  switch (obj.type()) {
    case Type::Array: {
      if (!idx.is(Type::Int)) fail_at(mismatch(type_name(idx), "i64"), pos);
      const Array& a = obj.as_array();
      int64_t ix = idx.as_int();
      int64_t n = static_cast<int64_t>(a.size());
      // The same wrap as for assignment: in an array of three, `a[-1]` reads element 2 and `a[-4]`
      // fails.
      int64_t at = ix < 0 ? ix + n : ix;
      if (at < 0 || at >= n) fail_at(bounds_message("Array", ix, a.size()), pos);
      return a[static_cast<size_t>(at)];
    }
    case Type::Map: {
      const Map& m = obj.as_map();
      if (idx.is(Type::String)) {
        auto it = m.find(idx.as_string());
        return it == m.end() ? Value() : it->second;
      }
      if (idx.is(Type::Char)) {
        std::string k;
        append_utf8(k, idx.as_char());
        auto it = m.find(k);
        // As with a string key, a missing entry gives unit, while arrays and strings fail when the
        // index is out of bounds.
        return it == m.end() ? Value() : it->second;
      }
      break;
    }
    case Type::String: {
      if (!idx.is(Type::Int)) break;
      const std::string& s = obj.as_string();
      int64_t n = static_cast<int64_t>(utf8_length(s));
      int64_t ix = idx.as_int();
      int64_t at = ix < 0 ? ix + n : ix;
      if (at < 0 || at >= n) fail_at(bounds_message("String", ix, static_cast<size_t>(n)), pos);
      size_t len = 1;
      return Value::character(utf8_decode(s, utf8_offset(s, static_cast<size_t>(at)), &len));
    }
    case Type::Int: {
      // Bit fields: n[3] is bit 3 of n.
      if (!idx.is(Type::Int)) break;
      int64_t bit = idx.as_int();
      // -1 becomes 63, the sign bit. For n = 5, binary 101, bits 0 and 2 read true and bit 1 reads
      // false.
      if (bit < 0) bit += 64;
      if (bit < 0 || bit >= 64)
        fail_at(fmt::format("Bit-field index {} out of bounds: only 64 bits", idx.as_int()), pos);
      return Value::boolean(((static_cast<uint64_t>(obj.as_int()) >> bit) & 1) != 0);
    }
    default:
      break;
  }
  fail_at(fmt::format("Indexer unavailable: {}[{}]", type_name(obj), type_name(idx)), pos);
}

// The test behind `in`: equality with an element for arrays, a substring or character for strings,
// a key for maps and the bounds for ranges. An empty string is found in any string.
bool Interp::contains(const Value& hay, const Value& needle, Position pos) {
  switch (hay.type()) {
    case Type::Array:
      for (const auto& v : hay.as_array())
        if (values_equal(v, needle)) return true;
      return false;
    case Type::String:
      if (needle.is(Type::String)) return hay.as_string().find(needle.as_string()) != std::string::npos;
      if (needle.is(Type::Char)) {
        std::string c;
        append_utf8(c, needle.as_char());
        return hay.as_string().find(c) != std::string::npos;
      }
      break;
    case Type::Map:
      if (needle.is(Type::String)) return hay.as_map().contains(needle.as_string());
      if (needle.is(Type::Char)) {
        std::string c;
        append_utf8(c, needle.as_char());
        return hay.as_map().contains(c);
      }
      break;
    case Type::Range:
      if (needle.is(Type::Int)) {
        Range r = hay.as_range();
        int64_t i = needle.as_int();
        return i >= r.start && (r.inclusive ? i <= r.end : i < r.end);
      }
      break;
    default:
      break;
  }
  Value args[2] = {hay, needle};
  // Other combinations are reported as a missing `contains`, with the container first.
  not_found("contains", args, 2, pos);
}

Value Interp::unary(Op op, const Value& a, Position pos) {
  switch (op) {
    case Op::Neg:
      if (a.is(Type::Int)) {
        // The smallest integer has no positive counterpart in 64 bits, so negating it would
        // overflow.
        if (a.as_int() == INT64_MIN) fail_at(fmt::format("Negation overflow: -({})", a.as_int()), pos);
        return Value::integer(-a.as_int());
      }
      if (a.is(Type::Float)) return Value::floating(-a.as_float());
      // Throws, so control does not fall into the next case.
      not_found("-", &a, 1, pos);
    case Op::Plus:
      if (a.is(Type::Int) || a.is(Type::Float)) return a;
      not_found("+", &a, 1, pos);
    case Op::Not:
      if (a.is(Type::Bool)) return Value::boolean(!a.as_bool());
      not_found("!", &a, 1, pos);
    default:
      return a;
  }
}

namespace {

std::string_view op_text(Op op) {
  switch (op) {
    case Op::Add:
      return "+";
    case Op::Sub:
      return "-";
    case Op::Mul:
      return "*";
    case Op::Div:
      return "/";
    case Op::Mod:
      return "%";
    case Op::Pow:
      return "**";
    case Op::Shl:
      return "<<";
    case Op::Shr:
      return ">>";
    case Op::BitAnd:
      return "&";
    case Op::BitOr:
      return "|";
    case Op::BitXor:
      return "^";
    case Op::Eq:
      return "==";
    case Op::Ne:
      return "!=";
    case Op::Lt:
      return "<";
    case Op::Le:
      return "<=";
    case Op::Gt:
      return ">";
    case Op::Ge:
      return ">=";
    default:
      return "?";
  }
}

bool is_comparison(Op op) {
  // Depends on the order of `Op`: the six comparisons must stay together, from `Eq` to `Ge`.
  return op >= Op::Eq && op <= Op::Ge;
}

// Turns a three-way result into the answer for one operator: c = -1 makes `<`, `<=` and `!=` true.
bool compare_result(Op op, int c) {
  switch (op) {
    case Op::Eq:
      return c == 0;
    case Op::Ne:
      return c != 0;
    case Op::Lt:
      return c < 0;
    case Op::Le:
      return c <= 0;
    case Op::Gt:
      return c > 0;
    case Op::Ge:
      return c >= 0;
    default:
      return false;
  }
}

}  // namespace

// Applies an operator to two finished values, without changing either. The branches go from the
// narrowest pair of types to the widest, so their order matters: two integers are taken first to
// keep integer results, and the general equality test comes after the types with rules of their
// own.
Value Interp::binary(Op op, const Value& a, const Value& b, Position pos) {
  Type ta = a.type(), tb = b.type();
  if (ta == Type::Int && tb == Type::Int) {
    int64_t x = a.as_int(), y = b.as_int(), r = 0;
    switch (op) {
      case Op::Add:
        if (__builtin_add_overflow(x, y, &r)) fail_at(fmt::format("Addition overflow: {} + {}", x, y), pos);
        return Value::integer(r);
      case Op::Sub:
        if (__builtin_sub_overflow(x, y, &r))
          fail_at(fmt::format("Subtraction overflow: {} - {}", x, y), pos);
        return Value::integer(r);
      case Op::Mul:
        if (__builtin_mul_overflow(x, y, &r))
          fail_at(fmt::format("Multiplication overflow: {} * {}", x, y), pos);
        return Value::integer(r);
      case Op::Div:
        if (y == 0) fail_at(fmt::format("Division by zero: {} / {}", x, y), pos);
        // The one quotient that does not fit: the smallest integer divided by -1.
        if (x == INT64_MIN && y == -1) fail_at(fmt::format("Division overflow: {} / {}", x, y), pos);
        return Value::integer(x / y);
      case Op::Mod:
        if (y == 0) fail_at(fmt::format("Modulo division by zero: {} % {}", x, y), pos);
        // The remainder is 0 for any x. Answering here avoids the division, which overflows for
        // the smallest integer.
        if (y == -1) return Value::integer(0);
        return Value::integer(x % y);
      case Op::Pow: {
        if (y < 0) fail_at(fmt::format("Integer raised to a negative power: {} ** {}", x, y), pos);
        int64_t result = 1, base = x;
        int64_t e = y;
        // Squares the base and multiplies it in where the exponent has a 1 bit. 3 ** 5: result 3,
        // base 9; base 81; result 243.
        while (e > 0) {
          if ((e & 1) != 0 && __builtin_mul_overflow(result, base, &result))
            fail_at(fmt::format("Exponential overflow: {} ** {}", x, y), pos);
          e >>= 1;
          // The base is squared just if bits remain. Otherwise 4294967296 ** 1 would fail on a
          // square that is not needed.
          if (e > 0 && __builtin_mul_overflow(base, base, &base))
            fail_at(fmt::format("Exponential overflow: {} ** {}", x, y), pos);
        }
        return Value::integer(result);
      }
      case Op::Shl:
      case Op::Shr: {
        // A negative shift goes the other way; shifting 64 bits or more to the left is an error.
        bool left = op == Op::Shl;
        int64_t n = y;
        if (n < 0) {
          left = !left;
          // The smallest integer cannot be negated; 64 stands in for it, as any shift that wide is
          // treated alike below.
          n = n == INT64_MIN ? 64 : -n;
        }
        if (n >= 64) {
          if (left) fail_at(fmt::format("Left-shift overflow: {} {} {}", x, op_text(op), y), pos);
          // The sign fills all bits: a negative number ends at -1, any other at 0.
          return Value::integer(x < 0 ? -1 : 0);
        }
        if (!left) return Value::integer(x >> n);
        // Shifted as unsigned, so bits pushed out at the top are dropped without an error.
        return Value::integer(static_cast<int64_t>(static_cast<uint64_t>(x) << n));
      }
      case Op::BitAnd:
        return Value::integer(x & y);
      case Op::BitOr:
        return Value::integer(x | y);
      case Op::BitXor:
        return Value::integer(x ^ y);
      default:
        return Value::boolean(compare_result(op, x < y ? -1 : x > y ? 1 : 0));
    }
  }
  bool na = ta == Type::Int || ta == Type::Float, nb = tb == Type::Int || tb == Type::Float;
  if (na && nb) {
    // One float is enough to make the whole operation float: 7 / 2 is 3, but 7 / 2.0 is 3.5.
    // Division by zero then gives an infinity or NaN instead of an error.
    double x = ta == Type::Int ? static_cast<double>(a.as_int()) : a.as_float();
    double y = tb == Type::Int ? static_cast<double>(b.as_int()) : b.as_float();
    switch (op) {
      case Op::Add:
        return Value::floating(x + y);
      case Op::Sub:
        return Value::floating(x - y);
      case Op::Mul:
        return Value::floating(x * y);
      case Op::Div:
        return Value::floating(x / y);
      case Op::Mod:
        return Value::floating(std::fmod(x, y));
      case Op::Pow:
        return Value::floating(std::pow(x, y));
      default:
        if (is_comparison(op)) {
          // NaN is unequal to everything, itself included, and has no order, so `!=` is the one
          // comparison that holds.
          if (std::isnan(x) || std::isnan(y)) return Value::boolean(op == Op::Ne);
          return Value::boolean(compare_result(op, compare_num(x, y)));
        }
        break;
    }
  } else if (op == Op::Add && (ta == Type::String || tb == Type::String)) {
    // One string operand is enough; the other is turned into its display text, on whichever side
    // it stands.
    std::string s = ta == Type::String ? a.as_string() : to_display(a);
    if (tb == Type::String)
      s += b.as_string();
    else
      s += to_display(b);
    check_string(s.size(), pos);
    return Value::string(std::move(s));
  } else if (op == Op::Add && ta == Type::Char && tb == Type::Char) {
    std::string s;
    append_utf8(s, a.as_char());
    append_utf8(s, b.as_char());
    return Value::string(std::move(s));
  } else if (op == Op::Sub && ta == Type::String && (tb == Type::String || tb == Type::Char)) {
    std::string needle;
    if (tb == Type::String)
      needle = b.as_string();
    else
      append_utf8(needle, b.as_char());
    std::string s = a.as_string();
    // An empty needle would be found without end. Removal goes on from the cut and does not look
    // back: "aabb" - "ab" leaves "ab", although the two remaining letters now form a match.
    if (!needle.empty())
      for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at))
        s.erase(at, needle.size());
    return Value::string(std::move(s));
  } else if (op == Op::Add && ta == Type::Array && tb == Type::Array) {
    // Tested before copying, so a result over the limit is not built.
    check_array(a.as_array().size() + b.as_array().size(), pos);
    Array out = a.as_array();
    out.insert(out.end(), b.as_array().begin(), b.as_array().end());
    return Value::array(std::move(out));
  } else if (op == Op::Add && ta == Type::Map && tb == Type::Map) {
    Map out = a.as_map();
    // On a key present in both maps, the right-hand value wins.
    for (const auto& [k, v] : b.as_map()) out.insert_or_assign(k, v);
    // Tested after merging, since keys in common count once and the sum of the sizes could be too
    // high.
    check_map(out.size(), pos);
    return Value::map(std::move(out));
  } else if (ta == tb && (ta == Type::String || ta == Type::Char) && is_comparison(op)) {
    // Strings compare byte by byte, which for UTF-8 is the order of the code points and not that
    // of any language.
    int c = ta == Type::String ? a.as_string().compare(b.as_string())
                               : (a.as_char() < b.as_char()   ? -1
                                  : a.as_char() > b.as_char() ? 1
                                                              : 0);
    return Value::boolean(compare_result(op, c));
  } else if (ta == Type::Bool && tb == Type::Bool) {
    bool x = a.as_bool(), y = b.as_bool();
    switch (op) {
      case Op::BitAnd:
        return Value::boolean(x && y);
      case Op::BitOr:
        return Value::boolean(x || y);
      case Op::BitXor:
        return Value::boolean(x != y);
      case Op::Eq:
        return Value::boolean(x == y);
      case Op::Ne:
        return Value::boolean(x != y);
      default:
        break;
    }
  } else if (op == Op::Eq || op == Op::Ne) {
    // Equality is defined between any types, so comparing unlike values gives an answer and not an
    // error.
    return Value::boolean(values_equal(a, b) == (op == Op::Eq));
  } else if (is_comparison(op) && ta != tb) {
    // Ordering values of different types is never true.
    return Value::boolean(false);
  }
  // What is left has no meaning for these types, such as `<` on two arrays, and is reported as a
  // missing function named after the operator.
  Value args[2] = {a, b};
  not_found(std::string(op_text(op)), args, 2, pos);
}

// The operand's value where it lies, or nullptr if code would have to run to get it. The pointer
// is good just until more script code runs, and the caller does the ticking.
const Value* Interp::peek(const Expr& e) const {
  if (e.kind == ExprKind::Constant) return &e.constant;
  if (e.kind == ExprKind::Var && e.slot != kNoSlot) return &frame_.slots[e.slot].read();
  return nullptr;
}

void Interp::compound(Value& target, Op op, Value rhs, Position pos) {
  int64_t sum = 0;
  // The common case of a counter. On overflow it falls through to `binary`, which raises the error
  // with both operands in its text.
  if (op == Op::Add && target.is(Type::Int) && rhs.is(Type::Int) &&
      !__builtin_add_overflow(target.as_int(), rhs.as_int(), &sum)) {
    target = Value::integer(sum);
    return;
  }
  // Appending in place keeps `s += x` and `a += x` linear in a loop.
  if (op == Op::Add) {
    if (target.is(Type::String) && !rhs.is(Type::Unit)) {
      std::string& s = target.string_mut();
      size_t before = s.size();
      if (rhs.is(Type::String))
        s += rhs.as_string();
      else
        s += to_display(rhs);
      // Just the growth is charged, so a loop of small appends pays for what it adds and not for
      // the whole string each time.
      charge_data(s.size() - before);
      check_string(s.size(), pos);
      return;
    }
    if (target.is(Type::Array)) {
      Array& a = target.array_mut();
      if (rhs.is(Type::Array)) {
        check_array(a.size() + rhs.as_array().size(), pos);
        charge_data(rhs.as_array().size() * sizeof(Value));
        const Array& more = rhs.as_array();
        a.insert(a.end(), more.begin(), more.end());
      } else {
        check_array(a.size() + 1, pos);
        charge_data(sizeof(Value));
        // Anything but an array is appended as one element: `a += 1` works, although `a + 1` has
        // no meaning in `binary`.
        a.push_back(std::move(rhs));
      }
      return;
    }
    if (target.is(Type::Map) && rhs.is(Type::Map)) {
      Map& m = target.map_mut();
      charge_data(rhs.as_map().size() * kMapEntryBytes);
      for (const auto& [k, v] : rhs.as_map()) m.insert_or_assign(k, v);
      // Tested after the merge, because entries that replace existing keys do not make the map
      // larger.
      check_map(m.size(), pos);
      return;
    }
  }
  target = binary(op, target, rhs, pos);
}

// ---------------------------------------------------------------------------------------------
// Engine

std::expected<std::string, std::string> FileModuleResolver::resolve(std::string_view path) const {
  std::filesystem::path rel(std::string(path) + ".rhai");
  // Joining an absolute path to `base_` would discard the base altogether.
  if (rel.is_absolute()) return std::unexpected("absolute module paths are refused");
  // Looks at whole path components, so a name such as "a..b" is still accepted.
  for (const auto& part : rel)
    if (part == "..") return std::unexpected("module paths may not leave the module folder");
  std::ifstream in(base_ / rel, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + (base_ / rel).string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<std::shared_ptr<const Program>, ParseError> Engine::compile(std::string_view source) const {
  auto r = parse_program(source, options_.parse);
  if (!r) return std::unexpected(std::move(r.error()));
  // Shared ownership lets closures, modules and running frames keep the tree alive after the
  // caller lets go of it.
  return std::shared_ptr<const Program>(std::move(*r));
}

namespace {
// Drops the thrown value and the catchable flag, which matter just to a `try` inside the script.
EvalError to_error(const EvalFailure& f) {
  return EvalError{f.message, f.pos};
}
}  // namespace

std::expected<Value, EvalError> Engine::run(const std::shared_ptr<const Program>& program,
                                            OutputSink* sink) const {
  // A new interpreter for each run: the operation count, the data meter and the imports start
  // afresh, and the stack base is taken here.
  Interp in(*this, sink);
  try {
    return in.run_top(program);
  } catch (const EvalFailure& f) {
    return std::unexpected(to_error(f));
  }
}

std::expected<Value, EvalError> Engine::call(const std::shared_ptr<const Program>& program,
                                             std::string_view name, std::vector<Value> args,
                                             Value* this_value, OutputSink* sink) const {
  Interp in(*this, sink);
  try {
    // The top level runs before each call, so its side effects repeat. The function does not see
    // its variables, but it can use the modules imported there. Its result is ignored, and a
    // `return` there does not prevent the call.
    in.run_top(program);
    // Chosen by name and exact argument count, so functions of the same name with other counts do
    // not fit.
    const FnDef* fn = program->find(name, args.size());
    if (fn == nullptr) {
      std::string sig = std::string(name) + " (";
      for (size_t i = 0; i < args.size(); ++i) sig += (i ? ", " : "") + std::string(type_name(args[i]));
      return std::unexpected(EvalError{"Function not found: " + sig + ")", {}});
    }
    // A non-null `this_value` is the caller's own object: assignments to `this` in the function
    // change it directly, and changes made before an error remain.
    return in.call_entry(program, *fn, args, this_value);
  } catch (const EvalFailure& f) {
    return std::unexpected(to_error(f));
  }
}

}  // namespace corvane::script
