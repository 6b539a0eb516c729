#include <gtest/gtest.h>

#include <vector>

#include "kestrine/types/image.h"
#include "kestrine/types/sequence.h"

namespace kestrine::types_test {
namespace {

DecodedImage image(ImageMode mode, std::uint32_t w, std::uint32_t h, std::size_t bytes) {
  DecodedImage img;
  img.mode = mode;
  img.color_type = expected_color_type(mode);
  img.width = w;
  img.height = h;
  img.pixels.assign(bytes, 0);
  return img;
}

std::string failure(const DecodedImage& img) {
  auto r = img.validate();
  return r ? std::string("ok") : r.error().display();
}

TEST(DecodedImageValidate, LengthRules) {
  const std::string mismatch =
      "invalid image dimensions: decoded dimensions and pixel byte length do not agree";
  struct Case {
    ImageMode mode;
    std::uint32_t w, h;
    std::size_t bytes;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {ImageMode::L1, 9, 2, 4, "ok"},
      {ImageMode::L1, 9, 2, 3, mismatch},
      {ImageMode::L1, 9, 2, 5, mismatch},
      {ImageMode::L8, 0, 5, 0, mismatch},
      {ImageMode::Rgb8, 3, 2, 18, "ok"},
      {ImageMode::Rgba16, 2, 1, 16, "ok"},
      {ImageMode::Rgba32F, 1, 1, 15, mismatch},
      {ImageMode::I32, 0xFFFFFFFF, 0xFFFFFFFF, 0,
       "invalid image dimensions: decoded pixel byte length overflows"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(image(c.mode, c.w, c.h, c.bytes)), c.expect);
}

TEST(DecodedImageValidate, ColorTypeAndPalette) {
  DecodedImage wrong = image(ImageMode::P8, 2, 1, 2);
  wrong.color_type = ColorType::Rgb8;
  EXPECT_EQ(failure(wrong), "invalid image parameter: decoded color type does not match its byte mode");

  DecodedImage rgb = image(ImageMode::Rgb8, 1, 1, 3);
  rgb.palette = ImagePalette{{1, 2, 3}, {}};
  EXPECT_EQ(failure(rgb), "invalid image parameter: only indexed images may carry a palette");

  DecodedImage p = image(ImageMode::P8, 2, 2, 4);
  p.palette = ImagePalette{{0, 0, 0, 1, 1, 1, 2, 2, 2}, {}};
  p.pixels = {2, 2, 2, 2};
  EXPECT_EQ(failure(p), "ok");
  p.pixels[3] = 3;
  EXPECT_EQ(failure(p), "invalid image parameter: palette index is outside the retained palette");
  p.pixels[3] = 0;
  p.palette->alpha = {1, 2, 3, 4};
  EXPECT_EQ(failure(p), "invalid image parameter: invalid indexed palette");
}

TEST(ImagePalette, Bounds) {
  struct Case {
    std::size_t rgb, alpha;
    bool ok;
  };
  const Case cases[] = {{768, 256, true}, {3, 0, true},    {769, 0, false}, {771, 0, false},
                        {768, 257, false}, {0, 0, false},  {6, 3, false}};
  for (const auto& c : cases) {
    auto r = ImagePalette::create(Bytes(c.rgb, 7), Bytes(c.alpha, 9));
    EXPECT_EQ(r.has_value(), c.ok) << c.rgb << " " << c.alpha;
    if (!r) {
      EXPECT_EQ(r.error().display(), "invalid image parameter: invalid indexed palette");
    }
  }
}

TEST(DecodedSequence, FromImageWrapsOneFullFrame) {
  DecodedImage img = image(ImageMode::Rgb8, 3, 2, 18);
  img.source_color.gamma = 45455;
  DecodedSequence s = DecodedSequence::from_image(img);
  ASSERT_EQ(s.frames.size(), 1u);
  const DecodedFrame& f = s.frames[0];
  EXPECT_EQ(f.left, 0u);
  EXPECT_EQ(f.top, 0u);
  EXPECT_EQ(f.width, 3u);
  EXPECT_EQ(f.height, 2u);
  EXPECT_EQ(f.duration_numerator, 0u);
  EXPECT_EQ(f.duration_denominator, 1u);
  EXPECT_TRUE(f.covers_canvas);
  EXPECT_FALSE(f.interlaced);
  EXPECT_EQ(f.image, img);
  EXPECT_EQ(s.canvas_width, 3u);
  EXPECT_EQ(s.canvas_height, 2u);
  EXPECT_EQ(s.source_color.gamma, 45455u);
  EXPECT_EQ(s.loop_semantics.kind, LoopSemantics::Kind::Once);
  EXPECT_FALSE(s.background.has_value());
  EXPECT_FALSE(s.reserved_flag.has_value());
}

TEST(DecodedSequence, RectangleOverflow) {
  EXPECT_TRUE(check_frame_rectangle(0xFFFFFFF0u, 0, 0xF, 1));
  EXPECT_EQ(check_frame_rectangle(0xFFFFFFF0u, 0, 0x10, 1).error().display(),
            "invalid image dimensions: frame right edge overflows");
  EXPECT_EQ(check_frame_rectangle(0, 1, 1, 0xFFFFFFFFu).error().display(),
            "invalid image dimensions: frame bottom edge overflows");
}

TEST(Names, ModesAndColorTypes) {
  EXPECT_EQ(debug_name(ImageMode::L1), "L1");
  EXPECT_EQ(debug_name(ImageMode::I32), "I32");
  EXPECT_EQ(expected_color_type(ImageMode::F32), ColorType::L32F);
  EXPECT_EQ(debug_name(ColorType::L32I), "L32I");
  EXPECT_EQ(display_name(ImageFormat::WebP), "WEBP");
  EXPECT_EQ(debug_name(ImageFormat::WebP), "WebP");
}

}  // namespace
}  // namespace kestrine::types_test
