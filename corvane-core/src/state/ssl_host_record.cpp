#include "state/ssl_host_record.h"

#include <nlohmann/json.hpp>

namespace corvane::state {
namespace {

std::expected<void, std::string> append_string(std::string& out, const std::string& text) {
  try {
    out += nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_json(std::string& out, const SslHost& host) {
  out += "{\"id\":";
  if (auto ok = append_string(out, host.id); !ok) return ok;
  out += ",\"host\":";
  if (auto ok = append_string(out, host.host); !ok) return ok;
  out += host.target_type == SslTargetType::Host ? ",\"targetType\":\"host\""
                                                 : ",\"targetType\":\"application\"";
  out += host.enabled ? ",\"enabled\":true" : ",\"enabled\":false";
  out += ",\"createdAt\":\"";
  host.created_at.append_rfc3339(out);
  out += "\",\"updatedAt\":\"";
  host.updated_at.append_rfc3339(out);
  out += "\"}";
  return {};
}

std::expected<void, std::string> write_json(std::string& out, const std::vector<SslHost>& hosts) {
  out += '[';
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) out += ',';
    if (auto ok = write_json(out, hosts[i]); !ok) return ok;
  }
  out += ']';
  return {};
}

}  // namespace corvane::state
