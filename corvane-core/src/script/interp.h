#pragma once
// Run-time state of one engine call, shared by the evaluator and the standard library.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "script/ast.h"
#include "script/eval.h"

namespace corvane::script {

// An error on its way out of the evaluator. `thrown` carries the value of a script's `throw`.
struct EvalFailure {
  std::string message;
  Position pos;
  bool catchable = true;
  bool has_thrown = false;
  Value thrown;
};

struct Module {
  std::shared_ptr<const Program> program;
  Map vars;
};

class Interp {
 public:
  Interp(const Engine& engine, OutputSink* sink);

  Value run_top(const std::shared_ptr<const Program>& program);
  Value call_entry(const std::shared_ptr<const Program>& program, const FnDef& fn, std::vector<Value>& args,
                   Value* this_ptr);

  // For the standard library.
  Value call_fn_ptr(const Value& fn, Value* args, size_t argc, Value* this_ptr = nullptr);
  // Number of parameters the function behind a pointer takes once its curried arguments are
  // applied, or -1 when it is not a script function.
  int fn_ptr_arity(const Value& fn) const;
  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_limit(std::string message, Position pos = {}) const;
  // The position defaults to that of the running builtin, or of the last expression evaluated.
  void check_string(size_t bytes, Position pos = {}) const;
  void check_array(size_t elements, Position pos = {}) const;
  void check_map(size_t properties, Position pos = {}) const;
  Position call_pos() const { return call_pos_; }
  OutputSink* sink() const { return sink_; }
  const std::shared_ptr<const Program>& program() const { return *frame_.program; }
  const Limits& limits() const { return limits_; }

 private:
  friend struct FrameGuard;
  enum class Flow { Normal, Break, Continue, Return };
  struct ControlFlow {
    Flow flow;
    Value value;
  };
  struct Frame {
    Value* slots = nullptr;
    Value* this_ptr = nullptr;
    const std::shared_ptr<const Program>* program = nullptr;
  };

  void tick(Position pos);
  void check_stack(Position pos) const;
  Value eval(const Expr& e);
  // The value of a variable or constant without copying it; nullptr for anything else.
  const Value* peek(const Expr& e) const;
  Flow exec(const Stmt& s, Value& out);
  Flow exec_block(const Stmt& s, Value& out);
  Flow exec_loop_body(const Stmt& body, Value& out);
  Flow exec_switch(const Stmt& s, Value& out);
  Flow exec_for(const Stmt& s, Value& out);
  Flow exec_try(const Stmt& s, Value& out);
  void exec_import(const Stmt& s);
  bool eval_bool(const Expr& e);

  Value call_script(const FnDef& fn, const std::shared_ptr<const Program>& program, Value* args, size_t argc,
                    Value* this_ptr, const Value* captures, size_t ncaptures, Position pos);
  Value call_builtin(const Builtin& b, const std::string& name, Value* args, size_t argc, Position pos);
  Value eval_call(const Expr& e);
  Value eval_method(const Expr& e);
  Value eval_module_call(const Expr& e);
  void eval_assign(const Expr& e);
  Value make_closure(const Expr& e);

  // Assignment targets and method receivers: the index keys of a path, evaluated root first
  // before the walk, so no script code runs between finding a place and using it.
  class PathKeys {
   public:
    void push(Value v) {
      if (n_ < kInline)
        inline_[n_] = std::move(v);
      else
        heap_.push_back(std::move(v));
      ++n_;
    }
    const Value& operator[](size_t i) const { return i < kInline ? inline_[i] : heap_[i - kInline]; }

   private:
    static constexpr size_t kInline = 4;
    Value inline_[kInline];
    std::vector<Value> heap_;
    size_t n_ = 0;
  };
  void eval_keys(const Expr& e, PathKeys& keys);
  Value* walk_path(const Expr& e, const PathKeys& keys, size_t& used);
  Value* step_into(Value* p, const Expr& link, const Value* key);
  static bool is_path(const Expr& e);

  Value get_prop(const Value& obj, const std::string& name, Position pos);
  Value get_index(const Value& obj, const Value& idx, Position pos);
  Value binary(Op op, const Value& a, const Value& b, Position pos);
  Value unary(Op op, const Value& a, Position pos);
  void compound(Value& target, Op op, Value rhs, Position pos);
  bool contains(const Value& haystack, const Value& needle, Position pos);

  const Module* find_module(const std::string& alias, Position pos) const;
  [[noreturn]] void fail_at(std::string message, Position pos) const;
  [[noreturn]] void not_found(const std::string& name, const Value* args, size_t argc, Position pos) const;

  const Engine& engine_;
  const Limits& limits_;
  DataMeter meter_;
  OutputSink* sink_;
  Frame frame_;
  Position call_pos_;
  Position cur_pos_;
  uint64_t ops_ = 0;
  uint32_t depth_ = 0;
  uintptr_t stack_base_;
  Value flow_value_;
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> imports_;
  Map* exports_ = nullptr;
};

}  // namespace corvane::script
