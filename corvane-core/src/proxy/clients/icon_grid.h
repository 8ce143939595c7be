#pragma once
// An iOS icon as macOS shows icons: the square image on a transparent canvas with the macOS icon
// grid's margin (a body of 824 units in 1024) and rounded corners. PNG in, PNG out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::proxy::icon_grid {

inline constexpr std::size_t kDecoderMemoryLimitBytes = 8'388'608;
inline constexpr uint32_t kMaxSide = 1024;

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // rows top first, 4 bytes a pixel, alpha not premultiplied
};

// Decodes to 8-bit RGBA; none for a malformed file, a side of 0 or above kMaxSide, or one that
// would need more than kDecoderMemoryLimitBytes.
std::optional<RgbaImage> decode_png(std::string_view png);
std::optional<std::string> encode_png(const RgbaImage& image);
// The image with its margins and rounded corners.
RgbaImage place_on_grid(const RgbaImage& image);
// The whole step: the processed PNG, or none when any part fails.
std::optional<std::string> grid_icon_png(std::string_view png);

}  // namespace corvane::proxy::icon_grid
