// The shape-only walk that decides an explicitly requested SIMD batch ahead
// of time, and its agreement with the per-image contract and the adapters.
#include <gtest/gtest.h>

#include <random>

#include "mode_test_util.h"
#include "quarne/compute/pool_simd/mod.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/tracked_mode.h"
#include "quarne/image/image.h"
#include "raster_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using raster::testing::make;
using Bytes = std::vector<std::uint8_t>;
using End = ShapeWalkEnd::Kind;

using testing::pixels;

// Takes the image by value and moves it on, so a temporary passed in is not copied.
SharedImage operand(raster::DynamicImage d, Mode mode) {
  return std::make_shared<const Image>(Image::from_dynamic(std::move(d), mode));
}
// The last member is the conversion matrix; it stays null here because a matrix by itself leads to
// refusal.
PipelineOp to(Mode target) { return op::Convert{target, std::nullopt, nullptr}; }
// Nine weights of 1 divided by 9, a plain mean.
PipelineOp filter3x3() {
  op::Filter3x3 f;
  f.kernel.fill(1.0f);
  f.scale = 9.0f;
  return f;
}

// Only the shape and mode of the image enter the walk, so the result cannot depend on pixel
// values.
ShapeWalkEnd walk(const raster::DynamicImage& image, ModeText mode, std::vector<PipelineOp> ops) {
  return simd_shape_walk(shape_of(image), std::move(mode), ops);
}

TEST(SimdPreflight, WalkFollowsTheShape) {
  const auto small = pixels(2, 2, 1);
  // The filter is decided on the resized 100 × 100 shape, not the 2 × 2 source.
  auto end = walk(small, Mode::L, {op::Resize{ResampleFilter::Bilinear, 100, 100}, filter3x3()});
  EXPECT_EQ(end.kind, End::Through);
  // "I" has no byte kernels: the inversion after the conversion is the answer.
  end = walk(small, Mode::L, {to(Mode::I), op::Invert{}});
  EXPECT_EQ(end.kind, End::Refused);
  // The index is the position in the op list, counted from 0: the conversion passed and the
  // inversion after it was refused.
  EXPECT_EQ(end.index, 1u);
  end = walk(pixels(2, 2, 3), Mode::RGB, {to(Mode::HSV), op::Invert{}});
  EXPECT_EQ(std::pair(end.kind, end.index), std::pair(End::Refused, std::size_t{1}));
  // A conversion with a matrix is refused whatever the modes.
  end = walk(pixels(4, 4, 3), Mode::RGB,
             {op::Convert{Mode::L, std::nullopt, std::make_shared<const std::vector<double>>(12, 0.0)}});
  EXPECT_EQ(std::pair(end.kind, end.index), std::pair(End::Refused, std::size_t{0}));
  // Brightness on "YCbCr" passes as the brightness kernel takes it.
  end = walk(pixels(4, 4, 3), Mode::RGB, {to(Mode::YCbCr), op::Brightness{1.5}});
  EXPECT_EQ(end.kind, End::Through);
  end = walk(pixels(4, 4, 4), Mode::RGBA, {op::BlendModule{0.5, nullptr}});
  EXPECT_EQ(end.kind, End::Refused);
}

TEST(SimdPreflight, ExpandedRotationChangesTheShape) {
  const auto image = pixels(40, 30, 3);
  op::Rotate r;
  r.angle = 30;
  r.expand = true;
  r.filter = ResampleFilter::Bilinear;
  // At 30 degrees the width grows to about 40 x 0.866 + 30 x 0.5 = 49.6, so the check for more
  // than 40 holds however the size is rounded.
  const auto after = simd_shape_after_op(shape_of(image), r);
  ASSERT_TRUE(after);
  EXPECT_GT(after->width, 40u);
  // A crop of the expanded area is tested against the rotated size.
  const op::Crop crop{{0, 0, std::int32_t(after->width), std::int32_t(after->height)}};
  EXPECT_EQ(walk(image, Mode::RGB, {r, crop}).kind, End::Through);
  // Without expand the size stays.
  r.expand = false;
  // The same crop now reaches beyond the unchanged 40 x 30 shape.
  EXPECT_EQ(walk(image, Mode::RGB, {r, crop}).kind, End::Refused);
}

TEST(SimdPreflight, ShapeRuleEdges) {
  const struct {
    const char* what;
    // Width, height and storage kind. In this table kind 0 goes with L, 2 with three-channel
    // modes, 3 with four-channel modes and 4 with the 16-bit greys.
    SimdShape shape;
    ModeText mode;
    PipelineOp op;
    // Some rows sit on either side of a limit. Composite needs 8 pixels unless the image is empty,
    // and put alpha needs one full block: 8 pixels for L, 4 for RGB. Several conversions share a
    // source and differ in the target alone, such as CMYK to RGB and to L.
    bool want;
  } cases[] = {
      {"composite 7 pixels", {7, 1, 3}, Mode::RGBA,
       op::AlphaComposite{operand(pixels(7, 1, 4), Mode::RGBA), {}}, false},
      {"composite 8 pixels", {8, 1, 3}, Mode::RGBA,
       op::AlphaComposite{operand(pixels(8, 1, 4), Mode::RGBA), {}}, true},
      {"composite empty", {0, 0, 3}, Mode::RGBA,
       op::AlphaComposite{operand(pixels(0, 0, 4), Mode::RGBA), {}}, true},
      {"transpose empty", {0, 5, 2}, Mode::RGB, op::Transpose{}, true},
      {"transpose 16-bit", {3, 5, 4}, Mode::I16, op::Transpose{}, true},
      {"invert I", {3, 5, 3}, Mode::I, op::Invert{}, false},
      {"contrast HSV", {3, 5, 2}, Mode::HSV, op::Contrast{1.5}, true},
      {"brightness HSV", {3, 5, 2}, Mode::HSV, op::Brightness{1.5}, true},
      {"brightness RGBa", {3, 5, 3}, Mode::RGBa, op::Brightness{1.5}, false},
      {"grayscale other storage", {3, 5, 5}, std::nullopt, op::Grayscale{}, false},
      {"paste I;16", {8, 8, 4}, Mode::I16B,
       op::Paste{operand(make<raster::Luma16Buffer>(2, 2, std::vector<std::uint16_t>(4)), Mode::I16L),
                 nullptr, 1, 1, 2, 2, false},
       true},
      {"merge", {4, 2, 0}, Mode::L,
       op::Merge{Mode::LA,
                 std::make_shared<const std::vector<Image>>(
                     std::vector<Image>{Image::from_dynamic(pixels(4, 2, 1), quarne::Mode::L),
                                        Image::from_dynamic(pixels(4, 2, 1), quarne::Mode::L)}),
                 "LA"},
       true},
      {"put alpha L on 7 pixels", {7, 1, 0}, Mode::L, op::PutAlpha{255, Mode::L}, false},
      {"put alpha RGB on 4 pixels", {4, 1, 2}, Mode::RGB, op::PutAlpha{255, Mode::RGB}, true},
      {"CMYK to RGB", {4, 4, 3}, Mode::CMYK, to(Mode::RGB), true},
      {"CMYK to L", {4, 4, 3}, Mode::CMYK, to(Mode::L), false},
      {"I;16 to RGB", {4, 4, 4}, Mode::I16B, to(Mode::RGB), true},
      {"I;16 to YCbCr", {4, 4, 4}, Mode::I16B, to(Mode::YCbCr), false},
      {"RGBa to L", {4, 4, 3}, Mode::RGBa, to(Mode::L), false},
      {"RGBX to HSV", {4, 4, 3}, Mode::RGBX, to(Mode::HSV), true},
      {"RGB to P", {4, 4, 2}, Mode::RGB, to(Mode::P), false},
      {"L to F", {4, 4, 0}, Mode::L, to(Mode::F), true},
  };
  for (const auto& c : cases) EXPECT_EQ(simd_supports_for_shape(c.shape, c.op, c.mode), c.want) << c.what;
}

TEST(SimdPreflight, RefusalsAreAnswersWhereTheWalkReachesThem) {
  const auto image = pixels(4, 4, 1);
  const std::vector<PipelineOp> gap{op::Invert{}, op::Pad{ResampleFilter::Nearest, 0, 4}};
  // The result points to an op, so the lists are named variables that outlive the call and not
  // temporaries.
  const PipelineOp* bad = first_unsupported_simd_op(image, gap, std::nullopt);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(variant_key(*bad), "Pad");
  // A refusal before the gap is the answer.
  const std::vector<PipelineOp> refused{op::Equalize{}, op::ColorSaturation{1.0},
                                        op::Pad{ResampleFilter::Nearest, 0, 4}};
  // Equalize is refused on the two-channel image, so the Pad at the end of the list is not the op
  // reported.
  bad = first_unsupported_simd_op(pixels(4, 4, 2), refused, std::nullopt);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(variant_key(*bad), "Equalize");
  const std::vector<PipelineOp> fine{op::Invert{}, op::Grayscale{}};
  // Null means that the whole list was accepted.
  EXPECT_EQ(first_unsupported_simd_op(image, fine, std::nullopt), nullptr);
}

// Per-pixel operations with adapters, over random images and modes: what the
// per-image contract accepts on the image the walk reaches, the walk accepts
// too, and the adapter then runs it.
TEST(SimdPreflight, WalkNeverRefusesWhatTheImageContractAccepts) {
  // Pairs a channel count with modes its storage can carry, so a random draw does not produce an
  // impossible image.
  struct Layout {
    unsigned channels;
    std::vector<ModeText> modes;
  };
  const Layout layouts[] = {
      {1, {std::nullopt, Mode::L, Mode::One, Mode::P}},
      {2, {std::nullopt, Mode::LA, Mode::PA}},
      {3, {std::nullopt, Mode::RGB, Mode::HSV, Mode::YCbCr, Mode::LAB}},
      {4, {std::nullopt, Mode::RGBA, Mode::CMYK, Mode::RGBa, Mode::RGBX, Mode::I, Mode::F}},
  };
  const auto reg = registry::registry();
  ASSERT_TRUE(reg);
  std::mt19937 rng(59);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Takes the current image because the operands of Multiply and Add are built with its width and
  // height, which may have come from an earlier step.
  const auto random_op = [&](const raster::DynamicImage& image) -> PipelineOp {
    const std::uint32_t w = image.width(), h = image.height();
    // Operand channels are drawn independently of the image's, so mismatched pairs turn up and the
    // contract has something to refuse. The Eval table length varies for the same reason.
    const unsigned c = unsigned(1 + pick(4));
    const Mode band_modes[] = {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA};
    switch (pick(14)) {
      case 0: return op::Eval{std::make_shared<const Bytes>(256 * (1 + pick(4)), 3)};
      case 1: return op::Invert{};
      case 2: return op::InvertChops{};
      case 3: return op::Posterize{3};
      case 4: return op::Solarize{100};
      case 5: return op::Autocontrast{1.0, nullptr};
      case 6: return op::Equalize{};
      case 7: return op::Brightness{pick(2) ? 1.5 : 1.0};
      case 8: return op::Contrast{0.5};
      case 9: return op::Grayscale{};
      case 10: return op::Colorize{};
      case 11: return op::EffectNoise{10.0};
      case 12: return op::Multiply{operand(pixels(w, h, c, 3), band_modes[c - 1])};
      default: return op::Add{pick(2) ? 1.0 : 2.0, 0.0, operand(pixels(w, h, c, 4), band_modes[c - 1])};
    }
  };
  int accepted = 0;
  for (int trial = 0; trial < 600; ++trial) {
    const Layout& layout = layouts[pick(4)];
    const ModeText mode = layout.modes[pick(layout.modes.size())];
    // About one trial in four has width 0, which brings in empty images; otherwise the width is 1
    // to 9 and the height 1 to 5.
    const std::uint32_t w = std::uint32_t(pick(4) == 0 ? 0 : 1 + pick(9));
    const std::uint32_t h = std::uint32_t(1 + pick(5));
    raster::DynamicImage image = pixels(w, h, layout.channels, trial);
    // Mode, shape and image describe one state and must advance together, or the next step
    // compares the two contracts on different inputs.
    ModeText tracked = mode;
    SimdShape shape = shape_of(image);
    for (int step = 0; step < 3; ++step) {
      const PipelineOp op = random_op(image);
      // The agreement is tested in one direction: a refusal by the image contract ends the trial
      // without a failure, and nothing is claimed about the walk's answer.
      if (!simd_supports_for_image(image, op, tracked)) break;
      ++accepted;
      ASSERT_TRUE(simd_supports_for_shape(shape, op, tracked))
          << variant_key(op) << " on " << quarne::testing::mode_name(tracked) << " " << w << "x" << h;
      const auto next = simd_shape_after_op(shape, op);
      // Runs the real adapter through the registry, so an op that both contracts accept must also
      // execute.
      auto r = (*reg)->at(variant_key(op)).simd(image, op, tracked);
      ASSERT_TRUE(r) << variant_key(op) << " on " << quarne::testing::mode_name(tracked) << " " << image.width()
                     << "x" << image.height() << " v" << int(image.variant()) << ": "
                     << r.error().display();
      // Without a predicted shape there is nothing to compare or to continue from. The adapter has
      // already been run by this point.
      if (!next) break;
      shape = *next;
      // The predicted size and kind are checked against the adapter's real output before the shape
      // is used for the next step.
      ASSERT_EQ(std::pair(shape.width, shape.height), r->dimensions()) << variant_key(op);
      ASSERT_EQ(shape.kind, shape_of(*r).kind) << variant_key(op);
      image = std::move(*r);
      tracked = tracked_mode_after_op(op, tracked);
    }
  }
  // Guards against an empty proof: if the contract refused nearly everything, the loop above would
  // pass without testing much. At most 600 x 3 = 1800 steps can be accepted.
  EXPECT_GT(accepted, 200);  // the draw reaches the accepting paths
}

}  // namespace
}  // namespace quarne::compute::pool_simd
