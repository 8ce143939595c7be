#pragma once
// Failures show errors and matches as the front end would see them.

#include <ostream>

#include "json_tools/error.h"
#include "json_tools/results.h"

namespace corvane::json_tools {

inline void PrintTo(const JsonToolsError& e, std::ostream* os) {
  *os << e.to_json();
}

inline void PrintTo(const JsonStats& s, std::ostream* os) {
  *os << s.to_json();
}

inline void PrintTo(const QueryMatch& m, std::ostream* os) {
  *os << (m.path ? *m.path : "(no path)") << " = " << m.value;
}

}  // namespace corvane::json_tools
