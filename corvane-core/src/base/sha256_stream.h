#pragma once
// An incremental SHA-256 digest; OpenSSL stays in the .cpp.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::base {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  std::expected<void, std::string> update(std::string_view bytes);
  // Ends the stream; later updates fail.
  std::expected<std::array<uint8_t, 32>, std::string> finish();

  // Lower-case hex of a digest.
  static std::string hex(const std::array<uint8_t, 32>& digest);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::base
