#pragma once
// The records of a HAR 1.2 log, each written by the models' JSON writer from its field list: compact
// text, keys in the listed order, optional keys left out when absent (or empty where noted), numbers
// in their shortest form with ".0" on whole values. The "log" object around the entries is not a
// record: the file writer streams its text around them (har/export.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/exchange.h"
#include "models/json_form.h"

namespace corvane::har::model {

struct HarNameValue {
  std::string name;
  std::string value;

  static constexpr std::string_view kName = "HarNameValue";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"name"}, self.name);
    visit(models::json_form::Field{"value"}, self.value);
  }
  friend bool operator==(const HarNameValue&, const HarNameValue&) = default;
};

// The two flags are either absent or true.
struct HarCookie {
  std::string name;
  std::string value;
  std::optional<std::string> path;
  std::optional<std::string> domain;
  std::optional<std::string> expires;
  std::optional<bool> http_only;
  std::optional<bool> secure;

  static constexpr std::string_view kName = "HarCookie";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Write;
    visit(Field{"name"}, self.name);
    visit(Field{"value"}, self.value);
    visit(Field{"path", Write::WhenPresent}, self.path);
    visit(Field{"domain", Write::WhenPresent}, self.domain);
    visit(Field{"expires", Write::WhenPresent}, self.expires);
    visit(Field{"httpOnly", Write::WhenPresent}, self.http_only);
    visit(Field{"secure", Write::WhenPresent}, self.secure);
  }
  friend bool operator==(const HarCookie&, const HarCookie&) = default;
};

struct HarPostData {
  std::string mime_type;
  std::vector<HarNameValue> params;
  std::string text;
  std::optional<std::string> encoding;
  std::optional<std::string> comment;

  static constexpr std::string_view kName = "HarPostData";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Write;
    visit(Field{"mimeType"}, self.mime_type);
    visit(Field{"params", Write::WhenNotEmpty}, self.params);
    visit(Field{"text"}, self.text);
    visit(Field{"_encoding", Write::WhenPresent}, self.encoding);
    visit(Field{"comment", Write::WhenPresent}, self.comment);
  }
  friend bool operator==(const HarPostData&, const HarPostData&) = default;
};

struct HarContent {
  int64_t size = 0;
  std::optional<int64_t> compression;
  std::string mime_type;
  std::optional<std::string> text;
  std::optional<std::string> encoding;
  std::optional<std::string> comment;

  static constexpr std::string_view kName = "HarContent";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Write;
    visit(Field{"size"}, self.size);
    visit(Field{"compression", Write::WhenPresent}, self.compression);
    visit(Field{"mimeType"}, self.mime_type);
    visit(Field{"text", Write::WhenPresent}, self.text);
    visit(Field{"encoding", Write::WhenPresent}, self.encoding);
    visit(Field{"comment", Write::WhenPresent}, self.comment);
  }
  friend bool operator==(const HarContent&, const HarContent&) = default;
};

struct HarRequest {
  std::string method;
  std::string url;
  std::string http_version;
  std::vector<HarCookie> cookies;
  std::vector<HarNameValue> headers;
  std::vector<HarNameValue> query_string;
  std::optional<HarPostData> post_data;
  int64_t headers_size = -1;
  int64_t body_size = 0;
  std::optional<std::string> comment;

  static constexpr std::string_view kName = "HarRequest";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Write;
    visit(Field{"method"}, self.method);
    visit(Field{"url"}, self.url);
    visit(Field{"httpVersion"}, self.http_version);
    visit(Field{"cookies"}, self.cookies);
    visit(Field{"headers"}, self.headers);
    visit(Field{"queryString"}, self.query_string);
    visit(Field{"postData", Write::WhenPresent}, self.post_data);
    visit(Field{"headersSize"}, self.headers_size);
    visit(Field{"bodySize"}, self.body_size);
    visit(Field{"comment", Write::WhenPresent}, self.comment);
  }
  friend bool operator==(const HarRequest&, const HarRequest&) = default;
};

struct HarResponse {
  uint16_t status = 0;
  std::string status_text;
  std::string http_version;
  std::vector<HarCookie> cookies;
  std::vector<HarNameValue> headers;
  HarContent content;
  std::string redirect_url;
  int64_t headers_size = -1;
  int64_t body_size = -1;
  std::optional<std::string> comment;

  static constexpr std::string_view kName = "HarResponse";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Write;
    visit(Field{"status"}, self.status);
    visit(Field{"statusText"}, self.status_text);
    visit(Field{"httpVersion"}, self.http_version);
    visit(Field{"cookies"}, self.cookies);
    visit(Field{"headers"}, self.headers);
    visit(Field{"content"}, self.content);
    visit(Field{"redirectURL"}, self.redirect_url);
    visit(Field{"headersSize"}, self.headers_size);
    visit(Field{"bodySize"}, self.body_size);
    visit(Field{"comment", Write::WhenPresent}, self.comment);
  }
  friend bool operator==(const HarResponse&, const HarResponse&) = default;
};

// Always written as {}.
struct HarCache {
  static constexpr std::string_view kName = "HarCache";
  template <class Self, class V>
  static void json_fields(Self&, V&&) {}
  friend bool operator==(const HarCache&, const HarCache&) = default;
};

// Milliseconds; -1.0 where a phase does not apply.
struct HarTimings {
  double blocked = -1.0;
  double dns = -1.0;
  double connect = -1.0;
  double send = 0.0;
  double wait = 0.0;
  double receive = 0.0;
  double ssl = -1.0;

  static constexpr std::string_view kName = "HarTimings";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"blocked"}, self.blocked);
    visit(Field{"dns"}, self.dns);
    visit(Field{"connect"}, self.connect);
    visit(Field{"send"}, self.send);
    visit(Field{"wait"}, self.wait);
    visit(Field{"receive"}, self.receive);
    visit(Field{"ssl"}, self.ssl);
  }
  friend bool operator==(const HarTimings&, const HarTimings&) = default;
};

struct HarCreator {
  std::string name;
  std::string version;

  static constexpr std::string_view kName = "HarCreator";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"name"}, self.name);
    visit(models::json_form::Field{"version"}, self.version);
  }
  friend bool operator==(const HarCreator&, const HarCreator&) = default;
};

// The entry's "_corvane" extension; never written empty (the entry leaves the key out instead).
struct HarCorvaneEntry {
  std::optional<std::string> client;
  std::vector<models::ToolName> request_tools;
  std::vector<models::ToolName> response_tools;

  static constexpr std::string_view kName = "HarCorvaneEntry";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Write;
    visit(Field{"client", Write::WhenPresent}, self.client);
    visit(Field{"requestTools", Write::WhenNotEmpty}, self.request_tools);
    visit(Field{"responseTools", Write::WhenNotEmpty}, self.response_tools);
  }
  friend bool operator==(const HarCorvaneEntry&, const HarCorvaneEntry&) = default;
};

struct HarEntry {
  std::optional<std::string> pageref;
  std::string started_date_time;
  double time = 0.0;
  HarRequest request;
  HarResponse response;
  HarCache cache;
  HarTimings timings;
  std::optional<std::string> server_ip_address;
  std::optional<std::string> connection;
  std::optional<std::string> comment;
  std::optional<std::string> error;  // only when nothing was answered
  std::optional<HarCorvaneEntry> corvane;

  static constexpr std::string_view kName = "HarEntry";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Write;
    visit(Field{"pageref", Write::WhenPresent}, self.pageref);
    visit(Field{"startedDateTime"}, self.started_date_time);
    visit(Field{"time"}, self.time);
    visit(Field{"request"}, self.request);
    visit(Field{"response"}, self.response);
    visit(Field{"cache"}, self.cache);
    visit(Field{"timings"}, self.timings);
    visit(Field{"serverIPAddress", Write::WhenPresent}, self.server_ip_address);
    visit(Field{"connection", Write::WhenPresent}, self.connection);
    visit(Field{"comment", Write::WhenPresent}, self.comment);
    visit(Field{"_error", Write::WhenPresent}, self.error);
    visit(Field{"_corvane", Write::WhenPresent}, self.corvane);
  }
  friend bool operator==(const HarEntry&, const HarEntry&) = default;
};

}  // namespace corvane::har::model
