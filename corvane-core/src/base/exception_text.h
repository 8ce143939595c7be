#pragma once
// What a caught exception says, for logs and error answers about a task that threw.

#include <exception>
#include <string>

namespace corvane::base {

inline std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace corvane::base
