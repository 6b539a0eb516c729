// A sample operation of each kind on a given image, for the tables that
// check a back end's per-operation rows against the CPU reference.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "quarne/image/image.h"
#include "quarne/pipeline_op.h"
#include "raster_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::testing {

using raster::testing::make;

// Noise pixels of 1 to 4 bytes a pixel on the 8-bit layouts.
inline raster::DynamicImage pixels(std::uint32_t w, std::uint32_t h, unsigned c, unsigned seed) {
  // Widening w first makes the whole product size_t, so it cannot wrap in 32 bits. The count
  // matches what the chosen buffer needs: 17 × 3 pixels of 3 channels take 153 bytes.
  const std::vector<std::uint8_t> b = pool_simd::testing::noise(std::size_t{w} * h * c, seed);
  switch (c) {
    case 1: return make<raster::Luma8Buffer>(w, h, b);
    case 2: return make<raster::LumaA8Buffer>(w, h, b);
    case 3: return make<raster::Rgb8Buffer>(w, h, b);
    // Also catches counts outside 1 to 4, for which the byte count would no longer fit the
    // four-channel layout, so callers must keep c in that range.
    default: return make<raster::Rgba8Buffer>(w, h, b);
  }
}

// The operation of kind on an image: second has its size and channel count, grey
// its size and mode "L".
struct Operands {
  // Shared pointers, as many samples store the operand inside the operation, which then keeps the
  // image alive after the Operands object is gone.
  SharedImage second, grey;
  // Bare pixels for PutAlphaData, which takes its alpha plane as pixels and not as an Image.
  SharedDynamicImage grey_pixels;
  // Read by the PutData sample to size its buffer. Left at 0 they give it no bytes, so set them to
  // the size of the image under test.
  std::uint32_t width = 0, height = 0;
};
using Maker = std::function<PipelineOp(const Operands&)>;

// Coordinates reach x 15 and y 2, so on an image smaller than 16 by 3 some of the points fall
// outside. The polygon and point samples both use this list, each with a vector of its own.
inline SharedPoints points() {
  return std::make_shared<const std::vector<IntPoint>>(
      std::vector<IntPoint>{{1, 0}, {15, 1}, {6, 2}, {0, 2}});
}

// The four bytes all differ, so a back end that swaps two channels or drops one gives other pixels
// than the reference.
constexpr PackedColor INK = 0xC0336699;

// Sends 0 to 255 and 100 to 155. With 256 entries each byte value has a place in the table, and as
// no value maps to itself, a lookup that is skipped changes the result everywhere.
inline SharedBytes reversed_map() {
  std::vector<std::uint8_t> map(256);
  for (int i = 0; i < 256; ++i) map[i] = static_cast<std::uint8_t>(255 - i);
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(map));
}

// Samples of the kinds every back end runs (not the resize and geometry
// family, nor Paste).
inline const std::map<OpKind, Maker>& makers() {
  // Built on the first call and kept for the whole run, so the reference returned stays valid. The
  // values are functions because many operations need operands that exist only once a test has
  // chosen its image. A kind listed twice would be dropped without a word: the map keeps the first
  // entry for a key.
  static const std::map<OpKind, Maker> m = {
      {OpKind::Invert, [](const Operands&) { return PipelineOp(op::Invert{}); }},
      {OpKind::InvertChops, [](const Operands&) { return PipelineOp(op::InvertChops{}); }},
      {OpKind::Solarize, [](const Operands&) { return PipelineOp(op::Solarize{100}); }},
      {OpKind::Posterize, [](const Operands&) { return PipelineOp(op::Posterize{3}); }},
      {OpKind::Add, [](const Operands& o) { return PipelineOp(op::Add{2.0, 7.0, o.second}); }},
      {OpKind::Subtract, [](const Operands& o) { return PipelineOp(op::Subtract{1.0, 0.0, o.second}); }},
      {OpKind::Multiply, [](const Operands& o) { return PipelineOp(op::Multiply{o.second}); }},
      {OpKind::Screen, [](const Operands& o) { return PipelineOp(op::Screen{o.second}); }},
      {OpKind::Darker, [](const Operands& o) { return PipelineOp(op::Darker{o.second}); }},
      {OpKind::Lighter, [](const Operands& o) { return PipelineOp(op::Lighter{o.second}); }},
      {OpKind::Difference, [](const Operands& o) { return PipelineOp(op::Difference{o.second}); }},
      {OpKind::Overlay, [](const Operands& o) { return PipelineOp(op::Overlay{o.second}); }},
      {OpKind::HardLight, [](const Operands& o) { return PipelineOp(op::HardLight{o.second}); }},
      {OpKind::SoftLight, [](const Operands& o) { return PipelineOp(op::SoftLight{o.second}); }},
      {OpKind::AddModulo, [](const Operands& o) { return PipelineOp(op::AddModulo{o.second}); }},
      {OpKind::SubtractModulo, [](const Operands& o) { return PipelineOp(op::SubtractModulo{o.second}); }},
      {OpKind::LogicalAnd, [](const Operands& o) { return PipelineOp(op::LogicalAnd{o.second}); }},
      {OpKind::LogicalOr, [](const Operands& o) { return PipelineOp(op::LogicalOr{o.second}); }},
      {OpKind::Autocontrast, [](const Operands& o) { return PipelineOp(op::Autocontrast{2.0, o.grey}); }},
      {OpKind::Equalize, [](const Operands&) { return PipelineOp(op::Equalize{}); }},
      {OpKind::EqualizeMasked, [](const Operands& o) { return PipelineOp(op::EqualizeMasked{o.grey}); }},
      {OpKind::RemapPalette, [](const Operands&) { return PipelineOp(op::RemapPalette{reversed_map()}); }},
      {OpKind::Eval, [](const Operands&) { return PipelineOp(op::Eval{reversed_map()}); }},
      {OpKind::Brightness, [](const Operands&) { return PipelineOp(op::Brightness{0.5}); }},
      {OpKind::Contrast, [](const Operands&) { return PipelineOp(op::Contrast{1.7}); }},
      {OpKind::ColorSaturation, [](const Operands&) { return PipelineOp(op::ColorSaturation{0.3}); }},
      {OpKind::Grayscale, [](const Operands&) { return PipelineOp(op::Grayscale{}); }},
      {OpKind::Colorize, [](const Operands&) {
         // The three channels run over different ranges, 10 to 250, 20 to 200 and 30 to 150, so an
         // exchange of channels shows in the result. Fields not set here keep their defaults.
         op::Colorize c;
         c.black = {10, 20, 30};
         c.white = {250, 200, 150};
         c.whitepoint = 255;
         return PipelineOp(c);
       }},
      {OpKind::GaussianBlur, [](const Operands&) { return PipelineOp(op::GaussianBlur{1.5f}); }},
      {OpKind::BoxBlur, [](const Operands&) { return PipelineOp(op::BoxBlur{1}); }},
      {OpKind::BoxBlurSeparable,
       [](const Operands&) { return PipelineOp(op::BoxBlurSeparable{1.5f, 0.5f, 2}); }},
      {OpKind::MedianFilter, [](const Operands&) { return PipelineOp(op::MedianFilter{3}); }},
      {OpKind::MaxFilter, [](const Operands&) { return PipelineOp(op::MaxFilter{3}); }},
      {OpKind::MinFilter, [](const Operands&) { return PipelineOp(op::MinFilter{5}); }},
      {OpKind::RankFilter, [](const Operands&) { return PipelineOp(op::RankFilter{3, 2}); }},
      {OpKind::Filter3x3, [](const Operands&) {
         // The weights add up to 12 − 8 = 4, the same as the 4.0 after the kernel. The negative
         // weights push results out of the byte range on noise, so clamping at both ends is
         // exercised too.
         return PipelineOp(op::Filter3x3{{-1, -1, -1, -1, 12, -1, -1, -1, -1}, 4.0f, 3.0f});
       }},
      {OpKind::Filter5x5, [](const Operands&) {
         // Twenty-five weights of 1 over a scale of 25 make a plain average: an even area keeps
         // its value, and no result can leave the byte range.
         op::Filter5x5 f;
         f.kernel.fill(1.0f);
         f.scale = 25.0f;
         return PipelineOp(f);
       }},
      {OpKind::Convert, [](const Operands&) {
         return PipelineOp(op::Convert{Mode::L, std::nullopt, nullptr});
       }},
      {OpKind::ConvertLab, [](const Operands&) { return PipelineOp(op::ConvertLab{}); }},
      {OpKind::Color3DLut, [](const Operands&) {
         // A 2 × 2 × 2 table of 3 channels needs 8 × 3 = 24 values. The first seven entries map a
         // corner of the cube to itself, with the first axis varying fastest. The last has 0.5,
         // 0.25, 1 where 1, 1, 1 would stand, so the table is not an identity and a back end that
         // skipped it would be noticed.
         op::Color3DLut l;
         l.size_x = l.size_y = l.size_z = 2;
         l.channels = 3;
         l.table = std::make_shared<const std::vector<double>>(
             std::vector<double>{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0,
                                 0, 0, 1, 1, 0, 1, 0, 1, 1, 0.5, 0.25, 1});
         return PipelineOp(l);
       }},
      {OpKind::Constant, [](const Operands&) { return PipelineOp(op::Constant{77}); }},
      {OpKind::EffectNoise, [](const Operands&) { return PipelineOp(op::EffectNoise{10.0}); }},
      {OpKind::Crop, [](const Operands&) { return PipelineOp(op::Crop{IntBox{1, 0, 4, 2}}); }},
      {OpKind::CropBorder, [](const Operands&) { return PipelineOp(op::CropBorder{1}); }},
      {OpKind::Duplicate, [](const Operands&) { return PipelineOp(op::Duplicate{}); }},
      {OpKind::Expand, [](const Operands&) { return PipelineOp(op::Expand{2, 0x11223344}); }},
      {OpKind::Flip, [](const Operands&) { return PipelineOp(op::Flip{}); }},
      {OpKind::Mirror, [](const Operands&) { return PipelineOp(op::Mirror{}); }},
      {OpKind::Transpose, [](const Operands&) {
         // A quarter turn swaps width and height, so on an image that is not square the output has
         // another shape than the input.
         return PipelineOp(op::Transpose{TransposeMethod::Rotate90});
       }},
      {OpKind::Offset, [](const Operands&) { return PipelineOp(op::Offset{3, -1}); }},
      {OpKind::Sharpness, [](const Operands&) { return PipelineOp(op::Sharpness{2.0}); }},
      {OpKind::EffectSpread, [](const Operands&) { return PipelineOp(op::EffectSpread{2}); }},
      {OpKind::ExtractBand, [](const Operands&) { return PipelineOp(op::ExtractBand{0}); }},
      {OpKind::PutPixel, [](const Operands&) { return PipelineOp(op::PutPixel{0, 0, 1, INK}); }},
      {OpKind::DrawLine, [](const Operands&) {
         return PipelineOp(op::DrawLine{false, INK, 0, 0, 16, 2, 2});
       }},
      {OpKind::DrawRectangle, [](const Operands&) {
         // The two colours differ from each other, so using one in place of the other shows.
         return PipelineOp(op::DrawRectangle{INK, 0x10203040, false, 1, 0, 14, 2, 1});
       }},
      {OpKind::DrawRoundedRect, [](const Operands&) {
         return PipelineOp(op::DrawRoundedRect{INK, std::nullopt, false, 0, 0, 16, 2, 1, 1.5});
       }},
      {OpKind::DrawEllipse, [](const Operands&) {
         // Here the first colour is absent and the second given; the rounded rectangle above and
         // the circle below have it the other way round. Between them, each of the two colours is
         // left out at least once.
         return PipelineOp(op::DrawEllipse{std::nullopt, INK, false, 0, 0, 12, 2, 1});
       }},
      {OpKind::DrawCircle, [](const Operands&) {
         return PipelineOp(op::DrawCircle{INK, std::nullopt, false, 8, 1, 2, 1});
       }},
      {OpKind::DrawPolygon, [](const Operands&) {
         return PipelineOp(op::DrawPolygon{INK, 0x01020304, false, 1, points()});
       }},
      {OpKind::DrawArc, [](const Operands&) {
         // Arc, chord and pieslice share one box and differ in their last two values: 10 to 200,
         // 30 to 300 and 0 to 90. That gives spans of 190, 270 and 90, so both sides of a half
         // turn are covered.
         return PipelineOp(op::DrawArc{INK, false, 0, 0, 16, 2, 1, 10.0, 200.0});
       }},
      {OpKind::DrawChord, [](const Operands&) {
         return PipelineOp(op::DrawChord{INK, std::nullopt, false, 0, 0, 16, 2, 1, 30.0, 300.0});
       }},
      {OpKind::DrawPieslice, [](const Operands&) {
         return PipelineOp(op::DrawPieslice{std::nullopt, INK, false, 0, 0, 16, 2, 1, 0.0, 90.0});
       }},
      {OpKind::DrawPoint, [](const Operands&) { return PipelineOp(op::DrawPoint{false, INK, points()}); }},
      {OpKind::PutData, [](const Operands& o) {
         // One byte per pixel in mode L, whatever the channel count of the image under test. The
         // length comes from width and height, so both must describe that image.
         return PipelineOp(op::PutData{
             Mode::L, std::make_shared<const std::vector<std::uint8_t>>(pool_simd::testing::noise(o.width * o.height, 9))});
       }},
      {OpKind::PutAlpha, [](const Operands&) { return PipelineOp(op::PutAlpha{200, Mode::RGBA}); }},
      {OpKind::PutAlphaData, [](const Operands& o) {
         // Unlike the PutAlpha sample, which sets one value of 200 throughout, this takes a
         // separate alpha for each pixel.
         return PipelineOp(op::PutAlphaData{Mode::RGBA, o.grey_pixels});
       }},
      {OpKind::BlendModule, [](const Operands& o) { return PipelineOp(op::BlendModule{0.25, o.second}); }},
      {OpKind::AlphaComposite, [](const Operands& o) {
         return PipelineOp(op::AlphaComposite{o.second, {}});
       }},
      {OpKind::Merge, [](const Operands& o) {
         // Dereferences grey while building the operation, so grey must not be null here. The
         // three bands are the same picture, so this sample cannot show a mix-up in their order.
         auto bands = std::make_shared<const std::vector<Image>>(
             std::vector<Image>{*o.grey, *o.grey, *o.grey});
         return PipelineOp(op::Merge{Mode::RGB, bands, "RGB"});
       }},
      {OpKind::CompositeModule, [](const Operands& o) {
         return PipelineOp(op::CompositeModule{o.second, o.grey, false});
       }},
      {OpKind::LogicalXor, [](const Operands& o) { return PipelineOp(op::LogicalXor{o.second}); }},
  };
  // The map is const, so look kinds up with find or at. Resize and Paste, for example, have no
  // entry, and at throws for them.
  return m;
}

}  // namespace quarne::compute::testing
