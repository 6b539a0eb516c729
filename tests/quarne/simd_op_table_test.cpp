// The vectorised back end's per-operation rows: each reaches the registry,
// and wherever a row's image rule accepts, its shape rule accepts too and its
// entry gives the CPU reference's bytes, as its in-place kernel does where
// its in-place rule accepts, and as the batch's fused Multiply-then-Screen
// pair does.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "mode_test_util.h"
#include "quarne/compute/pool_simd/mod.h"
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

// What a row does with op on image: whether its image rule and its
// in-place rule take it. Where the image rule takes it, its shape rule takes
// it too and its entry answers as the CPU does: the CPU's bytes, or the
// CPU's own error where the CPU fails (a refusal of its own is a failure);
// its in-place entry likewise.
struct Taken {
  bool copies = false, in_place = false;
};

Taken expect_cpu_answer(const SimdOp& row, const raster::DynamicImage& image,
                        const PipelineOp& op, const ModeText& mode, const std::string& what,
                        bool compare_bytes) {
  Taken t;
  t.copies = row.image_rule(image, op, mode);
  // The batch asks the in-place rule only of images the image rule takes.
  t.in_place = t.copies && row.in_place_rule && row.in_place_rule(image, op, mode);
  if (!t.copies) return t;
  EXPECT_TRUE(row.shape_rule(shape_of(image), op, mode)) << what;
  const auto cpu = registry::execute_cpu(op, image, mode);
  const auto simd = row.run(image, op, mode);
  if (!cpu) {
    // A parameter the image cannot take fails on both back ends alike.
    if (simd) {
      ADD_FAILURE() << what << ": the CPU failed with " << cpu.error().display();
      return t;
    }
    EXPECT_EQ(simd.error().display(), cpu.error().display()) << what;
    return t;
  }
  const auto b = cpu->as_bytes();
  const Bytes want(b.begin(), b.end());
  if (!simd) {
    ADD_FAILURE() << what << ": " << simd.error().display();
    return t;
  }
  EXPECT_EQ(simd->variant(), cpu->variant()) << what;
  EXPECT_EQ(simd->dimensions(), cpu->dimensions()) << what;
  const auto a = simd->as_bytes();
  if (compare_bytes) {
    EXPECT_EQ(Bytes(a.begin(), a.end()), want) << what;
  }
  if (t.in_place) {
    auto owned = image.clone();
    if (!owned) {
      ADD_FAILURE() << what << ": " << owned.error().display();
      return t;
    }
    const auto applied = row.in_place(*owned, op, mode);
    EXPECT_TRUE(applied && *applied) << what << " in place";
    const auto c = owned->as_bytes();
    if (applied && *applied) {
      EXPECT_EQ(Bytes(c.begin(), c.end()), want) << what << " in place";
    }
  }
  return t;
}

const std::set<OpKind> RANDOM_BYTES = {OpKind::EffectNoise, OpKind::EffectSpread};  // fresh on every run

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
          const Taken t = expect_cpu_answer(*row, image, op, mode, what,
                                            !RANDOM_BYTES.contains(row->kind));
          refused += !t.copies;
          accepted += t.copies;
          in_place += t.in_place;
        }
      }
    }
    // Every row takes some images and refuses others here, but for the listed ones.
    EXPECT_EQ(accepted > 0, !declined_everywhere.contains(row->kind)) << key;
    EXPECT_EQ(refused > 0, !takes_every_layout_here.contains(row->kind)) << key;
    EXPECT_EQ(in_place > 0, row->in_place != nullptr) << key;
  }
}

// Storage a test image can have: noise bytes in 1 to 4 bands, 16-bit grey
// samples, or finite floats in the words of "F".
enum class Store { Byte1, Byte2, Byte3, Byte4, Grey16, Float };

raster::DynamicImage stored(Store s, std::uint32_t w, std::uint32_t h, unsigned seed) {
  const std::size_t n = std::size_t{w} * h;
  switch (s) {
    case Store::Grey16: {
      const Bytes b = testing::noise(2 * n, seed);
      std::vector<std::uint16_t> v(n);
      for (std::size_t i = 0; i < n; ++i) v[i] = std::uint16_t(b[2 * i] | b[2 * i + 1] << 8);
      return raster::testing::make<raster::Luma16Buffer>(w, h, v);
    }
    case Store::Float:
      return raster::testing::words_image(raster::testing::random_f32_words(n, seed, 8, 5), w, h);
    default: return pixels(w, h, static_cast<unsigned>(s) + 1, seed);
  }
}

// Mode and storage pairs the pipeline meets: a 16-bit image keeps its mode
// through the operations that compute it in 8-bit bands.
const std::pair<Store, std::vector<ModeText>> STORAGES[] = {
    {Store::Byte1, {std::nullopt, Mode::One, Mode::L, Mode::P, Mode::I16}},
    {Store::Byte2, {std::nullopt, Mode::LA, Mode::La, Mode::PA}},
    {Store::Byte3, {std::nullopt, Mode::RGB, Mode::HSV, Mode::YCbCr, Mode::LAB, Mode::I16}},
    {Store::Byte4, {std::nullopt, Mode::RGBA, Mode::RGBa, Mode::RGBX, Mode::CMYK, Mode::I, Mode::I16}},
    {Store::Float, {Mode::F}},
    {Store::Grey16, {std::nullopt, Mode::I16, Mode::I16L, Mode::I16B, Mode::I16N}},
};

// The storages holding mode m (just s for the absent mode).
std::vector<Store> storages_of(Store s, const ModeText& m) {
  if (!m) return {s};
  std::vector<Store> out;
  for (const auto& [store, modes] : STORAGES)
    if (std::find(modes.begin(), modes.end(), m) != modes.end()) out.push_back(store);
  return out;
}

std::optional<Mode> own_mode(Store s) {
  switch (s) {
    case Store::Byte1: return Mode::L;
    case Store::Byte2: return Mode::LA;
    case Store::Byte3: return Mode::RGB;
    case Store::Byte4: return Mode::RGBA;
    case Store::Grey16: return Mode::I16;
    case Store::Float: return Mode::F;
  }
  return std::nullopt;
}

// Shapes drawn on a w x h image with boxes that start left of and above it,
// cover it, or lie wholly outside it: on an empty image none has a pixel to
// write, yet each is an answer.
std::vector<PipelineOp> edge_draws(std::int32_t w, std::int32_t h) {
  const auto pts = [](std::vector<IntPoint> v) {
    return std::make_shared<const std::vector<IntPoint>>(std::move(v));
  };
  std::vector<PipelineOp> ops;
  const std::int32_t boxes[][4] = {{-2, -1, w + 1, h + 1}, {-3, -2, 0, 0}, {-5, 0, -1, h},
                                   {0, -4, w, -1}, {1, 1, w + 2, h + 3}};
  for (const bool blend : {false, true}) {
    for (const auto& b : boxes) {
      for (const std::uint32_t width : {0u, 1u, 3u}) {
        const std::optional<PackedColor> outline =
            width ? std::optional<PackedColor>(0x10203040) : std::nullopt;
        ops.push_back(op::DrawRectangle{INK, outline, blend, b[0], b[1], b[2], b[3], width});
        ops.push_back(op::DrawRectangle{std::nullopt, outline, blend, b[0], b[1], b[2], b[3], width});
        ops.push_back(op::DrawRoundedRect{INK, outline, blend, b[0], b[1], b[2], b[3], width, 1.5});
        ops.push_back(op::DrawEllipse{INK, outline, blend, b[0], b[1], b[2], b[3], width});
        ops.push_back(op::DrawPieslice{INK, outline, blend, b[0], b[1], b[2], b[3], width, 10.0, 250.0});
        ops.push_back(op::DrawLine{blend, INK, b[0], b[1], b[2], b[3], width});
        ops.push_back(op::DrawLine{blend, INK, b[0], b[1], b[2], b[1], width});
      }
      ops.push_back(op::DrawPolygon{INK, 0x01020304, blend, 1,
                                    pts({{b[0], b[1]}, {b[2], b[1]}, {b[2], b[3]}})});
    }
    ops.push_back(op::DrawCircle{INK, 0x01020304, blend, -1, -1, 2, 1});
    ops.push_back(op::DrawPoint{blend, INK, pts({{-1, 0}, {0, -1}, {0, 0}, {w, h}})});
    ops.push_back(op::DrawPoint{blend, INK, pts({})});
  }
  return ops;
}

// Multiply then Screen by one operand, which the batch fuses: where the
// rows take both steps, the batch gives the CPU's bytes of the two steps.
void expect_fused_pair_answer(const raster::DynamicImage& image, const SharedImage& operand,
                              const ModeText& mode, const std::string& what) {
  const std::vector<PipelineOp> pair = {op::Multiply{operand}, op::Screen{operand}};
  if (!simd_op(OpKind::Multiply)->image_rule(image, pair[0], mode)) return;
  auto cpu = registry::execute_cpu(pair[0], image, mode);
  if (cpu) cpu = registry::execute_cpu(pair[1], *cpu, mode);
  if (!cpu || !simd_op(OpKind::Screen)->image_rule(*cpu, pair[1], mode)) return;
  const auto simd = SimdPool().execute_batch(pair, image, mode);
  if (!simd) {
    ADD_FAILURE() << what << ": " << simd.error().display();
    return;
  }
  EXPECT_EQ(simd->variant(), cpu->variant()) << what;
  EXPECT_EQ(simd->dimensions(), cpu->dimensions()) << what;
  const auto a = simd->as_bytes(), b = cpu->as_bytes();
  EXPECT_EQ(Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end())) << what;
}

TEST(SimdOpTable, AcceptedOddShapesAndStoragesNeverFailWhereTheCpuAnswers) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{0, 0}, {0, 3}, {3, 0}, {1, 1},
                                                           {3, 1}, {1, 4}, {5, 3}, {17, 2}};
  // Masks by mode, with the alpha flag their paste or composite gives them.
  const std::pair<Store, std::pair<Mode, bool>> masks[] = {
      {Store::Byte1, {Mode::One, false}}, {Store::Byte1, {Mode::L, false}},
      {Store::Byte2, {Mode::LA, true}},   {Store::Byte4, {Mode::RGBA, true}},
      {Store::Byte4, {Mode::RGBa, true}}};
  unsigned seed = 1;
  for (const auto& [store, modes] : STORAGES) {
    for (const auto& [w, h] : sizes) {
      // Operands of the image's size, larger and smaller.
      const std::pair<std::uint32_t, std::uint32_t> operand_sizes[] = {
          {w, h}, {w + 3, h + 2}, {w / 2, (h + 1) / 2}};
      for (const ModeText& mode : modes) {
        const raster::DynamicImage image = stored(store, w, h, ++seed);
        const std::optional<Mode> second_mode = mode ? std::optional<Mode>(mode) : own_mode(store);
        for (const Store second_store : storages_of(store, mode)) {
          for (const auto& [sw, sh] : operand_sizes) {
            const auto second = std::make_shared<const Image>(
                Image::from_dynamic(stored(second_store, sw, sh, ++seed), second_mode));
            const Operands operands{
                second,
                std::make_shared<const Image>(Image::from_dynamic(pixels(sw, sh, 1, ++seed), Mode::L)),
                std::make_shared<const raster::DynamicImage>(pixels(sw, sh, 1, ++seed)), sw, sh};
            std::vector<PipelineOp> ops;
            for (const auto& [kind, make] : all_makers()) ops.push_back(make(operands));
            // Pads to a taller box: the contained size is the source's own.
            for (const std::optional<PackedColor> fill : {std::optional(INK), std::optional<PackedColor>()})
              ops.push_back(PipelineOp(op::Pad{ResampleFilter::Bicubic, w, 2 * h + 1, fill, {0.5, 0.5}}));
            // A fit to a box of no width: the CPU keeps a source of no width.
            ops.push_back(PipelineOp(op::Fit{ResampleFilter::Bilinear, 0, h, 0.0, {0.5, 0.5}}));
            for (PipelineOp& op : edge_draws(std::int32_t(w), std::int32_t(h))) ops.push_back(std::move(op));
            for (const auto& [mask_store, mask] : masks) {
              const auto m = std::make_shared<const Image>(
                  Image::from_dynamic(stored(mask_store, sw, sh, ++seed), mask.first));
              ops.push_back(PipelineOp(op::Paste{second, m, -1, 1, std::int32_t(sw),
                                                 std::int32_t(sh), mask.second}));
              ops.push_back(PipelineOp(op::CompositeModule{second, m, mask.second}));
              // A mask of the first image's size under a second image of another.
              const auto m1 = std::make_shared<const Image>(
                  Image::from_dynamic(stored(mask_store, w, h, ++seed), mask.first));
              ops.push_back(PipelineOp(op::CompositeModule{second, m1, mask.second}));
            }
            for (const PipelineOp& op : ops) {
              const SimdOp* row = simd_op(op.kind());
              ASSERT_NE(row, nullptr);
              const std::string what =
                  std::string(variant_key(op)) + " on " + quarne::testing::mode_name(mode) + " " +
                  std::to_string(w) + "x" + std::to_string(h) + " in store " +
                  std::to_string(int(store)) + " with operands " + std::to_string(sw) + "x" +
                  std::to_string(sh) + " in store " + std::to_string(int(second_store));
              expect_cpu_answer(*row, image, op, mode, what, !RANDOM_BYTES.contains(op.kind()));
            }
            expect_fused_pair_answer(image, second, mode,
                                     "Multiply then Screen on " + quarne::testing::mode_name(mode) +
                                         " " + std::to_string(w) + "x" + std::to_string(h) +
                                         " with operand " + std::to_string(sw) + "x" +
                                         std::to_string(sh));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarne::compute::pool_simd
