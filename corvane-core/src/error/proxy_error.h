#pragma once
// The engine's error value and the desktop shell's window error, with their user-facing texts and
// the JSON form the front end receives ({"type": camelCase variant, "message": carried text}).

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::error {

class ProxyError {
 public:
  enum class Kind {
    AlreadyRunning,      // a second start of a running proxy
    NotRunning,          // a stop or change of a proxy that is not running
    InvalidPort,         // a port outside what the proxy may bind
    BindFailed,          // the listener could not bind
    SystemProxyFailed,   // the operating system refused the proxy settings
    CertificateError,    // CA or leaf certificate work failed
    IoError,             // a file or socket operation failed
    SerializationError,  // a record could not be written or read
    InvalidInput,        // an argument failed its check
    Timeout,             // an operation ran out of time
    Internal,            // a fault of the engine itself
  };

  static ProxyError already_running() { return ProxyError(Kind::AlreadyRunning, {}); }
  static ProxyError not_running() { return ProxyError(Kind::NotRunning, {}); }
  static ProxyError invalid_port(std::string text) { return {Kind::InvalidPort, std::move(text)}; }
  static ProxyError bind_failed(std::string text) { return {Kind::BindFailed, std::move(text)}; }
  static ProxyError system_proxy_failed(std::string text) {
    return {Kind::SystemProxyFailed, std::move(text)};
  }
  static ProxyError certificate_error(std::string text) { return {Kind::CertificateError, std::move(text)}; }
  static ProxyError io_error(std::string text) { return {Kind::IoError, std::move(text)}; }
  static ProxyError serialization_error(std::string text) {
    return {Kind::SerializationError, std::move(text)};
  }
  static ProxyError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
  static ProxyError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static ProxyError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  // An I/O failure keeps only the platform's wording of it.
  static ProxyError from_io(const std::error_code& ec) { return io_error(ec.message()); }

  Kind kind() const { return kind_; }
  // The carried detail; empty for the two variants that carry none.
  const std::string& detail() const { return detail_; }
  bool carries_text() const { return kind_ != Kind::AlreadyRunning && kind_ != Kind::NotRunning; }

  // The text shown wherever the error is printed.
  std::string user_text() const;
  // The camelCase variant name used as the JSON "type".
  std::string_view type_name() const;
  // {"message": detail, "type": ...} as a value tree (keys sorted); "message" only when carried.
  nlohmann::json to_json() const;

  bool operator==(const ProxyError&) const = default;

 private:
  ProxyError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

class WindowError {
 public:
  enum class Kind {
    CreationFailed,   // a window could not be created
    NotFound,         // no window has the given label
    OperationFailed,  // a window refused an operation
  };

  WindowError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string user_text() const;
  std::string_view type_name() const;
  nlohmann::json to_json() const;

  bool operator==(const WindowError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace corvane::error
