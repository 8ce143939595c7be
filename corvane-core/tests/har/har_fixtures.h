#pragma once
// Exchanges to export, and the checks every exported file must pass.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.h"
#include "har_schema.h"
#include "models/exchange.h"
#include "support/files.h"

namespace corvane::har::testing {

namespace fs = std::filesystem;

inline base::Timestamp at(int second, uint32_t nanoseconds = 0) {
  return *base::Timestamp::from_utc(2024, 5, 1, 10, 20, second, nanoseconds);
}

inline models::RequestDetails exchange(std::string id, std::string url = "https://api.test/items") {
  models::RequestDetails d;
  d.request.id = std::move(id);
  d.request.method = "GET";
  d.request.url = std::move(url);
  d.request.timestamp = at(30, 123'456'789);
  d.request.status = models::RequestStatus::Completed;
  return d;
}

inline models::HttpResponse response(uint16_t status, models::HeaderList headers = {},
                                     std::optional<std::string> body = std::nullopt) {
  models::HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  if (body) r.body = models::to_bytes(*body);
  r.timestamp = at(31, 123'456'789);
  return r;
}

// Every credential the secrets fixture carries, each in a place of its own.
inline constexpr std::string_view kSecrets[] = {"Bearer-t0ken-9f8e",  "sess-c00kie-71", "set-c00kie-42",
                                                "qu3ry-t0ken-55",     "us3r-pa55word",  "hunter2-json",
                                                "4111 1111 1111 1111"};

inline models::RequestDetails secrets_fixture() {
  auto d = exchange("secret", "https://alice:us3r-pa55word@api.test/login?token=qu3ry-t0ken-55&page=2");
  d.request.method = "POST";
  d.request.headers = {{"Authorization", "Bearer Bearer-t0ken-9f8e"},
                       {"Cookie", "session=sess-c00kie-71; theme=dark"},
                       {"Content-Type", "application/json"}};
  d.request.body =
      models::to_bytes(R"({"user":"alice","password":"hunter2-json","card":"4111 1111 1111 1111"})");
  d.request.client = "Safari";
  d.response = response(
      200, {{"Set-Cookie", "session=set-c00kie-42; Path=/; HttpOnly"}, {"Content-Type", "text/plain"}},
      "paid with 4111 1111 1111 1111");
  return d;
}

// The file's schema violations are reported as test failures. With CORVANE_HAR_COPY_DIR set, the file
// is also copied there, for an outside validator to read.
inline void expect_valid_har(const fs::path& file) {
  const std::string text = corvane::testing::file_text(file);
  for (const auto& error : har_schema_errors(text)) ADD_FAILURE() << file << ": " << error;
  if (const char* copy_dir = std::getenv("CORVANE_HAR_COPY_DIR")) {
    static int copied = 0;
    corvane::testing::put_file(fs::path(copy_dir) / (std::to_string(++copied) + ".har"), text);
  }
}

// The names in a folder that look like staging files.
inline std::vector<std::string> staging_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with('.') && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

}  // namespace corvane::har::testing
