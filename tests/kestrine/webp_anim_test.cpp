// Animated files give their first frame on the canvas; frame sizes are
// checked before anything is decoded.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "kestrine/codecs/webp/anim.h"
#include "kestrine/codecs/webp/decode.h"
#include "kestrine/lib.h"
#include "webp_test_util.h"

namespace kestrine::codecs::webp::webp_anim_test {
namespace {

using namespace webp_test;

Bytes anim_chunk(Bytes bgra) {
  bgra.insert(bgra.end(), {0, 0});
  return chunk("ANIM", bgra);
}

// A 1 x 1 keyframe header without partitions; enough for size checks.
Bytes vp8_header(std::uint16_t w, std::uint16_t h) {
  return {0, 0, 0, 0x9D, 1, 0x2A, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
          static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8)};
}

CodecError inner(const CodecResult<WebPDecoded>& r) {
  return r.error().kind == CodecError::Kind::At ? *r.error().inner : r.error();
}

TEST(WebpAnimation, FirstFrameOnTheBackground) {
  const Bytes file = riff({vp8x(0x12, 100, 100), anim_chunk({10, 20, 30, 40}),
                           anmf(20, 20, 50, 50, chunk("VP8L", tiny_vp8l(50, 50)))});
  auto r = kestrine::decode(file);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->image.mode, ImageMode::Rgba8);
  ASSERT_EQ(r->image.width, 100u);
  const auto px = [&](int x, int y) {
    const auto* p = &r->image.pixels[4 * (std::size_t(y) * 100 + x)];
    return Bytes(p, p + 4);
  };
  for (auto [x, y] : {std::pair{0, 0}, {19, 50}, {70, 70}, {99, 99}, {50, 19}})
    EXPECT_EQ(px(x, y), (Bytes{30, 20, 10, 40})) << x << "," << y;
  EXPECT_NE(px(20, 20), (Bytes{30, 20, 10, 40}));
  EXPECT_EQ(px(20, 20), px(69, 69));

  // Without the alpha flag the canvas is returned as RGB.
  auto rgb = kestrine::decode(riff({vp8x(0x02, 100, 100), anim_chunk({10, 20, 30, 40}),
                          anmf(20, 20, 50, 50, chunk("VP8L", tiny_vp8l(50, 50)))}));
  ASSERT_TRUE(rgb) << rgb.error().display();
  EXPECT_EQ(rgb->image.mode, ImageMode::Rgb8);
  EXPECT_EQ(Bytes(rgb->image.pixels.begin(), rgb->image.pixels.begin() + 3), (Bytes{30, 20, 10}));
}

TEST(WebpAnimation, FramesWithoutAnImageAreSkipped) {
  const Bytes file = riff({vp8x(0x12, 4, 4), anim_chunk({0, 0, 0, 0}),
                           anmf(0, 0, 4, 4, chunk("ICCP", Bytes(8, 1))),
                           anmf(2, 2, 2, 2, chunk("VP8L", tiny_vp8l(2, 2)))});
  auto r = kestrine::decode(file);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(Bytes(r->image.pixels.begin(), r->image.pixels.begin() + 4), Bytes(4, 0));
  EXPECT_NE(Bytes(r->image.pixels.end() - 4, r->image.pixels.end()), Bytes(4, 0));
}

TEST(WebpAnimation, FrameSizesAreCheckedBeforeDecoding) {
  auto fails = [](const Bytes& sub, std::uint32_t x, std::uint32_t w, std::uint32_t h) {
    return inner(webp::decode(riff({vp8x(0x02, 100, 100), anim_chunk({0, 0, 0, 0}), anmf(x, 0, w, h, sub)}),
                              nullptr))
        .message;
  };
  EXPECT_EQ(fails(chunk("VP8L", tiny_vp8l(21, 1)), 80, 21, 1), "WebP decoder failure: FrameOutsideImage");
  // A lossy frame's size is its own header's, read before its planes exist.
  EXPECT_EQ(fails(chunk("VP8 ", vp8_header(16383, 16383)), 0, 1, 1), "WebP decoder failure: FrameOutsideImage");
  EXPECT_EQ(fails(chunk("VP8 ", vp8_header(0, 5)), 0, 1, 1), "WebP decoder failure: InconsistentImageSizes");
  EXPECT_EQ(fails(chunk("ALPH", Bytes(8, 0)), 0, 16385, 1), "WebP decoder failure: ImageTooLarge");
  EXPECT_EQ(fails(cat({chunk("ALPH", {0}), chunk("VP8 ", vp8_header(1, 1))}), 0, 101, 1),
            "WebP decoder failure: FrameOutsideImage");
}

TEST(WebpAnimation, LossyPayloadAfterAlphaMustEndInsideTheFrame) {
  // ALPH of one byte (padded to two), then a "VP8 " chunk whose payload
  // needs one byte more than the ANMF size leaves.
  const Bytes lossy = chunk("VP8 ", vp8_header(1, 1));
  Bytes sub = cat({chunk("ALPH", {0}), lossy});
  Bytes frame = anmf(0, 0, 1, 1, sub);
  frame[4] -= 1;  // declared ANMF size one short
  frame.back() = 0;  // the last payload byte becomes the pad byte
  auto r = webp::decode(riff({vp8x(0x12, 1, 1), anim_chunk({0, 0, 0, 0}), frame}), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(inner(r).message, "WebP decoder failure: ChunkHeaderInvalid");
}

TEST(WebpAnimation, BlendAndComposite) {
  const std::uint8_t src[4] = {200, 0, 0, 128}, dst[4] = {100, 0, 0, 255};
  EXPECT_EQ(blend_pixel(src, dst)[0], 150);
  EXPECT_EQ(blend_pixel(src, dst)[3], 255);
  const std::uint8_t clear_src[4] = {1, 2, 3, 0}, empty_dst[4] = {9, 9, 9, 0};
  EXPECT_EQ(blend_pixel(clear_src, dst), (std::array<std::uint8_t, 4>{100, 0, 0, 255}));
  EXPECT_EQ(blend_pixel(src, empty_dst), (std::array<std::uint8_t, 4>{200, 0, 0, 128}));

  // A full-size frame without blending replaces the canvas, transparent or not.
  Bytes canvas(2 * 4, 77);
  const Bytes frame = {1, 2, 3, 0, 4, 5, 6, 0};
  composite_frame(canvas, 2, 1, std::nullopt, frame, FrameRect{2, 1, 0, 0}, true, false, {});
  EXPECT_EQ(canvas, frame);
  // Disposal clears the previous rectangle before a frame elsewhere is drawn.
  composite_frame(canvas, 2, 1, std::array<std::uint8_t, 4>{9, 9, 9, 9}, Bytes{50, 60, 70},
                  FrameRect{1, 1, 1, 0}, false, true, FrameRect{1, 1, 0, 0});
  EXPECT_EQ(canvas, (Bytes{9, 9, 9, 9, 50, 60, 70, 255}));
}

Bytes fixture(const char* name) {
  std::ifstream f(std::string(QUARNE_FIXTURES) + "/webp/lossy/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Every cut of a lossy, a lossy-with-alpha and an animated file is refused,
// and flipped bits anywhere give an image or an error, never a crash.
TEST(WebpLossyBadInput, TruncationAndBitFlips) {
  for (const char* name : {"lossy.webp", "lossy-alpha.webp", "anim.webp"}) {
    SCOPED_TRACE(name);
    const Bytes file = fixture(name);
    ASSERT_FALSE(file.empty());
    auto whole = webp::decode(file, nullptr);
    ASSERT_TRUE(whole);
    for (std::size_t n = 0; n < file.size(); ++n) {
      auto r = webp::decode(std::span(file).first(n), nullptr);
      if (r) {  // only a prefix holding the whole first image may decode
        EXPECT_EQ(r->image.pixels, whole->image.pixels) << n;
        EXPECT_TRUE(n + 1 == file.size() || std::string(name) == "anim.webp") << n;
      } else {
        EXPECT_FALSE(inner(r).message.empty());
      }
    }
    for (std::size_t at = 12; at < file.size(); ++at)
      for (int bit : {0, 3, 7}) {
        Bytes bad = file;
        bad[at] ^= static_cast<std::uint8_t>(1 << bit);
        if (auto r = webp::decode(bad, nullptr); !r) {
          EXPECT_FALSE(inner(r).message.empty());
        }
      }
  }
  // Huge frame headers in tiny files fail on their sizes alone.
  auto still = webp::decode(riff({vp8x(0, 100, 100), chunk("VP8 ", vp8_header(16383, 16383))}), nullptr);
  ASSERT_FALSE(still);
  EXPECT_EQ(inner(still).message, "WebP decoder failure: InconsistentImageSizes");
}

}  // namespace
}  // namespace kestrine::codecs::webp::webp_anim_test
