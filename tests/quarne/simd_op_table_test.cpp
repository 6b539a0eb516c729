// The vectorised back end's per-operation rows: each reaches the registry,
// and wherever a row's image rule accepts, its shape rule accepts too and its
// entry gives the CPU reference's bytes, as its in-place kernel does where
// its in-place rule accepts.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "mode_test_util.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/registry.h"
#include "quarne/image/image.h"
#include "op_samples.h"
#include "raster_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using namespace compute::testing;
using Bytes = std::vector<std::uint8_t>;

// The shared samples, and the resamplers and Paste with the cases this table
// picks for the vectorised kernels.
const std::map<OpKind, Maker>& all_makers() {
  static const std::map<OpKind, Maker> m = [] {
    std::map<OpKind, Maker> all = makers();
    all.insert({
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
    });
    return all;
  }();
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
    // The batch runs what the registry names under the key.
    EXPECT_EQ(simd_adapters()[static_cast<std::size_t>(row->kind)], row->run) << key;
    EXPECT_TRUE(all_makers().contains(row->kind)) << key << " has no case in this test";
  }
  EXPECT_EQ(seen.size(), all_makers().size());
  EXPECT_EQ(seen.size(), OP_KIND_COUNT);  // no operation is decided elsewhere
}

TEST(SimdOpTable, AcceptedImagesGiveTheCpuBytes) {
  struct Layout {
    unsigned channels;
    std::vector<ModeText> modes;
    Mode band_mode;  // the second image's mode
  };
  const Layout layouts[] = {
      {1, {std::nullopt, Mode::L, Mode::P}, Mode::L},
      {2, {std::nullopt, Mode::LA, Mode::PA}, Mode::LA},
      {3, {std::nullopt, Mode::RGB, Mode::HSV, Mode::YCbCr}, Mode::RGB},
      {4, {std::nullopt, Mode::RGBA, Mode::CMYK, Mode::RGBX, Mode::I}, Mode::RGBA},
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
              std::make_shared<const Image>(Image::from_dynamic(pixels(w, h, 1, ++seed), quarne::Mode::L)),
              std::make_shared<const raster::DynamicImage>(pixels(w, h, 1, ++seed)), w, h};
          const PipelineOp op = all_makers().at(row->kind)(operands);
          const std::string what = std::string(key) + " on " + quarne::testing::mode_name(mode) + " " +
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
