#pragma once
// The SSL-interception host list: which CONNECT tunnels are decrypted. Entries target a host (a
// name or a "*." pattern) or a client application, and are kept in canonical form so that one
// target is held by one entry only.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sharded_map.h"
#include "models/sources.h"

namespace corvane::state {

using models::SslHost;
using models::SslTargetType;

class Events;

// A host target is held to the lengths of a DNS name, counted in characters (a non-ASCII label is
// longer still in the form DNS carries, so no name DNS takes is refused). An application target is
// the name of an executable or app bundle, which the file system holds to 255.
inline constexpr std::size_t kMaxSslHostChars = 253;
inline constexpr std::size_t kMaxSslHostLabelChars = 63;
inline constexpr std::size_t kMaxSslApplicationNameChars = 255;
inline constexpr std::string_view kSslTargetMissing = "An SSL rule needs a host or an application name.";

// Whether a host name passes a DNS length, counted in characters: "{what} cannot exceed 253
// characters" or "{what} cannot have a label over 63 characters"; none when it fits.
std::optional<std::string> host_length_refusal(std::string_view host, std::string_view what);

// Trims white space; for a host target also drops trailing dots and lowers ASCII letters. An
// empty result, one longer than the limits above and one holding a control character are refused.
std::expected<SslHost, std::string> canonical_ssl_host(SslHost host);

// Trailing dots removed, ASCII letters lowered, nothing trimmed: the comparison form of host names.
std::string normalize_host_name(std::string_view host);

// Whether a host entry's target covers a host already in comparison form: the same text, or for
// "*.D" the domain D itself and any name under it. Allocates nothing.
bool normalized_host_matches(std::string_view pattern, std::string_view host);

enum class SslHostMatch { None, Application, Host };

class SslHostList {
 public:
  // Called with the whole list and its log label after every change; it must not block (the
  // engine hands the list to the ordered background save of "ssl_hosts.json").
  using Saver = std::function<void(std::vector<SslHost> hosts, std::string label)>;

  SslHostList(const Events& events, Saver save) : events_(events), save_(std::move(save)) {}

  // The entry that holds the record's target afterwards: an existing one is returned unchanged,
  // or re-enabled when the new record is enabled and it was not.
  std::expected<SslHost, std::string> add(SslHost host);
  // False when no entry has the record's id.
  std::expected<bool, std::string> update(SslHost host);
  bool remove(std::string_view id);

  std::vector<SslHost> all() const;
  std::optional<SslHost> by_id(std::string_view id) const;
  // An entry with the target's type and exactly its host (already canonical), other than `exclude`.
  std::optional<SslHost> find_for_target(const SslHost& target,
                                         std::optional<std::string_view> exclude = {}) const;

  // Fills the list at start-up: no save, no event.
  void load(std::vector<SslHost> hosts);

  // Walks the enabled entries for one CONNECT: Host when a host entry covers `normalized_host`
  // (stops there), else Application when an application entry names `application` exactly.
  SslHostMatch match(std::string_view normalized_host, std::optional<std::string_view> application) const;

 private:
  // The caller holds write_mu_.
  void store(SslHost host);
  void save_and_announce();

  const Events& events_;
  Saver save_;
  base::ShardedMap<std::string, SslHost> hosts_;
  // Serialises add, update and remove with their save and event, so both leave in change order.
  std::mutex write_mu_;
};

}  // namespace corvane::state
