// Reading one argument of a call by its JSON key, in the words the front end receives.
#include "ipc/decode.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <vector>

namespace corvane::ipc {

namespace json_form = models::json_form;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                     key);
}

std::string state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
      field, command);
}

std::string not_available(std::string_view command) {
  return fmt::format("{} is not available in this build", command);
}

std::expected<json_tools::FormatOptions, std::string> ArgReader<json_tools::FormatOptions>::read(
    const nlohmann::json& value) {
  // The options have a reader of text of their own; a tree from parsed text dumps back losslessly.
  auto options = json_tools::read_format_options(value.dump());
  if (!options) return std::unexpected(std::move(options.error().message));
  return *options;
}

std::expected<Member, std::string> find_member(const Call& call, std::string_view command,
                                               const Param& param) {
  if (std::holds_alternative<Bytes>(call.args))
    return std::unexpected(invalid_args(param.key, command, bytes_payload(command, param.key)));
  const auto& args = std::get<nlohmann::json>(call.args);
  if (args.is_object()) {
    if (auto it = args.find(param.key); it != args.end()) return Member{&*it};
  }
  if (param.optional) return Member{};
  return std::unexpected(invalid_args(param.key, command, missing_key(command, param.key)));
}

// Checks a record argument by its name; defined beside the record readers.
std::expected<void, std::string> check_record(std::string_view record, const nlohmann::json& value,
                                              bool array);

namespace {

template <class T>
std::expected<void, std::string> check_as(const nlohmann::json& value) {
  auto read = ArgReader<T>::read(value);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

std::expected<void, std::string> check_value(const Param& param, const nlohmann::json& value) {
  switch (param.type) {
    case ArgType::String:
      return check_as<std::string>(value);
    case ArgType::Boolean:
      return check_as<bool>(value);
    case ArgType::Number:
      return check_as<double>(value);
    case ArgType::Integer:
      return check_as<int64_t>(value);
    case ArgType::UnsignedInteger:
      return check_as<uint64_t>(value);
    case ArgType::Port:
      return check_as<uint16_t>(value);
    case ArgType::StringArray:
      return check_as<std::vector<std::string>>(value);
    case ArgType::Array:
      if (!value.is_array()) return std::unexpected(json_form::invalid_type_of(value, "a sequence"));
      return {};
    case ArgType::ObjectOfTags:
      return check_as<std::map<std::string, std::string>>(value);
    case ArgType::AnyJson:
      return {};
    case ArgType::JsonToolsOptions:
      return check_as<json_tools::FormatOptions>(value);
    case ArgType::Record:
      return check_record(param.record, value, false);
    case ArgType::RecordArray:
      return check_record(param.record, value, true);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_arg(const Call& call, std::string_view command, const Param& param) {
  auto member = find_member(call, command, param);
  if (!member) return std::unexpected(std::move(member.error()));
  if (member->value == nullptr) return {};
  if (param.optional && member->value->is_null()) return {};
  if (auto checked = check_value(param, *member->value); !checked)
    return std::unexpected(invalid_args(param.key, command, checked.error()));
  return {};
}

}  // namespace corvane::ipc
