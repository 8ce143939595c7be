#pragma once
// The rules a scenario or workspace bundle carries: five lists, one per tool, with Map Local rules
// carrying the local file they answer from so that a bundle is complete on another machine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/map_local.h"
#include "models/per_rule_kind.h"

namespace corvane::models {

// A carried file is at most this large before encoding.
inline constexpr uint64_t kMaxBundleFileBytes = 33'554'432;

struct ScenarioBundleMapLocalRule {
  MapLocalRule rule;
  std::optional<std::string> file_content_base64;  // the local file's bytes, for local-file rules
  std::optional<std::string> file_extension;       // see bundle_file_extension

  static constexpr std::string_view kName = "ScenarioBundleMapLocalRule";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"rule"}, self.rule);
    visit(Field{"fileContentBase64", Write::WhenPresent, Read::Default}, self.file_content_base64);
    visit(Field{"fileExtension", Write::WhenPresent, Read::Default}, self.file_extension);
  }
  friend bool operator==(const ScenarioBundleMapLocalRule&, const ScenarioBundleMapLocalRule&) = default;
};

// A bundle's list of one kind: Map Local rules travel with their files.
template <class Rule>
using BundledRules =
    std::vector<std::conditional_t<RuleKindTraits<Rule>::kManagedPayload, ScenarioBundleMapLocalRule, Rule>>;

struct ScenarioBundleRules : PerRuleKind<BundledRules> {
  static constexpr std::string_view kName = "ScenarioBundleRules";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    kind_fields(self, visit, json_form::Write::Always, json_form::Read::Default);
  }
  friend bool operator==(const ScenarioBundleRules&, const ScenarioBundleRules&) = default;
};

// The extension a carried file travels with: trimmed, lower-cased when it is 1 to 16 ASCII letters and
// digits, else "bin". Also applied to an extension read from a bundle before it names a stored file.
std::string normalize_bundle_extension(std::string_view extension);
// The normalised extension of a file name (the text after its last dot; a leading dot alone is none).
std::string bundle_file_extension(std::string_view file_name);

}  // namespace corvane::models
