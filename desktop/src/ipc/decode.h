#pragma once
// Reading one decoded argument of a call by its JSON key, in the words the front end receives:
// "invalid args `{key}` for command `{command}`: {reason}". The value itself is read by the
// JSON reader of its C++ type (ArgReader), so a type error names what the record's reader expects.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "ipc/call.h"
#include "ipc/command_table.h"
#include "json_tools/error.h"
#include "models/json_form.h"

namespace corvane::ipc {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string state_not_managed(std::string_view field, std::string_view command);
std::string not_available(std::string_view command);

// Reads a value of T from its JSON member. Specialise for a type whose argument has a reader of
// its own.
template <class T>
struct ArgReader {
  static std::expected<T, std::string> read(const nlohmann::json& value) {
    return models::json_form::from_value_tree<T>(value);
  }
};

template <>
struct ArgReader<json_tools::FormatOptions> {
  static std::expected<json_tools::FormatOptions, std::string> read(const nlohmann::json& value);
};

// The member of the arguments named `param.key`, or the wrapped failure: a bytes payload, or a
// required key that is absent. An optional key that is absent gives a member without a value.
struct Member {
  const nlohmann::json* value = nullptr;
};
std::expected<Member, std::string> find_member(const Call& call, std::string_view command,
                                               const Param& param);

// Decodes one argument of C++ type T (std::optional<U> for an optional key).
template <class T>
std::expected<T, std::string> decode_arg(const Call& call, std::string_view command, const Param& param) {
  auto member = find_member(call, command, param);
  if (!member) return std::unexpected(std::move(member.error()));
  if constexpr (models::json_form::kIsOptional<T>) {
    if (member->value == nullptr || member->value->is_null()) return T{};
    auto inner = ArgReader<typename T::value_type>::read(*member->value);
    if (!inner) return std::unexpected(invalid_args(param.key, command, inner.error()));
    return T{std::move(*inner)};
  } else {
    auto read = ArgReader<T>::read(*member->value);
    if (!read) return std::unexpected(invalid_args(param.key, command, read.error()));
    return std::move(*read);
  }
}

// Decodes one argument by the table's type alone, for a command whose body is not bound: the same
// checks and texts, the value then dropped.
std::expected<void, std::string> check_arg(const Call& call, std::string_view command, const Param& param);

}  // namespace corvane::ipc
