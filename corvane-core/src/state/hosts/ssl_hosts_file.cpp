// Reading and writing "ssl_hosts.json", and the merge the start-up load runs.

#include "state/hosts/ssl_hosts_file.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <utility>

#include "models/json_form.h"
#include "models/json_text_read.h"
#include "models/sources.h"
#include "state/hosts/ssl_hosts.h"
#include "storage/persistence/save.h"

namespace corvane::state {
namespace {

models::SslHost to_record(const SslHost& h) {
  return {
      h.id,
      h.host,
      h.target_type == SslTargetType::Host ? models::SslTargetType::Host : models::SslTargetType::Application,
      h.enabled,
      h.created_at,
      h.updated_at};
}

SslHost from_record(models::SslHost h) {
  return {std::move(h.id),
          std::move(h.host),
          h.target_type == models::SslTargetType::Host ? SslTargetType::Host : SslTargetType::Application,
          h.enabled,
          h.created_at,
          h.updated_at};
}

}  // namespace

std::string ssl_hosts_file_text(const std::vector<SslHost>& hosts) {
  std::vector<models::SslHost> records;
  records.reserve(hosts.size());
  for (const auto& h : hosts) records.push_back(to_record(h));
  return models::json_form::write_pretty(records);
}

std::expected<std::vector<SslHost>, std::string> read_ssl_hosts_file(std::string_view bytes) {
  auto records = models::json_form::from_json_text<std::vector<models::SslHost>>(bytes);
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<SslHost> hosts;
  hosts.reserve(records->size());
  for (auto& r : *records) hosts.push_back(from_record(std::move(r)));
  return hosts;
}

void save_ssl_hosts_file(const std::filesystem::path& data_dir, std::vector<SslHost> hosts, std::string label,
                         base::BlockingPool& pool) {
  storage::persistence::save_json_async(
      data_dir / kSslHostsFile, std::move(hosts), label,
      [](const std::vector<SslHost>& list) -> storage::persistence::Serialized {
        return ssl_hosts_file_text(list);
      },
      pool);
}

std::vector<SslHost> merge_duplicate_ssl_hosts(std::vector<SslHost> hosts) {
  std::stable_sort(hosts.begin(), hosts.end(), [](const SslHost& a, const SslHost& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
  std::vector<SslHost> kept;
  std::map<std::pair<SslTargetType, std::string>, std::size_t> index;
  for (auto& entry : hosts) {
    auto canonical = canonical_ssl_host(std::move(entry));
    if (!canonical) {
      if (canonical.error() == kSslTargetMissing)
        spdlog::warn("Dropping a saved SSL rule with an empty target");
      else
        spdlog::warn("Dropping a saved SSL rule: {}", canonical.error());
      continue;
    }
    auto [it, fresh] = index.try_emplace({canonical->target_type, canonical->host}, kept.size());
    if (fresh) {
      kept.push_back(std::move(*canonical));
      continue;
    }
    SslHost& first = kept[it->second];
    first.enabled = first.enabled || canonical->enabled;
    if (canonical->updated_at > first.updated_at) first.updated_at = canonical->updated_at;
  }
  return kept;
}

}  // namespace corvane::state
