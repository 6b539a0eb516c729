#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "kestrine/lib.h"

namespace kestrine {
namespace {

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Files compressed by Python's zlib and written by ImageMagick, each with the
// bytes its decode must give.
TEST(PngFixtures, DecodeToTheExpectedBytes) {
  const auto dir = std::filesystem::path(QUARNE_FIXTURES) / "png";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".png") continue;
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    const Bytes png = read_file(entry.path());
    const Bytes expect = read_file(std::filesystem::path(entry.path()).replace_extension(".out"));
    ASSERT_FALSE(expect.empty());
    auto r = decode(png);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->image.pixels, expect);
    EXPECT_EQ(r->consumed, png.size());
    if (name.starts_with("zlib-")) {
      EXPECT_TRUE(r->diagnostics.empty());
    }

    auto info = inspect_format(png, ImageFormat::Png);
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->mode, r->image.mode);
    EXPECT_EQ(info->width, r->image.width);
    EXPECT_EQ(info->height, r->image.height);
    EXPECT_TRUE(verify_format(png, ImageFormat::Png));
    ++files;
  }
  EXPECT_EQ(files, 33);
}

// Damaged copies: every byte flipped in turn and every prefix. Each decode
// must end in an image or an error, reading only inside the input.
TEST(PngFixtures, DamagedCopiesFailCleanly) {
  const auto dir = std::filesystem::path(QUARNE_FIXTURES) / "png";
  for (const char* name : {"zlib-ct6-d16-adam7.png", "zlib-ct3-d2-plain.png", "im-rgb8-adam7.png"}) {
    SCOPED_TRACE(name);
    const Bytes png = read_file(dir / name);
    ASSERT_FALSE(png.empty());
    std::size_t decoded = 0;
    for (std::size_t i = 0; i < png.size(); ++i) {
      Bytes bad = png;
      bad[i] ^= 0x55;
      auto r = decode(bad);
      if (r) {
        ++decoded;
        EXPECT_TRUE(r->image.validate());
      } else {
        EXPECT_FALSE(r.error().display().empty());
      }
      Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(i));
      auto c = decode(cut);
      if (!c) {
        EXPECT_NE(c.error().kind, ImageError::Kind::NeedMoreData);
      }
    }
    // Flips in checksummed critical data are caught; only a few land in
    // places the decoder tolerates.
    EXPECT_LT(decoded, png.size());
  }
}

}  // namespace
}  // namespace kestrine
