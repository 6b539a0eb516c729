#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "kestrine/codecs/compression/inflate.h"
#include "kestrine/codecs/png/decode.h"
#include "kestrine/codecs/png/encoder.h"
#include "kestrine/lib.h"
#include "decoded_image_util.h"
#include "png_test_util.h"

namespace kestrine::png_encoder_test {
namespace {

namespace pe = codecs::png::encode;
using png_test::Bytes;

std::size_t row_bytes(ImageMode mode, std::uint32_t w) {
  return mode == ImageMode::L1 ? (w + 7) / 8 : std::size_t{w} * bytes_per_pixel(mode);
}

// Smooth runs with bursts of noise, so that every filter gets chosen somewhere.
Bytes test_pixels(std::size_t n, std::uint32_t seed, unsigned modulus = 256) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 7;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    const unsigned v = (x >> 28) < 5 ? (x >> 8) : static_cast<unsigned>(i * 3 + (i / 97) * 11);
    out[i] = static_cast<std::uint8_t>(v % modulus);
  }
  return out;
}

struct PngChunkView {
  std::string type;
  Bytes payload;
};

// Splits a file into its chunks, checking the signature and every CRC.
std::vector<PngChunkView> chunks_of(const Bytes& file) {
  std::vector<PngChunkView> out;
  EXPECT_GE(file.size(), 8u);
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 8, png_test::signature().begin()));
  std::size_t p = 8;
  while (p + 12 <= file.size()) {
    const std::uint32_t len = codecs::be32(file.data() + p);
    PngChunkView c;
    c.type.assign(file.begin() + p + 4, file.begin() + p + 8);
    c.payload.assign(file.begin() + p + 8, file.begin() + p + 8 + len);
    Bytes crc_in(file.begin() + p + 4, file.begin() + p + 8 + len);
    EXPECT_EQ(codecs::be32(file.data() + p + 8 + len), png_test::crc32(crc_in)) << c.type;
    out.push_back(std::move(c));
    p += 12 + std::size_t{len};
  }
  EXPECT_EQ(p, file.size());
  return out;
}

std::vector<std::string> types_of(const Bytes& file) {
  std::vector<std::string> out;
  for (const auto& c : chunks_of(file)) out.push_back(c.type);
  return out;
}

Bytes zlib_of(const Bytes& file) {
  Bytes z;
  for (const auto& c : chunks_of(file))
    if (c.type == "IDAT") z.insert(z.end(), c.payload.begin(), c.payload.end());
  return z;
}

// The filter byte and filtered bytes of every row.
Bytes scanlines_of(const Bytes& file) {
  auto r = codecs::compression::decompress_zlib_with_limit_and_token(zlib_of(file), 1u << 30,
                                                                     nullptr);
  EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  return r ? r->bytes : Bytes{};
}

std::vector<int> filters_of(const Bytes& file, std::size_t stride) {
  const Bytes s = scanlines_of(file);
  std::vector<int> out;
  for (std::size_t p = 0; p < s.size(); p += stride) out.push_back(s[p]);
  return out;
}

Bytes encode_ok(const DecodedImage& img, const PngEncodeOptions& o = {}) {
  auto r = pe::encode(img, o);
  EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  return r ? *r : Bytes{};
}

PngEncodeOptions with_level(PngCompression c, std::uint8_t level = 0) {
  PngEncodeOptions o;
  o.compression = c;
  o.level = level;
  return o;
}

PngEncodeOptions optimised() {
  PngEncodeOptions o;
  o.optimize = true;
  return o;
}

// --- round trips ---

struct ModeCase {
  ImageMode mode;
  std::uint8_t color_type, depth;
};
const ModeCase WRITABLE[] = {
    {ImageMode::L1, 0, 1},   {ImageMode::P8, 3, 8},   {ImageMode::L16, 0, 16}, {ImageMode::L8, 0, 8},
    {ImageMode::La8, 4, 8},  {ImageMode::Rgb8, 2, 8}, {ImageMode::Rgba8, 6, 8},
};

DecodedImage sample_image(ImageMode mode, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  const std::size_t n = row_bytes(mode, w) * h;
  if (mode != ImageMode::P8) {
    Bytes px = test_pixels(n, seed);
    // The decoder rebuilds 1-bit rows, so padding bits must be clear to compare.
    if (mode == ImageMode::L1 && w % 8)
      for (std::size_t i = row_bytes(mode, w) - 1; i < n; i += row_bytes(mode, w))
        px[i] &= static_cast<std::uint8_t>(0xFF << (8 - w % 8));
    return make_image(mode, w, h, std::move(px));
  }
  DecodedImage img = make_image(mode, w, h, test_pixels(n, seed, 40));
  img.palette = ImagePalette{test_pixels(120, seed + 1), test_pixels(7, seed + 2)};
  return img;
}

TEST(PngEncoder, EveryModeAndLevelRoundTripsThroughTheDecoder) {
  const std::vector<PngEncodeOptions> options = {
      {},
      with_level(PngCompression::NoCompression),
      with_level(PngCompression::Default),
      with_level(PngCompression::Best),
      with_level(PngCompression::Level, 1),
      with_level(PngCompression::Level, 3),
      with_level(PngCompression::Level, 5),
      with_level(PngCompression::Level, 8),
      optimised(),
  };
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {3, 2}, {33, 17}, {260, 5}};
  std::uint32_t seed = 1;
  for (const ModeCase& m : WRITABLE)
    for (auto [w, h] : sizes)
      for (std::size_t k = 0; k < options.size(); ++k) {
        SCOPED_TRACE(std::string(debug_name(m.mode)) + " " + std::to_string(w) + "x" +
                     std::to_string(h) + " options " + std::to_string(k));
        const DecodedImage img = sample_image(m.mode, w, h, seed++);
        const Bytes file = encode_ok(img, options[k]);
        const auto chunks = chunks_of(file);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks[0].payload,
                  png_test::ihdr_payload(w, h, m.depth, m.color_type));
        auto len = pe::png_output_len(img, options[k], zlib_of(file).size());
        ASSERT_TRUE(len);
        EXPECT_EQ(*len, file.size());
        auto back = codecs::png::decode::decode(file, nullptr);
        ASSERT_TRUE(back) << back.error().debug();
        EXPECT_EQ(back->image.mode, m.mode);
        EXPECT_EQ(back->image.width, w);
        EXPECT_EQ(back->image.height, h);
        EXPECT_EQ(back->image.pixels, img.pixels);
        EXPECT_EQ(back->image.palette, img.palette);
        EXPECT_TRUE(back->diagnostics.empty());
      }
}

TEST(PngEncoder, LargeImagesRoundTripAcrossBlocksAndLevels) {
  // 240,000 filtered bytes: several stored blocks and several token blocks.
  const DecodedImage img = sample_image(ImageMode::Rgba8, 300, 200, 99);
  for (auto o : {with_level(PngCompression::NoCompression), with_level(PngCompression::Level, 1),
                 PngEncodeOptions{}, optimised()}) {
    const Bytes file = encode_ok(img, o);
    auto back = codecs::png::decode::decode(file, nullptr);
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_EQ(back->image.pixels, img.pixels);
  }
}

TEST(PngEncoder, PalettedImageWithoutPaletteGetsBlackPalette) {
  const DecodedImage img = make_image(ImageMode::P8, 4, 2, {0, 1, 2, 255, 7, 7, 7, 7});
  const Bytes file = encode_ok(img);
  const auto chunks = chunks_of(file);
  ASSERT_EQ(types_of(file), (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
  EXPECT_EQ(chunks[1].payload, Bytes(768, 0));
  EXPECT_EQ(*pe::png_output_len(img, {}, chunks[2].payload.size()), file.size());
  auto back = codecs::png::decode::decode(file, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->image.pixels, img.pixels);
  EXPECT_EQ(back->image.palette, (ImagePalette{Bytes(768, 0), {}}));
}

TEST(PngEncoder, PaletteAndTransparencyChunks) {
  DecodedImage img = make_image(ImageMode::P8, 2, 1, {0, 15});
  img.palette = ImagePalette{test_pixels(48, 5), {0, 128, 255}};
  const Bytes file = encode_ok(img);
  const auto chunks = chunks_of(file);
  ASSERT_EQ(types_of(file), (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}));
  EXPECT_EQ(chunks[1].payload, img.palette->rgb);
  EXPECT_EQ(chunks[2].payload, (Bytes{0, 128, 255}));
}

// --- row filters ---

TEST(PngEncoder, FilterScoreReadsFilteredBytesAsSigned) {
  struct Case {
    Bytes row;
    std::uint64_t score;
  } cases[] = {{{0x00}, 0}, {{0x7F}, 127}, {{0x80}, 128}, {{0x81}, 127}, {{0xFF}, 1},
               {{0x80, 0x80, 0xFF, 0x01}, 258}};
  for (const auto& c : cases)
    EXPECT_EQ(*pe::filter_score(c.row, std::nullopt, 1, 0, nullptr), c.score);

  // Each predictor on one row with a row above (distance 2).
  const Bytes prev = {10, 20, 30, 40};
  const Bytes row = {12, 25, 29, 50};
  // a = 0,0,12,25; b = 10,20,30,40; c = 0,0,10,20
  const std::uint64_t expect[] = {12 + 25 + 29 + 50, 12 + 25 + 17 + 25, 2 + 5 + 1 + 10,
                                  7 + 15 + 8 + 18, 2 + 5 + 1 + 10};
  for (std::uint8_t f = 0; f < 5; ++f)
    EXPECT_EQ(*pe::filter_score(row, std::span<const std::uint8_t>(prev), 2, f, nullptr),
              expect[f])
        << int{f};
  // Paeth on the second byte of a two-byte row: predictor c, then the
  // b-over-c and a-over-c tie orders. A wrong pick scores more.
  struct PaethCase {
    Bytes prev, row;
    std::uint64_t score;
  } paeth[] = {
      {{15, 20}, {10, 15}, 5},  // a 10, b 20, c 15: p = c
      {{10, 8}, {11, 8}, 1},    // a 11, b 8, c 10: pb = pc = 1, b wins
      {{10, 11}, {8, 8}, 2},    // a 8, b 11, c 10: pa = pc = 1, a wins
  };
  for (const auto& c : paeth)
    EXPECT_EQ(*pe::filter_score(c.row, std::span<const std::uint8_t>(c.prev), 1, 4, nullptr),
              c.score);

  const Bytes row2 = {1, 2};
  EXPECT_FALSE(pe::filter_score(row, std::span<const std::uint8_t>(row2), 1, 0, nullptr));
  EXPECT_FALSE(pe::filter_score(row, std::nullopt, 1, 5, nullptr));
}

TEST(PngEncoder, FilterChoiceFollowsCandidateOrderAndStrictImprovement) {
  // Two-row L8 images; the filter of the second row is checked. Scores of
  // that row are listed in the order None, Sub, Up, Average, Paeth.
  struct Case {
    Bytes prev, row;
    std::uint64_t scores[5];
    int chosen, chosen_optimised;
  } cases[] = {
      // All but Average tie: None is kept; Average wins only when tried.
      {{0, 0}, {2, 1}, {3, 3, 3, 2, 3}, 0, 3},
      // Up beats None by one; Average ties Up but comes later.
      {{0, 1}, {2, 1}, {3, 3, 2, 2, 3}, 2, 2},
      // Up and Paeth tie at the best score: Up, tried first, stays.
      {{0, 1}, {0, 2}, {2, 2, 1, 2, 1}, 2, 2},
      // Paeth wins by one over Up and Average.
      {{1, 0}, {2, 1}, {3, 3, 2, 2, 1}, 4, 4},
      // The row repeats the one above: Up and Paeth both 0, Up first.
      {{9, 200}, {9, 200}, {65, 74, 0, 101, 0}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.row));
    for (std::uint8_t f = 0; f < 5; ++f)
      EXPECT_EQ(*pe::filter_score(c.row, std::span<const std::uint8_t>(c.prev), 1, f, nullptr),
                c.scores[f])
          << int{f};
    Bytes px = c.prev;
    px.insert(px.end(), c.row.begin(), c.row.end());
    const DecodedImage img = make_image(ImageMode::L8, 2, 2, px);
    EXPECT_EQ(filters_of(encode_ok(img), 3)[1], c.chosen);
    EXPECT_EQ(filters_of(encode_ok(img, optimised()), 3)[1], c.chosen_optimised);
    // Optimise not set (explicitly false) never tries Average.
    PngEncodeOptions off;
    off.optimize = false;
    EXPECT_EQ(filters_of(encode_ok(img, off), 3)[1], c.chosen);
  }
}

TEST(PngEncoder, FilterChoiceOnWholeImages) {
  struct Case {
    const char* what;
    DecodedImage img;
    std::vector<int> filters;
  } cases[] = {
      // First row of equal non-zero bytes: Sub (|v| once) beats None and Up
      // (3|v|) and ties Paeth; the repeated row scores 0 with Up and Paeth.
      {"equal rows", make_image(ImageMode::L8, 3, 2, {200, 200, 200, 200, 200, 200}), {1, 2}},
      // One-byte rows keep None unless Up is strictly lower.
      {"one byte rows", make_image(ImageMode::L8, 1, 3, {5, 5, 7}), {0, 2, 2}},
      {"one byte rows, larger below", make_image(ImageMode::L8, 1, 2, {5, 0}), {0, 0}},
      // Paletted rows are never filtered.
      {"paletted", make_image(ImageMode::P8, 4, 2, {1, 1, 1, 1, 1, 1, 1, 1}), {0, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.img.mode == ImageMode::P8) c.img.palette = ImagePalette{{0, 0, 0, 9, 9, 9}, {}};
    EXPECT_EQ(filters_of(encode_ok(c.img), row_bytes(c.img.mode, c.img.width) + 1), c.filters);
  }
}

TEST(PngEncoder, SixteenBitSamplesAreWrittenBigEndianBeforeFiltering) {
  const auto opts = with_level(PngCompression::NoCompression);
  EXPECT_EQ(scanlines_of(encode_ok(make_image(ImageMode::L16, 1, 1, {0x02, 0x01}), opts)),
            (Bytes{0, 0x01, 0x02}));
  // Two samples: the filter distance is two bytes, so Sub subtracts the
  // previous sample's bytes and wins (7 against 10).
  EXPECT_EQ(scanlines_of(encode_ok(make_image(ImageMode::L16, 2, 1, {0x02, 0x01, 0x04, 0x03}),
                                   opts)),
            (Bytes{1, 0x01, 0x02, 0x02, 0x02}));
}

// --- exact bytes ---

TEST(PngEncoder, SinglePixelFileIsExact) {
  const DecodedImage img = make_image(ImageMode::Rgba8, 1, 1, {1, 2, 3, 4});
  Bytes expected = png_test::signature();
  for (const Bytes& c : {png_test::chunk("IHDR", png_test::ihdr_payload(1, 1, 8, 6)),
                         png_test::chunk("IDAT", png_test::zlib_stored({0, 1, 2, 3, 4})),
                         png_test::chunk("IEND", {})})
    expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(encode_ok(img, with_level(PngCompression::NoCompression)), expected);

  // Default options: signature, IHDR, one IDAT at level 6, IEND and nothing else.
  const Bytes file = encode_ok(img);
  EXPECT_EQ(types_of(file), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_EQ(Bytes(file.begin() + 8, file.begin() + 33),
            png_test::chunk("IHDR", png_test::ihdr_payload(1, 1, 8, 6)));
  const Bytes z = zlib_of(file);
  EXPECT_EQ(Bytes(z.begin(), z.begin() + 2), (Bytes{0x78, 0x9C}));
  EXPECT_EQ(*pe::png_output_len(img, {}, z.size()), file.size());
  EXPECT_EQ(Bytes(file.end() - 12, file.end()),
            (Bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
}

TEST(PngEncoder, AncillaryChunksHaveFixedPayloadsInOrder) {
  DecodedImage img = make_image(ImageMode::P8, 1, 1, {0});
  img.palette = ImagePalette{{1, 2, 3}, {9}};
  PngEncodeOptions all;
  all.gama = all.srgb = all.phys = all.text = all.time = true;
  const Bytes plain = encode_ok(img);
  const Bytes file = encode_ok(img, all);
  EXPECT_EQ(file.size(), plain.size() + 98);
  const auto chunks = chunks_of(file);
  // Colour-space chunks go before the palette, the others after it.
  ASSERT_EQ(types_of(file), (std::vector<std::string>{"IHDR", "gAMA", "sRGB", "PLTE", "tRNS",
                                                      "pHYs", "tEXt", "tIME", "IDAT", "IEND"}));
  EXPECT_EQ(chunks[1].payload, (Bytes{0x00, 0x00, 0xB1, 0x8F}));
  EXPECT_EQ(chunks[2].payload, (Bytes{0x00}));
  EXPECT_EQ(chunks[5].payload, (Bytes{0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}));
  const std::string text = "Comment";
  Bytes text_payload(text.begin(), text.end());
  text_payload.push_back(0);
  for (char ch : std::string("quarne-rs")) text_payload.push_back(static_cast<std::uint8_t>(ch));
  EXPECT_EQ(chunks[6].payload, text_payload);
  EXPECT_EQ(chunks[6].payload.size(), 17u);
  EXPECT_EQ(chunks[7].payload, (Bytes{0x07, 0xEA, 0x07, 0x04, 0, 0, 0}));

  const Bytes grey = encode_ok(make_image(ImageMode::L8, 1, 1, {0}), all);
  EXPECT_EQ(types_of(grey), (std::vector<std::string>{"IHDR", "gAMA", "sRGB", "pHYs", "tEXt",
                                                      "tIME", "IDAT", "IEND"}));

  // Each flag alone adds its own chunk.
  const std::pair<bool PngEncodeOptions::*, std::size_t> one[] = {
      {&PngEncodeOptions::gama, 16}, {&PngEncodeOptions::srgb, 13}, {&PngEncodeOptions::phys, 21},
      {&PngEncodeOptions::text, 29}, {&PngEncodeOptions::time, 19}};
  for (auto [flag, extra] : one) {
    PngEncodeOptions o;
    o.*flag = true;
    EXPECT_EQ(encode_ok(img, o).size(), plain.size() + extra);
  }
}

TEST(PngEncoder, CompressionLevelFromOptions) {
  struct Case {
    PngEncodeOptions options;
    std::uint8_t level;
    Bytes header;
  };
  PngEncodeOptions best_opt = with_level(PngCompression::NoCompression);
  best_opt.optimize = true;
  PngEncodeOptions off = with_level(PngCompression::Best);
  off.optimize = false;
  const Case cases[] = {
      {{}, 6, {0x78, 0x9C}},
      {with_level(PngCompression::NoCompression, 9), 0, {0x78, 0x01}},
      {with_level(PngCompression::Default), 6, {0x78, 0x9C}},
      {with_level(PngCompression::Best), 9, {0x78, 0xDA}},
      {with_level(PngCompression::Level, 1), 1, {0x78, 0x01}},
      {with_level(PngCompression::Level, 4), 4, {0x78, 0x5E}},
      {with_level(PngCompression::Level, 7), 7, {0x78, 0xDA}},
      {best_opt, 9, {0x78, 0xDA}},
      {off, 9, {0x78, 0xDA}},
  };
  const DecodedImage img = sample_image(ImageMode::Rgb8, 5, 4, 3);
  for (const auto& c : cases) {
    EXPECT_EQ(pe::compression_level(c.options), c.level);
    const Bytes z = zlib_of(encode_ok(img, c.options));
    EXPECT_EQ(Bytes(z.begin(), z.begin() + 2), c.header);
  }
  // Level 0 writes stored blocks: here one final block holding all 64 bytes.
  const Bytes z = zlib_of(encode_ok(img, with_level(PngCompression::NoCompression)));
  EXPECT_EQ(Bytes(z.begin() + 2, z.begin() + 7), (Bytes{0x01, 64, 0, 0xBF, 0xFF}));

  auto bad = pe::encode(img, with_level(PngCompression::Level, 10));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CodecError::Kind::Parameter);
  EXPECT_EQ(bad.error().message, "invalid compression input: compression level is outside 0..=9");
}

// --- refusals and limits ---

TEST(PngEncoder, RefusesModesPngCannotHold) {
  for (ImageMode m : {ImageMode::Cmyk8, ImageMode::La16, ImageMode::Rgb16, ImageMode::Rgba16,
                      ImageMode::Rgb32F, ImageMode::Rgba32F, ImageMode::F32, ImageMode::I32}) {
    const DecodedImage img = make_image(m, 2, 1, Bytes(2 * bytes_per_pixel(m), 0));
    ASSERT_TRUE(img.validate());
    auto r = pe::encode(img, {});
    ASSERT_FALSE(r) << debug_name(m);
    EXPECT_EQ(r.error().kind, CodecError::Kind::Unsupported);
    EXPECT_EQ(r.error().message, "PNG cannot encode this image mode");
  }
  auto entry = encode_default(make_image(ImageMode::Cmyk8, 1, 1, Bytes(4, 0)), ImageFormat::Png);
  ASSERT_FALSE(entry);
  EXPECT_NE(entry.error().display().find("encode: PNG cannot encode this image mode"),
            std::string::npos)
      << entry.error().display();
}

TEST(PngEncoder, InvalidImagesFailValidation) {
  auto empty = pe::encode(make_image(ImageMode::Rgb8, 0, 0, {}), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, CodecError::Kind::Dimensions);
  EXPECT_EQ(empty.error().message, "decoded dimensions and pixel byte length do not agree");

  DecodedImage outside = make_image(ImageMode::P8, 2, 1, {0, 2});
  outside.palette = ImagePalette{{1, 2, 3, 4, 5, 6}, {}};
  auto r = pe::encode(outside, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::Parameter);
  EXPECT_EQ(r.error().message, "palette index is outside the retained palette");
}

TEST(PngEncoder, OutputLength) {
  const DecodedImage rgba = make_image(ImageMode::Rgba8, 1, 1, {1, 2, 3, 4});
  DecodedImage bare = make_image(ImageMode::P8, 1, 1, {0});
  DecodedImage keyed = bare;
  keyed.palette = ImagePalette{Bytes(48, 1), {1, 2, 3}};
  PngEncodeOptions all;
  all.gama = all.srgb = all.phys = all.text = all.time = true;
  const std::uint64_t max_chunk = 2'147'483'647;
  struct Case {
    const DecodedImage* img;
    PngEncodeOptions options;
    std::uint64_t compressed, expected;
  } cases[] = {
      {&rgba, {}, 11, 8 + 25 + 11 + 12 + 12},
      {&bare, {}, 11, 8 + 25 + 780 + 11 + 12 + 12},
      {&keyed, {}, 11, 8 + 25 + 60 + 15 + 11 + 12 + 12},
      {&rgba, all, 11, 8 + 25 + 98 + 11 + 12 + 12},
      {&rgba, {}, max_chunk, 8 + 25 + max_chunk + 12 + 12},
      {&rgba, {}, max_chunk + 1, 8 + 25 + max_chunk + 1 + 24 + 12},
  };
  for (const auto& c : cases) EXPECT_EQ(*pe::png_output_len(*c.img, c.options, c.compressed), c.expected);
  auto over = pe::png_output_len(rgba, {}, std::numeric_limits<std::uint64_t>::max() - 40);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, CodecError::Kind::Dimensions);
  EXPECT_EQ(over.error().message, "PNG output length overflows");
}

TEST(PngEncoder, WriteEncodedAppendsAndHonoursTheOutputLimit) {
  const DecodedImage img = sample_image(ImageMode::Rgb8, 9, 7, 12);
  const Bytes file = encode_ok(img);

  Bytes out = {'x', 'y'};
  auto n = pe::write_encoded(img, {}, nullptr, std::nullopt, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, file.size());
  EXPECT_EQ(Bytes(out.begin() + 2, out.end()), file);
  EXPECT_EQ(out[0], 'x');

  Bytes exact;
  EXPECT_EQ(*pe::write_encoded(img, {}, nullptr, pe::OutputLimit{file.size(), CodecOperation::StillEncode},
                               exact),
            file.size());
  EXPECT_EQ(exact, file);

  Bytes refused;
  auto r = pe::write_encoded(img, {}, nullptr,
                             pe::OutputLimit{file.size() - 1, CodecOperation::SequenceEncode}, refused);
  ASSERT_FALSE(r);
  EXPECT_TRUE(refused.empty());
  ASSERT_EQ(r.error().kind, CodecError::Kind::LimitExceeded);
  const ImageError& e = *r.error().limit;
  EXPECT_EQ(e.kind, ImageError::Kind::LimitExceeded);
  EXPECT_EQ(e.format, ImageFormat::Png);
  EXPECT_EQ(e.operation, CodecOperation::SequenceEncode);
  EXPECT_EQ(e.resource, ResourceLimit::EncodedOutputBytes);
  EXPECT_EQ(e.maximum, file.size() - 1);
  EXPECT_EQ(e.observed, file.size());
}

TEST(PngEncoder, WorkTokenChangesNothingButCanStopTheEncode) {
  const DecodedImage img = sample_image(ImageMode::La8, 700, 3, 4);  // rows of 1400 bytes
  const Bytes file = encode_ok(img);

  WorkToken counting = WorkToken::unlimited();
  auto with = pe::encode_with_token(img, {}, counting);
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, file);
  const std::uint64_t checks = counting.cells->steps;
  EXPECT_GT(checks, 0u);

  // A budget one short fails on the very last check, the CRC of IEND; the
  // bytes before it stay in the output vector.
  WorkToken short_budget = WorkToken::limited(checks - 1, ResourceLimit::EncodeWorkUnits);
  Bytes partial;
  auto r = pe::write_encoded(img, {}, &short_budget, std::nullopt, partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::WorkBudgetExceeded);
  EXPECT_EQ(r.error().maximum, checks - 1);
  EXPECT_EQ(r.error().observed, checks);
  EXPECT_EQ(partial, Bytes(file.begin(), file.end() - 4));

  WorkToken exact = WorkToken::limited(checks, ResourceLimit::EncodeWorkUnits);
  EXPECT_EQ(*pe::encode_with_token(img, {}, exact), file);

  WorkToken none = WorkToken::limited(0, ResourceLimit::EncodeWorkUnits);
  auto zero = pe::encode_with_token(img, {}, none);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().observed, 1u);

  WorkToken cancelled;
  cancelled.cancel();
  auto c = pe::encode_with_token(img, {}, cancelled);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, CodecError::Kind::Cancelled);
}

TEST(PngEncoder, EntryPointWritesPng) {
  const DecodedImage img = sample_image(ImageMode::Rgb8, 20, 11, 8);
  auto bytes = encode_default(img, ImageFormat::Png);
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, encode_ok(img));
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->format, ImageFormat::Png);
  EXPECT_EQ(back->image.pixels, img.pixels);

  PngEncodeOptions o;
  o.text = true;
  auto policy = encode_with_policy(img, ImageFormat::Png, o, EncodePolicy{std::nullopt, 1u << 20});
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, encode_ok(img, o));
}

// --- an outside checker ---

bool have_tool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run_command(const std::string& cmd, bool& ok) {
  std::string out;
  ok = false;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ok = pclose(p) == 0;
  }
  return out;
}

// What a reader should deliver: raw samples of the given ImageMagick output
// format. Grey and palette images widen to RGBA; 16-bit grey stays grey,
// most significant byte first.
struct Expectation {
  std::string format;
  Bytes samples;
};

Expectation expected_samples(const DecodedImage& img) {
  Bytes out;
  auto grey = [&](std::uint8_t v, std::uint8_t a) { out.insert(out.end(), {v, v, v, a}); };
  const std::size_t n = std::size_t{img.width} * img.height;
  switch (img.mode) {
    case ImageMode::L1: {
      const std::size_t row = (img.width + 7) / 8;
      for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x)
          grey((img.pixels[y * row + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0, 255);
      break;
    }
    case ImageMode::P8:
      for (std::uint8_t i : img.pixels) {
        for (int k = 0; k < 3; ++k) out.push_back(img.palette ? img.palette->rgb[3 * i + k] : 0);
        out.push_back(img.palette && i < img.palette->alpha.size() ? img.palette->alpha[i] : 255);
      }
      break;
    case ImageMode::L16:
      for (std::size_t i = 0; i < img.pixels.size(); i += 2)
        out.insert(out.end(), {img.pixels[i + 1], img.pixels[i]});
      return {"-depth 16 -endian MSB gray:-", out};
    case ImageMode::L8:
      for (std::uint8_t v : img.pixels) grey(v, 255);
      break;
    case ImageMode::La8:
      for (std::size_t i = 0; i < n; ++i) grey(img.pixels[2 * i], img.pixels[2 * i + 1]);
      break;
    case ImageMode::Rgb8:
      for (std::size_t i = 0; i < n; ++i)
        out.insert(out.end(), {img.pixels[3 * i], img.pixels[3 * i + 1], img.pixels[3 * i + 2], 255});
      break;
    default: out = img.pixels;
  }
  return {"-depth 8 rgba:-", out};
}

// The ImageMagick converter under its versioned name.
std::string find_converter() {
  for (const char* name : {"convert-im6.q16", "convert-im6", "convert-im7.q16"})
    if (have_tool(name)) return name;
  return {};
}

TEST(PngEncoder, FilesPassAnOutsideChecker) {
  if (!have_tool("identify")) GTEST_SKIP() << "ImageMagick is not installed";
  const std::string converter = find_converter();
  PngEncodeOptions all;
  all.gama = all.srgb = all.phys = all.text = all.time = true;
  struct Case {
    const char* name;
    DecodedImage img;
    PngEncodeOptions options;
  } cases[] = {
      {"l1", sample_image(ImageMode::L1, 13, 9, 1), {}},
      {"p8", sample_image(ImageMode::P8, 31, 7, 2), all},
      {"p8_bare", make_image(ImageMode::P8, 3, 3, Bytes(9, 4)), {}},
      {"l16", sample_image(ImageMode::L16, 17, 5, 3), with_level(PngCompression::NoCompression)},
      {"l8", sample_image(ImageMode::L8, 50, 20, 7), with_level(PngCompression::Level, 1)},
      {"la8", sample_image(ImageMode::La8, 40, 40, 4), optimised()},
      {"rgb8", sample_image(ImageMode::Rgb8, 64, 33, 5), with_level(PngCompression::Level, 2)},
      {"rgba8", sample_image(ImageMode::Rgba8, 120, 80, 6), all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = ::testing::TempDir() + "kestrine_png_" + c.name + ".png";
    const Bytes file = encode_ok(c.img, c.options);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // Any warning (CRC, chunk order, zlib trailer) fails the check.
    bool ok = false;
    const std::string info =
        run_command("identify -regard-warnings -format '%w %h %m' '" + path + "' 2>&1", ok);
    EXPECT_TRUE(ok) << info;
    EXPECT_EQ(info, std::to_string(c.img.width) + " " + std::to_string(c.img.height) + " PNG");
    if (!converter.empty()) {
      const Expectation e = expected_samples(c.img);
      const std::string raw =
          run_command(converter + " '" + path + "' " + e.format + " 2>/dev/null", ok);
      EXPECT_TRUE(ok);
      EXPECT_TRUE(Bytes(raw.begin(), raw.end()) == e.samples) << "pixels differ";
    }
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace kestrine::png_encoder_test

namespace kestrine::png_encoder_test {
namespace {

// A photo-like image (smooth ramps, an edge, noise) of several row bands:
// the rows filtered in parallel give the bytes of the row-by-row path (the
// token form), and both keep the bytes recorded for this image.
TEST(PngEncoder, BandsGiveTheRecordedBytes) {
  const std::uint32_t w = 300, h = 200;
  Bytes px(std::size_t{w} * h * 4);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (unsigned c = 0; c < 4; ++c) {
        seed = seed * 1664525u + 1013904223u;
        const unsigned ramp = x * (c + 1) / 3 + y / 2 + (x > 150 ? 90 : 0);
        px[(std::size_t{y} * w + x) * 4 + c] = static_cast<std::uint8_t>(ramp + (seed >> 29));
      }
  const DecodedImage img = make_image(ImageMode::Rgba8, w, h, px);
  struct Case {
    std::uint8_t level;
    std::size_t size;
    std::uint64_t hash;
  };
  const Case cases[] = {{1, 199458, 0x6ae7cfb833078f4dull},
                        {6, 125316, 0x3efb9ebbdf3c60c4ull},
                        {9, 114014, 0x4373442f80b422f6ull}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.level});
    PngEncodeOptions o;
    o.compression = PngCompression::Level;
    o.level = c.level;
    auto bands = pe::encode(img, o);
    WorkToken token;
    auto rows = pe::encode_with_token(img, o, token);
    ASSERT_TRUE(bands);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*bands, *rows);
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::uint8_t b : *bands) hash = (hash ^ b) * 0x100000001b3ull;
    EXPECT_EQ(bands->size(), c.size);
    EXPECT_EQ(hash, c.hash);
  }
}

}  // namespace
}  // namespace kestrine::png_encoder_test
