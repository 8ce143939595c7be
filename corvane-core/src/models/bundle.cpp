// The two bundle documents.

#include "models/bundle.h"

#include <fmt/format.h>

namespace corvane::models {

// The limit itself passes: 134217728 bytes is accepted, 134217729 is refused, and an empty bundle
// is not an error here.
std::expected<void, std::string> check_bundle_size(uint64_t size) {
  if (size <= kMaxBundleBytes) return {};
  return std::unexpected(
      fmt::format("The bundle is {} bytes, more than the {} bytes a bundle may hold", size, kMaxBundleBytes));
}

}  // namespace corvane::models
