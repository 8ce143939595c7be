#pragma once
// One captured HTTP exchange as the traffic store keeps it and hands it out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timestamp.h"
#include "models/json_form.h"
#include "models/rule_common.h"
#include "models/sources.h"

namespace corvane::models {

// Ordered as captured; repeated names stay separate pairs.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Written as an array of byte values.
using Bytes = std::vector<uint8_t>;
// Through byte pointers of the vector's own type, so the copy is one memmove rather than a loop
// converting char by char.
inline Bytes to_bytes(std::string_view text) {
  const auto* first = reinterpret_cast<const uint8_t*>(text.data());
  return Bytes(first, first + text.size());
}
// The bytes seen as text, without a copy.
inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
// The text seen as bytes, without a copy.
inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline void append_bytes(Bytes& out, std::string_view text) {
  const auto* first = reinterpret_cast<const uint8_t*>(text.data());
  out.insert(out.end(), first, first + text.size());
}

enum class RequestStatus : uint8_t { Pending, Completed, Failed, Blocked };

// Which tools acted on an exchange.
enum class ToolName : uint8_t {
  Breakpoint,
  Repeat,
  MapLocal,
  BlockList,
  NetworkConditioning,
  Scripting,
  Passthrough,
  UpgradedTunnel,
};

// "other" covers every opcode outside the six named ones; the raw number is not kept.
enum class WebSocketOpcode : uint8_t { Continuation, Text, Binary, Close, Ping, Pong, Other };
enum class WebSocketDirection : uint8_t { ClientToServer, ServerToClient };
enum class BreakpointPhase : uint8_t { Request, Response };
enum class ScriptPhase : uint8_t { Request, Response };
// Where a request to be looked up lives. Only read.
enum class RequestOrigin : uint8_t { Live, Saved, Session };
// Why a capture record carries no exchange; accompanies RequestStatus::Failed.
enum class RequestFailure : uint8_t { CertificateRejected };

}  // namespace corvane::models

namespace corvane::models::json_form {

template <>
struct EnumForm<RequestStatus> {
  static constexpr std::string_view kName = "RequestStatus";
  static constexpr std::array<std::string_view, 4> kSpellings = {"pending", "completed", "failed", "blocked"};
};
template <>
struct EnumForm<ToolName> {
  static constexpr std::string_view kName = "ToolName";
  static constexpr std::array<std::string_view, 8> kSpellings = {
      "breakpoint",           "repeat",    "map-local",   "block-list",
      "network-conditioning", "scripting", "passthrough", "upgraded-tunnel"};
};
template <>
struct EnumForm<WebSocketOpcode> {
  static constexpr std::string_view kName = "WebSocketOpcode";
  static constexpr std::array<std::string_view, 7> kSpellings = {"continuation", "text", "binary", "close",
                                                                 "ping",         "pong", "other"};
};
template <>
struct EnumForm<WebSocketDirection> {
  static constexpr std::string_view kName = "WebSocketDirection";
  static constexpr std::array<std::string_view, 2> kSpellings = {"client-to-server", "server-to-client"};
};
template <>
struct EnumForm<BreakpointPhase> {
  static constexpr std::string_view kName = "BreakpointPhase";
  static constexpr std::array<std::string_view, 2> kSpellings = {"request", "response"};
};
template <>
struct EnumForm<ScriptPhase> {
  static constexpr std::string_view kName = "ScriptPhase";
  static constexpr std::array<std::string_view, 2> kSpellings = {"request", "response"};
};
template <>
struct EnumForm<RequestOrigin> {
  static constexpr std::string_view kName = "RequestOrigin";
  static constexpr std::array<std::string_view, 3> kSpellings = {"live", "saved", "session"};
};
template <>
struct EnumForm<RequestFailure> {
  static constexpr std::string_view kName = "RequestFailure";
  static constexpr std::array<std::string_view, 1> kSpellings = {"certificateRejected"};
  static constexpr std::string_view kDoc[] = {
      "Why a capture record carries no exchange.",
      "",
      "Rides next to [`RequestStatus::Failed`] rather than replacing it: the status",
      "says how the record ended, this says *why*, and only where Corvane knows.",
      "A record with no reason is still a failure, just an unexplained one.",
  };
  static constexpr std::string_view kCertificateRejectedDoc[] = {
      "The client refused Corvane's certificate during the TLS handshake, so the",
      "connection was never decrypted and nothing it carried was seen.",
  };
  static constexpr std::array<Lines, 1> kValueDocs = {kCertificateRejectedDoc};
};

}  // namespace corvane::models::json_form

namespace corvane::models {

struct HttpRequest {
  std::string id;  // decimal text of the traffic store's counter
  std::string method;
  std::string url;  // an undecrypted CONNECT tunnel records https://host:port
  HeaderList headers;
  std::optional<Bytes> body;  // absent when the body was not kept
  base::Timestamp timestamp;
  RequestStatus status = RequestStatus::Pending;
  std::optional<std::string> client;
  std::optional<SimulatorDevice> simulator;
  std::optional<std::string> scenario_id;
  std::optional<std::string> scenario_name;

  static constexpr std::string_view kName = "HttpRequest";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Write;
    visit(Field{"id"}, self.id);
    visit(Field{"method"}, self.method);
    visit(Field{"url"}, self.url);
    visit(Field{"headers"}, self.headers);
    visit(Field{"body", Write::WhenPresent}, self.body);
    visit(Field{"timestamp"}, self.timestamp);
    visit(Field{"status"}, self.status);
    visit(Field{"client", Write::WhenPresent}, self.client);
    visit(Field{"simulator", Write::WhenPresent}, self.simulator);
    visit(Field{"scenarioId", Write::WhenPresent}, self.scenario_id);
    visit(Field{"scenarioName", Write::WhenPresent}, self.scenario_name);
  }
  friend bool operator==(const HttpRequest&, const HttpRequest&) = default;
};

struct HttpResponse {
  std::string request_id;
  uint16_t status = 0;
  HeaderList headers;
  std::optional<Bytes> body;
  base::Timestamp timestamp;
  std::vector<ToolName> response_tools;

  static constexpr std::string_view kName = "HttpResponse";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Write;
    visit(Field{"requestId"}, self.request_id);
    visit(Field{"status"}, self.status);
    visit(Field{"headers"}, self.headers);
    visit(Field{"body", Write::WhenPresent}, self.body);
    visit(Field{"timestamp"}, self.timestamp);
    visit(Field{"responseTools"}, self.response_tools);
  }
  friend bool operator==(const HttpResponse&, const HttpResponse&) = default;
};

// Per-phase durations in milliseconds; absent ones are left out.
struct TimingInfo {
  std::optional<double> dns_resolution_ms;
  std::optional<double> tcp_connect_ms;
  std::optional<double> tls_handshake_ms;
  std::optional<double> ttfb_ms;
  std::optional<double> pool_wait_ms;
  std::optional<double> request_upload_ms;
  std::optional<double> response_download_ms;
  std::optional<double> decompress_ms;
  std::optional<double> breakpoint_ms;
  std::optional<double> script_ms;

  static constexpr std::string_view kName = "TimingInfo";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"dnsResolutionMs", Write::WhenPresent, Read::Optional}, self.dns_resolution_ms);
    visit(Field{"tcpConnectMs", Write::WhenPresent, Read::Optional}, self.tcp_connect_ms);
    visit(Field{"tlsHandshakeMs", Write::WhenPresent, Read::Optional}, self.tls_handshake_ms);
    visit(Field{"ttfbMs", Write::WhenPresent, Read::Optional}, self.ttfb_ms);
    visit(Field{"poolWaitMs", Write::WhenPresent, Read::Optional}, self.pool_wait_ms);
    visit(Field{"requestUploadMs", Write::WhenPresent, Read::Optional}, self.request_upload_ms);
    visit(Field{"responseDownloadMs", Write::WhenPresent, Read::Optional}, self.response_download_ms);
    visit(Field{"decompressMs", Write::WhenPresent, Read::Optional}, self.decompress_ms);
    visit(Field{"breakpointMs", Write::WhenPresent, Read::Optional}, self.breakpoint_ms);
    visit(Field{"scriptMs", Write::WhenPresent, Read::Optional}, self.script_ms);
  }
  friend bool operator==(const TimingInfo&, const TimingInfo&) = default;
};

// Byte counts of one tunnelled connection, once it closed.
struct TunnelStats {
  uint64_t bytes_upstream = 0;    // client towards upstream
  uint64_t bytes_downstream = 0;  // upstream back to the client
  base::Timestamp closed_at;

  static constexpr std::string_view kName = "TunnelStats";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"bytesUpstream"}, self.bytes_upstream);
    visit(json_form::Field{"bytesDownstream"}, self.bytes_downstream);
    visit(json_form::Field{"closedAt"}, self.closed_at);
  }
  friend bool operator==(const TunnelStats&, const TunnelStats&) = default;
};

// What the proxy recorded about an exchange besides its two messages.
struct ExchangeMetadata {
  std::vector<ToolName> request_tools;
  std::vector<ToolName> response_tools;
  std::optional<AnsweringRule> answering_rule;
  std::optional<TimingInfo> timing;
  std::optional<std::string> remote_address;  // the upstream address as the proxy path recorded it
  std::optional<std::string> http_version;
  std::optional<TunnelStats> tunnel_stats;
  std::optional<RequestFailure> failure;

  static constexpr std::string_view kName = "ExchangeMetadata";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Write;
    visit(Field{"requestTools"}, self.request_tools);
    visit(Field{"responseTools"}, self.response_tools);
    visit(Field{"answeringRule", Write::WhenPresent}, self.answering_rule);
    visit(Field{"timing", Write::WhenPresent}, self.timing);
    visit(Field{"remoteAddress", Write::WhenPresent}, self.remote_address);
    visit(Field{"httpVersion", Write::WhenPresent}, self.http_version);
    visit(Field{"tunnelStats", Write::WhenPresent}, self.tunnel_stats);
    visit(Field{"failure", Write::WhenPresent}, self.failure);
  }
  friend bool operator==(const ExchangeMetadata&, const ExchangeMetadata&) = default;
};

// The full record of one exchange.
struct RequestDetails {
  HttpRequest request;
  std::optional<HttpResponse> response;
  ExchangeMetadata meta;
  std::optional<std::string> session_id;  // the capture session open when the request was observed

  // Kept by the traffic store, never written.
  std::optional<uint64_t> response_body_size;  // also for bodies streamed through without being kept
  uint64_t capture_sequence = 0;               // grows with the order exchanges were recorded
  bool answered_by_origin = false;
  bool internal = false;  // went to the program's own certificate server
  // The body kept is only the first bytes of the one sent: the store's budget for captured bodies
  // was spent and no spool took it. The sizes in the summaries are the whole bodies'. Written only
  // when true, so a reader never takes the shorter body for the whole one.
  bool request_body_truncated = false;
  bool response_body_truncated = false;

  static constexpr std::string_view kName = "RequestDetails";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Write;
    visit(Field{"request"}, self.request);
    visit(Field{"response", Write::NullWhenAbsent}, self.response);
    ExchangeMetadata::json_fields(self.meta, visit);
    visit(Field{"sessionId", Write::WhenPresent}, self.session_id);
    visit(Field{"requestBodyTruncated", Write::WhenNotDefault}, self.request_body_truncated);
    visit(Field{"responseBodyTruncated", Write::WhenNotDefault}, self.response_body_truncated);
  }
  friend bool operator==(const RequestDetails&, const RequestDetails&) = default;
};

struct WebSocketFrame {
  uint64_t seq = 0;  // counted by the tunnel that carried it
  WebSocketDirection direction = WebSocketDirection::ClientToServer;
  WebSocketOpcode opcode = WebSocketOpcode::Text;
  bool fin = true;
  uint64_t payload_size = 0;  // the full payload length
  std::optional<Bytes> payload;
  bool truncated = false;  // the kept payload is shorter than the frame's
  bool compressed = false;
  base::Timestamp timestamp;

  static constexpr std::string_view kName = "WebSocketFrame";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Write;
    visit(Field{"seq"}, self.seq);
    visit(Field{"direction"}, self.direction);
    visit(Field{"opcode"}, self.opcode);
    visit(Field{"fin"}, self.fin);
    visit(Field{"payloadSize"}, self.payload_size);
    visit(Field{"payload", Write::WhenPresent}, self.payload);
    visit(Field{"truncated"}, self.truncated);
    visit(Field{"compressed", Write::WhenNotDefault}, self.compressed);
    visit(Field{"timestamp"}, self.timestamp);
  }
  friend bool operator==(const WebSocketFrame&, const WebSocketFrame&) = default;
};

// A body handed out as text.
struct BodyText {
  std::string text;  // lossy UTF-8: one U+FFFD per ill-formed sequence
  uint64_t byte_length = 0;

  static BodyText from_bytes(std::span<const uint8_t> bytes);

  static constexpr std::string_view kName = "BodyText";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"text"}, self.text);
    visit(json_form::Field{"byteLength"}, self.byte_length);
  }
  friend bool operator==(const BodyText&, const BodyText&) = default;
};

// A body handed out as standard padded Base64.
struct BodyBytes {
  std::string body_base64;
  uint64_t byte_length = 0;

  static BodyBytes from_bytes(std::span<const uint8_t> bytes);

  static constexpr std::string_view kName = "BodyBytes";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"bodyBase64"}, self.body_base64);
    visit(json_form::Field{"byteLength"}, self.byte_length);
  }
  friend bool operator==(const BodyBytes&, const BodyBytes&) = default;
};

}  // namespace corvane::models
