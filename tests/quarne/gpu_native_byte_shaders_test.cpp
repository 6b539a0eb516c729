// The byte-operation, composite and put-alpha shaders on the real layer
// (the CPU Vulkan device that scripts/install-deps provides), exhaustively
// against the CPU reference where the arithmetic could drift; and the
// integer identities the shaders rest on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "mode_test_util.h"
#include "quarne/compute/pool_cpu/mod.h"
#include "quarne/compute/pool_gpu/mod.h"
#include "quarne/compute/pool_gpu/native/byte_ops.h"
#include "quarne/compute/pool_gpu/native/composite.h"
#include "quarne/image/image.h"
#include "gpu_shader_harness.h"
#include "raster_test_util.h"
#include "image_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::testing::make;

// The tests share the device that shader_device() returns. Dropping its resource pools after each
// test keeps buffers recycled by one test from being handed to the next.
class GpuNativeByteShaders : public ::testing::Test {
 protected:
  void TearDown() override { testing::shader_device().invalidate_resource_pools(); }
};

// Copies the bytes, so the vector stays valid after the image is gone.
std::vector<std::uint8_t> bytes_of(const DynamicImage& im) {
  return {im.as_bytes().begin(), im.as_bytes().end()};
}

using quarne::testing::shared_copy;

// One operation on the GPU's native road and on the CPU reference.
struct Both {
  std::vector<std::uint8_t> gpu, cpu;
};
// Both roads get the same one-element batch. The native result is nested: an empty optional means
// the operation was not admitted, an error inside it means the run failed. Either case is reported
// with ADD_FAILURE, so the test fails even where the caller then compares two empty vectors.
Both run_both(const PipelineOp& op, const DynamicImage& image, std::optional<Mode> mode) {
  GpuInner& g = testing::shader_device();
  Both out;
  const PipelineOp ops[1] = {op};
  auto native = gpu_native_byte_op(g, ops, image, mode);
  if (!native) {
    ADD_FAILURE() << "not admitted";
    return out;
  }
  if (!*native) {
    ADD_FAILURE() << native->error().message;
    return out;
  }
  out.gpu = bytes_of(**native);
  pool_cpu::CpuPool cpu;
  auto ref = cpu.execute_batch(ops, image, mode);
  if (!ref) {
    ADD_FAILURE() << ref.error().message;
    return out;
  }
  out.cpu = bytes_of(*ref);
  return out;
}

// Every pair of samples: s = x, t = y on a 256 × 256 "L" image.
struct AllPairs {
  DynamicImage s, t;
  AllPairs() : s(grid(false)), t(grid(true)) {}
  // Pixel i lies at x = i & 0xFF and y = i >> 8; i = 513 is x = 1, y = 2. The two grids together
  // therefore hold each of the 65,536 pairs of byte values once, at the pixel (s, t).
  static DynamicImage grid(bool rows) {
    std::vector<std::uint8_t> px(65536);
    for (std::uint32_t i = 0; i < px.size(); ++i)
      px[i] = static_cast<std::uint8_t>(rows ? i >> 8 : i & 0xFF);
    return make<raster::Luma8Buffer>(256, 256, px);
  }
};

TEST(GpuNativeByteArithmetic, ShiftSumEqualsDivisionBy127AndTruthMaskFlagsNonzeroBytes) {
  // The range ends at 127 * 255 = 32385, where n = 32386 gives (32386 + 253 + 1) >> 7 = 255.
  // Adding 1 first is what makes exact multiples come out right: p = 127 gives (128 + 1) >> 7 = 1,
  // while p = 126 gives 127 >> 7 = 0.
  for (std::uint32_t p = 0; p <= 127 * 255; ++p) {
    const std::uint32_t n = p + 1;
    ASSERT_EQ((n + (n >> 7) + (n >> 14)) >> 7, p / 127) << p;
  }
  // Every pair of neighbouring bytes: no carry crosses into the next byte.
  for (std::uint32_t a = 0; a < 256; ++a) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      // From the lowest byte up the word holds a, b, a ^ b and b, so zero and nonzero bytes meet
      // in changing neighbourhoods.
      const std::uint32_t w = a | b << 8 | (a ^ b) << 16 | b << 24;
      // Adding 0x7F to the low seven bits sets bit 7 as soon as one of them is set, and the
      // largest sum, 0x7F + 0x7F = 0xFE, stays inside its byte. A byte of 0x80 has no low bits and
      // is caught by the OR with w.
      const std::uint32_t mask = (((w & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | w) & 0x80808080u;
      const std::uint32_t want = (a ? 0x80u : 0) | (b ? 0x8000u : 0) |
                                 ((a ^ b) ? 0x800000u : 0) | (b ? 0x80000000u : 0);
      ASSERT_EQ(mask, want) << a << " " << b;
      // The shift turns each flag into a 1 at the bottom of its byte, and multiplying by 255
      // widens it to 0xFF without a carry.
      ASSERT_EQ((mask >> 7) * 255, want / 0x80 * 255);
    }
  }
}

// The image varies along x and the operand along y, so one 256 × 256 run compares a shader with
// the CPU on its whole input domain. An operation that treats its two samples differently, such as
// SubtractModulo, is covered in both orders.
TEST_F(GpuNativeByteShaders, TwoImageShadersEqualTheCpuForEveryPairOfSamples) {
  const AllPairs pairs;
  const SharedImage t = shared_copy(pairs.t);
  const std::vector<PipelineOp> ops = {
      op::Multiply{t},   op::Screen{t},   op::Darker{t},    op::Lighter{t},
      op::Difference{t}, op::Overlay{t},  op::HardLight{t}, op::SoftLight{t},
      op::AddModulo{t},  op::SubtractModulo{t}};
  for (const PipelineOp& op : ops) {
    const Both r = run_both(op, pairs.s, Mode::L);
    ASSERT_EQ(r.gpu, r.cpu) << variant_key(op);
  }
}

TEST_F(GpuNativeByteShaders, LogicalShadersOnModeOneTakeAnyNonzeroByteAsTrue) {
  const AllPairs pairs;
  for (const PipelineOp& op : {PipelineOp(op::LogicalAnd{shared_copy(pairs.t)}),
                               PipelineOp(op::LogicalOr{shared_copy(pairs.t)}),
                               PipelineOp(op::LogicalXor{shared_copy(pairs.t)})}) {
    const Both r = run_both(op, pairs.s, Mode::One);
    ASSERT_EQ(r.gpu, r.cpu) << variant_key(op);
  }
  // The CPU reference sees only 0 and 255 in a "1" image; the shader's own
  // rule on any bytes: XOR of an image with itself is all zeros, OR with
  // zeros maps every nonzero byte to 255.
  const std::vector<std::uint8_t> px = {0, 1, 0x80, 0xFF, 7};
  const DynamicImage im = make<raster::Luma8Buffer>(5, 1, px);
  const DynamicImage zeros = make<raster::Luma8Buffer>(5, 1, std::vector<std::uint8_t>(5));
  const PipelineOp x(op::LogicalXor{shared_copy(im)}), o(op::LogicalOr{shared_copy(zeros)});
  // The native road is called directly here because the expected bytes come from the shader's rule
  // and not from the CPU reference.
  auto self = gpu_native_byte_op(testing::shader_device(), {&x, 1}, im, Mode::One);
  ASSERT_TRUE(self && *self);
  EXPECT_EQ(bytes_of(**self), std::vector<std::uint8_t>(5, 0));
  auto any = gpu_native_byte_op(testing::shader_device(), {&o, 1}, im, Mode::One);
  ASSERT_TRUE(any && *any);
  EXPECT_EQ(bytes_of(**any), (std::vector<std::uint8_t>{0, 255, 255, 255, 255}));
}

// Blend is admitted because the shader's clamp(fma(a, t − s, s)) gives the
// CPU's bytes for every s, t and these alphas on this driver.
TEST_F(GpuNativeByteShaders, BlendEqualsTheCpuForEveryPairAndSampleAlphas) {
  const AllPairs pairs;
  const SharedImage t = shared_copy(pairs.t);
  // Alphas outside 0 to 1 extrapolate and need the clamp: with s = 0 and t = 255, 3.7 gives 943.5,
  // clamped to 255, and -1.0 gives -255, clamped to 0.
  for (double alpha : {0.0, 1.0, 0.5, 0.25, 0.1, 1.0 / 3.0, 0.7, 0.999, 1.5, 2.0, -0.5, -1.0, 3.7}) {
    const Both r = run_both(PipelineOp(op::BlendModule{alpha, t}), pairs.s, Mode::L);
    ASSERT_EQ(r.gpu, r.cpu) << alpha;
  }
}

TEST_F(GpuNativeByteShaders, OneImageShadersEqualTheCpuOnEverySample) {
  std::vector<std::uint8_t> px(256 * 3);
  // Pixel k gets the bytes 7k, 7k + 2 and 7k + 4 modulo 256. The channels differ, so a mix-up
  // would show, and since 7 is odd each channel passes through all 256 values.
  for (std::uint32_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 / 3);
  const DynamicImage rgb = make<raster::Rgb8Buffer>(256, 1, px);
  const DynamicImage l = AllPairs::grid(false);
  std::vector<PipelineOp> ops = {op::Invert{}, op::Duplicate{}};
  // These are the bit counts from 1 to 8 that admission takes; 0 and 9 would end as "not admitted"
  // in run_both.
  for (std::uint8_t bits = 1; bits <= 8; ++bits) ops.push_back(op::Posterize{bits});
  for (std::uint8_t t : {0, 1, 100, 128, 255}) ops.push_back(op::Solarize{t});
  for (double f : {0.0, -1.0, 0.5, 1.0, 1.3, 2.0, 7.25}) ops.push_back(op::Brightness{f});
  for (const PipelineOp& op : ops) {
    for (const auto& [im, mode] : {std::pair{&l, Mode::L}, std::pair{&rgb, Mode::RGB}}) {
      const Both r = run_both(op, *im, mode);
      ASSERT_EQ(r.gpu, r.cpu) << variant_key(op) << " " << quarne::testing::mode_name(mode);
    }
  }
  // Solarize at 255 inverts only the 255 bytes; posterize 8 is the identity.
  const Both s = run_both(op::Solarize{255}, l, Mode::L);
  // The first row of the grid holds x at index x, so index 255 is the sample 255.
  EXPECT_EQ(s.gpu[255], 0);
  EXPECT_EQ(s.gpu[254], 254);
}

TEST_F(GpuNativeByteShaders, BrightnessKeepsLaAlphaAndFactorZeroClearsColour) {
  // Three pixels are six bytes, so the second word is half padding.
  const DynamicImage la = make<raster::LumaA8Buffer>(3, 1, {10, 20, 200, 30, 255, 40});
  const Both zero = run_both(op::Brightness{0.0}, la, Mode::LA);
  EXPECT_EQ(zero.gpu, (std::vector<std::uint8_t>{0, 20, 0, 30, 0, 40}));
  EXPECT_EQ(zero.gpu, zero.cpu);
  const Both up = run_both(op::Brightness{1.5}, la, Mode::LA);
  // 10 * 1.5 = 15 and 200 * 1.5 = 300 is clamped to 255, while the alphas 20, 30 and 40 stay as
  // they are.
  EXPECT_EQ(up.gpu, (std::vector<std::uint8_t>{15, 20, 255, 30, 255, 40}));
  EXPECT_EQ(up.gpu, up.cpu);
  // A factor the integer form cannot reproduce is not admitted.
  const PipelineOp big(op::Brightness{16843.01});
  EXPECT_FALSE(gpu_native_byte_op(testing::shader_device(), {&big, 1}, la, Mode::LA));
}

TEST_F(GpuNativeByteShaders, AlphaCompositeFollowsTheIntegerRule) {
  // (255, 0, 0, 128) over opaque blue and over transparent blue.
  const DynamicImage dst = make<raster::Rgba8Buffer>(2, 1, {0, 0, 255, 255, 0, 0, 255, 0});
  const DynamicImage src = make<raster::Rgba8Buffer>(2, 1, {255, 0, 0, 128, 255, 0, 0, 128});
  const Both r = run_both(op::AlphaComposite{shared_copy(src), {}}, dst, Mode::RGBA);
  // Over opaque blue, alpha 128 leaves 128 of red and 127 of blue. Over an alpha of 0 the result
  // is the source pixel itself, and the hidden blue does not bleed in.
  EXPECT_EQ(r.gpu, (std::vector<std::uint8_t>{128, 0, 127, 255, 255, 0, 0, 128}));
  EXPECT_EQ(r.gpu, r.cpu);
  // LA: a source pixel of alpha 0 keeps its destination bit for bit, while
  // the other pixel of the same word is composited.
  const DynamicImage la_dst = make<raster::LumaA8Buffer>(3, 1, {9, 77, 50, 200, 1, 2});
  const DynamicImage la_src = make<raster::LumaA8Buffer>(3, 1, {200, 0, 100, 100, 3, 255});
  const Both la = run_both(op::AlphaComposite{shared_copy(la_src), {}}, la_dst, Mode::LA);
  EXPECT_EQ(la.gpu[0], 9);
  EXPECT_EQ(la.gpu[1], 77);
  EXPECT_EQ(la.gpu, la.cpu);
  // Every source alpha over every destination alpha, grey sample pairs.
  std::vector<std::uint8_t> d(2 * 65536), s(2 * 65536);
  // The destination alpha is the high byte of i and the source alpha its low byte, so each pair of
  // alphas occurs once. The samples come from i * 13 and i * 7, wrapped to a byte.
  for (std::uint32_t i = 0; i < 65536; ++i) {
    d[2 * i] = static_cast<std::uint8_t>(i * 13), d[2 * i + 1] = static_cast<std::uint8_t>(i >> 8);
    s[2 * i] = static_cast<std::uint8_t>(i * 7), s[2 * i + 1] = static_cast<std::uint8_t>(i);
  }
  const DynamicImage dd = make<raster::LumaA8Buffer>(256, 256, d);
  const Both all = run_both(op::AlphaComposite{shared_copy(make<raster::LumaA8Buffer>(256, 256, s)), {}},
                            dd, Mode::LA);
  EXPECT_EQ(all.gpu, all.cpu);
}

TEST_F(GpuNativeByteShaders, CompositeBlendsThroughTheChosenMaskByte) {
  const DynamicImage a = make<raster::Luma8Buffer>(5, 1, {0, 50, 100, 200, 255});
  const DynamicImage b = make<raster::Luma8Buffer>(5, 1, {255, 10, 7, 100, 0});
  // mc is the number of mask channels and mi the byte of each mask pixel to read. The lambda
  // returns a value, which ASSERT macros do not allow, hence EXPECT inside it and an empty vector
  // when the run fails.
  auto run = [&](const DynamicImage& mask, std::uint32_t mc, std::uint32_t mi) {
    GpuInner& g = testing::shader_device();
    auto set = g.acquire_buffers(2);
    EXPECT_TRUE(set);
    auto r = execute_native_composite(g, a, b, mask, 1, mc, mi, *set);
    EXPECT_TRUE(r) << r.error().message;
    return r ? bytes_of(*r) : std::vector<std::uint8_t>{};
  };
  const auto mask_l = [](std::uint8_t v) {
    return make<raster::Luma8Buffer>(5, 1, std::vector<std::uint8_t>(5, v));
  };
  EXPECT_EQ(run(mask_l(255), 1, 0), bytes_of(a));
  EXPECT_EQ(run(mask_l(0), 1, 0), bytes_of(b));
  std::vector<std::uint8_t> half;
  // Adding 127, half the divisor rounded down, rounds to the nearest byte: for 50 and 10, (6400 +
  // 1270 + 127) / 255 = 30.
  for (int i = 0; i < 5; ++i) half.push_back((128 * a.as_bytes()[i] + 127 * b.as_bytes()[i] + 127) / 255);
  EXPECT_EQ(run(mask_l(128), 1, 0), half);
  // An RGBA mask read at byte 3 of each pixel.
  std::vector<std::uint8_t> rgba(20, 0);
  // The other three bytes stay 0, so a shader reading any of them would return b.
  for (int i = 0; i < 5; ++i) rgba[4 * i + 3] = 255;
  EXPECT_EQ(run(make<raster::Rgba8Buffer>(5, 1, rgba), 4, 3), bytes_of(a));
}

TEST_F(GpuNativeByteShaders, PutAlphaPathsWriteWholeRgbaWords) {
  GpuInner& g = testing::shader_device();
  // The plans use the limits of the device that runs them, not the defaults of DeviceLimits.
  const DeviceLimits limits = g.device().limits();
  const DynamicImage rgb = make<raster::Rgb8Buffer>(3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  const DynamicImage mask = make<raster::Luma8Buffer>(3, 1, {10, 20, 30});
  auto set = g.acquire_buffers(3);
  ASSERT_TRUE(set);
  const auto data = plan_native_rgb_put_alpha_data_dispatch(3, 1, limits);
  ASSERT_TRUE(data);
  auto r = execute_native_rgb_put_alpha_data(g, rgb, mask, *data, *set);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->variant(), raster::DynamicVariant::ImageRgba8);
  EXPECT_EQ(bytes_of(*r), (std::vector<std::uint8_t>{1, 2, 3, 10, 4, 5, 6, 20, 7, 8, 9, 30}));
  const auto constant = plan_native_rgb_put_alpha_dispatch(3, 1, limits);
  ASSERT_TRUE(constant);
  // The set and the result variable are used again. An alpha of 0 must leave the colour bytes
  // untouched.
  r = execute_native_rgb_put_alpha(g, rgb, 0, *constant, *set);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(bytes_of(*r), (std::vector<std::uint8_t>{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}));
  const DynamicImage rgba = make<raster::Rgba8Buffer>(3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9});
  const auto plan4 = plan_native_rgba_put_alpha_data_dispatch(3, 1, limits);
  ASSERT_TRUE(plan4);
  // The old alphas 4, 8 and 9 are replaced by the mask, not multiplied with it.
  r = execute_native_rgba_put_alpha_data(g, rgba, mask, *plan4, *set);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(bytes_of(*r), (std::vector<std::uint8_t>{1, 2, 3, 10, 5, 6, 7, 20, 9, 9, 9, 30}));
  // The set is moved from here and must not be used again; run_both below goes through
  // gpu_native_byte_op, which takes no set from the caller.
  g.recycle_buffers(std::move(*set));
  // LA and PA: bytes 1 and 3 of each word.
  const DynamicImage la = make<raster::LumaA8Buffer>(3, 1, {1, 2, 3, 4, 5, 6});
  const Both pa = run_both(op::PutAlpha{77, Mode::PA}, la, Mode::PA);
  EXPECT_EQ(pa.gpu, (std::vector<std::uint8_t>{1, 77, 3, 77, 5, 77}));
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
