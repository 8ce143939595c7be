#pragma once
// An event payload written with its record's own JSON form (keys in declaration order).

#include <expected>
#include <string>

#include "models/json_form.h"

namespace corvane::state {

// T may be a reference, so nothing is copied.
template <class T>
struct Json {
  T value;
};
template <class T>
std::expected<void, std::string> write_json(std::string& out, const Json<T>& json) {
  models::json_form::append_compact(out, json.value);
  return {};
}

}  // namespace corvane::state
