// The paste and crop fronts: what they record, the colour table, their
// errors, and the rounding and size-limit helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quarne/image/image.h"
#include "quarne/image/materialize.h"
#include "quarne/image/raw_bytes_io.h"
#include "quarne/ops/crop.h"
#include "quarne/ops/paste.h"
#include "raster_test_util.h"

using quarne::Image;
using quarne::ZudError;
namespace ops = quarne::ops;
namespace op = quarne::op;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Throws instead of asserting, since fatal gtest assertions need a void function; gtest reports
// the exception as a failure of the running test.
Image make(const char* mode, std::uint32_t w, std::uint32_t h, std::uint32_t fill = 0) {
  auto im = Image::new_image(mode, w, h, fill);
  if (!im) throw std::runtime_error(im.error().display());
  return *im;
}

// The last recorded operation of a node.
const op::Paste* last_paste(const Image& im) {
  const auto* node = im.pipeline();
  if (!node || !node->ops.head || !node->ops.head->op()) return nullptr;
  return node->ops.head->op()->get_if<op::Paste>();
}

// Reads the packed colour from rgba and the other kinds from v. A double holds each 32-bit integer
// and float exactly, so nothing is lost, but the kind is: callers compare the variant index as
// well.
double value_of(const ops::SolidColor& c) {
  return std::visit(
      [](auto s) {
        if constexpr (requires { s.rgba; })
          return double(s.rgba);
        else
          return double(s.v);
      },
      c);
}

// Runs the recorded operations and copies the resulting bytes out, so the checks see final pixels
// and not just what was recorded.
Bytes pixels(const Image& im) {
  auto px = quarne::materialize(im);
  if (!px) throw std::runtime_error(px.error().display());
  return {px->as_bytes().begin(), px->as_bytes().end()};
}

}  // namespace

TEST(PasteFront, SolidColourTable) {
  struct Case {
    const char* mode;
    ops::PasteSource src;
    ops::SolidColor want;
  };
  // Packed colours hold red in the lowest byte and alpha in the highest: {1, 2, 3} is 0xFF030201.
  // Scalars for "L" are clamped, 300 to 255 and -5 to 0. Four integers on "RGB" are clamped one by
  // one and the fourth is dropped, so {-1, 300, 2, 9} becomes 0, 255, 2 with opaque alpha. For
  // "I;16", 1000 is 0x03E8 and yields 59624, which is 0xE8E8: the low byte in both halves.
  const Case cases[] = {
      {"I;16", ops::paste_scalar_source(1000, quarne::Mode::I16), ops::SolidWord16{59624}},
      {"RGBA", ops::paste_scalar_source(0x80FF0000, quarne::Mode::RGBA), ops::SolidPacked{0x80FF0000}},
      {"LA", ops::paste_scalar_source(5, quarne::Mode::LA), ops::SolidPacked{0x00050505}},
      {"L", ops::paste_scalar_source(300, quarne::Mode::L), ops::SolidPacked{0xFFFFFFFF}},
      {"L", ops::paste_scalar_source(-5, quarne::Mode::L), ops::SolidPacked{0xFF000000}},
      {"RGBA", ops::PasteBytes3{{1, 2, 3}}, ops::SolidPacked{0xFF030201}},
      {"RGB", ops::PasteInts4{{-1, 300, 2, 9}}, ops::SolidPacked{0xFF02FF00}},
      {"F", ops::PasteFloat{0.5}, ops::SolidFloat32{0.5f}},
      {"I", ops::PasteInt{-7}, ops::SolidInt32{-7}},
  };
  for (const auto& c : cases) {
    auto got = ops::solid_color(c.src, *quarne::mode_from_text(c.mode));
    ASSERT_TRUE(got) << c.mode << ": " << got.error().display();
    // The kind is compared apart from the value, as a packed 5 and an integer 5 read the same as
    // doubles.
    EXPECT_EQ(got->index(), c.want.index()) << c.mode;
    EXPECT_EQ(value_of(*got), value_of(c.want)) << c.mode;
  }
}

TEST(PasteFront, ColourErrors) {
  struct Case {
    const char* mode;
    ops::PasteSource src;
    const char* message;
  };
  // The text depends on the destination mode as well as on the source. 2^40 does not fit the
  // 32-bit samples of "I", and it is refused with the general message, not clamped as "L" does.
  const Case cases[] = {
      {"L", ops::PasteFloat{0.5}, "color must be int or single-element tuple"},
      {"LA", ops::PasteBytes3{{1, 2, 3}}, "color must be int, or tuple of one or two elements"},
      {"LAB", ops::PasteByte{1}, "unsupported paste destination mode LAB"},
      {"I", ops::PasteInt{std::int64_t{1} << 40}, "im must be Image or color"},
  };
  for (const auto& c : cases) {
    auto got = ops::solid_color(c.src, *quarne::mode_from_text(c.mode));
    ASSERT_FALSE(got) << c.mode;
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(PasteFront, RegionsAndChecks) {
  Image dest = make("RGB", 4, 3);
  // A colour over an empty box records nothing; an image source does not match.
  ASSERT_TRUE(ops::paste_impl(dest, ops::PasteByte{1}, ops::PasteCorners{0, 0, 0, 10}, nullptr));
  EXPECT_FALSE(dest.is_pipeline());
  auto r = ops::paste_impl(dest, make("RGB", 1, 1), ops::PasteCorners{0, 0, 0, 10}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "images do not match");
  // A colour has no size of its own, so a bare position does not say how much to fill.
  r = ops::paste_impl(dest, ops::PasteByte{1}, ops::PastePosition{0, 0}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot determine region size; use 4-item box");
  const Image pa_mask = make("PA", 1, 1);
  r = ops::paste_impl(dest, make("RGB", 1, 1), ops::PastePosition{0, 0}, &pa_mask);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bad transparency mask");
  // The refusals above have to leave the destination untouched, with no operation recorded.
  EXPECT_FALSE(dest.is_pipeline());

  // An "LA" mask sets the alpha flag; the position is recorded unclipped.
  const Image la_mask = make("LA", 2, 2);
  ASSERT_TRUE(ops::paste_impl(dest, make("RGB", 2, 2), ops::PastePosition{-1, 2}, &la_mask));
  const auto* p = last_paste(dest);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((std::array{p->left, p->top, p->width, p->height}), (std::array{-1, 2, 2, 2}));
  EXPECT_TRUE(p->mask_from_alpha);
}

TEST(PasteFront, PaletteSourceOnPaletteAlphaGetsOpaqueAlpha) {
  Image dest = make("LA", 2, 2);
  auto* d = std::get_if<quarne::LoadedData>(&dest.variant_mut());
  ASSERT_NE(d, nullptr);
  // "LA" storage with an explicit mode of "PA" stands for a palette image with alpha: two bytes a
  // pixel, the first being an index.
  d->explicit_mode = quarne::Mode::PA;
  ASSERT_TRUE(ops::paste_impl(dest, make("P", 2, 2), ops::PastePosition{0, 0}, nullptr));
  const auto* p = last_paste(dest);
  ASSERT_NE(p, nullptr);
  // The recorded source is no longer the "P" image passed in but a "PA" version of it, matching
  // the destination's layout.
  EXPECT_EQ(*p->source->mode(), quarne::Mode::PA);
}

// A colour over a huge box builds only the part over the destination.
TEST(PasteFront, HugeColourBoxBuildsOnlyTheOverlap) {
  Image dest = make("RGB", 4, 3);
  // The box reaches from row 1 to the largest 32-bit coordinate, far more pixels than could be
  // allocated. Cut to the 4 x 3 destination it leaves 4 x 2 at (0, 1).
  const std::int32_t big = std::numeric_limits<std::int32_t>::max();
  ASSERT_TRUE(ops::paste_impl(dest, ops::PasteBytes3{{7, 8, 9}}, ops::PasteCorners{0, 1, big, big},
                              nullptr));
  const auto* p = last_paste(dest);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((std::array{p->left, p->top, p->width, p->height}), (std::array{0, 1, 4, 2}));
  Bytes want(4 * 3 * 3, 0);
  // Starts after the 12 bytes of row 0, which stays black, and colours rows 1 and 2.
  for (std::size_t i = 4 * 3; i < want.size(); i += 3) want[i] = 7, want[i + 1] = 8, want[i + 2] = 9;
  EXPECT_EQ(pixels(dest), want);
}

TEST(CropFront, RoundHalfToEven) {
  struct Case { double v; std::int64_t want; };
  // Ties go to the even neighbour, 2.5 to 2 but 3.5 to 4; std::round would give 3 for the first.
  for (const Case c : {Case{2.5, 2}, {3.5, 4}, {-2.5, -2}, {-0.5, 0}, {0.4999, 0}, {7.0, 7}})
    EXPECT_EQ(*ops::quarne_round(c.v), c.want) << c.v;
  struct Err { double v; const char* message; };
  // 1e300 is finite, so it passes the NaN and infinity checks and fails on the integer range.
  for (const Err e : {Err{NAN, "cannot convert float NaN to integer"},
                      {INFINITY, "cannot convert float infinity to integer"},
                      {1e300, "Python int too large to convert to C long"}}) {
    auto r = ops::quarne_round(e.v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, e.message);
  }
}

TEST(CropFront, SizeLimit) {
  // The limit itself is allowed; one pixel more is refused.
  EXPECT_TRUE(ops::check_crop_extent(178956970, 1));
  auto r = ops::check_crop_extent(178956971, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZudError::Kind::DecompressionBombError);
  EXPECT_EQ(r.error().message,
            "Image size (178956971 pixels) exceeds limit of 178956970 pixels, could be "
            "decompression bomb DOS attack.");
  // A zero side does not excuse the other: this extent has no pixels, yet its height alone is over
  // the limit.
  EXPECT_FALSE(ops::check_crop_extent(0, 200000000));
}

TEST(CropFront, BoxesInsideOnAndOutsideTheImage) {
  // 4 × 4 "RGB" of 1..16 in the red byte.
  Bytes px(4 * 4 * 3, 0);
  for (int i = 0; i < 16; ++i) px[i * 3] = static_cast<std::uint8_t>(i + 1);
  const Image src = *quarne::image::frombytes_with_data("RGB", 4, 4, px);

  auto whole = ops::crop(src, quarne::IntBox{0, 0, 4, 4});
  // A crop to the full image is still recorded as an operation.
  ASSERT_TRUE(whole && whole->is_pipeline());
  EXPECT_EQ(pixels(*whole), px);

  // Width 0 and height 5: an empty box gives an empty image at once, with nothing recorded, even
  // though it lies outside the source.
  auto empty = ops::crop(src, quarne::IntBox{5, 5, 5, 10});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->size(), (quarne::ImageSize{0, 5}));
  EXPECT_FALSE(empty->is_pipeline());

  auto out = ops::crop(src, quarne::IntBox{-2, -2, 3, 3});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out->size(), (quarne::ImageSize{5, 5}));
  const Bytes got = pixels(*out);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) {
      // The box starts two pixels above and left of the source, so output (2, 2) is source (0, 0)
      // with value 1, and output (4, 3) is source (2, 1) with value 7. The margin is zero.
      const int want = x >= 2 && y >= 2 ? (y - 2) * 4 + (x - 2) + 1 : 0;
      EXPECT_EQ(got[(y * 5 + x) * 3], want) << x << "," << y;
    }

  auto order = ops::crop(src, quarne::IntBox{3, 0, 2, 1});
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().message, "Coordinate 'right' is less than 'left'");
  // The box is just 10 pixels wide, but its left edge is below the 32-bit minimum; coordinates are
  // checked, not only the extent.
  auto far = ops::crop_signed(src, -3000000000LL, 0, -2999999990LL, 1);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message, "signed integer is less than minimum");
}

TEST(CropFront, PaletteCanvasKeepsThePalette) {
  Image src = *Image::new_palette_index(4, 4, 3);
  auto* d = std::get_if<quarne::PalettedData>(&src.variant_mut());
  d->palette = Bytes{1, 2, 3, 4, 5, 6};
  d->palette_alpha = Bytes{9, 8};
  // The box lies wholly outside the 4 x 4 source, so no source pixel is copied, yet the canvas has
  // to keep mode, palette and palette alpha. Its 100 pixels are index 0, not the source's 3.
  auto out = ops::crop(src, quarne::IntBox{10, 10, 20, 20});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out->mode(), quarne::Mode::P);
  EXPECT_EQ(out->palette(), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(out->palette_alpha(), (Bytes{9, 8}));
  EXPECT_EQ(pixels(*out), Bytes(100, 0));
}

TEST(PasteFront, PaletteOntoPaletteKeepsIndicesAndPalette) {
  Image dest = *Image::new_palette_index(3, 1, 1);
  std::get_if<quarne::PalettedData>(&dest.variant_mut())->palette = Bytes{10, 20, 30, 40, 50, 60};
  Image src = *Image::new_palette_index(2, 1, 7);
  // Indices are copied as numbers, with no matching of colours: 7 arrives as 7, and the
  // destination keeps its own palette.
  ASSERT_TRUE(ops::paste_impl(dest, src, ops::PastePosition{1, 0}, nullptr));
  EXPECT_EQ(quarne::mode_text(*dest.mode()), "P");
  EXPECT_EQ(dest.palette(), (Bytes{10, 20, 30, 40, 50, 60}));
  auto idx = quarne::materialized_shared_for_ops(dest);
  ASSERT_TRUE(idx);
  EXPECT_EQ(Bytes((*idx)->as_bytes().begin(), (*idx)->as_bytes().end()), (Bytes{1, 7, 7}));
}
