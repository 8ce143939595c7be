// Client application icons: the best PNG entry of an icns file, a Mac bundle's named icon and its
// fallbacks, iOS icons placed on the grid with rounded corners, and grey images made RGBA.
#include "proxy/clients/app_icon.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "base/base64.h"
#include "proxy/clients/icon_grid.h"
#include "support/files.h"

namespace corvane::proxy::app_icon {
namespace {

namespace fs = std::filesystem;
using icon_grid::RgbaImage;
using testing::put_file;

// The length is given so that the string holds exactly the eight signature bytes; png_entry_data
// appends its tag straight after them, and one case below cuts the signature to seven.
const std::string kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// Most significant byte first: be32(4000) gives 00 00 0F A0. The braced return builds the string
// from four separate chars, so zero bytes stay in it instead of ending it.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// The length field counts the eight bytes of type and length as well as the data: the tag "small"
// makes 13 bytes of data and a stored length of 21.
std::string icns_entry(std::string_view type, std::string_view data) {
  return std::string(type) + be32(static_cast<uint32_t>(data.size() + 8)) + std::string(data);
}
// As in an entry, the stored size includes its own eight-byte header. Entries are joined
// unchecked, which lets the cases pass in broken ones.
std::string icns(const std::string& entries) {
  return "icns" + be32(static_cast<uint32_t>(entries.size() + 8)) + entries;
}
std::string b64(std::string_view bytes) {
  return base::base64_encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}
// A fake PNG entry: the signature, then a tag telling the entries apart.
std::string png_entry_data(std::string_view tag) {
  return kPngSignature + std::string(tag);
}

RgbaImage solid(uint32_t side, std::array<uint8_t, 4> rgba) {
  RgbaImage image{side, side, {}};
  // The product is 32 bits wide, so side must stay below 65536; the largest used here is 2048,
  // which makes 4,194,304 pixels of four bytes each.
  for (uint32_t i = 0; i < side * side; ++i)
    image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
  return image;
}
std::string png_of(const RgbaImage& image) {
  // value() throws when there is no encoded image, so a failed setup ends the test instead of
  // feeding it an empty file.
  return icon_grid::encode_png(image).value();
}

// The body lands inside the single top-level dict and is not escaped, so it must be well-formed
// key and value elements.
std::string plist_xml(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" )"
         R"("http://www.apple.com/DTDs/PropertyList-1.0.dtd"><plist version="1.0"><dict>)" +
         body + "</dict></plist>";
}

// A missing icon, bad base64 and an undecodable PNG all come back as nullopt, so one ASSERT_TRUE
// in the caller covers the three.
std::optional<RgbaImage> decoded(const std::optional<std::string>& icon) {
  if (!icon) return std::nullopt;
  const auto bytes = base::base64_decode(*icon);
  if (!bytes) return std::nullopt;
  return icon_grid::decode_png(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

TEST(IcnsTest, TheBestRankedPngEntryWins) {
  struct Case {
    const char* label;
    std::string file;
    std::optional<std::string> icon;
  };
  const std::string argb(64, 'x');
  const std::vector<Case> cases{
      {"ic12 over ic10",
       icns(icns_entry("ic10", png_entry_data("big")) + icns_entry("ic12", png_entry_data("small"))),
       b64(png_entry_data("small"))},
      {"ic11 ends the walk before a broken entry",
       icns(icns_entry("ic11", png_entry_data("first")) + "ic12" + be32(4000)), b64(png_entry_data("first"))},
      {"equal ranks keep the earlier",
       icns(icns_entry("abcd", png_entry_data("a")) + icns_entry("efgh", png_entry_data("b"))),
       b64(png_entry_data("a"))},
      {"only ARGB and JPEG 2000", icns(icns_entry("ic04", argb) + icns_entry("ic10", "\0\0\0\x0CjP  rest")),
       std::nullopt},
      {"first entry runs past the end", icns("ic12" + be32(4000) + png_entry_data("x")), std::nullopt},
      {"entry length below 8", icns("ic12" + be32(7) + png_entry_data("x")), std::nullopt},
      {"PNG data shorter than its signature", icns(icns_entry("ic12", kPngSignature.substr(0, 7)) + "pad"),
       std::nullopt},
      {"wrong magic", "icnx" + be32(24) + icns_entry("ic12", png_entry_data("x")), std::nullopt},
      {"shorter than 16 bytes", "icns" + be32(12) + "abcd", std::nullopt},
  };
  // Comparing optionals covers both outcomes: two empty ones are equal, and an icon where none is
  // expected fails. The label names the failing case.
  for (const auto& c : cases) EXPECT_EQ(best_icns_png(c.file), c.icon) << c.label;
  // A lower rank is better. Nothing beats 0, which is why the walk can stop at ic11 without
  // reaching the entry whose length of 4000 runs past the file.
  EXPECT_EQ(icns_rank("ic11"), 0);
  EXPECT_EQ(icns_rank("ic10"), 9);
  EXPECT_EQ(icns_rank("icp4"), 10);
}

TEST(AppIconTest, AMacBundleGetsTheIcnsItsInfoPlistNamesOrTheFallbacks) {
  testing::ScratchDir dir;
  const fs::path app = dir.path() / "Applications/Editor.app";
  // The executable itself is never created; the bundle is found from its path alone.
  const std::string executable = (app / "Contents/MacOS/Editor").string();
  const std::string good = icns(icns_entry("ic07", png_entry_data("app-icon")));
  put_file(app / "Contents/Resources/AppIcon.icns", good);
  // The name has spaces around it and no extension, yet must lead to AppIcon.icns.
  put_file(app / "Contents/Info.plist", plist_xml("<key>CFBundleIconFile</key><string> AppIcon </string>"));
  EXPECT_EQ(extract_app_icon(executable), b64(png_entry_data("app-icon")));

  // A name that climbs out of the folder is ignored; AppIcon.icns serves.
  put_file(dir.path() / "Applications/Editor.app/Contents/x.icns",
           icns(icns_entry("ic07", png_entry_data("outside"))));
  // Contents/x.icns exists and holds a valid entry, so following the name would return "outside"
  // and fail the comparison.
  put_file(app / "Contents/Info.plist", plist_xml("<key>CFBundleIconFile</key><string>../x</string>"));
  EXPECT_EQ(extract_app_icon(executable), b64(png_entry_data("app-icon")));

  // A named file without PNG entries gives none, though AppIcon.icns would.
  put_file(app / "Contents/Resources/Old.icns", icns(icns_entry("ic04", std::string(64, 'x'))));
  // The empty CFBundleIconFile is passed over and CFBundleIconName supplies the name.
  put_file(
      app / "Contents/Info.plist",
      plist_xml(
          "<key>CFBundleIconFile</key><string></string><key>CFBundleIconName</key><string>Old</string>"));
  EXPECT_EQ(extract_app_icon(executable), std::nullopt);

  // Neither a usable name nor AppIcon.icns: the listing's ".icns" file.
  fs::remove(app / "Contents/Resources/AppIcon.icns");
  // Old.icns has to go as well, so that Other.icns is the one .icns file left in the listing.
  fs::remove(app / "Contents/Resources/Old.icns");
  put_file(app / "Contents/Resources/Other.icns", icns(icns_entry("ic08", png_entry_data("listed"))));
  put_file(app / "Contents/Resources/readme.txt", "");
  fs::remove(app / "Contents/Info.plist");
  EXPECT_EQ(extract_app_icon(executable), b64(png_entry_data("listed")));

  // No folder of this path ends in .app, so there is no bundle to search.
  EXPECT_EQ(extract_app_icon((dir.path() / "usr/bin/tool").string()), std::nullopt);
}

TEST(AppIconTest, AnIosIconIsPlacedOnTheGridWithRoundedCorners) {
  testing::ScratchDir dir;
  const fs::path app = dir.path() / "Containers/Bundle/Application/A1/Demo.app";
  put_file(app / "Info.plist",
           plist_xml(
               "<key>CFBundleIcons</key><dict><key>CFBundlePrimaryIcon</key><dict>"
               "<key>CFBundleIconFiles</key><array><string>AppIcon20x20</string><string>AppIcon60x60</string>"
               "</array></dict></dict>"));
  // Each candidate has its own colour, so the centre pixel tells which was chosen: the blue one,
  // with the larger size in its name and the @3x suffix. Its alpha of 200 sets it apart from the
  // empty margin and shows that transparency is kept.
  put_file(app / "AppIcon20x20@3x.png", png_of(solid(60, {255, 0, 0, 255})));
  put_file(app / "AppIcon60x60@2x.png", png_of(solid(20, {0, 255, 0, 255})));
  put_file(app / "AppIcon60x60@3x.png", png_of(solid(120, {0, 0, 255, 200})));

  const auto image = decoded(extract_app_icon((app / "Demo").string()));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 150u);
  ASSERT_EQ(image->height, 150u);
  const auto pixel = [&](uint32_t x, uint32_t y) {
    // Rows are 150 pixels of four bytes, as the asserts above ensure; pixel (75, 75) starts at
    // byte (75 * 150 + 75) * 4 = 45300.
    const uint8_t* p = image->pixels.data() + (std::size_t{y} * 150 + x) * 4;
    return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(75, 75), (std::array<uint8_t, 4>{0, 0, 255, 200}));
  EXPECT_EQ(pixel(15, 75), (std::array<uint8_t, 4>{0, 0, 255, 200}));  // the body starts after 15 pixels
  EXPECT_EQ(pixel(14, 75)[3], 0);
  // The body is 120 pixels wide, 15 to 134, which leaves a margin of 15 on both sides of the 150.
  EXPECT_EQ(pixel(134, 75)[3], 200);
  EXPECT_EQ(pixel(135, 75)[3], 0);
  EXPECT_EQ(pixel(15, 15)[3], 0);  // the corner is cut by the radius of 27
  // A circle of radius 27 in this corner has its centre at (42, 42). Pixel (18, 18) is about 33
  // away and is cut; (23, 23) is about 26 away and stays.
  EXPECT_EQ(pixel(15 + 3, 15 + 3)[3], 0);
  EXPECT_EQ(pixel(15 + 8, 15 + 8)[3], 200);
  // At x = 42 the curve has ended, so the body reaches up to its straight top edge.
  EXPECT_EQ(pixel(15 + 27, 15 + 1)[3], 200);
}

TEST(AppIconTest, AnIosIconTooLargeToProcessIsReturnedAsItIs) {
  testing::ScratchDir dir;
  const fs::path app = dir.path() / "Demo.app";
  put_file(app / "Info.plist", plist_xml("<key>CFBundleIconFile</key><string>Icon.png</string>"));
  const std::string big = png_of(solid(2048, {1, 2, 3, 255}));
  put_file(app / "Icon.png", big);
  // Equality with the file's own bytes shows that the image was neither placed on the grid nor
  // encoded again.
  EXPECT_EQ(extract_app_icon((app / "Demo").string()), b64(big));

  // A file that only starts like a PNG is returned as it is, too.
  const std::string broken = kPngSignature + "not really";
  // The same path now has other content, so a result remembered by path alone would fail the next
  // check.
  put_file(app / "Icon.png", broken);
  EXPECT_EQ(extract_app_icon((app / "Demo").string()), b64(broken));
}

TEST(AppIconTest, GreyImagesBecomeRgba) {
  png_image gray{};
  gray.version = PNG_IMAGE_VERSION;
  gray.width = 2;
  gray.height = 1;
  gray.format = PNG_FORMAT_GA;
  const std::array<uint8_t, 4> pixels{10, 20, 30, 40};
  png_alloc_size_t size = 0;
  // With a null buffer libpng only stores the size needed; the second call then writes into a
  // string of that size. The row stride of 0 means tightly packed rows.
  ASSERT_TRUE(png_image_write_to_memory(&gray, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::string bytes(size, '\0');
  ASSERT_TRUE(png_image_write_to_memory(&gray, bytes.data(), &size, 0, pixels.data(), 0, nullptr));
  const auto image = icon_grid::decode_png(bytes);
  ASSERT_TRUE(image);
  // Each grey value is repeated for red, green and blue, and its alpha follows: (10, 20) becomes
  // 10, 10, 10, 20.
  EXPECT_EQ(image->pixels, (std::vector<uint8_t>{10, 10, 10, 20, 30, 30, 30, 40}));
  EXPECT_EQ(icon_grid::decode_png("\x89PNG\r\n\x1a\n garbage"), std::nullopt);
}

TEST(AppIconTest, CandidateNamesAndTheirSortKeys) {
  std::vector<std::string> names;
  for (const char* raw :
       {" AppIcon60x60.png ", "AppIcon60x60", "../up", "a/b", "a\\b", "  ", ".png", "Icon.PNG", "Icon.Png"}) {
    push_safe_name(names, raw);
  }
  // Nine inputs leave three names: spaces are trimmed, a .png or .PNG ending is removed, and
  // duplicates, blanks and names with a slash or backslash are dropped. "Icon.Png" keeps its
  // ending because mixed case does not match.
  EXPECT_EQ(names, (std::vector<std::string>{"AppIcon60x60", "Icon", "Icon.Png"}));
  // Digits are needed on both sides of the x, and 0 stands for a name without a usable size.
  EXPECT_EQ(trailing_size("AppIcon60x60"), 60u);
  EXPECT_EQ(trailing_size("AppIcon83.5x83.5"), 0u);
  EXPECT_EQ(trailing_size("Icon-x60"), 0u);
  EXPECT_EQ(trailing_size("Icon60x"), 0u);
  // The number before the x is the one returned. This is the largest 32-bit value; one more gives
  // 0 instead of wrapping or being clamped.
  EXPECT_EQ(trailing_size("4294967295x1"), 4294967295u);
  EXPECT_EQ(trailing_size("4294967296x1"), 0u);
  EXPECT_EQ(trailing_size("AppIcon"), 0u);
}

}  // namespace
}  // namespace corvane::proxy::app_icon
