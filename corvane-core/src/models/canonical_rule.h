#pragma once
// The canonical form of a rule, written straight into a SHA-256 stream: the rule's compact JSON without
// its identity and timestamps, and without machine-local Map Local paths, so that a bundle's content
// digest does not change when the same rules are recreated elsewhere.

#include <expected>
#include <string>
#include <string_view>

#include "base/sha256_stream.h"
#include "models/json_form.h"

namespace corvane::models {

// The Map Local source type of the rule being digested, or None for the other four kinds.
enum class CanonicalSourceType : uint8_t { LocalFile, RemoteUrl, Inline, None };

class CanonicalRuleStruct {
 public:
  CanonicalRuleStruct(base::Sha256Stream& digest, CanonicalSourceType source_type)
      : digest_(digest), source_type_(source_type) {}

  // Writes one member, or nothing for the keys the canonical form leaves out.
  template <class T>
  std::expected<void, std::string> serialize_field(std::string_view key, const T& value) {
    const Treatment t = treatment(key);
    if (t == Treatment::Drop) return {};
    scratch_.clear();
    JsonWriter w(scratch_);
    w.key(key, first_);
    if (t == Treatment::EmptyText) {
      w.string("");
    } else {
      json_form::write_value(w, value);
    }
    return digest_.update(scratch_);
  }

  std::expected<void, std::string> end() { return digest_.update("}"); }

 private:
  enum class Treatment : uint8_t { Keep, Drop, EmptyText };
  Treatment treatment(std::string_view key) const;

  base::Sha256Stream& digest_;
  CanonicalSourceType source_type_;
  bool first_ = true;
  std::string scratch_;  // one member at a time; nothing of the rule's text is kept
};

// A rule record names its Map Local source type through canonical_source_type(); the others have none.
template <json_form::Record R>
std::expected<void, std::string> write_canonical(base::Sha256Stream& digest, const R& rule) {
  CanonicalSourceType source_type = CanonicalSourceType::None;
  if constexpr (requires { rule.canonical_source_type(); }) source_type = rule.canonical_source_type();
  if (auto r = digest.update("{"); !r) return r;
  CanonicalRuleStruct canonical(digest, source_type);
  std::expected<void, std::string> res;
  json_form::for_each_written(rule, [&](std::string_view key, const auto& value) {
    if (res) res = canonical.serialize_field(key, value);
  });
  if (!res) return res;
  return canonical.end();
}

// The lower-case hex SHA-256 of one rule's canonical form.
template <json_form::Record R>
std::expected<std::string, std::string> canonical_digest(const R& rule) {
  base::Sha256Stream digest;
  if (auto r = write_canonical(digest, rule); !r) return std::unexpected(r.error());
  auto d = digest.finish();
  if (!d) return std::unexpected(d.error());
  return base::Sha256Stream::hex(*d);
}

}  // namespace corvane::models
