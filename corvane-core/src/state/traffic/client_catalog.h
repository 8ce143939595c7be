#pragma once
// The remembered client applications and remote devices whose traffic the proxy has seen, at most
// 200, saved to "client_catalog.json". Observations arrive on every new client connection, so an
// unchanged client seen again within 300 s costs one lookup and publishes nothing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/timestamp.h"
#include "models/json_form.h"
#include "models/sources.h"
#include "state/events.h"

namespace corvane::base {
class BlockingPool;
}

namespace corvane::state {

inline constexpr std::size_t kClientCatalogLimit = 200;
inline constexpr std::size_t kClientValueMaxChars = 256;
inline constexpr std::chrono::seconds kClientRefreshAfter{300};
inline constexpr std::string_view kClientCatalogFile = "client_catalog.json";

enum class ClientCatalogKind : uint8_t { Application, RemoteIp };

}  // namespace corvane::state

template <>
struct corvane::models::json_form::EnumForm<corvane::state::ClientCatalogKind> {
  static constexpr std::string_view kName = "ClientCatalogKind";
  static constexpr std::array<std::string_view, 2> kSpellings = {"application", "remoteIp"};
};

namespace corvane::state {

struct ClientCatalogEntry {
  ClientCatalogKind kind = ClientCatalogKind::Application;
  std::string value;  // the application's name, or the canonical IP address text
  std::string display_name;
  std::optional<std::string> icon;  // Base64 PNG, applications only
  models::ClientRuntime runtime = models::ClientRuntime::Native;
  base::Timestamp last_seen_at;

  static constexpr std::string_view kName = "ClientCatalogEntry";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"kind"}, self.kind);
    visit(Field{"value"}, self.value);
    visit(Field{"displayName"}, self.display_name);
    visit(Field{"icon", Write::WhenPresent, Read::Optional}, self.icon);
    visit(Field{"runtime", Write::WhenNotDefault, Read::Default}, self.runtime);
    visit(Field{"lastSeenAt"}, self.last_seen_at);
  }
  friend bool operator==(const ClientCatalogEntry&, const ClientCatalogEntry&) = default;
};

struct ClientCatalogIdentity {
  ClientCatalogKind kind = ClientCatalogKind::Application;
  std::string value;

  static constexpr std::string_view kName = "ClientCatalogIdentity";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"kind"}, self.kind);
    visit(models::json_form::Field{"value"}, self.value);
  }
  friend bool operator==(const ClientCatalogIdentity&, const ClientCatalogIdentity&) = default;
};

struct ClientCatalogUpdate {
  ClientCatalogEntry entry;
  std::vector<ClientCatalogIdentity> removed;

  static constexpr std::string_view kName = "ClientCatalogUpdate";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"entry"}, self.entry);
    visit(models::json_form::Field{"removed"}, self.removed);
  }
};

std::expected<void, std::string> write_json(std::string& out, const ClientCatalogUpdate& update);

using ClientCatalogMap = std::unordered_map<std::string, ClientCatalogEntry>;

// Kind text, a NUL, then the value: unique per kind and value.
std::string client_catalog_key(ClientCatalogKind kind, std::string_view value);
// Most recently seen first; then applications before remote IPs; then by value, byte-wise.
bool catalog_display_before(const ClientCatalogEntry& a, const ClientCatalogEntry& b);
// Evicts the entries that sort last, never `keep_key`, until at most 200 remain.
std::vector<ClientCatalogIdentity> prune_catalog(ClientCatalogMap& map, std::string_view keep_key);
std::vector<ClientCatalogEntry> sorted_catalog_snapshot(const ClientCatalogMap& map);
// The cleaned entry as read from the file, or none when it breaks the value rules.
std::optional<ClientCatalogEntry> normalize_persisted_entry(ClientCatalogEntry entry);
std::string normalized_remote_display_name(std::string_view name, std::string_view fallback);
// Dotted decimal or RFC 5952 text; an IPv4-mapped IPv6 address as its IPv4 address. None when the
// text is no bare IP address.
std::optional<std::string> canonical_ip_text(std::string_view address);
bool is_valid_client_icon(std::string_view icon);
// The file's entries normalised, one per identity (the most recent, taking an older one's icon when
// it has none), the 200 most recent, in display order.
std::vector<ClientCatalogEntry> prepare_loaded_catalog(std::vector<ClientCatalogEntry> entries);
// The file text: pretty, in display order.
std::string client_catalog_file_text(const std::vector<ClientCatalogEntry>& entries);
std::expected<std::vector<ClientCatalogEntry>, std::string> read_client_catalog_file(std::string_view bytes);

class ClientCatalog {
 public:
  ClientCatalog(const Events& events, const base::Clock& clock, std::filesystem::path data_dir,
                base::BlockingPool* pool = nullptr);

  // Loads "client_catalog.json" once at start-up; no event, no save.
  void load();
  // `address` is the peer's IP address text; anything else is ignored.
  void observe_remote_client(std::string_view address, std::string_view display_name);
  void upsert_observed_client(ClientCatalogKind kind, std::string_view value, std::string_view display_name,
                              std::optional<std::string> icon, models::ClientRuntime runtime);
  std::vector<ClientCatalogEntry> get_client_catalog() const;
  void persist_client_catalog(std::vector<ClientCatalogEntry> entries);
  void flush_client_catalog();
  // The reset of persisted data: nothing is recorded or written again in this process. Returns the
  // catalog's change lock held, for a caller that must finish its own work before any update goes on.
  std::unique_lock<std::mutex> disable_and_clear();

 private:
  std::filesystem::path file() const { return data_dir_ / kClientCatalogFile; }

  const Events& events_;
  const base::Clock& clock_;
  std::filesystem::path data_dir_;
  base::BlockingPool* pool_;
  std::mutex write_lock_;  // serialises change-and-publish; guards `enabled_`
  bool enabled_ = true;
  // The newest list not yet taken by a background save. A burst of new clients queues one save,
  // which writes the newest list when it runs, instead of one copy of the list per client.
  struct PendingSave {
    std::mutex mu;
    std::optional<std::vector<ClientCatalogEntry>> latest;
  };
  std::shared_ptr<PendingSave> pending_ = std::make_shared<PendingSave>();
  mutable std::shared_mutex map_mu_;
  ClientCatalogMap map_;
};

}  // namespace corvane::state
