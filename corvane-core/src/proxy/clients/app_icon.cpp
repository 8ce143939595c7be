// Finding and reading the icon of a local client's application bundle.

#include "proxy/clients/app_icon.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

#include "base/base64.h"
#include "base/unicode.h"
#include "models/exchange.h"
#include "platform/property_list.h"
#include "proxy/clients/client_info.h"
#include "proxy/clients/icon_grid.h"

namespace corvane::proxy::app_icon {
namespace {

namespace fs = std::filesystem;
using platform::PlistValue;

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
// An icon file larger than this is not one; the cap keeps a crafted bundle from filling memory.
constexpr std::uintmax_t kMaxIconFileBytes = 32u << 20;

std::string base64_of(std::string_view bytes) {
  return base::base64_encode(models::as_bytes(bytes));
}

uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
  return (uint32_t{static_cast<uint8_t>(bytes[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(bytes[at + 3])};
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A name from a property list that stays inside its folder.
bool stays_inside(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// The trimmed string at `key`, none when it is missing, not a string or empty.
std::optional<std::string> trimmed_string(const PlistValue& dictionary, std::string_view key) {
  const auto* value = dictionary.member(key);
  if (value == nullptr || value->string() == nullptr) return std::nullopt;
  const std::string_view trimmed = base::trim_white_space(*value->string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The ICNS file of a macOS bundle: the one Info.plist names, else AppIcon.icns, else the first
// ".icns" the folder lists.
std::optional<fs::path> macos_icon_file(const std::string& bundle) {
  const fs::path resources = fs::path(bundle + "/Contents/Resources");
  if (const auto info = platform::read_property_list(bundle + "/Contents/Info.plist");
      info && info->dictionary() != nullptr) {
    auto name = trimmed_string(*info, "CFBundleIconFile");
    if (!name) name = trimmed_string(*info, "CFBundleIconName");
    if (name && stays_inside(*name)) {
      if (!name->ends_with(".icns")) *name += ".icns";
      if (is_file(resources / *name)) return resources / *name;
    }
  }
  if (is_file(resources / "AppIcon.icns")) return resources / "AppIcon.icns";
  std::error_code ec;
  fs::directory_iterator it(resources, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = base::to_utf8_lossy(it->path().filename().string());
    if (name.ends_with(".icns")) {
      if (!base::is_valid_utf8(it->path().string())) return std::nullopt;
      return it->path();
    }
  }
  return std::nullopt;
}

void push_strings(std::vector<std::string>& candidates, const PlistValue* array) {
  if (array == nullptr || array->array() == nullptr) return;
  for (const auto& item : *array->array()) {
    if (item.string() != nullptr) push_safe_name(candidates, *item.string());
  }
}

void push_string(std::vector<std::string>& candidates, const PlistValue* value) {
  if (value != nullptr && value->string() != nullptr) push_safe_name(candidates, *value->string());
}

}  // namespace

int icns_rank(std::string_view type) {
  static constexpr std::array<std::string_view, 10> kOrder{"ic11", "ic12", "ic04", "ic05", "ic07",
                                                           "ic08", "ic13", "ic09", "ic14", "ic10"};
  const auto it = std::find(kOrder.begin(), kOrder.end(), type);
  return static_cast<int>(it - kOrder.begin());
}

std::optional<std::string> best_icns_png(std::string_view icns) {
  if (icns.size() < 16 || !icns.starts_with("icns")) return std::nullopt;
  std::optional<std::string_view> best;
  int best_rank = 0;
  std::size_t offset = 8;
  while (icns.size() - offset >= 8) {
    const uint32_t length = big_endian_32(icns, offset + 4);
    if (length < 8 || length > icns.size() - offset) break;
    const std::string_view data = icns.substr(offset + 8, length - 8);
    if (data.size() >= 8 && data.starts_with(kPngSignature)) {
      const int rank = icns_rank(icns.substr(offset, 4));
      if (!best || rank < best_rank) {
        best = data;
        best_rank = rank;
      }
      if (rank == 0) break;
    }
    offset += length;
  }
  if (!best) return std::nullopt;
  return base64_of(*best);
}

void push_safe_name(std::vector<std::string>& candidates, std::string_view raw) {
  std::string_view name = base::trim_white_space(raw);
  if (name.empty() || !stays_inside(name)) return;
  if (name.ends_with(".png") || name.ends_with(".PNG")) name.remove_suffix(4);
  if (name.empty()) return;
  if (std::find(candidates.begin(), candidates.end(), name) != candidates.end()) return;
  candidates.emplace_back(name);
}

uint32_t trailing_size(std::string_view name) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t end = name.size();
  std::size_t pos = end;
  while (pos > 0 && is_digit(name[pos - 1])) --pos;
  if (pos == end || pos == 0 || name[pos - 1] != 'x') return 0;
  end = pos - 1;
  pos = end;
  while (pos > 0 && is_digit(name[pos - 1])) --pos;
  if (pos == end) return 0;
  uint32_t width = 0;
  const auto [stop, ec] = std::from_chars(name.data() + pos, name.data() + end, width);
  if (ec != std::errc() || stop != name.data() + end) return 0;
  return width;
}

std::optional<std::string> extract_ios_icon(const fs::path& bundle, const fs::path& info_plist) {
  const auto info = platform::read_property_list(info_plist);
  if (!info || info->dictionary() == nullptr) return std::nullopt;
  std::vector<std::string> candidates;
  for (const std::string_view icons_key : {"CFBundleIcons", "CFBundleIcons~ipad"}) {
    const auto* icons = info->member(icons_key);
    const auto* primary = icons != nullptr ? icons->member("CFBundlePrimaryIcon") : nullptr;
    if (primary == nullptr) continue;
    push_strings(candidates, primary->member("CFBundleIconFiles"));
    push_string(candidates, primary->member("CFBundleIconName"));
  }
  push_strings(candidates, info->member("CFBundleIconFiles"));
  push_string(candidates, info->member("CFBundleIconFile"));
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(), [](const std::string& a, const std::string& b) {
    return trailing_size(a) > trailing_size(b);
  });

  for (const auto& candidate : candidates) {
    for (const std::string_view suffix : {"@3x", "@2x", ""}) {
      const auto bytes =
          platform::read_small_file(bundle / (candidate + std::string(suffix) + ".png"), kMaxIconFileBytes);
      if (!bytes || !bytes->starts_with(kPngSignature)) continue;
      // Once a file is found there is always an answer: processed, else the file as it is.
      const auto processed = icon_grid::grid_icon_png(*bytes);
      return base64_of(processed ? *processed : *bytes);
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_app_icon(std::string_view executable_path) {
  const auto index = client_info::find_app_bundle(executable_path);
  if (!index) return std::nullopt;
  const std::string bundle(executable_path.substr(0, *index + 4));
  const fs::path ios_info = fs::path(bundle + "/Info.plist");
  if (is_file(ios_info)) {
    if (auto icon = extract_ios_icon(bundle, ios_info)) return icon;
  }
  const auto icon_file = macos_icon_file(bundle);
  if (!icon_file) return std::nullopt;
  const auto bytes = platform::read_small_file(*icon_file, kMaxIconFileBytes);
  if (!bytes) return std::nullopt;
  return best_icns_png(*bytes);
}

}  // namespace corvane::proxy::app_icon
