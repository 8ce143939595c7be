// Lookups in the embedded front end, with their fallbacks, and Brotli decoding of a found file.
#include "context/assets.h"

#include <brotli/decode.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

namespace corvane::context {

namespace {

// Decompressed through two fixed windows into one growing buffer, as large as the compressed
// stream to start with.
std::optional<std::vector<uint8_t>> decompress(std::span<const unsigned char> compressed) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(compressed.size());
  std::array<uint8_t, 4096> window{};
  const uint8_t* next_in = compressed.data();
  std::size_t avail_in = compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = window.data();
    std::size_t avail_out = window.size();
    result = BrotliDecoderDecompressStream(decoder, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), window.data(), next_out);
  }
  BrotliDecoderDestroyInstance(decoder);
  // A stream cut short wants more input that will never come: as broken as a corrupt one.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> FrontendAssets::get(std::string_view path) const {
  std::string key;
  if (!path.starts_with('/')) key = "/";
  key += path;
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const AssetEntry& e, const std::string& k) { return e.path < k; });
  if (it == entries_.end() || it->path != key) return std::nullopt;
  return decompress(it->compressed);
}

std::optional<FrontendAssets::Served> FrontendAssets::serve(std::string_view url_path) const {
  std::string p(url_path);
  if (p.ends_with('/')) p.pop_back();
  if (p.starts_with('/')) p.erase(0, 1);
  if (p.empty()) p = "index.html";
  if (auto body = get(p)) return Served{p, std::move(*body)};
  spdlog::debug("Asset `{}` not found; trying `{}.html`", p, p);
  if (auto body = get(p + ".html")) return Served{p + ".html", std::move(*body)};
  spdlog::debug("Asset `{}` not found; trying `{}/index.html`", p, p);
  if (auto body = get(p + "/index.html")) return Served{p + "/index.html", std::move(*body)};
  spdlog::debug("Asset `{}` not found; fallback to index.html", p);
  if (auto body = get("index.html")) return Served{"index.html", std::move(*body)};
  return std::nullopt;
}

std::vector<CspHash> FrontendAssets::script_hashes(std::string_view) const {
  std::vector<CspHash> out;
  out.reserve(script_hashes_.size());
  for (const auto h : script_hashes_) out.push_back({"script", h});
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html"},        {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},        {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},      {"woff", "font/woff"},        {"ttf", "font/ttf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},
  };
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.mime;
  return "application/octet-stream";
}

}  // namespace corvane::context
