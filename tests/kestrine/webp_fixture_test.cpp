/*
 * Decodes each .webp file in the fixture directory and compares the pixels byte for byte with the
 * .out file beside it of the same stem, then requires inspection and verification to agree with
 * the decode. A second test reads only meta.webp and checks its metadata entries. Both take their
 * files from under QUARNE_FIXTURES, so the results depend on what that directory holds.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kestrine/lib.h"
#include "file_util.h"

namespace kestrine::webp_fixture_test {
namespace {

using file_test::read_file;

namespace fs = std::filesystem;

// Stops at the first zero byte, so data with zeros inside, such as the EXIF block below, has to be
// spelled out byte by byte.
Bytes text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

// Files from cwebp -lossless, each with the pixels of its source, which
// dwebp also gives.
TEST(WebpFixtures, DecodeToTheSourcePixels) {
  const auto dir = fs::path(QUARNE_FIXTURES) / "webp";
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".webp") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const Bytes webp = read_file(entry.path());
    const Bytes expect = read_file(fs::path(entry.path()).replace_extension(".out"));
    ASSERT_FALSE(expect.empty());
    auto r = decode(webp);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->format, ImageFormat::WebP);
    EXPECT_EQ(r->image.pixels, expect);
    EXPECT_EQ(r->consumed, webp.size());
    EXPECT_TRUE(r->diagnostics.empty());

    auto info = inspect_format(webp, ImageFormat::WebP);
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->mode, r->image.mode);
    EXPECT_EQ(info->width, r->image.width);
    EXPECT_EQ(info->height, r->image.height);
    EXPECT_EQ(info->source.alpha_mode, r->image.source.alpha_mode);
    EXPECT_EQ(r->image.source.alpha_mode.has_value(), r->image.mode == ImageMode::Rgba8);
    EXPECT_TRUE(verify_format(webp, ImageFormat::WebP));
    ++files;
  }
  // Without this count an empty directory would pass; adding or removing a .webp file means
  // changing the number.
  EXPECT_EQ(files, 14);
}

TEST(WebpFixtures, MetadataChunksComeBackInFileOrder) {
  const Bytes webp = read_file(fs::path(QUARNE_FIXTURES) / "webp" / "meta.webp");
  auto r = decode(webp);
  ASSERT_TRUE(r) << r.error().display();
  // Ten bytes repeated five times, a 50-byte profile.
  Bytes icc;
  for (int i = 0; i < 5; ++i) {
    const Bytes part = text("ICCPROFILE");
    icc.insert(icc.end(), part.begin(), part.end());
  }
  const Bytes exif = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, '*', 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<MetadataEntry> expect = {
      {text("ICCP"), icc}, {text("EXIF"), exif}, {text("XMP "), text("<x:xmpmeta/>")}};
  EXPECT_EQ(r->image.metadata, expect);
  EXPECT_TRUE(r->image.opaque_blocks.empty());
  EXPECT_EQ(r->image.mode, ImageMode::Rgb8);
}

}  // namespace
}  // namespace kestrine::webp_fixture_test
