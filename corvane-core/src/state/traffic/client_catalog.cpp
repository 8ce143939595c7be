// The client catalog: observations, its limit and "client_catalog.json".

#include "state/traffic/client_catalog.h"

#include <arpa/inet.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/blocking_pool.h"
#include "base/unicode.h"
#include "models/json_text_read.h"
#include "storage/persistence/json_text.h"
#include "storage/persistence/load.h"
#include "storage/persistence/save.h"

namespace corvane::state {

namespace {

constexpr std::size_t kIconMinBytes = 11;
constexpr std::size_t kIconMaxBytes = 524288;
constexpr std::string_view kPngBase64Signature = "iVBORw0KGgo";

std::string_view kind_text(ClientCatalogKind kind) {
  return kind == ClientCatalogKind::Application ? "application" : "remoteIp";
}

bool value_fits(std::string_view value) {
  return !value.empty() && base::count_scalar_values(value) <= kClientValueMaxChars;
}

}  // namespace

std::expected<void, std::string> write_json(std::string& out, const ClientCatalogUpdate& update) {
  models::json_form::append_compact(out, update);
  return {};
}

std::string client_catalog_key(ClientCatalogKind kind, std::string_view value) {
  std::string key(kind_text(kind));
  key += '\0';
  key += value;
  return key;
}

bool catalog_display_before(const ClientCatalogEntry& a, const ClientCatalogEntry& b) {
  if (a.last_seen_at != b.last_seen_at) return a.last_seen_at > b.last_seen_at;
  if (a.kind != b.kind) return a.kind == ClientCatalogKind::Application;
  return a.value < b.value;
}

std::vector<ClientCatalogIdentity> prune_catalog(ClientCatalogMap& map, std::string_view keep_key) {
  std::vector<ClientCatalogIdentity> removed;
  while (map.size() > kClientCatalogLimit) {
    auto last = map.end();
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->first == keep_key) continue;
      if (last == map.end() || catalog_display_before(last->second, it->second)) last = it;
    }
    if (last == map.end()) break;
    removed.push_back({last->second.kind, last->second.value});
    map.erase(last);
  }
  return removed;
}

std::vector<ClientCatalogEntry> sorted_catalog_snapshot(const ClientCatalogMap& map) {
  std::vector<ClientCatalogEntry> out;
  out.reserve(map.size());
  for (const auto& [key, entry] : map) out.push_back(entry);
  std::sort(out.begin(), out.end(), catalog_display_before);
  return out;
}

std::optional<std::string> canonical_ip_text(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char buffer[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &v4, buffer, sizeof buffer));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    char buffer[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &v4, buffer, sizeof buffer));
  }
  char buffer[INET6_ADDRSTRLEN];
  return std::string(inet_ntop(AF_INET6, &v6, buffer, sizeof buffer));
}

std::string normalized_remote_display_name(std::string_view name, std::string_view fallback) {
  std::string_view trimmed = base::trim_white_space(name);
  return value_fits(trimmed) ? std::string(trimmed) : std::string(fallback);
}

bool is_valid_client_icon(std::string_view icon) {
  return icon.size() >= kIconMinBytes && icon.size() <= kIconMaxBytes &&
         icon.starts_with(kPngBase64Signature);
}

std::optional<ClientCatalogEntry> normalize_persisted_entry(ClientCatalogEntry entry) {
  entry.value = std::string(base::trim_white_space(entry.value));
  if (!value_fits(entry.value)) {
    spdlog::warn("Skipping invalid client catalog entry");
    return std::nullopt;
  }
  if (entry.kind == ClientCatalogKind::RemoteIp) {
    auto canonical = canonical_ip_text(entry.value);
    if (!canonical) return std::nullopt;
    entry.value = std::move(*canonical);
    entry.display_name = normalized_remote_display_name(entry.display_name, entry.value);
    entry.icon.reset();
    entry.runtime = models::ClientRuntime::Native;
    return entry;
  }
  entry.display_name = entry.value;
  if (entry.icon && !is_valid_client_icon(*entry.icon)) entry.icon.reset();
  return entry;
}

std::vector<ClientCatalogEntry> prepare_loaded_catalog(std::vector<ClientCatalogEntry> entries) {
  std::vector<ClientCatalogEntry> clean;
  for (auto& e : entries)
    if (auto n = normalize_persisted_entry(std::move(e))) clean.push_back(std::move(*n));
  std::sort(clean.begin(), clean.end(), catalog_display_before);
  std::vector<ClientCatalogEntry> distinct;
  std::unordered_map<std::string, std::size_t> seen;
  for (auto& e : clean) {
    auto [it, first] = seen.try_emplace(client_catalog_key(e.kind, e.value), distinct.size());
    if (first) {
      distinct.push_back(std::move(e));
    } else if (!distinct[it->second].icon && e.icon) {
      distinct[it->second].icon = std::move(e.icon);
    }
  }
  if (distinct.size() > kClientCatalogLimit) distinct.resize(kClientCatalogLimit);
  return distinct;
}

std::string client_catalog_file_text(const std::vector<ClientCatalogEntry>& entries) {
  return models::json_form::write_pretty(entries);
}

// Read straight from the text, so that a refused entry is named by its place in the file; a key given
// twice is refused like any other value the record cannot take.
std::expected<std::vector<ClientCatalogEntry>, std::string> read_client_catalog_file(std::string_view bytes) {
  return models::json_form::from_json_text<std::vector<ClientCatalogEntry>>(bytes);
}

ClientCatalog::ClientCatalog(const Events& events, const base::Clock& clock, std::filesystem::path data_dir,
                             base::BlockingPool* pool)
    : events_(events), clock_(clock), data_dir_(std::move(data_dir)), pool_(pool) {}

void ClientCatalog::load() {
  auto read = storage::persistence::load_json_sync(file(), read_client_catalog_file);
  if (!read) return;
  auto entries = prepare_loaded_catalog(std::move(*read));
  std::unique_lock lock(map_mu_);
  map_.clear();
  for (auto& e : entries) {
    std::string key = client_catalog_key(e.kind, e.value);
    map_.emplace(std::move(key), std::move(e));
  }
}

void ClientCatalog::observe_remote_client(std::string_view address, std::string_view display_name) {
  auto value = canonical_ip_text(address);
  if (!value) return;
  std::string display = normalized_remote_display_name(display_name, *value);
  upsert_observed_client(ClientCatalogKind::RemoteIp, *value, display, std::nullopt,
                         models::ClientRuntime::Native);
}

void ClientCatalog::upsert_observed_client(ClientCatalogKind kind, std::string_view value,
                                           std::string_view display_name, std::optional<std::string> icon,
                                           models::ClientRuntime runtime) {
  std::lock_guard write(write_lock_);
  if (!enabled_) return;
  const std::string key = client_catalog_key(kind, value);
  const base::Timestamp now = base::Timestamp::now(clock_);

  ClientCatalogUpdate update;
  std::vector<ClientCatalogEntry> snapshot;
  {
    std::unique_lock lock(map_mu_);
    auto it = map_.find(key);
    if (it != map_.end()) {
      ClientCatalogEntry& stored = it->second;
      bool changed = false;
      if (stored.display_name != display_name) {
        stored.display_name = std::string(display_name);
        changed = true;
      }
      if (icon && stored.icon != icon) {
        stored.icon = std::move(icon);
        changed = true;
      }
      if (stored.runtime != runtime) {
        stored.runtime = runtime;
        changed = true;
      }
      if (base::nanos_between(stored.last_seen_at, now) >=
          __int128{kClientRefreshAfter.count()} * 1'000'000'000) {
        stored.last_seen_at = now;
        changed = true;
      }
      if (!changed) return;
    } else {
      it = map_.emplace(key, ClientCatalogEntry{kind, std::string(value), std::string(display_name),
                                                std::move(icon), runtime, now})
               .first;
    }
    update.entry = it->second;
    update.removed = prune_catalog(map_, key);
    snapshot = sorted_catalog_snapshot(map_);
  }
  persist_client_catalog(std::move(snapshot));
  events_.emit("client-catalog:updated", update);
}

std::vector<ClientCatalogEntry> ClientCatalog::get_client_catalog() const {
  std::shared_lock lock(map_mu_);
  return sorted_catalog_snapshot(map_);
}

void ClientCatalog::persist_client_catalog(std::vector<ClientCatalogEntry> entries) {
  // Called with write_lock_ held by the upsert, so the flag is read safely.
  if (!enabled_) return;
  {
    std::lock_guard lock(pending_->mu);
    const bool queued = pending_->latest.has_value();
    pending_->latest = std::move(entries);
    if (queued) return;  // the save already queued writes this newer list
  }
  // The save's place in the path's order is taken now; what it writes is the newest list when it runs.
  auto text = [](const std::shared_ptr<PendingSave>& pending) -> storage::persistence::Serialized {
    std::vector<ClientCatalogEntry> list;
    {
      std::lock_guard lock(pending->mu);
      if (pending->latest) list = std::move(*pending->latest);
      pending->latest.reset();
    }
    return client_catalog_file_text(list);
  };
  storage::persistence::save_json_async(file(), pending_, "client catalog", text,
                                        pool_ != nullptr ? *pool_ : base::blocking_pool());
}

void ClientCatalog::flush_client_catalog() {
  std::lock_guard write(write_lock_);
  if (!enabled_) return;
  auto written = storage::persistence::write_json_sync(
      file(), get_client_catalog(), "client catalog",
      [](const std::vector<ClientCatalogEntry>& list) -> storage::persistence::Serialized {
        return client_catalog_file_text(list);
      });
  if (!written) spdlog::error("Failed to flush client catalog: {}", written.error());
}

std::unique_lock<std::mutex> ClientCatalog::disable_and_clear() {
  std::unique_lock write(write_lock_);
  enabled_ = false;
  std::unique_lock lock(map_mu_);
  map_.clear();
  return write;
}

}  // namespace corvane::state
