// The canonical form of a rule, written straight into a SHA-256 stream.

#include "models/canonical_rule.h"

namespace corvane::models {

CanonicalRuleStruct::Treatment CanonicalRuleStruct::treatment(std::string_view key) const {
  if (key == "id" || key == "createdAt" || key == "updatedAt") return Treatment::Drop;
  if (source_type_ == CanonicalSourceType::None) return Treatment::Keep;
  if (key == "localPath") return Treatment::EmptyText;
  if (key == "remoteUrl" && source_type_ != CanonicalSourceType::RemoteUrl) return Treatment::Drop;
  return Treatment::Keep;
}

}  // namespace corvane::models
