#pragma once
// The front end carried inside the program: each file Brotli-compressed under its URL path, in a
// table the build generates from the asset folder. Nothing is read from disk at run time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::context {

struct AssetEntry {
  std::string_view path;  // begins with "/"
  std::span<const unsigned char> compressed;
};

// The generated table of this build, sorted by path.
std::span<const AssetEntry> embedded_asset_entries();

class FrontendAssets {
 public:
  explicit FrontendAssets(std::span<const AssetEntry> entries = embedded_asset_entries())
      : entries_(entries) {}

  // The file's content; none when the path names no entry or its stream does not decompress. A
  // path without a leading "/" gets one. Exact, case-sensitive.
  std::optional<std::vector<uint8_t>> get(std::string_view path) const;
  std::span<const AssetEntry> entries() const { return entries_; }

  // What the asset scheme answers for a URL path (no query): one trailing and one leading "/"
  // dropped, "" read as "index.html", then P, P + ".html", P + "/index.html" and "index.html" in
  // turn. `served` is the entry that answered.
  struct Served {
    std::string served;
    std::vector<uint8_t> body;
  };
  std::optional<Served> serve(std::string_view url_path) const;

 private:
  std::span<const AssetEntry> entries_;
};

// The Content-Type for a served path, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace corvane::context
