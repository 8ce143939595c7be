// Engine errors as text and JSON for every variant, platform wording kept for I/O errors, and the
// port and host checks.
#include "error/proxy_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error/validation.h"

namespace corvane::error {
namespace {

// Checks each variant's user text and JSON against one row. The detail "x" follows a fixed prefix
// in the text but stands alone in the JSON.
TEST(ProxyError, TextAndJsonForEveryVariant) {
  struct Case {
    ProxyError error;
    const char* type;
    const char* text;
  };
  const Case cases[] = {
      {ProxyError::already_running(), "alreadyRunning", "Proxy server is already running"},
      {ProxyError::not_running(), "notRunning", "Proxy server is not running"},
      {ProxyError::invalid_port("x"), "invalidPort", "Invalid port: x"},
      {ProxyError::bind_failed("x"), "bindFailed", "Failed to bind port: x"},
      {ProxyError::system_proxy_failed("x"), "systemProxyFailed", "System proxy configuration failed: x"},
      {ProxyError::certificate_error("x"), "certificateError", "Certificate error: x"},
      {ProxyError::io_error("x"), "ioError", "I/O error: x"},
      {ProxyError::serialization_error("x"), "serializationError", "Serialization error: x"},
      {ProxyError::invalid_input("x"), "invalidInput", "Invalid input: x"},
      {ProxyError::timeout("x"), "timeout", "Operation timed out: x"},
      {ProxyError::internal("x"), "internal", "Internal error: x"},
  };
  for (const auto& c : cases) {
    // The expectations below print no variant name of their own, so the trace says which row
    // failed.
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.error.user_text(), c.text);
    const nlohmann::json j = c.error.to_json();
    EXPECT_EQ(j.at("type"), c.type);
    // The whole dump is compared, so an unexpected extra key also fails. A variant without a
    // detail must leave "message" out, not write it empty.
    if (c.error.carries_text()) {
      // Value trees sort keys, so "message" is printed first and holds the detail alone.
      EXPECT_EQ(j.dump(), std::string(R"({"message":"x","type":")") + c.type + "\"}");
    } else {
      EXPECT_EQ(j.dump(), std::string(R"({"type":")") + c.type + "\"}");
    }
  }
}

// The expected wording is taken from the error code itself, because the system's message for
// ENOENT differs between platforms.
TEST(ProxyError, FromIoKeepsPlatformWording) {
  const std::error_code ec(ENOENT, std::generic_category());
  const ProxyError e = ProxyError::from_io(ec);
  EXPECT_EQ(e.user_text(), "I/O error: " + ec.message());
  EXPECT_EQ(e.to_json().at("message"), ec.message());
}

// Unlike the engine errors, the type of a window error does not decide whether "message" is
// written.
TEST(WindowError, AlwaysWritesBothKeys) {
  const WindowError e(WindowError::Kind::NotFound, "main");
  EXPECT_EQ(e.user_text(), "Window not found: main");
  EXPECT_EQ(e.to_json().dump(), R"({"message":"main","type":"notFound"})");
  // An empty detail still leaves the prefix with its colon and trailing space.
  EXPECT_EQ(WindowError(WindowError::Kind::CreationFailed, "").user_text(), "Window creation failed: ");
  EXPECT_EQ(WindowError(WindowError::Kind::OperationFailed, "a").to_json().at("type"), "operationFailed");
}

// The accepted range starts at 1024 inclusive and runs to 65535, the highest port there is.
TEST(Validation, PortBoundary) {
  using validation::validate_port;
  EXPECT_TRUE(validate_port(1024));
  EXPECT_TRUE(validate_port(65535));
  ASSERT_FALSE(validate_port(1023));
  // Zero gets no special meaning such as "pick a free port"; it is refused like other low ports.
  EXPECT_EQ(validate_port(0).error().detail(),
            "Port 0 is below minimum allowed port 1024. Use a port >= 1024.");
  // Kept as a copy, because the result it is taken from is gone at the end of this statement.
  const ProxyError e = validate_port(80).error();
  const std::string m = "Port 80 is below minimum allowed port 1024. Use a port >= 1024.";
  EXPECT_EQ(e.to_json(), (nlohmann::json{{"message", m}, {"type", "invalidPort"}}));
  EXPECT_EQ(e.user_text(), "Invalid port: " + m);
}

TEST(Validation, HostMustHaveNonWhiteSpace) {
  using validation::validate_host;
  // Beyond ASCII blanks the list holds U+00A0, U+3000 and U+2028. In UTF-8 these take several
  // bytes, so a byte-wise blank test would let them through as a host.
  for (const char* bad : {"", "   ", "\t\r\n\v\f", "\u00A0\u00A0", "\u3000 \u2028"}) {
    SCOPED_TRACE(bad);
    const auto r = validate_host(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProxyError::invalid_input("Host cannot be empty"));
  }
  // Blanks around a real character are accepted. The lone byte 0xff is not valid UTF-8, but it is
  // not white space either, so it passes this check.
  for (const char* good : {" example.com ", "a", "\u00A0x\u00A0", "\xff"})
    EXPECT_TRUE(validate_host(good)) << good;
}

}  // namespace
}  // namespace corvane::error
