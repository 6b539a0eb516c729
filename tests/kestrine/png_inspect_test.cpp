#include <gtest/gtest.h>

#include "kestrine/codecs/png/chunks.h"
#include "kestrine/codecs/png/inspect.h"
#include "kestrine/lib.h"
#include "png_test_util.h"

namespace kestrine::png_inspect_test {
namespace {

using namespace png_test;

Bytes head(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t ct) {
  Bytes f = signature();
  append(f, chunk("IHDR", ihdr_payload(w, h, depth, ct)));
  return f;
}

Bytes with(Bytes f, const std::vector<Bytes>& chunks) {
  for (const Bytes& c : chunks) append(f, c);
  return f;
}

Bytes idat() { return chunk("IDAT", zlib_stored({0, 0})); }

CodecResult<ImageInfo> inspect(const Bytes& f) { return codecs::png::inspect::inspect(f); }

TEST(PngInspect, SignatureAndHeaderErrors) {
  auto seven = inspect(Bytes(7, 0));
  EXPECT_EQ(seven.error().message, "truncated PNG signature");
  EXPECT_EQ(seven.error().minimum, 8u);
  auto sig_only = inspect(signature());
  ASSERT_EQ(sig_only.error().kind, CodecError::Kind::At);
  EXPECT_EQ(sig_only.error().offset, 8u);
  EXPECT_EQ(sig_only.error().inner->message, "truncated PNG chunk header");
  EXPECT_EQ(sig_only.error().inner->minimum, 16u);
  auto bare = inspect(head(1, 1, 8, 0));
  EXPECT_EQ(bare.error().message, "PNG ends immediately after its IHDR chunk");
  EXPECT_EQ(bare.error().minimum, 41u);

  // The public text of a truncated file reads as malformed data.
  auto pub = inspect_format(head(1, 1, 8, 0), ImageFormat::Png);
  EXPECT_EQ(pub.error().display(),
            "malformed Png image data: inspect: PNG ends immediately after its IHDR chunk");
}

TEST(PngInspect, DimensionsAndModes) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t depth, ct;
    std::string error;  // empty: inspects
    ImageMode mode;
  };
  const std::vector<Case> cases = {
      {17896, 10000, 8, 0, "invalid Png dimensions: inspect: PNG dimensions exceed Quarne's decompression-bomb limit", ImageMode::L8},
      {17895, 10000, 8, 0, "", ImageMode::L8},
      {178956970, 1, 8, 0, "", ImageMode::L8},
      {0, 1, 8, 0, "malformed Png image data: inspect: PNG dimensions must be nonzero", ImageMode::L8},
      {1, 1, 16, 4, "", ImageMode::Rgba8},
      {1, 1, 16, 2, "", ImageMode::Rgb8},
      {1, 1, 1, 0, "", ImageMode::L1},
      {1, 1, 16, 3, "malformed Png image data: inspect: invalid PNG color type and bit-depth combination", ImageMode::L8},
  };
  for (const Case& c : cases) {
    auto r = inspect_format(with(head(c.w, c.h, c.depth, c.ct), {idat()}), ImageFormat::Png);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->mode, c.mode);
      EXPECT_EQ(r->width, c.w);
      EXPECT_EQ(r->bit_depth, c.depth);
      EXPECT_EQ(r->frame_count, 1u);
      EXPECT_FALSE(r->animated);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(PngInspect, PaletteAndTransparency) {
  auto big = inspect(with(head(1, 1, 8, 3), {chunk("PLTE", Bytes(800, 1)), idat()}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->palette->rgb.size(), 768u);

  auto later = inspect(with(head(1, 1, 8, 3), {chunk("PLTE", {1, 2}), chunk("PLTE", Bytes(48, 3)),
                                               chunk("tRNS", Bytes(300, 4)), idat()}));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->palette->rgb, Bytes(48, 3));
  EXPECT_EQ(later->palette->alpha, Bytes(16, 4));
  EXPECT_EQ(later->source.alpha_mode, AlphaMode::Straight);

  auto rgb = inspect(with(head(1, 1, 8, 2), {chunk("PLTE", Bytes(6, 1)), chunk("tRNS", Bytes(6, 1)), idat()}));
  ASSERT_TRUE(rgb);
  EXPECT_FALSE(rgb->palette);
  EXPECT_FALSE(rgb->source.alpha_mode);
}

Bytes actl(std::uint32_t frames) {
  Bytes p = be32(frames);
  append(p, be32(0));
  return chunk("acTL", p);
}
Bytes fctl(std::uint32_t seq, std::uint32_t w, std::uint32_t x) {
  Bytes p = be32(seq);
  append(p, be32(w));
  append(p, be32(1));
  append(p, be32(x));
  append(p, be32(0));
  append(p, {0, 1, 0, 1, 0, 0});
  return chunk("fcTL", p);
}

TEST(PngInspect, AnimationFrameCount) {
  struct Case {
    std::vector<Bytes> chunks;
    std::uint32_t frames;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{actl(3), idat()}, 4, ""},
      {{actl(3), fctl(0, 4, 0), idat()}, 3, ""},
      {{actl(3), actl(3), idat()}, 1, ""},
      {{actl(0), idat()}, 1, ""},
      {{actl(0x80000001u), idat()}, 1, ""},
      {{actl(0x80000000u), fctl(0, 1, 0), idat()}, 0x80000000u, ""},
      {{fctl(1, 4, 0), idat()}, 1, "PNG animation frame sequence is invalid"},
      {{fctl(0, 4, 1), idat()}, 1, "PNG animation frame rectangle is invalid"},
      {{chunk("acTL", Bytes(7, 0)), idat()}, 1, "invalid PNG animation control chunk"},
      {{chunk("fcTL", Bytes(25, 0)), idat()}, 1, "invalid PNG frame control chunk"},
  };
  for (const Case& c : cases) {
    auto r = inspect(with(head(4, 1, 8, 0), c.chunks));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->frame_count, c.frames);
      EXPECT_EQ(r->animated, c.frames > 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(PngInspect, CrcAndTruncationAtFirstIdat) {
  auto text = inspect(with(head(1, 1, 8, 0), {chunk("tEXt", {'a', 0}, true), idat()}));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().offset, 33u);
  EXPECT_EQ(text.error().inner->message, "PNG chunk CRC mismatch");

  EXPECT_TRUE(inspect(with(head(1, 1, 8, 0), {chunk("IDAT", {1, 2, 3}, true)})));

  Bytes cut = with(head(1, 1, 8, 0), {chunk("IDAT", Bytes(20, 0))});
  const std::size_t full = cut.size();
  cut.resize(full - 10);
  auto r = inspect(cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().offset, 33u);
  EXPECT_EQ(r.error().inner->message, "truncated PNG chunk payload");
  EXPECT_EQ(r.error().inner->minimum, full);
}

TEST(PngChunks, IteratorToleratesCrcFromFirstIdatOn) {
  Bytes f = with(head(1, 1, 8, 0), {chunk("IDAT", {1}, true), chunk("tEXt", {'a', 0}, true)});
  codecs::png::Chunks chunks(f, 8);
  int seen = 0;
  std::vector<bool> crc;
  while (auto c = chunks.next()) {
    ASSERT_TRUE(*c);
    crc.push_back((*c)->crc_ok);
    ++seen;
  }
  EXPECT_EQ(crc, (std::vector<bool>{true, false, false}));

  Bytes g = with(head(1, 1, 8, 3), {chunk("PLTE", {1, 2, 3}, true), idat()});
  codecs::png::Chunks bad(g, 33);
  auto first = bad.next();
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().offset, 33u);
  EXPECT_EQ(first->error().inner->message, "PNG chunk CRC does not match");
  EXPECT_FALSE(bad.next());

  // A length reaching past the address space is a range overflow, not a read.
  Bytes huge = signature();
  append(huge, {0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T'});
  codecs::png::Chunks h(huge, 8);
  auto e = h.next();
  ASSERT_TRUE(e && !*e);
  EXPECT_EQ(e->error().inner->kind, CodecError::Kind::NeedMoreData);
  EXPECT_EQ(e->error().inner->minimum, 16u + 0xFFFFFFFFull);
}

}  // namespace
}  // namespace kestrine::png_inspect_test
