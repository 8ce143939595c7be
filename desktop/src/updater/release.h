#pragma once
// What the updater knows of one release: where its file is, its signature and the key to check it
// with, and how to install it. Immutable and shared between the updater and its jobs.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace corvane::updater {

// The downloaded update whose signature was verified in this run.
using UpdateBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct InstallError {
  enum class Kind { AuthenticationCancelled, Failed };
  Kind kind = Kind::Failed;
  std::string text;
};

class Release {
 public:
  virtual ~Release() = default;
  virtual std::string download_url() const = 0;
  // Base64 of the minisign signature file.
  virtual std::string signature() const = 0;
  // Base64 of the minisign public-key file.
  virtual std::string public_key() const = 0;
  // Blocking: runs on the blocking pool or on the exit path's thread.
  virtual std::expected<void, InstallError> install(std::span<const std::uint8_t> bytes) const = 0;
};

}  // namespace corvane::updater
