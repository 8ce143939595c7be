#pragma once
// The standard library's functions, as the parser binds calls to them and the evaluator runs them.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::script {

class Interp;
class Value;

// args[0] is the receiver of a method call and may be changed in place.
using NativeFn = Value (*)(Interp& in, Value* args, size_t argc);

enum BuiltinFlags : uint8_t {
  kPure = 0,
  // Calls back into script code, which may change the receiver's variable: the function gets a copy.
  kCallsBack = 1,
  // Calls back and changes its receiver: the receiver is moved out of its place for the call and
  // put back afterwards.
  kCallsBackMutates = 2,
};

struct Builtin {
  std::string_view name;
  NativeFn fn;
  uint8_t flags;
};

const Builtin* find_builtin(std::string_view name);

// Thrown by a native function whose argument types it does not take; the caller reports
// "Function not found" with the call's signature.
struct NoMatch {};

}  // namespace corvane::script
