// Placing an iOS icon on the macOS icon grid: PNG decode, mask and encode.

#include "proxy/clients/icon_grid.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>

namespace corvane::proxy::icon_grid {
namespace {

struct PngSource {
  const png_byte* data;
  std::size_t size;
  std::size_t offset;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->size - source->offset) png_error(png, "truncated");
  std::memcpy(out, source->data + source->offset, length);
  source->offset += length;
}

void png_quiet_warning(png_structp, png_const_charp) {}
// A malformed file is an expected input: back to the setjmp without a word on standard error.
[[noreturn]] void png_quiet_error(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

// What the decoder hands back before the conversion to RGBA.
struct DecodedRows {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int color_type = 0;
  std::size_t row_bytes = 0;
};

// The libpng part, kept apart: a decoding error jumps back to the setjmp here, so this function owns
// no object with a destructor. `rows` is sized by the caller's callback once the header is known.
bool decode_rows(PngSource* source, DecodedRows* info, std::vector<uint8_t>* rows,
                 std::vector<png_bytep>* row_pointers) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
  if (png == nullptr) return false;
  png_infop png_info = png_create_info_struct(png);
  if (png_info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &png_info, nullptr);
    return false;
  }
  png_set_read_fn(png, source, read_from_memory);
  png_set_user_limits(png, 1u << 16, 1u << 16);
  png_set_chunk_malloc_max(png, kDecoderMemoryLimitBytes);
  png_read_info(png, png_info);
  info->width = png_get_image_width(png, png_info);
  info->height = png_get_image_height(png, png_info);
  if (info->width == 0 || info->height == 0 || info->width > kMaxSide || info->height > kMaxSide) {
    png_destroy_read_struct(&png, &png_info, nullptr);
    return false;
  }
  const int bit_depth = png_get_bit_depth(png, png_info);
  const int color_type = png_get_color_type(png, png_info);
  if (bit_depth == 16) png_set_strip_16(png);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, png_info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, png_info);
  info->color_type = png_get_color_type(png, png_info);
  info->row_bytes = png_get_rowbytes(png, png_info);
  if (png_get_bit_depth(png, png_info) != 8 || info->row_bytes * info->height > kDecoderMemoryLimitBytes) {
    png_destroy_read_struct(&png, &png_info, nullptr);
    return false;
  }
  rows->resize(info->row_bytes * info->height);
  row_pointers->resize(info->height);
  for (png_uint_32 y = 0; y < info->height; ++y) (*row_pointers)[y] = rows->data() + y * info->row_bytes;
  png_read_image(png, row_pointers->data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &png_info, nullptr);
  return true;
}

uint8_t round_to_byte(float value) {
  return static_cast<uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
}

}  // namespace

std::optional<RgbaImage> decode_png(std::string_view png) {
  PngSource source{reinterpret_cast<const png_byte*>(png.data()), png.size(), 0};
  DecodedRows info;
  std::vector<uint8_t> rows;
  std::vector<png_bytep> row_pointers;
  if (!decode_rows(&source, &info, &rows, &row_pointers)) return std::nullopt;

  std::size_t channels = 0;
  switch (info.color_type) {
    case PNG_COLOR_TYPE_GRAY:
      channels = 1;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      channels = 2;
      break;
    case PNG_COLOR_TYPE_RGB:
      channels = 3;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      channels = 4;
      break;
    default:
      return std::nullopt;
  }
  if (info.row_bytes != info.width * channels) return std::nullopt;
  RgbaImage image{info.width, info.height, {}};
  image.pixels.resize(std::size_t{info.width} * info.height * 4);
  const std::size_t count = std::size_t{info.width} * info.height;
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t* in = rows.data() + i * channels;
    uint8_t* out = image.pixels.data() + i * 4;
    switch (channels) {
      case 1:
        out[0] = out[1] = out[2] = in[0];
        out[3] = 255;
        break;
      case 2:
        out[0] = out[1] = out[2] = in[0];
        out[3] = in[1];
        break;
      case 3:
        std::memcpy(out, in, 3);
        out[3] = 255;
        break;
      default:
        std::memcpy(out, in, 4);
        break;
    }
  }
  return image;
}

std::optional<std::string> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return std::nullopt;
  }
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = image.width;
  out.height = image.height;
  out.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&out, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    png_image_free(&out);
    return std::nullopt;
  }
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&out, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    png_image_free(&out);
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

RgbaImage place_on_grid(const RgbaImage& image) {
  const auto margin = [](uint32_t side) {
    const float m = static_cast<float>(side) * 200.0f * 0.5f / 824.0f;
    return static_cast<uint32_t>(std::clamp(std::round(m), 0.0f, 65535.0f));
  };
  const uint32_t mx = margin(image.width);
  const uint32_t my = margin(image.height);
  RgbaImage canvas{image.width + 2 * mx, image.height + 2 * my, {}};
  canvas.pixels.assign(std::size_t{canvas.width} * canvas.height * 4, 0);

  const float hx = static_cast<float>(image.width) / 2.0f;
  const float hy = static_cast<float>(image.height) / 2.0f;
  const float r = 0.225f * static_cast<float>(std::min(image.width, image.height));
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      const float cx = static_cast<float>(x) + 0.5f;
      const float cy = static_cast<float>(y) + 0.5f;
      const float qx = std::fabs(cx - hx) - hx + r;
      const float qy = std::fabs(cy - hy) - hy + r;
      const float d = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f);
      const float coverage = std::clamp(r - d + 0.5f, 0.0f, 1.0f);
      if (coverage <= 0.0f) continue;
      const uint8_t* in = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
      uint8_t* out = canvas.pixels.data() + ((std::size_t{y} + my) * canvas.width + x + mx) * 4;
      std::memcpy(out, in, 3);
      out[3] = round_to_byte(coverage * static_cast<float>(in[3]));
    }
  }
  return canvas;
}

std::optional<std::string> grid_icon_png(std::string_view png) {
  const auto image = decode_png(png);
  if (!image) return std::nullopt;
  return encode_png(place_on_grid(*image));
}

}  // namespace corvane::proxy::icon_grid
