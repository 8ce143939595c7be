#pragma once
// The SSL host tools: the records an agent sees of the SSL-interception host list and the bodies that
// edit it through the same engine operations as the user interface. Entries made here always target a
// host; listing shows every entry, application targets included.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_form.h"

namespace corvane::state {
class AppState;
}

namespace corvane::mcp::tools::ssl_hosts {

using models::json_form::Field;
using models::json_form::Read;
using models::json_form::Write;

struct AddSslHostInput {
  std::string host;
  bool enabled = true;

  static constexpr std::string_view kName = "AddSslHostInput";
  static constexpr std::string_view kDoc[] = {"Input for adding an SSL host."};
  static constexpr std::string_view kHostDoc[] = {
      "Host pattern: a host name such as `api.example.com`, or `*.example.com` for", "every name under it."};
  static constexpr std::string_view kEnabledDoc[] = {
      "Whether SSL interception is enabled (defaults to true)."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"host", Write::Always, Read::Required, kHostDoc}, self.host);
    visit(Field{"enabled", Write::Always, Read::Default, kEnabledDoc}, self.enabled);
  }
  friend bool operator==(const AddSslHostInput&, const AddSslHostInput&) = default;
};

struct AddSslHostOutput {
  std::string id;
  bool success = false;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "AddSslHostOutput";
  static constexpr std::string_view kDoc[] = {"Output from adding an SSL host."};
  static constexpr std::string_view kIdDoc[] = {
      "ID of the host entry; the existing entry's ID when the list already had this host.",
      "Empty when the operation failed."};
  static constexpr std::string_view kSuccessDoc[] = {"Whether the operation was successful."};
  static constexpr std::string_view kErrorDoc[] = {"Error message if the operation failed."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id", Write::Always, Read::Required, kIdDoc}, self.id);
    visit(Field{"success", Write::Always, Read::Required, kSuccessDoc}, self.success);
    visit(Field{"error", Write::WhenPresent, Read::Optional, kErrorDoc}, self.error);
  }
  friend bool operator==(const AddSslHostOutput&, const AddSslHostOutput&) = default;
};

struct UpdateSslHostInput {
  std::string id;
  std::string host;
  bool enabled = false;

  static constexpr std::string_view kName = "UpdateSslHostInput";
  static constexpr std::string_view kDoc[] = {"Input for updating an SSL host."};
  static constexpr std::string_view kIdDoc[] = {"The ID of the host entry to update."};
  static constexpr std::string_view kHostDoc[] = {"Host pattern."};
  static constexpr std::string_view kEnabledDoc[] = {"Whether SSL interception is enabled."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id", Write::Always, Read::Required, kIdDoc}, self.id);
    visit(Field{"host", Write::Always, Read::Required, kHostDoc}, self.host);
    visit(Field{"enabled", Write::Always, Read::Required, kEnabledDoc}, self.enabled);
  }
  friend bool operator==(const UpdateSslHostInput&, const UpdateSslHostInput&) = default;
};

struct UpdateSslHostOutput {
  bool success = false;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "UpdateSslHostOutput";
  static constexpr std::string_view kDoc[] = {"Output from updating an SSL host."};
  static constexpr std::string_view kSuccessDoc[] = {"Whether the host was found and updated."};
  static constexpr std::string_view kErrorDoc[] = {
      "Why the update failed: an unknown ID, or another entry already has the new host."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success", Write::Always, Read::Required, kSuccessDoc}, self.success);
    visit(Field{"error", Write::WhenPresent, Read::Optional, kErrorDoc}, self.error);
  }
  friend bool operator==(const UpdateSslHostOutput&, const UpdateSslHostOutput&) = default;
};

struct RemoveSslHostInput {
  std::string id;

  static constexpr std::string_view kName = "RemoveSslHostInput";
  static constexpr std::string_view kDoc[] = {"Input for removing an SSL host."};
  static constexpr std::string_view kIdDoc[] = {"The ID of the host entry to remove."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id", Write::Always, Read::Required, kIdDoc}, self.id);
  }
  friend bool operator==(const RemoveSslHostInput&, const RemoveSslHostInput&) = default;
};

struct RemoveSslHostOutput {
  bool success = false;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "RemoveSslHostOutput";
  static constexpr std::string_view kDoc[] = {"Output from removing an SSL host."};
  static constexpr std::string_view kSuccessDoc[] = {"Whether the operation was successful."};
  static constexpr std::string_view kErrorDoc[] = {"Why nothing was removed, when `success` is false."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success", Write::Always, Read::Required, kSuccessDoc}, self.success);
    visit(Field{"error", Write::WhenPresent, Read::Optional, kErrorDoc}, self.error);
  }
  friend bool operator==(const RemoveSslHostOutput&, const RemoveSslHostOutput&) = default;
};

struct ListSslHostsInput {
  static constexpr std::string_view kName = "ListSslHostsInput";
  static constexpr std::string_view kDoc[] = {"Empty input for listing SSL hosts."};
  template <class Self, class V>
  static void json_fields(Self&, V&&) {}
  friend bool operator==(const ListSslHostsInput&, const ListSslHostsInput&) = default;
};

struct SslHostInfo {
  std::string id;
  std::string host;  // canonical form
  bool enabled = false;

  static constexpr std::string_view kName = "SslHostInfo";
  static constexpr std::string_view kDoc[] = {"Information about an SSL host."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id"}, self.id);
    visit(Field{"host"}, self.host);
    visit(Field{"enabled"}, self.enabled);
  }
  friend bool operator==(const SslHostInfo&, const SslHostInfo&) = default;
};

struct ListSslHostsOutput {
  std::vector<SslHostInfo> hosts;

  static constexpr std::string_view kName = "ListSslHostsOutput";
  static constexpr std::string_view kDoc[] = {"Output from listing SSL hosts."};
  static constexpr std::string_view kHostsDoc[] = {"List of all SSL hosts."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"hosts", Write::Always, Read::Required, kHostsDoc}, self.hosts);
  }
  friend bool operator==(const ListSslHostsOutput&, const ListSslHostsOutput&) = default;
};

// A new host entry (fresh id, both times now) through AppState's list; an existing entry for the
// same host answers its id, switched on when `enabled` asks for it.
AddSslHostOutput add(const state::AppState& state, const AddSslHostInput& input);
// Keeps the entry's target type and creation time; "SSL host with id '{id}' not found" for an unknown
// id, whether it is unknown at the lookup or gone by the store.
UpdateSslHostOutput update(const state::AppState& state, const UpdateSslHostInput& input);
RemoveSslHostOutput remove(const state::AppState& state, const RemoveSslHostInput& input);
// The engine's order; nothing sorted or filtered.
ListSslHostsOutput list(const state::AppState& state);

}  // namespace corvane::mcp::tools::ssl_hosts
