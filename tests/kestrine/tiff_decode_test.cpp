// TIFF decoding: field checks, strips, tiles, sample conversion and the
// mended cases (short Deflate strips, YCbCr).
#include <gtest/gtest.h>

#include "kestrine/codecs/compression/compress.h"
#include "kestrine/codecs/tiff/convert.h"
#include "kestrine/codecs/tiff/decode.h"
#include "kestrine/codecs/tiff/encode.h"
#include "tiff_test_util.h"

namespace tiff_decode_test {

using namespace kestrine;
using namespace kestrine::codecs::tiff;
using tiff_test::File;
using tiff_test::LONG;
using tiff_test::SHORT;

namespace {

CodecResult<Decoded> decode(const File& f) { return decode_ifd(f.bytes(), nullptr); }

Bytes zlib(const Bytes& data) {
  return *codecs::compression::compress_level6_repeated(data, data.size(), 1, nullptr, 16383);
}

TEST(TiffConvert, SampleLayouts) {
  struct Case {
    SampleLayout layout;
    std::uint32_t width;
    bool big;
    Bytes raw, out;
  };
  const Case cases[] = {
      {{Layout::Gray1, true}, 3, false, {0xA0}, {0x40}},
      {{Layout::Gray1, false}, 3, false, {0xA7}, {0xA7}},
      {{Layout::Gray2, false}, 4, false, {0x1B}, {0x00, 0x55, 0xAA, 0xFF}},
      {{Layout::Gray2, true}, 4, false, {0x1B}, {0xFF, 0xAA, 0x55, 0x00}},
      {{Layout::Gray4, false}, 2, false, {0x70}, {119, 0}},
      {{Layout::Gray8, true}, 2, false, {0, 200}, {255, 55}},
      {{Layout::Gray16}, 1, true, {0x12, 0x34}, {0x34, 0x12}},
      {{Layout::Gray16}, 1, false, {0x12, 0x34}, {0x12, 0x34}},
      {{Layout::Gray32Float}, 1, true, {0x3F, 0x80, 0, 0}, {0, 0, 0x80, 0x3F}},
      {{Layout::Palette, false, 2}, 5, false, {0x1B, 0xC0}, {0, 1, 2, 3, 3}},
  };
  for (const Case& c : cases) {
    auto img = convert_pixels_for_token(c.width, 1, c.raw, c.layout, c.big, std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->pixels, c.out) << static_cast<int>(c.layout.kind);
    EXPECT_EQ(img->mode, output_mode(c.layout.kind));
  }
}

TEST(TiffDecode, FieldChecks) {
  struct Case {
    std::uint16_t tag, type;
    std::vector<std::uint64_t> values;
    const char* message;
  };
  const Case cases[] = {
      {273, 5, {8}, "TIFF tag 273 has an unsupported field type"},
      {258, SHORT, {8, 8, 16}, "TIFF bits-per-sample values are invalid"},
      {258, SHORT, {300}, "TIFF bit depth exceeds format limits: out of range integral type conversion attempted"},
      {278, LONG, {0}, "TIFF rows per strip must be nonzero"},
      {317, SHORT, {3}, "TIFF sample, strip, planar, or predictor fields are invalid"},
      {284, SHORT, {2}, "TIFF sample, strip, planar, or predictor fields are invalid"},
      {259, SHORT, {7}, "TIFF compression method is unsupported"},
  };
  for (const Case& c : cases) {
    File f = tiff_test::strip_image(2, 2, {8}, 1, {1, 2, 3, 4});
    tiff_test::set(f, c.tag, c.type, c.values);
    auto r = decode(f);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(tiff_test::message(r.error()), c.message);
  }
  File f = tiff_test::strip_image(2, 2, {8}, 1, {1, 2, 3, 4});
  tiff_test::set(f, 259, SHORT, {7});
  auto r = decode(f);
  EXPECT_EQ(r.error().kind, CodecError::Kind::At);
  EXPECT_EQ(r.error().identity, "tiff_strip");
  EXPECT_EQ(r.error().offset, 8u);
}

TEST(TiffDecode, StripGeometry) {
  // Uncompressed, height 10, RowsPerStrip 3: strips of 3, 3, 3 and 1 rows
  // whatever StripByteCounts says.
  Bytes pixels(20);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i + 1);
  File f = tiff_test::strip_image(2, 10, {8}, 1, pixels);
  tiff_test::set(f, 278, SHORT, {3});
  tiff_test::set(f, 273, LONG, {8, 14, 20, 26});
  tiff_test::set(f, 279, LONG, {1, 1, 1, 1});
  auto r = decode(f);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->image.pixels, pixels);
  EXPECT_EQ(r->consumed, f.directory_offset() + 2 + 12 * 9 + 4);  // the offset arrays behind it are not
  // Five strips are more than the geometry permits; two leave the rest 0.
  tiff_test::set(f, 273, LONG, {8, 14, 20, 26, 26});
  EXPECT_EQ(tiff_test::message(decode(f).error()), "TIFF contains more strips than its geometry permits");
  tiff_test::set(f, 273, LONG, {8, 14});
  r = decode(f);
  ASSERT_TRUE(r);
  Bytes head(pixels.begin(), pixels.begin() + 12);
  head.resize(20, 0);
  EXPECT_EQ(r->image.pixels, head);
  // A strip beyond the file.
  tiff_test::set(f, 273, LONG, {8, 4000});
  auto out = decode(f);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, CodecError::Kind::NeedMoreData);
  EXPECT_EQ(out.error().message, "TIFF strip payload is out of bounds");
}

TEST(TiffDecode, CompressedStripsWithoutCounts) {
  // PackBits strips taking their sizes from the offsets.
  File f = tiff_test::strip_image(2, 2, {8}, 1, {0xFF, 0x05, 0x01, 0x06, 0x07});
  std::erase_if(f.fields, [](auto& x) { return x.tag == 279; });
  tiff_test::set(f, 259, SHORT, {32773});
  tiff_test::set(f, 278, SHORT, {1});
  tiff_test::set(f, 273, LONG, {8, 10});
  auto r = decode(f);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->image.pixels, (Bytes{5, 5, 6, 7}));
  tiff_test::set(f, 273, LONG, {100, 50});
  EXPECT_EQ(tiff_test::message(decode(f).error()), "TIFF strip offsets are not monotonic");
}

TEST(TiffDecode, PredictorOnlyForLzwAndDeflate) {
  const Bytes rows = {1, 1, 1, 1, 2, 2, 2, 2};  // two rows of 4 grey samples
  const Bytes undone = {1, 2, 3, 4, 2, 4, 6, 8};
  struct Case {
    std::uint16_t compression;
    Bytes stream;
    Bytes expect;
  };
  const Case cases[] = {
      {5, *encode_lzw(rows, nullptr), undone},
      {8, zlib(rows), undone},
      {32946, zlib(rows), undone},
      {32773, *encode_packbits(rows, 4, nullptr), rows},
      {1, rows, rows},
  };
  for (const Case& c : cases) {
    File f = tiff_test::strip_image(4, 2, {8}, 1, c.stream);
    tiff_test::set(f, 259, SHORT, {c.compression});
    tiff_test::set(f, 317, SHORT, {2});
    auto r = decode(f);
    ASSERT_TRUE(r) << c.compression << r.error().debug();
    EXPECT_EQ(r->image.pixels, c.expect) << c.compression;
  }
}

TEST(TiffDecode, ShortDeflateStripIsPaddedInPlace) {
  // Strip 0 inflates to 3 of its 4 bytes; strip 1 must still land on row 1.
  const Bytes s0 = zlib({1, 2, 3});
  const Bytes s1 = zlib({5, 6, 7, 8});
  Bytes payload = s0;
  payload.insert(payload.end(), s1.begin(), s1.end());
  File f = tiff_test::strip_image(4, 2, {8}, 1, payload);
  tiff_test::set(f, 259, SHORT, {8});
  tiff_test::set(f, 278, SHORT, {1});
  tiff_test::set(f, 273, LONG, {8, 8 + s0.size()});
  tiff_test::set(f, 279, LONG, {s0.size(), s1.size()});
  auto r = decode(f);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->image.pixels, (Bytes{1, 2, 3, 0, 5, 6, 7, 8}));
}

TEST(TiffDecode, Tiles) {
  // 100 x 3 grey in 64 x 64 tiles: two across, the second showing 36 columns.
  Bytes t0(64 * 64), t1(64 * 64);
  for (std::size_t i = 0; i < t0.size(); ++i) {
    t0[i] = static_cast<std::uint8_t>(i);
    t1[i] = static_cast<std::uint8_t>(i * 3);
  }
  Bytes payload = t0;
  payload.insert(payload.end(), t1.begin(), t1.end());
  File f = tiff_test::strip_image(100, 3, {8}, 1, payload);
  std::erase_if(f.fields, [](auto& x) { return x.tag == 273 || x.tag == 279 || x.tag == 278; });
  f.fields.push_back({322, SHORT, {64}});
  f.fields.push_back({323, SHORT, {64}});
  f.fields.push_back({324, LONG, {8, 8 + 4096}});
  f.fields.push_back({325, LONG, {1, 1}});  // unused when uncompressed
  auto r = decode(f);
  ASSERT_TRUE(r) << r.error().debug();
  for (std::size_t y = 0; y < 3; ++y)
    for (std::size_t x = 0; x < 100; ++x)
      ASSERT_EQ(r->image.pixels[y * 100 + x], x < 64 ? t0[y * 64 + x] : t1[y * 64 + x - 64]) << x << "," << y;

  // A short compressed tile copies what it has; the rest stays 0.
  File g = f;
  const Bytes z0 = zlib(Bytes(64 + 10, 9));
  const Bytes z1 = zlib(t1);
  g.payload = z0;
  g.payload.insert(g.payload.end(), z1.begin(), z1.end());
  tiff_test::set(g, 259, SHORT, {8});
  tiff_test::set(g, 324, LONG, {8, 8 + z0.size()});
  tiff_test::set(g, 325, LONG, {z0.size(), z1.size()});
  r = decode(g);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->image.pixels[0], 9);
  EXPECT_EQ(r->image.pixels[100 + 9], 9);
  EXPECT_EQ(r->image.pixels[100 + 10], 0);
  EXPECT_EQ(r->image.pixels[100 + 64], t1[64]);

  struct Case {
    std::uint16_t tag;
    std::vector<std::uint64_t> values;
    const char* message;
  };
  for (const Case& c : {Case{324, {8}, "TIFF tile offset count does not match its geometry"},
                        Case{322, {0}, "TIFF tile dimensions must be nonzero"}}) {
    File h = f;
    tiff_test::set(h, c.tag, c.tag == 324 ? LONG : SHORT, c.values);
    auto e = decode(h);
    ASSERT_FALSE(e) << c.message;
    EXPECT_EQ(tiff_test::message(e.error()), c.message);
  }
  // Samples under 8 bits decode when each tile row fills whole bytes (64
  // pixels of 4 bits) and are refused when it does not.
  File four = f;
  tiff_test::set(four, 258, SHORT, {4});
  auto e = decode(four);
  ASSERT_TRUE(e) << e.error().debug();
  // Row 1 starts 32 bytes into each tile.
  EXPECT_EQ(e->image.pixels[100], (t0[32] >> 4) * 17);
  EXPECT_EQ(e->image.pixels[100 + 63], (t0[63] & 15) * 17);
  EXPECT_EQ(e->image.pixels[100 + 64], (t1[32] >> 4) * 17);
  tiff_test::set(four, 322, SHORT, {63});
  e = decode(four);
  ASSERT_FALSE(e);
  EXPECT_EQ(tiff_test::message(e.error()), "TIFF tile sample width is invalid");
  File no_counts = f;
  std::erase_if(no_counts.fields, [](auto& x) { return x.tag == 325; });
  EXPECT_EQ(tiff_test::message(decode(no_counts).error()), "TIFF tile byte counts are missing");
}

TEST(TiffDecode, YCbCrSubsampling) {
  // Without the tag the blocks are 2 x 2: four luma samples, then Cb and Cr
  // shared by the block, cut to the image's 2 x 1 pixels.
  File f = tiff_test::strip_image(2, 1, {8, 8, 8}, 6, {128, 90, 7, 7, 85, 255});
  auto r = decode(f);
  ASSERT_TRUE(r) << r.error().debug();
  File full = tiff_test::strip_image(2, 1, {8, 8, 8}, 6, {128, 85, 255, 90, 85, 255});
  full.fields.push_back({530, SHORT, {1, 1}});
  auto want = decode(full);
  ASSERT_TRUE(want) << want.error().debug();
  EXPECT_EQ(r->image.mode, ImageMode::Rgb8);
  EXPECT_EQ(r->image.pixels, want->image.pixels);
  EXPECT_EQ(want->image.pixels, (Bytes{255, 52, 52, 255, 14, 14}));
  f.fields.push_back({530, SHORT, {3, 1}});
  r = decode(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::Unsupported);
  EXPECT_EQ(r.error().message, "TIFF YCbCr subsampling is unsupported");
}

// Blocks of subsampled YCbCr against the full-resolution file that repeats
// each block's chroma on every pixel it covers: strips and partial tiles of
// odd-sized images give the same pixels.
TEST(TiffDecode, SubsampledYCbCrEqualsReplicatedChroma) {
  struct Case {
    std::uint32_t w, h, sub_h, sub_v, tile;  // tile 0: one strip
  };
  for (const Case& c : {Case{7, 5, 2, 2, 0}, Case{9, 3, 4, 2, 0}, Case{5, 9, 1, 4, 0}, Case{20, 18, 2, 2, 16},
                        Case{33, 17, 4, 4, 16}}) {
    const std::uint32_t across = (c.w + c.sub_h - 1) / c.sub_h, down = (c.h + c.sub_v - 1) / c.sub_v;
    const std::uint32_t block = c.sub_h * c.sub_v + 2;
    auto luma = [](std::uint32_t x, std::uint32_t y) { return static_cast<std::uint8_t>(x * 13 + y * 7); };
    auto chroma = [](std::uint32_t bx, std::uint32_t by, std::uint32_t k) {
      return static_cast<std::uint8_t>(60 + bx * 11 + by * 5 + k * 70);
    };
    // One block at unit (bx, by); luma past the image's edge is stored all the same.
    auto put_block = [&](Bytes& out, std::uint32_t bx, std::uint32_t by) {
      for (std::uint32_t j = 0; j < c.sub_v; ++j)
        for (std::uint32_t i = 0; i < c.sub_h; ++i) out.push_back(luma(bx * c.sub_h + i, by * c.sub_v + j));
      out.push_back(chroma(bx, by, 0));
      out.push_back(chroma(bx, by, 1));
    };
    Bytes full;
    for (std::uint32_t y = 0; y < c.h; ++y)
      for (std::uint32_t x = 0; x < c.w; ++x)
        for (std::uint8_t v : {luma(x, y), chroma(x / c.sub_h, y / c.sub_v, 0), chroma(x / c.sub_h, y / c.sub_v, 1)})
          full.push_back(v);
    File want_file = tiff_test::strip_image(c.w, c.h, {8, 8, 8}, 6, full);
    want_file.fields.push_back({530, SHORT, {1, 1}});
    auto want = decode(want_file);
    ASSERT_TRUE(want) << want.error().debug();

    Bytes payload;
    File f;
    if (c.tile == 0) {
      for (std::uint32_t by = 0; by < down; ++by)
        for (std::uint32_t bx = 0; bx < across; ++bx) put_block(payload, bx, by);
      f = tiff_test::strip_image(c.w, c.h, {8, 8, 8}, 6, payload);
    } else {
      const std::uint32_t tu = c.tile / c.sub_h, tr = c.tile / c.sub_v;
      std::vector<std::uint64_t> offsets, counts;
      for (std::uint32_t ty = 0; ty * c.tile < c.h; ++ty)
        for (std::uint32_t tx = 0; tx * c.tile < c.w; ++tx) {
          offsets.push_back(8 + payload.size());
          for (std::uint32_t r = 0; r < tr; ++r)
            for (std::uint32_t u = 0; u < tu; ++u) put_block(payload, tx * tu + u, ty * tr + r);
          counts.push_back(std::uint64_t{tu} * tr * block);
        }
      f = tiff_test::strip_image(c.w, c.h, {8, 8, 8}, 6, payload);
      std::erase_if(f.fields, [](auto& x) { return x.tag == 273 || x.tag == 279 || x.tag == 278; });
      f.fields.push_back({322, SHORT, {c.tile}});
      f.fields.push_back({323, SHORT, {c.tile}});
      f.fields.push_back({324, LONG, offsets});
      f.fields.push_back({325, LONG, counts});
    }
    f.fields.push_back({530, SHORT, {c.sub_h, c.sub_v}});
    auto r = decode(f);
    ASSERT_TRUE(r) << r.error().debug() << " " << c.w << "x" << c.h;
    EXPECT_EQ(r->image.pixels, want->image.pixels) << c.w << "x" << c.h << " " << c.sub_h << "x" << c.sub_v;
  }
}

TEST(TiffDecode, RetainedTagsAndAlpha) {
  File f = tiff_test::strip_image(1, 1, {8, 8, 8, 8}, 2, {1, 2, 3, 4}, true);
  f.fields.push_back({305, tiff_test::ASCII, {'q', 0}});
  f.fields.push_back({338, SHORT, {2}});
  f.fields.push_back({40000, SHORT, {7}});
  auto r = decode(f);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->image.mode, ImageMode::Rgba8);
  EXPECT_EQ(r->image.source.alpha_mode, AlphaMode::Straight);
  EXPECT_EQ(r->image.source.byte_order, ByteOrder::Big);
  ASSERT_EQ(r->image.metadata.size(), 1u);
  EXPECT_EQ(r->image.metadata[0].key, (Bytes{0x01, 0x31}));
  ASSERT_EQ(r->image.opaque_blocks.size(), 1u);
  EXPECT_EQ(r->image.opaque_blocks[0].key, (Bytes{0x9C, 0x40}));
  EXPECT_EQ(r->image.opaque_blocks[0].payload, (Bytes{0, 7}));
}

}  // namespace

namespace {

TEST(TiffDecode, WorkTokens) {
  Bytes pixels(64 * 8);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  File f = tiff_test::strip_image(64, 8, {8}, 1, *encode_lzw(pixels, nullptr));
  tiff_test::set(f, 259, SHORT, {5});
  const Bytes b = f.bytes();
  const WorkToken unlimited = WorkToken::unlimited();
  auto free_run = decode_ifd(b, &unlimited);
  ASSERT_TRUE(free_run);
  EXPECT_EQ(free_run->image.pixels, pixels);
  const WorkToken small = WorkToken::limited(5, ResourceLimit::DecodeWorkUnits);
  auto stopped = decode_ifd(b, &small);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind == CodecError::Kind::At ? stopped.error().inner->kind : stopped.error().kind,
            CodecError::Kind::WorkBudgetExceeded);
}

}  // namespace
}  // namespace tiff_decode_test
