// Files written by ImageMagick (and one RLE4 file ImageMagick reads back),
// decoded against the samples they were made from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "kestrine/lib.h"
#include "file_util.h"

namespace kestrine::bmp_fixture_test {
namespace {

using file_test::read_file;

namespace fs = std::filesystem;

// The decoded pixels as RGB (or RGBA for Rgba8) samples.
Bytes samples(const DecodedImage& img) {
  if (img.mode == ImageMode::Rgb8 || img.mode == ImageMode::Rgba8) return img.pixels;
  Bytes out;
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      std::uint8_t v[3];
      if (img.mode == ImageMode::L1) {
        // Packed rows are rounded up to whole bytes with the leftmost pixel in the top bit. At
        // width 10, pixel (9, 1) is in byte 1 * 2 + 1 = 3, at bit 6.
        const std::uint8_t byte = img.pixels[y * ((img.width + 7) / 8) + x / 8];
        v[0] = v[1] = v[2] = (byte >> (7 - x % 8)) & 1 ? 255 : 0;
      } else if (img.mode == ImageMode::L8) {
        v[0] = v[1] = v[2] = img.pixels[y * img.width + x];
      } else {
        const std::size_t i = img.pixels[y * img.width + x];
        // This branch expects a palette to be present; at() throws if an index lies beyond its
        // entries.
        for (int c = 0; c < 3; ++c) v[c] = img.palette->rgb.at(3 * i + c);
      }
      out.insert(out.end(), v, v + 3);
    }
  return out;
}

TEST(BmpIcoFixtures, DecodeToTheirSources) {
  int files = 0;
  for (const char* sub : {"bmp", "ico"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(QUARNE_FIXTURES) / sub)) {
      // Each .out file holds the expected raw samples, and the image beside it has the same name
      // with the folder's name as its extension. An image without an .out file is passed over
      // here.
      if (entry.path().extension() != ".out") continue;
      const fs::path file = fs::path(entry.path()).replace_extension(sub);
      SCOPED_TRACE(file.filename().string());
      const Bytes bytes = read_file(file);
      auto r = decode(bytes);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(samples(r->image), read_file(entry.path()));
      // Inspection reads the same bytes and has to agree with the decoder on mode and size.
      auto info = inspect_format(bytes, r->format);
      ASSERT_TRUE(info) << info.error().display();
      EXPECT_EQ(info->mode, r->image.mode);
      EXPECT_EQ(info->width, r->image.width);
      EXPECT_EQ(info->height, r->image.height);
      ++files;
    }
  }
  // Guards against a loop that passes because fixtures were not found. Adding or removing an .out
  // file means changing this number.
  EXPECT_EQ(files, 11);

  // This icon is compared with a formula instead of a sample file. Alpha is 128 where x + y is a
  // multiple of 7, as at (0, 0), and 255 elsewhere.
  auto png_icon = decode(read_file(fs::path(QUARNE_FIXTURES) / "ico" / "im-bitmap-png.ico"));
  ASSERT_TRUE(png_icon);
  Bytes expect;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      expect.insert(expect.end(), {std::uint8_t(x), std::uint8_t(y), std::uint8_t(x ^ y),
                                   std::uint8_t((x + y) % 7 ? 255 : 128)});
  EXPECT_EQ(png_icon->image.pixels, expect);
}

// A cut file is refused, or decodes to the same pixels when only bytes the
// decoder never needed were cut.
TEST(BmpIcoFixtures, EveryPrefixFailsOrKeepsThePixels) {
  for (const char* name : {"bmp/im-bmp3-rle8.bmp", "bmp/im-v5-32-bitfields.bmp", "ico/im-bitmap-png.ico"}) {
    SCOPED_TRACE(name);
    const Bytes whole = read_file(fs::path(QUARNE_FIXTURES) / name);
    auto full = decode(whole);
    ASSERT_TRUE(full);
    // Tries each length from empty to one byte short. A refusal of whatever kind is accepted; what
    // must not happen is a success with a different image.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      auto r = decode(std::span(whole).first(n));
      if (!r) continue;
      EXPECT_EQ(r->image, full->image) << n;
    }
  }
}

}  // namespace
}  // namespace kestrine::bmp_fixture_test
