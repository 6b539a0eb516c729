/*
 * Runs the PNG decoder over a directory of fixture images and checks what comes out in three ways.
 * One pass walks the directory and compares each decode with a neighbouring file of raw bytes,
 * then checks that the inspect and verify calls agree with it. Another works from a fixed table of
 * sizes and hashes, decoding each image whole and with its image data split up. The last damages
 * three of the images and checks how the decoder ends. The tests share no state beyond the fixture
 * directory, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "kestrine/lib.h"
#include "png_test_util.h"
#include "file_util.h"

namespace kestrine::png_fixture_test {
namespace {

using file_test::read_file;

// Files compressed by Python's zlib and written by ImageMagick, each with the
// bytes its decode must give.
TEST(PngFixtures, DecodeToTheExpectedBytes) {
  const auto dir = std::filesystem::path(QUARNE_FIXTURES) / "png";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The expected .out files sit in the same directory, so they have to be skipped here.
    if (entry.path().extension() != ".png") continue;
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    const Bytes png = read_file(entry.path());
    // replace_extension edits a path in place and entry.path() is const, hence the copy.
    const Bytes expect = read_file(std::filesystem::path(entry.path()).replace_extension(".out"));
    ASSERT_FALSE(expect.empty());
    auto r = decode(png);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->image.pixels, expect);
    // Decoding must account for the file to its last byte, not just produce the right pixels.
    EXPECT_EQ(r->consumed, png.size());
    // Only the zlib- files must decode without diagnostics; the im- ones may report some.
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
  // Without this count an empty directory would pass, as the loop would check nothing. Adding or
  // removing a fixture means changing it.
  EXPECT_EQ(files, 33);
}

// 64-bit FNV-1a: xor first, then multiply, wrapping modulo 2^64. Swapping the two steps would
// change the hashes and break the table below. Empty input returns the starting value.
std::uint64_t fnv1a(const Bytes& b) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t x : b) h = (h ^ x) * 0x100000001b3ull;
  return h;
}

// The pixels every fixture decodes to, as they were before the decoder
// streamed its image data; the same again with the data spread over many
// IDAT chunks.
TEST(PngFixtures, PixelHashesHoldWholeAndInPieces) {
  struct Expect {
    const char* name;
    std::size_t size;
    std::uint64_t hash;
  };
  // Rows are looked up by name, so a new fixture is not covered here until it gets a row. The size
  // is the length of the decoded pixels in bytes, not of the file.
  static const Expect TABLE[] = {
    {"im-grey16-adam7.png", 132, 0xc92054144afed24cull},
    {"im-rgb8-adam7.png", 198, 0xfe7a5705a301cd68ull},
    {"im-rgba16.png", 264, 0xb6914e2ebcb1fb6eull},
    {"zlib-ct0-d1-adam7.png", 14, 0x915ab39edc01dbf7ull},
    {"zlib-ct0-d1-plain.png", 14, 0x63a0b9bd838311d9ull},
    {"zlib-ct0-d16-adam7.png", 182, 0xe910ca87cc0789caull},
    {"zlib-ct0-d16-plain.png", 182, 0x415f2ceb3c5306feull},
    {"zlib-ct0-d2-adam7.png", 91, 0xffa23f464b9e2898ull},
    {"zlib-ct0-d2-plain.png", 91, 0x4ee7db66111b5abeull},
    {"zlib-ct0-d4-adam7.png", 91, 0x43df8f6746a58620ull},
    {"zlib-ct0-d4-plain.png", 91, 0x47520e3e704723c3ull},
    {"zlib-ct0-d8-adam7.png", 91, 0xb29fef346555554cull},
    {"zlib-ct0-d8-plain.png", 91, 0xed82efcd124a1411ull},
    {"zlib-ct2-d16-adam7.png", 273, 0x041a7a99ef37d6b1ull},
    {"zlib-ct2-d16-plain.png", 273, 0xff380946c8841b55ull},
    {"zlib-ct2-d8-adam7.png", 273, 0x6d74499dddf08210ull},
    {"zlib-ct2-d8-plain.png", 273, 0xa89ae41c6d522dddull},
    {"zlib-ct3-d1-adam7.png", 91, 0xc4c43001bdc03ddaull},
    {"zlib-ct3-d1-plain.png", 91, 0x29f884c3b74add5dull},
    {"zlib-ct3-d2-adam7.png", 91, 0xdb70695a843b01a9ull},
    {"zlib-ct3-d2-plain.png", 91, 0x3f3dea11f0ce5699ull},
    {"zlib-ct3-d4-adam7.png", 91, 0x334ac34f06dd70a8ull},
    {"zlib-ct3-d4-plain.png", 91, 0xbd49921059472191ull},
    {"zlib-ct3-d8-adam7.png", 91, 0x9bf35d112b40c400ull},
    {"zlib-ct3-d8-plain.png", 91, 0x87c5a94a7fc0463dull},
    {"zlib-ct4-d16-adam7.png", 364, 0x8dcd750974d3b3b0ull},
    {"zlib-ct4-d16-plain.png", 364, 0x96d5224432b74258ull},
    {"zlib-ct4-d8-adam7.png", 182, 0x1652dea16475c7e3ull},
    {"zlib-ct4-d8-plain.png", 182, 0x48b829d384542422ull},
    {"zlib-ct6-d16-adam7.png", 364, 0x91cec526b738f336ull},
    {"zlib-ct6-d16-plain.png", 364, 0xa90befc4483dbb6cull},
    {"zlib-ct6-d8-adam7.png", 364, 0x4fca27a7712939a7ull},
    {"zlib-ct6-d8-plain.png", 364, 0xd5b9bf3a8bcd4bfbull},
  };
  const auto dir = std::filesystem::path(QUARNE_FIXTURES) / "png";
  for (const Expect& e : TABLE) {
    SCOPED_TRACE(e.name);
    const Bytes png = read_file(dir / e.name);
    ASSERT_FALSE(png.empty());
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
      // Piece 0 means the untouched file; 1 and 5 go to split_idat. All three must give the same
      // size and hash.
      const Bytes file = piece ? png_test::split_idat(png, piece) : png;
      auto r = decode(file);
      ASSERT_TRUE(r) << piece << ": " << r.error().display();
      EXPECT_EQ(r->image.pixels.size(), e.size) << piece;
      EXPECT_EQ(fnv1a(r->image.pixels), e.hash) << piece;
    }
  }
}

// Damaged copies: every byte flipped in turn and every prefix. Each decode
// must end in an image or an error, reading only inside the input.
TEST(PngFixtures, DamagedCopiesFailCleanly) {
  const auto dir = std::filesystem::path(QUARNE_FIXTURES) / "png";
  for (const char* name : {"zlib-ct6-d16-adam7.png", "zlib-ct3-d2-plain.png", "im-rgb8-adam7.png"}) {
    SCOPED_TRACE(name);
    const Bytes png = read_file(dir / name);
    ASSERT_FALSE(png.empty());
    // Counts flipped copies that still decode; prefixes are not added.
    std::size_t decoded = 0;
    for (std::size_t i = 0; i < png.size(); ++i) {
      Bytes bad = png;
      // The mask is nonzero, so the byte always changes: the leading 0x89 of a PNG becomes 0xDC.
      bad[i] ^= 0x55;
      auto r = decode(bad);
      if (r) {
        ++decoded;
        // A flip may change the pixels, so only the image's own consistency is checked, not its
        // content.
        EXPECT_TRUE(r->image.validate());
      } else {
        EXPECT_FALSE(r.error().display().empty());
      }
      // Prefix lengths run from 0, an empty input, to one byte short of the file.
      Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(i));
      auto c = decode(cut);
      if (!c) {
        // A prefix may decode, but if it fails the error must be a final one, not a request for
        // more input.
        EXPECT_NE(c.error().kind, ImageError::Kind::NeedMoreData);
      }
    }
    // Flips in checksummed critical data are caught; only a few land in
    // places the decoder tolerates.
    EXPECT_LT(decoded, png.size());
  }
}

}  // namespace
}  // namespace kestrine::png_fixture_test
