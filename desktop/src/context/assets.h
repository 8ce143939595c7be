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

// The generated table of this build, sorted by path, and the content-security hashes of its
// script files ("'sha256-" + 44 Base64 characters + "'"), in the table's order.
std::span<const AssetEntry> embedded_asset_entries();
std::span<const std::string_view> embedded_asset_script_hashes();

// One hash a content-security policy may list.
struct CspHash {
  std::string_view kind;  // "script"
  std::string_view value;
  friend bool operator==(const CspHash&, const CspHash&) = default;
};

class FrontendAssets {
 public:
  explicit FrontendAssets(std::span<const AssetEntry> entries = embedded_asset_entries(),
                          std::span<const std::string_view> script_hashes = embedded_asset_script_hashes())
      : entries_(entries), script_hashes_(script_hashes) {}

  // The file's content; none when the path names no entry or its stream does not decompress. A
  // path without a leading "/" gets one. Exact, case-sensitive.
  std::optional<std::vector<uint8_t>> get(std::string_view path) const;
  std::span<const AssetEntry> entries() const { return entries_; }

  // The hashes a policy for the page `page_path` would list: every script file's, and the page's
  // own inline scripts' (none: the build writes no inline script). With no policy configured the
  // shell puts none of them into a page.
  std::vector<CspHash> script_hashes(std::string_view page_path) const;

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
  std::span<const std::string_view> script_hashes_;
};

// The Content-Type for a served path, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace corvane::context
