// Feeds arbitrary bytes to the ICNS entry walk as an icon file's contents; an answer must be the
// Base64 of a PNG entry found inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"
#include "proxy/clients/app_icon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const auto icon = corvane::proxy::app_icon::best_icns_png(file);
  if (!icon) return 0;
  const auto bytes = corvane::base::base64_decode(*icon);
  if (!bytes || bytes->size() < 8 || bytes->size() > size) std::abort();
  const std::string_view png(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!png.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)) ||
      file.find(png) == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
