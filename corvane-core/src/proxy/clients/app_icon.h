#pragma once
// fuzz-target: icns_entries
// The icon of the application behind a local client: from the ".app" bundle that holds its
// executable, as Base64 text of PNG bytes. A macOS bundle's ICNS file gives its best small PNG
// entry; an iOS bundle's PNG is placed on the icon grid with rounded corners (proxy/clients/icon_grid.h).
// Everything here is blocking file work, run inside the client lookup on the blocking pool; a
// missing or malformed file means no icon, never an error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::proxy::app_icon {

// The Base64 of the best PNG entry's data in an ICNS file's bytes, by the entries' ranks.
std::optional<std::string> best_icns_png(std::string_view icns);
// The rank of an ICNS entry type: 0 for "ic11" (which ends the search) up to 10 for other types.
int icns_rank(std::string_view type);

std::optional<std::string> extract_app_icon(std::string_view executable_path);
std::optional<std::string> extract_ios_icon(const std::filesystem::path& bundle,
                                            const std::filesystem::path& info_plist);
// Adds one candidate icon name, trimmed, without ".png" or ".PNG", and only once.
void push_safe_name(std::vector<std::string>& candidates, std::string_view raw);
// The width of a "60x60" suffix (60), else 0.
uint32_t trailing_size(std::string_view name);

}  // namespace corvane::proxy::app_icon
