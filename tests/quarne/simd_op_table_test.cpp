// The vectorised back end's per-operation rows: each reaches the registry,
// and wherever a row's image rule accepts, its shape rule accepts too and its
// entry gives the CPU reference's bytes, as its in-place kernel does where
// its in-place rule accepts.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/registry.h"
#include "quarne/image/image.h"
#include "raster_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using raster::testing::make;
using Bytes = std::vector<std::uint8_t>;

raster::DynamicImage pixels(std::uint32_t w, std::uint32_t h, unsigned c, unsigned seed) {
  const Bytes b = testing::noise(std::size_t{w} * h * c, seed);
  switch (c) {
    case 1: return make<raster::Luma8Buffer>(w, h, b);
    case 2: return make<raster::LumaA8Buffer>(w, h, b);
    case 3: return make<raster::Rgb8Buffer>(w, h, b);
    default: return make<raster::Rgba8Buffer>(w, h, b);
  }
}

// The operation of kind on an image: second has its size and channel count, grey
// its size and mode "L".
struct Operands {
  SharedImage second, grey;
  SharedDynamicImage grey_pixels;
  std::uint32_t width = 0, height = 0;
};
using Maker = std::function<PipelineOp(const Operands&)>;

SharedPoints points() {
  return std::make_shared<const std::vector<IntPoint>>(
      std::vector<IntPoint>{{1, 0}, {15, 1}, {6, 2}, {0, 2}});
}

constexpr PackedColor INK = 0xC0336699;

SharedBytes reversed_map() {
  Bytes map(256);
  for (int i = 0; i < 256; ++i) map[i] = static_cast<std::uint8_t>(255 - i);
  return std::make_shared<const Bytes>(std::move(map));
}

const std::map<OpKind, Maker>& makers() {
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
         return PipelineOp(op::Filter3x3{{-1, -1, -1, -1, 12, -1, -1, -1, -1}, 4.0f, 3.0f});
       }},
      {OpKind::Filter5x5, [](const Operands&) {
         op::Filter5x5 f;
         f.kernel.fill(1.0f);
         f.scale = 25.0f;
         return PipelineOp(f);
       }},
      {OpKind::Convert, [](const Operands&) {
         return PipelineOp(op::Convert{ModeCode::L, std::nullopt, nullptr});
       }},
      {OpKind::ConvertLab, [](const Operands&) { return PipelineOp(op::ConvertLab{}); }},
      {OpKind::Color3DLut, [](const Operands&) {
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
         return PipelineOp(op::DrawRectangle{INK, 0x10203040, false, 1, 0, 14, 2, 1});
       }},
      {OpKind::DrawRoundedRect, [](const Operands&) {
         return PipelineOp(op::DrawRoundedRect{INK, std::nullopt, false, 0, 0, 16, 2, 1, 1.5});
       }},
      {OpKind::DrawEllipse, [](const Operands&) {
         return PipelineOp(op::DrawEllipse{std::nullopt, INK, false, 0, 0, 12, 2, 1});
       }},
      {OpKind::DrawCircle, [](const Operands&) {
         return PipelineOp(op::DrawCircle{INK, std::nullopt, false, 8, 1, 2, 1});
       }},
      {OpKind::DrawPolygon, [](const Operands&) {
         return PipelineOp(op::DrawPolygon{INK, 0x01020304, false, 1, points()});
       }},
      {OpKind::DrawArc, [](const Operands&) {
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
         return PipelineOp(op::PutData{
             PixelMode::L, std::make_shared<const Bytes>(testing::noise(o.width * o.height, 9))});
       }},
      {OpKind::PutAlpha, [](const Operands&) { return PipelineOp(op::PutAlpha{200, PixelMode::RGBA}); }},
      {OpKind::PutAlphaData, [](const Operands& o) {
         return PipelineOp(op::PutAlphaData{PixelMode::RGBA, o.grey_pixels});
       }},
      {OpKind::BlendModule, [](const Operands& o) { return PipelineOp(op::BlendModule{0.25, o.second}); }},
      {OpKind::AlphaComposite, [](const Operands& o) {
         return PipelineOp(op::AlphaComposite{o.second, {}});
       }},
      {OpKind::Merge, [](const Operands& o) {
         auto bands = std::make_shared<const std::vector<Image>>(
             std::vector<Image>{*o.grey, *o.grey, *o.grey});
         return PipelineOp(op::Merge{ModeCode::RGB, bands, "RGB"});
       }},
      {OpKind::CompositeModule, [](const Operands& o) {
         return PipelineOp(op::CompositeModule{o.second, o.grey, false});
       }},
      {OpKind::LogicalXor, [](const Operands& o) { return PipelineOp(op::LogicalXor{o.second}); }},
      {OpKind::Resize, [](const Operands&) {
         return PipelineOp(op::Resize{ResampleFilter::Bilinear, 7, 4});
       }},
      {OpKind::ResizeBox, [](const Operands& o) {
         const FloatBox box{0.5, 0.25, o.width - 0.5, double(o.height)};
         return PipelineOp(op::ResizeBox{ResampleFilter::Bilinear, 3, 2, box});
       }},
      {OpKind::Scale, [](const Operands&) { return PipelineOp(op::Scale{ResampleFilter::Bilinear, 1.5}); }},
      {OpKind::Rotate, [](const Operands&) {
         return PipelineOp(op::Rotate{30.0, ResampleFilter::Bilinear, true, INK});
       }},
      {OpKind::Thumbnail, [](const Operands&) {
         return PipelineOp(op::Thumbnail{ResampleFilter::Bicubic, 4, 2});
       }},
      {OpKind::Reduce, [](const Operands&) { return PipelineOp(op::Reduce{2, 2}); }},
      {OpKind::Contain, [](const Operands&) { return PipelineOp(op::Contain{ResampleFilter::Bilinear, 4, 4}); }},
      {OpKind::Cover, [](const Operands&) { return PipelineOp(op::Cover{ResampleFilter::Bilinear, 4, 4}); }},
      {OpKind::Fit, [](const Operands&) {
         return PipelineOp(op::Fit{ResampleFilter::Bilinear, 4, 3, 0.0, {0.5, 0.5}});
       }},
      {OpKind::Pad, [](const Operands&) {
         return PipelineOp(op::Pad{ResampleFilter::Bilinear, 6, 6, INK, {0.5, 0.5}});
       }},
      {OpKind::Transform, [](const Operands&) {
         op::Transform t;
         t.fill_color = INK;
         t.width = 6;
         t.height = 4;
         t.data = std::make_shared<const std::vector<double>>(
             std::vector<double>{0.8, 0.2, 1.0, -0.1, 0.9, 0.5});
         return PipelineOp(t);
       }},
      {OpKind::Paste, [](const Operands& o) {
         return PipelineOp(op::Paste{o.second, nullptr, 1, 0, std::int32_t(o.width),
                                     std::int32_t(o.height)});
       }},
  };
  return m;
}

TEST(SimdOpTable, EveryRowReachesTheRegistryOnce) {
  const auto reg = registry::registry();
  ASSERT_TRUE(reg);
  std::set<OpKind> seen;
  for (const SimdOp* row : simd_ops()) {
    const std::string_view key = variant_key(static_cast<std::size_t>(row->kind));
    EXPECT_TRUE(seen.insert(row->kind).second) << key << " has two rows";
    EXPECT_EQ(simd_op(row->kind), row) << key;
    ASSERT_TRUE((*reg)->contains(key)) << key;
    EXPECT_EQ((*reg)->at(key).simd, row->run) << key;
    EXPECT_TRUE(makers().contains(row->kind)) << key << " has no case in this test";
  }
  EXPECT_EQ(seen.size(), makers().size());
  EXPECT_EQ(seen.size(), OP_KIND_COUNT);  // no operation is decided elsewhere
}

TEST(SimdOpTable, AcceptedImagesGiveTheCpuBytes) {
  struct Layout {
    unsigned channels;
    std::vector<ModeText> modes;
    std::string band_mode;  // the second image's mode
  };
  const Layout layouts[] = {
      {1, {std::nullopt, "L", "P"}, "L"},
      {2, {std::nullopt, "LA", "PA"}, "LA"},
      {3, {std::nullopt, "RGB", "HSV", "YCbCr"}, "RGB"},
      {4, {std::nullopt, "RGBA", "CMYK", "RGBX", "I"}, "RGBA"},
  };
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{0, 3}, {1, 1}, {5, 3}, {17, 2}};
  const std::set<OpKind> declined_everywhere = {OpKind::ColorSaturation, OpKind::BlendModule};
  // Whole-pixel copies, and resamplers with a kernel for every byte layout, that take
  // every 8-bit layout below.
  const std::set<OpKind> takes_every_layout_here = {OpKind::CropBorder, OpKind::Transpose,
                                                    OpKind::EffectSpread, OpKind::Resize,
                                                    OpKind::Transform};
  const std::set<OpKind> random_bytes = {OpKind::EffectNoise, OpKind::EffectSpread};  // fresh on every run
  for (const SimdOp* row : simd_ops()) {
    const std::string_view key = variant_key(static_cast<std::size_t>(row->kind));
    int accepted = 0, refused = 0, in_place = 0;
    unsigned seed = 1;
    for (const Layout& layout : layouts) {
      for (const auto& [w, h] : sizes) {
        for (const ModeText& mode : layout.modes) {
          const raster::DynamicImage image = pixels(w, h, layout.channels, ++seed);
          const Operands operands{
              std::make_shared<const Image>(
                  Image::from_dynamic(pixels(w, h, layout.channels, ++seed), layout.band_mode)),
              std::make_shared<const Image>(Image::from_dynamic(pixels(w, h, 1, ++seed), "L")),
              std::make_shared<const raster::DynamicImage>(pixels(w, h, 1, ++seed)), w, h};
          const PipelineOp op = makers().at(row->kind)(operands);
          const std::string what = std::string(key) + " on " + (mode ? *mode : "-") + " " +
                                   std::to_string(w) + "x" + std::to_string(h);
          const bool copies = row->image_rule(image, op, mode);
          // The batch asks the in-place rule only of images the image rule takes.
          const bool in_place_ok =
              copies && row->in_place_rule && row->in_place_rule(image, op, mode);
          refused += !copies;
          accepted += copies;
          in_place += in_place_ok;
          if (!copies) continue;
          EXPECT_TRUE(row->shape_rule(shape_of(image), op, mode)) << what;
          const auto cpu = registry::execute_cpu(op, image, mode);
          const auto simd = row->run(image, op, mode);
          if (!cpu) {
            // A parameter the image cannot take fails on both back ends alike.
            ASSERT_FALSE(simd) << what << ": the CPU failed with " << cpu.error().display();
            EXPECT_EQ(simd.error().display(), cpu.error().display()) << what;
            continue;
          }
          const auto b = cpu->as_bytes();
          const Bytes want(b.begin(), b.end());
          ASSERT_TRUE(simd) << what << ": " << simd.error().display();
          EXPECT_EQ(simd->variant(), cpu->variant()) << what;
          EXPECT_EQ(simd->dimensions(), cpu->dimensions()) << what;
          const auto a = simd->as_bytes();
          if (!random_bytes.contains(row->kind)) {
            EXPECT_EQ(Bytes(a.begin(), a.end()), want) << what;
          }
          if (in_place_ok) {
            auto owned = image.clone();
            ASSERT_TRUE(owned);
            const auto applied = row->in_place(*owned, op, mode);
            ASSERT_TRUE(applied && *applied) << what << " in place";
            const auto c = owned->as_bytes();
            EXPECT_EQ(Bytes(c.begin(), c.end()), want) << what << " in place";
          }
        }
      }
    }
    // Every row takes some images and refuses others here, but for the listed ones.
    EXPECT_EQ(accepted > 0, !declined_everywhere.contains(row->kind)) << key;
    EXPECT_EQ(refused > 0, !takes_every_layout_here.contains(row->kind)) << key;
    EXPECT_EQ(in_place > 0, row->in_place != nullptr) << key;
  }
}

}  // namespace
}  // namespace quarne::compute::pool_simd
