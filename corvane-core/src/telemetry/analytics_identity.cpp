// The installation's anonymous id.

#include "telemetry/analytics_identity.h"

#include <spdlog/spdlog.h>

#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "storage/persistence/path_writer.h"
#include "storage/persistence/private_paths.h"

namespace corvane::analytics::identity {
namespace {}  // namespace

// Turns the UUID spellings a file may hold into one canonical text, and uses that to find, create
// and store the installation's id. Loading tries the current file, then the older one, then makes
// a new id, and passes the last two through the same write so the next start finds them in the
// first place. Reading folds each failure into "none", which moves loading on to the next source.
std::optional<std::string> normalize_uuid(std::string_view text) {
  text = base::trim_white_space(text);
  if (text.size() > 9 && base::equals_ignore_ascii_case(text.substr(0, 9), "urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  // Hyphens only at the usual places, or none at all.
  static constexpr std::size_t kHyphens[] = {8, 13, 18, 23};
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A hyphen anywhere else lands in digits and is refused by the hex check below, so a
      // 36-character text that passes has exactly 32 digits.
      const bool at_hyphen = i == kHyphens[0] || i == kHyphens[1] || i == kHyphens[2] || i == kHyphens[3];
      if (at_hyphen) {
        if (text[i] != '-') return std::nullopt;
      } else {
        digits.push_back(text[i]);
      }
    }
  } else if (text.size() == 32) {
    digits.assign(text);
  } else {
    return std::nullopt;
  }
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (base::hex_digit_value(digits[i]) < 0) return std::nullopt;
    // These count digits, not text positions: text position 13 is digit 12, because one hyphen
    // came before it.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(base::ascii_lowercase(digits[i]));
  }
  return out;
}

std::optional<std::string> read_distinct_id(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file gets past this check with empty text, which normalize_uuid refuses by its
  // length.
  if (in.bad()) return std::nullopt;
  return normalize_uuid(bytes.str());
}

void persist_distinct_id(const std::filesystem::path& data_dir, const std::filesystem::path& path,
                         std::string_view id) {
  if (const auto made = storage::persistence::create_private_folders(data_dir)) {
    spdlog::warn("Failed to create analytics identity directory: {}", made.message());
    return;
  }
  // Atomic, so a crash mid-write never leaves half an id for the next start to throw away.
  try {
    if (auto written = storage::persistence::write_atomic(path, id); !written)
      spdlog::warn("Failed to persist analytics distinct ID: {}", written.error().message());
  } catch (const std::exception& e) {
    spdlog::warn("Failed to persist analytics distinct ID: {}", e.what());
  }
}

std::string load_or_create_anonymous_distinct_id(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kDistinctIdFile;
  // A damaged current file counts as absent here, so it is overwritten below.
  if (auto stored = read_distinct_id(path)) return *stored;
  if (auto legacy = read_distinct_id(data_dir / kLegacyDistinctIdFile)) {
    persist_distinct_id(data_dir, path, *legacy);
    return *legacy;
  }
  std::string fresh = base::new_uuid_v4();
  persist_distinct_id(data_dir, path, fresh);
  return fresh;
}

bool is_internal_install(const std::filesystem::path& data_dir) {
  std::error_code error;
  // The error_code overload reports a failed lookup as false instead of throwing.
  return std::filesystem::is_regular_file(data_dir / kInternalMarkerFile, error);
}

}  // namespace corvane::analytics::identity
