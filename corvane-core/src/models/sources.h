#pragma once
// Where captured traffic comes from (hosts, network devices, Simulator devices) and which TLS traffic is
// decrypted. The host list, traffic store and device tracker fill these; the records check nothing.

#include <cstdint>
#include <optional>
#include <string>

#include "base/timestamp.h"
#include "models/json_form.h"

namespace corvane::models {

// One host captured requests went to.
struct Source {
  std::string host;
  uint64_t request_count = 1;
  bool is_secure = false;  // the URL that made the entry began with "https"

  static constexpr std::string_view kName = "Source";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"host"}, self.host);
    visit(json_form::Field{"requestCount"}, self.request_count);
    visit(json_form::Field{"isSecure"}, self.is_secure);
  }
  friend bool operator==(const Source&, const Source&) = default;
};

// One device on the local network that sent traffic through the proxy.
struct RemoteDevice {
  std::string id;  // the IP address text
  std::string name;
  std::string ip_address;
  uint64_t request_count = 1;
  base::Timestamp first_seen;
  base::Timestamp last_seen;

  static constexpr std::string_view kName = "RemoteDevice";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"id"}, self.id);
    visit(json_form::Field{"name"}, self.name);
    visit(json_form::Field{"ipAddress"}, self.ip_address);
    visit(json_form::Field{"requestCount"}, self.request_count);
    visit(json_form::Field{"firstSeen"}, self.first_seen);
    visit(json_form::Field{"lastSeen"}, self.last_seen);
  }
  friend bool operator==(const RemoteDevice&, const RemoteDevice&) = default;
};

// What an SSL-interception entry's "host" names.
enum class SslTargetType : uint8_t { Host, Application };

// The kind of device a Simulator simulates.
enum class SimulatorFamily : uint8_t { Phone, Tablet, Watch, Tv, Vision, Other };

// Where the application behind a client connection runs: on this machine, or inside a Simulator.
enum class ClientRuntime : uint8_t { Native, Simulator };

}  // namespace corvane::models

template <>
struct corvane::models::json_form::EnumForm<corvane::models::SslTargetType> {
  static constexpr std::string_view kName = "SslTargetType";
  static constexpr std::array<std::string_view, 2> kSpellings = {"host", "application"};
};

template <>
struct corvane::models::json_form::EnumForm<corvane::models::SimulatorFamily> {
  static constexpr std::string_view kName = "SimulatorFamily";
  static constexpr std::array<std::string_view, 6> kSpellings = {"phone", "tablet", "watch",
                                                                 "tv",    "vision", "other"};
  static constexpr std::string_view kDoc[] = {
      "The kind of device a Simulator simulates, which picks its icon."};
};

template <>
struct corvane::models::json_form::EnumForm<corvane::models::ClientRuntime> {
  static constexpr std::string_view kName = "ClientRuntime";
  static constexpr std::array<std::string_view, 2> kSpellings = {"native", "simulator"};
};

namespace corvane::models {

// One entry of the SSL-interception list ("ssl_hosts.json").
struct SslHost {
  std::string id;
  std::string host;  // a host pattern, or an application name compared exactly
  SslTargetType target_type = SslTargetType::Host;
  bool enabled = false;
  base::Timestamp created_at;  // the Unix epoch when read without one
  base::Timestamp updated_at;

  static constexpr std::string_view kName = "SslHost";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"id"}, self.id);
    visit(Field{"host"}, self.host);
    visit(Field{"targetType", Write::Always, Read::Default}, self.target_type);
    visit(Field{"enabled"}, self.enabled);
    visit(Field{"createdAt", Write::Always, Read::Default}, self.created_at);
    visit(Field{"updatedAt", Write::Always, Read::Default}, self.updated_at);
  }
  friend bool operator==(const SslHost&, const SslHost&) = default;
};

// The iOS Simulator device a request came from.
struct SimulatorDevice {
  std::string id{};  // UDID
  std::string name{};
  std::optional<std::string> os{};
  SimulatorFamily family = SimulatorFamily::Other;

  static constexpr std::string_view kName = "SimulatorDevice";
  static constexpr std::string_view kDoc[] = {
      "The Simulator device a request came from.",
      "",
      "One per device, not per app: an app keeps its own name inside a Simulator",
      "(pattern 37), so two Simulators running the same app are told apart only",
      "by this.",
  };
  static constexpr std::string_view kIdDoc[] = {
      "The device's UDID: unique per device and stable across boots."};
  static constexpr std::string_view kNameDoc[] = {
      "The name Xcode shows for the device, such as \"iPhone 17 Pro\"."};
  static constexpr std::string_view kOsDoc[] = {
      "The OS the device runs, such as \"iOS 26.0.1\", when it is known."};

  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"id", Write::Always, Read::Required, kIdDoc}, self.id);
    visit(Field{"name", Write::Always, Read::Required, kNameDoc}, self.name);
    visit(Field{"os", Write::WhenPresent, Read::Default, kOsDoc}, self.os);
    visit(Field{"family", Write::Always, Read::Default}, self.family);
  }
  friend bool operator==(const SimulatorDevice&, const SimulatorDevice&) = default;
};

}  // namespace corvane::models
