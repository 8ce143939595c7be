#pragma once
// The entry of the SSL-interception host list and its JSON form, as the list and its event use it.

#include <expected>
#include <string>
#include <vector>

#include "base/timestamp.h"

namespace corvane::state {

enum class SslTargetType { Host, Application };

struct SslHost {
  std::string id;
  std::string host;  // a host name, a "*." pattern or an application name
  SslTargetType target_type = SslTargetType::Host;
  bool enabled = true;
  base::Timestamp created_at;
  base::Timestamp updated_at;

  bool operator==(const SslHost&) const = default;
};

// {"id","host","targetType","enabled","createdAt","updatedAt"} in that order.
std::expected<void, std::string> write_json(std::string& out, const SslHost& host);
std::expected<void, std::string> write_json(std::string& out, const std::vector<SslHost>& hosts);

}  // namespace corvane::state
