#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrine/codecs/png/decode.h"
#include "kestrine/lib.h"
#include "png_test_util.h"

namespace kestrine::png_decode_test {
namespace {

using namespace png_test;
using codecs::png::PngDecoded;

struct Layout {
  int ct, depth;
  ImageMode mode;
  ColorType color;
};
const Layout LAYOUTS[] = {
    {0, 1, ImageMode::L1, ColorType::L8},     {0, 2, ImageMode::L8, ColorType::L8},
    {0, 4, ImageMode::L8, ColorType::L8},     {0, 8, ImageMode::L8, ColorType::L8},
    {0, 16, ImageMode::L16, ColorType::L16},  {2, 8, ImageMode::Rgb8, ColorType::Rgb8},
    {2, 16, ImageMode::Rgb8, ColorType::Rgb8}, {3, 1, ImageMode::P8, ColorType::L8},
    {3, 2, ImageMode::P8, ColorType::L8},     {3, 4, ImageMode::P8, ColorType::L8},
    {3, 8, ImageMode::P8, ColorType::L8},     {4, 8, ImageMode::La8, ColorType::La8},
    {4, 16, ImageMode::Rgba8, ColorType::Rgba8}, {6, 8, ImageMode::Rgba8, ColorType::Rgba8},
    {6, 16, ImageMode::Rgba8, ColorType::Rgba8},
};

CodecResult<PngDecoded> run(const Bytes& file, const WorkToken* token = nullptr) {
  return codecs::png::decode::decode(file, token);
}

std::vector<std::string> codes(const std::vector<Diagnostic>& d) {
  std::vector<std::string> out;
  for (const auto& x : d) out.emplace_back(x.code);
  return out;
}

std::string public_error(const CodecError& e) {
  return CodecError(e).context("decode").into_image_error_with_mode(ImageFormat::Png,
                                                                    CodecStage::StillDecode)
      .display();
}

TEST(PngDecode, EveryColourTypeDepthAndInterlace) {
  const std::pair<int, int> sizes[] = {{1, 1}, {3, 3}, {9, 5}, {17, 11}, {33, 2}};
  int seed = 0;
  for (const Layout& l : LAYOUTS) {
    for (bool interlaced : {false, true}) {
      for (auto [w, h] : sizes) {
        ++seed;
        const int entries = l.ct == 3 ? std::min(256, 1 << l.depth) - (seed % 2) : 0;
        Samples s = random_samples(w, h, l.ct, l.depth, seed, entries);
        std::vector<Bytes> extra;
        Bytes plte, trns;
        if (l.ct == 3) {
          for (int i = 0; i < entries * 3; ++i) plte.push_back(static_cast<std::uint8_t>(i * 7));
          trns = {10, 20, 30};
          trns.resize(std::min(3, entries));
          extra = {chunk("PLTE", plte), chunk("tRNS", trns)};
        }
        const Bytes file = png_file(s, interlaced, extra, seed);
        SCOPED_TRACE(testing::Message() << "ct " << l.ct << " depth " << l.depth << " interlaced "
                                        << interlaced << " " << w << "x" << h);
        auto r = run(file);
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(r->image.pixels, expected_pixels(s));
        EXPECT_EQ(r->image.mode, l.mode);
        EXPECT_EQ(r->image.color_type, l.color);
        EXPECT_EQ(r->image.width, static_cast<std::uint32_t>(w));
        EXPECT_EQ(r->image.height, static_cast<std::uint32_t>(h));
        EXPECT_EQ(r->consumed, file.size());
        EXPECT_TRUE(r->diagnostics.empty()) << codes(r->diagnostics).front();
        EXPECT_TRUE(r->image.validate());
        if (l.ct == 3) {
          ASSERT_TRUE(r->image.palette);
          EXPECT_EQ(r->image.palette->rgb, plte);
          EXPECT_EQ(r->image.palette->alpha, trns);
          EXPECT_EQ(r->image.source.alpha_mode, AlphaMode::Straight);
        } else {
          EXPECT_FALSE(r->image.palette);
          const bool alpha = l.ct == 4 || l.ct == 6;
          EXPECT_EQ(r->image.source.alpha_mode.has_value(), alpha);
        }
      }
    }
  }
}

// Images whose rows outgrow the inflater's window, with their data spread
// over many IDAT chunks, decode row by row to the same pixels.
TEST(PngDecode, LargeRowsAcrossManyIdatChunks) {
  const Layout* picks[] = {&LAYOUTS[0], &LAYOUTS[4], &LAYOUTS[5], &LAYOUTS[10], &LAYOUTS[12], &LAYOUTS[14]};
  int seed = 100;
  for (const Layout* l : picks) {
    for (bool interlaced : {false, true}) {
      for (auto [w, h] : {std::pair{700, 130}, std::pair{9000, 3}}) {
        const int entries = l->ct == 3 ? 256 : 0;
        Samples s = random_samples(w, h, l->ct, l->depth, ++seed, entries);
        const Bytes file = split_idat(png_file(s, interlaced, {}, seed), 8191);
        SCOPED_TRACE(testing::Message() << "ct " << l->ct << " depth " << l->depth << " interlaced "
                                        << interlaced << " " << w << "x" << h);
        auto r = run(file);
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(r->image.pixels, expected_pixels(s));
      }
    }
  }
}

// Images of several megabytes are unfiltered by a pool task while the
// inflater goes on; the pixels and the errors are those of the plain path.
TEST(PngDecode, LargeImagesUnfilteredAlongsideInflation) {
  struct Case {
    int ct, depth;
    bool interlaced;
  };
  for (const Case c : {Case{6, 8, false}, Case{6, 16, false}, Case{2, 8, true}, Case{0, 1, false}}) {
    const int w = c.depth == 1 ? 8000 : 1024, h = c.depth == 1 ? 2100 : 700;
    SCOPED_TRACE(testing::Message() << "ct " << c.ct << " depth " << c.depth);
    Samples s = random_samples(w, h, c.ct, c.depth, 7 + c.ct + c.depth);
    Bytes lines = scanlines(s, c.interlaced, c.depth);
    auto r = run(split_idat(png_file(s, c.interlaced, {}, c.depth), 100000));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->image.pixels, expected_pixels(s));
    // A bad filter type deep in the image fails, after the whole stream
    // has been checked.
    if (!c.interlaced) {
      const std::size_t stride = lines.size() / h;
      lines[stride * (h - 3)] = 7;
      Bytes f = signature();
      append(f, chunk("IHDR", ihdr_payload(w, h, c.depth, c.ct, 0)));
      append(f, chunk("IDAT", zlib_stored(lines)));
      append(f, chunk("IEND", {}));
      auto bad = run(f);
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().message, "PNG scanline uses an invalid filter");
      f[f.size() - 12 - 4 - 5] ^= 1;  // now the Adler-32 is wrong as well: that comes first
      bad = run(f);
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().message,
                "decode PNG zlib stream: invalid compressed stream: zlib Adler-32 checksum does not match");
    }
  }
}

TEST(PngDecode, SampleConversionsByHand) {
  struct Case {
    int ct, depth, w;
    std::vector<std::uint16_t> samples;
    Bytes expect;
  };
  const std::vector<Case> cases = {
      {0, 2, 4, {0, 1, 2, 3}, {0, 85, 170, 255}},
      {3, 2, 4, {0, 1, 2, 3}, {0, 1, 2, 3}},
      {0, 4, 2, {1, 15}, {17, 255}},
      {0, 16, 1, {0x1234}, {0x34, 0x12}},
      {2, 16, 1, {0x1234, 0xFFFF, 0x00FF}, {0x12, 0xFF, 0x00}},
      {4, 16, 1, {0xABCD, 0x1234}, {0xAB, 0xAB, 0xAB, 0x12}},
      {0, 1, 9, {0, 0, 0, 0, 0, 0, 0, 1, 1}, {0x01, 0x80}},
  };
  for (const Case& c : cases) {
    Samples s{c.w, 1, c.ct, c.depth, c.samples};
    std::vector<Bytes> extra;
    if (c.ct == 3) extra = {chunk("PLTE", Bytes(12, 0))};
    auto r = run(png_file(s, false, extra));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->image.pixels, c.expect) << c.ct << "/" << c.depth;
  }
}

TEST(PngDecode, OneBitPaddingBitsAreIgnored) {
  // A 3-pixel row whose unused low bits are set in the file.
  Bytes rows = {0, 0b10111111};
  Bytes f = signature();
  append(f, chunk("IHDR", ihdr_payload(3, 1, 1, 0)));
  append(f, chunk("IDAT", zlib_stored(rows)));
  append(f, chunk("IEND", {}));
  auto r = run(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->image.pixels, Bytes{0b10100000});
}

Bytes with_idat_data(const Bytes& header_payload, const Bytes& raw, bool iend = true) {
  Bytes f = signature();
  append(f, chunk("IHDR", header_payload));
  append(f, chunk("IDAT", zlib_stored(raw)));
  if (iend) append(f, chunk("IEND", {}));
  return f;
}

TEST(PngImageData, DecompressedLengthAndFilters) {
  const Bytes hdr = ihdr_payload(2, 2, 8, 0);
  // Exact: 2 rows of filter byte + 2 samples; the second row adds the one above.
  auto ok = run(with_idat_data(hdr, {0, 1, 2, 2, 5, 5}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->image.pixels, (Bytes{1, 2, 6, 7}));

  auto longer = run(with_idat_data(hdr, {0, 1, 2, 0, 3, 4, 99}));
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->image.pixels, (Bytes{1, 2, 3, 4}));
  ASSERT_EQ(codes(longer->diagnostics), std::vector<std::string>{"png_oversized_scanline"});
  EXPECT_EQ(longer->diagnostics[0].offset, 33u);

  auto shorter = run(with_idat_data(hdr, {0, 1, 2, 0, 3}));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message, "PNG image data has an unexpected decompressed length");

  auto bad_filter = run(with_idat_data(hdr, {0, 1, 2, 5, 3, 4}));
  ASSERT_FALSE(bad_filter);
  EXPECT_EQ(bad_filter.error().message, "PNG scanline uses an invalid filter");
}

TEST(PngImageData, InterlacedSmallImagesUseOnlyTheirPasses) {
  // 1x1 interlaced: only the first pass, S = 2.
  auto one = run(with_idat_data(ihdr_payload(1, 1, 8, 0, 1), {0, 42}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->image.pixels, Bytes{42});
  // 3x3 grey: passes 1x1, -, -, 1x1, 2x1, 1x2, 3x1 -> S = 15.
  Bytes raw = {0, 1, 0, 2, 0, 3, 4, 0, 5, 0, 6, 0, 7, 8, 9};
  ASSERT_EQ(raw.size(), 15u);
  auto nine = run(with_idat_data(ihdr_payload(3, 3, 8, 0, 1), raw));
  ASSERT_TRUE(nine) << nine.error().debug();
  // Pass 1 (0,0); pass 4 (2,0); pass 5 (0,2),(2,2); pass 6 (1,0),(1,2); pass 7 row 1.
  EXPECT_EQ(nine->image.pixels, (Bytes{1, 5, 2, 7, 8, 9, 3, 6, 4}));
}

TEST(PngDecode, PaletteRules) {
  Samples s{2, 1, 3, 8, {0, 1}};
  auto seven = run(png_file(s, false, {chunk("PLTE", Bytes(7, 9))}));
  ASSERT_TRUE(seven);
  ASSERT_TRUE(seven->image.palette);
  EXPECT_EQ(seven->image.palette->rgb.size(), 6u);
  EXPECT_EQ(codes(seven->diagnostics), std::vector<std::string>{"png_partial_plte"});

  auto big = run(png_file(s, false, {chunk("PLTE", Bytes(771, 1))}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "PNG palette is invalid");

  // Empty PLTE with a 4-byte tRNS.
  auto empty = run(png_file(s, false, {chunk("PLTE", {}), chunk("tRNS", Bytes(4, 1))}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(codes(empty->diagnostics),
            (std::vector<std::string>{"png_empty_plte", "png_trns_overlong"}));
  EXPECT_FALSE(empty->image.palette);

  auto none = run(png_file(s, false));
  ASSERT_TRUE(none);
  ASSERT_EQ(codes(none->diagnostics), std::vector<std::string>{"png_missing_plte"});
  EXPECT_EQ(none->diagnostics[0].offset, 33u);

  auto trns_only = run(png_file(s, false, {chunk("tRNS", {5})}));
  ASSERT_TRUE(trns_only);
  ASSERT_EQ(codes(trns_only->diagnostics), std::vector<std::string>{"png_trns_without_plte"});
  EXPECT_EQ(trns_only->diagnostics[0].offset, 33u);

  auto twice = run(png_file(s, false, {chunk("PLTE", Bytes(6, 1)), chunk("PLTE", Bytes(9, 2))}));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->image.palette->rgb, Bytes(6, 1));
  ASSERT_EQ(codes(twice->diagnostics), std::vector<std::string>{"png_duplicate_plte"});
  EXPECT_EQ(twice->diagnostics[0].offset, 33u + 18);

  // An index past the retained palette fails validation at the entry point.
  Samples wide{2, 1, 3, 8, {0, 3}};
  auto out = decode(png_file(wide, false, {chunk("PLTE", Bytes(6, 1))}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "invalid image parameter: palette index is outside the retained palette");
}

TEST(PngDecode, ColourKeyOfGreyAndRgbIsNotApplied) {
  Samples s{1, 1, 2, 8, {1, 2, 3}};
  auto r = run(png_file(s, false, {chunk("tRNS", {0, 1, 0, 2, 0, 3})}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->image.pixels, (Bytes{1, 2, 3}));
  EXPECT_TRUE(r->image.metadata.empty());
  EXPECT_TRUE(r->diagnostics.empty());
  EXPECT_FALSE(r->image.source.alpha_mode);
}

Bytes simple_idat() { return chunk("IDAT", zlib_stored({0, 7})); }
Bytes grey1x1(const std::vector<Bytes>& before, const std::vector<Bytes>& after = {},
              bool iend = true) {
  Bytes f = signature();
  append(f, chunk("IHDR", ihdr_payload(1, 1, 8, 0)));
  for (const Bytes& c : before) append(f, c);
  append(f, simple_idat());
  for (const Bytes& c : after) append(f, c);
  if (iend) append(f, chunk("IEND", {}));
  return f;
}

TEST(PngDecode, CrcPolicy) {
  const Bytes text = chunk("tEXt", {'k', 0, 'v'}, true);
  auto before = run(grey1x1({text}));
  ASSERT_FALSE(before);
  ASSERT_EQ(before.error().kind, CodecError::Kind::At);
  EXPECT_EQ(before.error().offset, 33u);
  EXPECT_EQ(before.error().identity, "png_chunk");
  EXPECT_EQ(before.error().inner->message, "PNG chunk CRC does not match");

  auto after = run(grey1x1({}, {text}));
  ASSERT_TRUE(after);
  EXPECT_EQ(codes(after->diagnostics),
            (std::vector<std::string>{"png_post_idat_crc", "png_ancillary_after_idat"}));
  ASSERT_EQ(after->image.metadata.size(), 1u);
  EXPECT_EQ(after->image.metadata[0].key, (Bytes{'t', 'E', 'X', 't'}));
  EXPECT_EQ(after->image.metadata[0].value, (Bytes{'k', 0, 'v'}));

  Bytes f = signature();
  append(f, chunk("IHDR", ihdr_payload(1, 1, 8, 0)));
  append(f, chunk("IDAT", zlib_stored({0, 7}), true));
  append(f, chunk("IEND", {}, true));
  auto idat = run(f);
  ASSERT_TRUE(idat);
  EXPECT_EQ(idat->image.pixels, Bytes{7});
  EXPECT_EQ(codes(idat->diagnostics), (std::vector<std::string>{"png_IDAT_crc", "png_IEND_crc"}));

  Bytes bad_ihdr = signature();
  append(bad_ihdr, chunk("IHDR", ihdr_payload(1, 1, 8, 0), true));
  auto h = run(bad_ihdr);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().offset, 8u);
}

TEST(PngDecode, TruncationAndEndOfInput) {
  const Bytes full = grey1x1({});
  // Ends right after IDAT: decodes, with png_missing_iend at the end.
  Bytes no_iend = grey1x1({}, {}, false);
  auto r = run(no_iend);
  ASSERT_TRUE(r);
  ASSERT_EQ(codes(r->diagnostics), std::vector<std::string>{"png_missing_iend"});
  EXPECT_EQ(r->diagnostics[0].offset, no_iend.size());
  EXPECT_EQ(r->consumed, no_iend.size());

  // Trailing bytes are not consumed; the entry point reports them.
  Bytes trailing = full;
  append(trailing, Bytes(10, 0xEE));
  auto t = run(trailing);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->consumed, full.size());
  auto outcome = decode(trailing);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->diagnostics.size(), 1u);
  EXPECT_EQ(outcome->diagnostics[0].code, "trailing_input");
  EXPECT_EQ(outcome->diagnostics[0].offset, full.size());
  EXPECT_EQ(outcome->diagnostics[0].diagnostic_class, DiagnosticClass::TrailingInput);
  EXPECT_EQ(outcome->diagnostics[0].stage, CodecStage::StillDecode);

  // Every prefix of a valid file fails cleanly or decodes.
  for (std::size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + n);
    auto c = run(cut);
    if (n == full.size() - 12) {  // exactly before IEND
      EXPECT_TRUE(c);
      continue;
    }
    ASSERT_FALSE(c) << n;
    const auto kind = c.error().kind == CodecError::Kind::At ? c.error().inner->kind : c.error().kind;
    EXPECT_TRUE(kind == CodecError::Kind::NeedMoreData || kind == CodecError::Kind::Malformed) << n;
  }

  Bytes only_ihdr = signature();
  append(only_ihdr, chunk("IHDR", ihdr_payload(1, 1, 8, 0)));
  auto no_data = run(only_ihdr);
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error().kind, CodecError::Kind::NeedMoreData);
  EXPECT_EQ(no_data.error().message, "PNG contains no image data");
  EXPECT_EQ(no_data.error().minimum, only_ihdr.size() + 8);
  append(only_ihdr, chunk("IEND", {}));
  auto ended = run(only_ihdr);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, CodecError::Kind::Malformed);

  auto sig = run(Bytes{0x89, 'P', 'N'});
  EXPECT_EQ(sig.error().message, "PNG signature is missing or invalid");
  auto missing = run(signature());
  EXPECT_EQ(missing.error().kind, CodecError::Kind::NeedMoreData);
  EXPECT_EQ(missing.error().message, "PNG is missing its IHDR chunk");
  EXPECT_EQ(missing.error().minimum, 16u);
}

TEST(PngDecode, ZlibStreamCutShort) {
  Bytes stream = zlib_stored({0, 7});
  stream.resize(stream.size() - 6);  // loses the stored byte and part of the trailer region
  Bytes f = signature();
  append(f, chunk("IHDR", ihdr_payload(1, 1, 8, 0)));
  append(f, chunk("IDAT", stream));
  auto open = run(f);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().kind, CodecError::Kind::NeedMoreData);
  EXPECT_EQ(open.error().minimum, f.size() + 8);
  EXPECT_EQ(open.error().message,
            "decode PNG zlib stream: invalid compressed stream: DEFLATE bit read exceeds the input");
  append(f, chunk("IEND", {}));
  auto closed = run(f);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, CodecError::Kind::Malformed);
  EXPECT_EQ(public_error(closed.error()),
            "malformed Png image data: decode: decode PNG zlib stream: invalid compressed "
            "stream: DEFLATE bit read exceeds the input");
}

TEST(PngDecode, HeaderChecks) {
  struct Case {
    Bytes ihdr;
    std::string message;
    CodecError::Kind kind;
  };
  Bytes compression1 = ihdr_payload(1, 1, 8, 0);
  compression1[10] = 1;
  const std::vector<Case> cases = {
      {ihdr_payload(1, 1, 8, 0, 2), "PNG IHDR fields are invalid", CodecError::Kind::Malformed},
      {ihdr_payload(0, 1, 8, 0), "PNG IHDR fields are invalid", CodecError::Kind::Malformed},
      {ihdr_payload(17896, 10000, 8, 0), "PNG dimensions exceed Quarne's decompression-bomb limit",
       CodecError::Kind::Dimensions},
      {ihdr_payload(0xFFFFFFFF, 0xFFFFFFFF, 16, 6),
       "PNG dimensions exceed Quarne's decompression-bomb limit", CodecError::Kind::Dimensions},
      {ihdr_payload(1, 1, 16, 3), "PNG color type and bit depth are incompatible",
       CodecError::Kind::Malformed},
      {ihdr_payload(1, 1, 8, 5), "PNG color type and bit depth are incompatible",
       CodecError::Kind::Malformed},
      {Bytes(12, 1), "PNG IHDR chunk has an invalid type or length", CodecError::Kind::Malformed},
  };
  for (const Case& c : cases) {
    Bytes f = signature();
    append(f, chunk("IHDR", c.ihdr));
    append(f, simple_idat());
    auto r = run(f);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, c.kind);
  }
  Bytes f = signature();
  append(f, chunk("IHDR", compression1));
  append(f, simple_idat());
  EXPECT_TRUE(run(f));
}

TEST(PngDecode, BombWithTinyDataAllocatesNothingLarge) {
  // 17895 x 10000 RGBA 16-bit passes the limit; the data is far too short.
  Bytes f = signature();
  append(f, chunk("IHDR", ihdr_payload(17895, 10000, 16, 6)));
  append(f, chunk("IDAT", zlib_stored(Bytes(100, 0))));
  append(f, chunk("IEND", {}));
  auto r = run(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "PNG image data has an unexpected decompressed length");
}

TEST(PngDecode, ChunkClassification) {
  const Bytes payload = {1, 2, 3};
  auto r = run(grey1x1({chunk("ABCD", payload), chunk("abcd", payload), chunk("abcD", payload),
                        chunk("abCd", payload), chunk("IHDR", ihdr_payload(2, 2, 8, 0))}));
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_EQ(r->image.opaque_blocks.size(), 3u);
  EXPECT_EQ(r->image.opaque_blocks[0].key, (Bytes{'a', 'b', 'c', 'd'}));
  EXPECT_EQ(r->image.opaque_blocks[0].kind, 1);
  EXPECT_EQ(r->image.opaque_blocks[1].kind, 0);
  EXPECT_EQ(r->image.opaque_blocks[2].payload, payload);
  // Third letter lower case on "abcd" and "abcD".
  EXPECT_EQ(codes(r->diagnostics),
            (std::vector<std::string>{"png_reserved_bit", "png_reserved_bit"}));
}

TEST(PngDecode, ColourChunks) {
  Bytes chrm;
  for (std::uint32_t v = 1; v <= 8; ++v) append(chrm, be32(v * 1000));
  Bytes iccp = {'s', 'R', 'G', 'B', 0, 0};
  append(iccp, {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  auto r = run(grey1x1({chunk("gAMA", be32(45455)), chunk("gAMA", be32(1)), chunk("sRGB", {4}),
                        chunk("sRGB", {3}), chunk("cHRM", chrm), chunk("iCCP", iccp),
                        chunk("tIME", {7, 0xEA, 1, 1, 0, 0, 0})}));
  ASSERT_TRUE(r) << r.error().debug();
  const SourceColor& c = r->image.source_color;
  EXPECT_EQ(c.gamma, 45455u);
  EXPECT_EQ(c.srgb_intent, 3);
  ASSERT_TRUE(c.chromaticities);
  EXPECT_EQ((*c.chromaticities)[7], 8000u);
  ASSERT_TRUE(c.icc);
  EXPECT_EQ(c.icc->name, (Bytes{'s', 'R', 'G', 'B'}));
  EXPECT_EQ(c.icc->data, Bytes(iccp.begin() + 5, iccp.end()));
  ASSERT_EQ(r->image.metadata.size(), 3u);
  EXPECT_EQ(r->image.metadata[0].key, (Bytes{'g', 'A', 'M', 'A'}));
  EXPECT_EQ(r->image.metadata[0].value, be32(1));
  EXPECT_EQ(r->image.metadata[1].key, (Bytes{'s', 'R', 'G', 'B'}));
  EXPECT_EQ(r->image.metadata[2].key, (Bytes{'t', 'I', 'M', 'E'}));
}

TEST(PngDecode, CompressedMetadata) {
  const Bytes good = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  Bytes ztxt_bad_method = {'k', 0, 1};
  append(ztxt_bad_method, good);
  auto method = run(grey1x1({chunk("zTXt", ztxt_bad_method)}));
  ASSERT_FALSE(method);
  EXPECT_EQ(method.error().kind, CodecError::Kind::At);
  EXPECT_EQ(method.error().offset, 33u);
  EXPECT_EQ(method.error().inner->message, "PNG png_zTXt compression method is unsupported");

  Bytes ztxt_ok = {'k', 0, 0};
  append(ztxt_ok, good);
  const Bytes ztxt_garbage = {'k', 0, 0, 1, 2, 3, 4, 5, 6};
  Bytes itxt_plain = {'k', 0, 0, 0, 'e', 'n', 0, 0, 't', 'e', 'x', 't'};
  Bytes itxt_method = {'k', 0, 1, 1, 0, 0};
  append(itxt_method, good);
  Bytes itxt_garbage = {'k', 0, 1, 0, 0, 0, 9, 9, 9, 9, 9, 9};
  Bytes iccp_garbage = {'p', 0, 0, 1, 2, 3, 4, 5, 6};
  auto r = run(grey1x1({chunk("zTXt", ztxt_ok), chunk("zTXt", ztxt_garbage), chunk("iTXt", itxt_plain),
                        chunk("iTXt", itxt_method), chunk("iTXt", itxt_garbage),
                        chunk("iCCP", iccp_garbage)}));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(codes(r->diagnostics),
            (std::vector<std::string>{"png_zTXt", "png_iTXt", "png_iTXt", "png_iCCP"}));
  for (const auto& d : r->diagnostics) EXPECT_EQ(d.diagnostic_class, DiagnosticClass::CompressedMetadata);
  ASSERT_EQ(r->image.metadata.size(), 2u);
  EXPECT_EQ(r->image.metadata[0].value, ztxt_ok);
  EXPECT_EQ(r->image.metadata[1].value, itxt_plain);
  EXPECT_FALSE(r->image.source_color.icc);
}

TEST(PngDecode, AnimationControl) {
  auto actl = [](std::uint32_t frames, std::size_t len = 8) {
    Bytes p = be32(frames);
    append(p, be32(0));
    p.resize(len, 0);
    return chunk("acTL", p);
  };
  auto fctl = [](std::uint32_t seq, std::uint32_t w = 1, std::uint32_t h = 1, std::uint32_t x = 0,
                 std::uint8_t dispose = 0) {
    Bytes p = be32(seq);
    append(p, be32(w));
    append(p, be32(h));
    append(p, be32(x));
    append(p, be32(0));
    append(p, {0, 1, 0, 0, dispose, 9});
    return chunk("fcTL", p);
  };
  auto fdat = [](std::uint32_t seq) {
    Bytes p = be32(seq);
    append(p, {1, 2});
    return chunk("fdAT", p);
  };
  struct Case {
    std::vector<Bytes> before, after;
    std::string failure;  // empty: decodes
    std::vector<std::string> diagnostics;
  };
  const std::vector<Case> cases = {
      {{fctl(0)}, {fdat(1)}, "", {}},
      {{fctl(0)}, {fdat(5)}, "APNG frame sequence numbers are not continuous", {}},
      {{fctl(0)}, {fctl(1), fdat(9)}, "", {}},
      {{fctl(1)}, {}, "APNG frame sequence numbers are not continuous", {}},
      {{fctl(0, 0)}, {}, "APNG frame dimensions must be non-zero", {}},
      {{fctl(0, 1, 1, 1)}, {}, "APNG contains an invalid frame rectangle", {}},
      {{fctl(0, 1, 1, 0, 7)}, {}, "", {}},
      {{chunk("fcTL", Bytes(25, 0))}, {}, "APNG contains a truncated fcTL chunk", {}},
      {{}, {chunk("fdAT", {0, 0})}, "APNG contains a truncated fdAT chunk", {}},
      {{actl(2)}, {actl(2)}, "", {"png_actl_after_idat"}},
      {{actl(2), actl(0)}, {}, "", {"png_duplicate_actl", "png_apng_zero_frames"}},
      {{actl(0x80000001u, 12)}, {}, "", {"png_actl_overlong", "png_apng_frame_count_out_of_range"}},
      {{actl(2, 4)}, {}, "PNG acTL chunk has an invalid length", {}},
  };
  for (const Case& c : cases) {
    auto r = run(grey1x1(c.before, c.after));
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(codes(r->diagnostics), c.diagnostics);
    } else {
      ASSERT_FALSE(r) << c.failure;
      EXPECT_EQ(r.error().message, c.failure);
    }
  }
}

TEST(PngDecode, WorkToken) {
  const Bytes f = grey1x1({});
  WorkToken cancelled;
  cancelled.cancel();
  auto c = run(f, &cancelled);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, CodecError::Kind::Cancelled);

  WorkToken counted;
  auto plain = run(f);
  auto with = run(f, &counted);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->image, plain->image);
  EXPECT_GT(counted.cells->steps, 3u);

  // Every budget below the count needed fails with the budget error.
  const std::uint64_t needed = counted.cells->steps;
  for (std::uint64_t limit = 0; limit < needed; ++limit) {
    WorkToken t = WorkToken::limited(limit, ResourceLimit::DecodeWorkUnits);
    auto r = run(f, &t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecError::Kind::WorkBudgetExceeded);
  }
  WorkToken enough = WorkToken::limited(needed, ResourceLimit::DecodeWorkUnits);
  EXPECT_TRUE(run(f, &enough));
}

}  // namespace
}  // namespace kestrine::png_decode_test
