// Channel operations of the vectorised back end: every pair of bytes, the
// tails, telemetry and the adapters' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarne/compute/pool_simd/chops.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "cpu_test_util.h"
#include "simd_test_util.h"
#include "image_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::chops::apply_rule;
using pool_cpu::ops::chops::scaled_byte;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;

// The 256 × 256 grid of every (a, b): a down the rows, b across.
raster::DynamicImage grid_a() {
  // Each index is 256 * a + b, so byte 51300 of the two grids holds the pair a = 200, b = 100.
  Bytes b(65536);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i >> 8);
  return img8(256, 256, 1, b);
}
raster::DynamicImage grid_b() {
  Bytes b(65536);
  // The cast keeps the low eight bits, so each row runs from 0 to 255 while grid_a holds one value
  // along it.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return img8(256, 256, 1, b);
}

using quarne::testing::shared;

// Builds the expected bytes with the scalar apply_rule, one pair at a time. The loop runs to
// a.size(), so b must be at least as long as a.
Bytes rule_bytes(ByteRule r, const Bytes& a, const Bytes& b) {
  Bytes out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = apply_rule(r, a[i], b[i]);
  return out;
}

// Both the full grid test and the tail test loop over this list. A new ByteRule gets neither check
// until it is added here.
const ByteRule ALL_RULES[] = {
    ByteRule::Add,        ByteRule::Subtract,      ByteRule::Multiply,       ByteRule::Screen,
    ByteRule::Darker,     ByteRule::Lighter,       ByteRule::Difference,     ByteRule::Overlay,
    ByteRule::HardLight,  ByteRule::SoftLight,     ByteRule::AddModulo,      ByteRule::SubtractModulo,
    ByteRule::LogicalAnd, ByteRule::LogicalOr,     ByteRule::LogicalXor,     ByteRule::MultiplyScreen};

// The 65536 pairs form one image, so a single call per rule covers its whole input domain, and the
// scalar rule supplies the expected bytes.
TEST(SimdChops, EveryPairEqualsTheRule) {
  const auto a = grid_a(), b = grid_b();
  const Bytes ab = bytes_of(a), bb = bytes_of(b);
  for (ByteRule r : ALL_RULES) {
    auto out = native_chops_rule(r, a, b, std::nullopt);
    // The result has two layers, the call's success and an optional image inside it. Both must
    // hold before the double dereference on the next line.
    ASSERT_TRUE(out && *out);
    EXPECT_EQ(bytes_of(**out), rule_bytes(r, ab, bb)) << static_cast<int>(r);
  }
  // The pairs cover a fractional offset, a negative offset, a scale below one, a zero scale and a
  // negative scale. Zero matters because the sum or difference is divided by the scale, so it
  // produces infinities and 0 / 0.
  for (auto [scale, offset] : {std::pair{2.0, 0.5}, {0.5, -3.0}, {3.0, 17.25}, {0.0, 0.0}, {-1.5, 0.0}}) {
    for (bool subtract : {false, true}) {
      auto out = native_chops_affine(subtract, a, b, std::nullopt, scale, offset);
      ASSERT_TRUE(out && *out);
      Bytes want(ab.size());
      for (std::size_t i = 0; i < ab.size(); ++i)
        want[i] = scaled_byte(subtract, ab[i], bb[i], static_cast<float>(scale), static_cast<float>(offset));
      EXPECT_EQ(bytes_of(**out), want) << scale << " " << offset << " " << subtract;
    }
  }
}

// The other tests compare the kernels with the scalar rule, so a mistake shared by both would pass
// there. These literal results pin the rules themselves.
TEST(SimdChops, NamedValues) {
  auto one = [](ByteRule r, std::uint8_t a, std::uint8_t b) {
    auto out = native_chops_rule(r, img8(1, 1, 1, {a}), img8(1, 1, 1, {b}), std::nullopt);
    return bytes_of(**out)[0];
  };
  // Overlay picks its branch by a and HardLight by b, so swapping the operands swaps the results.
  // The dark branch gives 200 * 100 / 127 = 157, and the light one 255 - 55 * 155 / 127 = 255 - 67
  // = 188.
  EXPECT_EQ(one(ByteRule::Overlay, 200, 100), 188);
  EXPECT_EQ(one(ByteRule::HardLight, 200, 100), 157);
  EXPECT_EQ(one(ByteRule::Overlay, 100, 200), 157);
  EXPECT_EQ(one(ByteRule::HardLight, 100, 200), 188);
  // 10 - 20 = -10 is clamped to 0 by Subtract, while SubtractModulo wraps it to 256 - 10 = 246.
  EXPECT_EQ(one(ByteRule::Subtract, 10, 20), 0);
  EXPECT_EQ(one(ByteRule::SubtractModulo, 10, 20), 246);

  // Affine rows need 8 bytes: a 3 × 3 RGB image has rows of 9.
  auto affine = [](bool sub, Bytes a, Bytes b, double scale, double offset) {
    auto out = native_chops_affine(sub, img8(3, 3, 3, a), img8(3, 3, 3, b), std::nullopt, scale, offset);
    return bytes_of(**out);
  };
  Bytes a(27, 3), b(27, 4);
  EXPECT_EQ(affine(false, a, b, 2.0, 0.5), Bytes(27, 4));  // 3.5 + 0.5
  // With a zero scale, byte 0 becomes 0 / 0 and the other bytes become 7 / 0, which is plus
  // infinity and saturates to 255.
  a[0] = b[0] = 0;
  Bytes zero_scale = affine(false, a, b, 0.0, 0.0);
  EXPECT_EQ(zero_scale[0], 0);  // 0 / 0 is not a number
  EXPECT_EQ(zero_scale[1], 255);
  // Subtracting gives both signs of infinity: 9 - 2 = 7 over zero ends at 255, and 2 - 9 = -7 over
  // zero ends at 0.
  a[1] = 9, b[1] = 2, a[2] = 2, b[2] = 9;
  Bytes sub = affine(true, a, b, 0.0, 0.0);
  EXPECT_EQ(sub[1], 255);
  EXPECT_EQ(sub[2], 0);
}

// Calls the byte kernels directly, below the image entries. Here chops_affine_row must cope with
// fewer than 8 bytes, a row length the image entry refuses.
TEST(SimdChops, TailsEqualTheScalarRule) {
  // Exact-size buffers: the zero-filled tail block never reads or writes past them.
  for (std::size_t n = 1; n <= 40; ++n) {
    Bytes a(n), b(n), out(n);
    // The different multipliers keep a and b apart, and the cast wraps them over the byte range:
    // a[7] is 37 * 7 + 11 = 270, stored as 14.
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<std::uint8_t>(37 * i + 11), b[i] = static_cast<std::uint8_t>(91 * i);
    for (ByteRule r : ALL_RULES) {
      chops_rule_bytes(r, a.data(), b.data(), out.data(), n);
      EXPECT_EQ(out, rule_bytes(r, a, b)) << n;
    }
    chops_affine_row(true, a.data(), b.data(), out.data(), n, 0.75f, 3.0f);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], scaled_byte(true, a[i], b[i], 0.75f, 3.0f));
  }
}

using testing::Recording;
using testing::simd_entry;

// Each recording is finished inside its own block before the next begins, so the counts belong to
// one operation.
TEST(SimdChops, Telemetry) {
  const auto x = img8(5, 3, 3, Bytes(45, 7)), y = img8(5, 3, 3, Bytes(45, 9));
  {
    Recording rec("Darker");
    ASSERT_TRUE(*native_chops_rule(ByteRule::Darker, x, y, Mode::RGB));
    const auto t = rec.finish();
    EXPECT_EQ(t.path, "vector");
    EXPECT_EQ(t.vector_block_count, 3u);
    // The rule kernel sends leftover bytes through a padded block, so they count as a block and
    // the scalar tail stays zero. The affine kernel below counts its leftovers singly.
    EXPECT_EQ(t.scalar_tail_count, 0u);
  }
  {
    Recording rec("Add");
    ASSERT_TRUE(*native_chops_affine(false, x, y, std::nullopt, 2.0, 0.0));
    const auto t = rec.finish();
    EXPECT_EQ(t.vector_block_count, 3u);
    EXPECT_EQ(t.scalar_tail_count, 21u);  // rows of 15: one step of 8, 7 singles
  }
  {
    Recording rec("Multiply");
    // Zero width with a height of 4 is valid input: the call succeeds, keeps the height and runs
    // no vector block.
    auto empty = img8(0, 4, 3, {});
    auto out = native_chops_rule(ByteRule::Multiply, empty, img8(0, 4, 3, {}), std::nullopt);
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->height(), 4u);
    const auto t = rec.finish();
    EXPECT_EQ(t.path, "native-copy");
    EXPECT_EQ(t.vector_block_count, 0u);
  }
}

// The entries take an operation and report failure as an error value. An unsupported layout or
// parameter gives NotImplementedError, while an operation of the wrong kind gives ValueError.
TEST(SimdChops, AdaptersAndRefusals) {
  const auto l7 = img8(7, 2, 1, Bytes(14, 100));
  auto op_add = [](double scale, double offset, SharedImage s) {
    return PipelineOp(op::Add{scale, offset, std::move(s)});
  };
  // Scale 1, offset -0.0: the saturating path, whatever the row length.
  auto fast = simd_entry(OpKind::Add)(l7, op_add(1.0, -0.0, shared(img8(7, 2, 1, Bytes(14, 200)))), std::nullopt);
  ASSERT_TRUE(fast);
  // 100 + 200 = 300 saturates to 255. The rows are only 7 bytes long, yet this path accepts them.
  EXPECT_EQ(bytes_of(*fast), Bytes(14, 255));
  // The same images with scale 2 need the affine path, whose rows must have at least 8 bytes, so 7
  // is refused.
  auto slow = simd_entry(OpKind::Add)(l7, op_add(2.0, 0.0, shared(img8(7, 2, 1, Bytes(14, 200)))), std::nullopt);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ZudError::Kind::NotImplementedError);
  EXPECT_EQ(slow.error().message, "SIMD Add is unsupported for the validated image layout/parameters");
  // The row of 8 bytes is long enough here, which leaves the NaN scale as the reason for the
  // refusal.
  auto nan = simd_entry(OpKind::Subtract)(img8(8, 1, 1, Bytes(8, 1)),
                           op::Subtract{std::nan(""), 0.0, shared(img8(8, 1, 1, Bytes(8, 1)))}, std::nullopt);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message, "SIMD Subtract is unsupported for the validated image layout/parameters");

  const std::string chops = "SIMD Chops requires matching native byte layouts";
  auto other_size = simd_entry(OpKind::Multiply)(l7, op::Multiply{shared(img8(7, 3, 1, Bytes(21, 1)))}, std::nullopt);
  ASSERT_FALSE(other_size);
  EXPECT_EQ(other_size.error().kind, ZudError::Kind::NotImplementedError);
  EXPECT_EQ(other_size.error().message, chops);
  // Both images hold four bytes, but as two pixels of two channels and one pixel of four. Equal
  // byte counts are not enough to match.
  auto other_layout = simd_entry(OpKind::Darker)(img8(2, 1, 2, Bytes(4, 1)), op::Darker{shared(img8(1, 1, 4, Bytes(4, 1)))}, std::nullopt);
  ASSERT_FALSE(other_layout);
  EXPECT_EQ(other_layout.error().message, chops);
  // The two layouts are identical, so it is the La mode that causes the refusal.
  auto la_pair = simd_entry(OpKind::Screen)(img8(2, 1, 2, Bytes(4, 1)), op::Screen{shared(img8(2, 1, 2, Bytes(4, 1)))}, Mode::La);
  ASSERT_FALSE(la_pair);
  EXPECT_EQ(la_pair.error().message, chops);

  // The Multiply entry is handed a Screen operation. The images would be acceptable, so only the
  // kind check can fail.
  auto foreign = simd_entry(OpKind::Multiply)(l7, op::Screen{shared(img8(7, 2, 1, Bytes(14, 1)))}, std::nullopt);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(foreign.error().message, "expected Multiply op");

  // RGBA against RGBX in the same storage: every byte combined, alpha included.
  auto rgbx = simd_entry(OpKind::Lighter)(img8(1, 1, 4, {1, 2, 3, 4}), op::Lighter{shared(img8(1, 1, 4, {4, 3, 2, 9}), Mode::RGBX)}, Mode::RGBA);
  ASSERT_TRUE(rgbx);
  // Lighter takes the larger byte of each pair, and the fourth becomes max(4, 9) = 9 although the
  // second image is tagged RGBX.
  EXPECT_EQ(bytes_of(*rgbx), (Bytes{4, 3, 3, 9}));
}

TEST(SimdChops, InPlaceKernelsEqualOutOfPlace) {
  Bytes xa(45), xb(45);
  // The values of xa wrap past 255 from i = 9 on, while xb falls from 200 to 68 without wrapping.
  for (std::size_t i = 0; i < 45; ++i) xa[i] = static_cast<std::uint8_t>(i * 29), xb[i] = static_cast<std::uint8_t>(200 - i * 3);
  const auto b = img8(5, 3, 3, xb);
  for (bool subtract : {false, true}) {
    // The kernel overwrites its first image, so each call gets a fresh copy of xa and the expected
    // result is computed from another.
    auto a = img8(5, 3, 3, xa);
    ASSERT_TRUE(native_chops_bytewise_in_place(a, b, std::nullopt, subtract));
    EXPECT_EQ(bytes_of(a), bytes_of(**native_chops_rule(subtract ? ByteRule::Subtract : ByteRule::Add,
                                                         img8(5, 3, 3, xa), b, std::nullopt)));
    auto f = img8(5, 3, 3, xa);
    ASSERT_TRUE(native_chops_affine_in_place(f, b, Mode::RGB, subtract, 1.5, -2.0));
    EXPECT_EQ(bytes_of(f), bytes_of(**native_chops_affine(subtract, img8(5, 3, 3, xa), b, Mode::RGB, 1.5, -2.0)));
  }
  for (bool screen : {false, true}) {
    Bytes a = xa;
    ASSERT_TRUE(apply_native_blend_rows_in_place(a, xb, 5, 3, 3, screen));
    EXPECT_EQ(a, rule_bytes(screen ? ByteRule::Screen : ByteRule::Multiply, xa, xb));
  }
  // Refusals change nothing.
  auto a = img8(5, 3, 3, xa);
  // The second image has two rows instead of three.
  EXPECT_FALSE(native_chops_bytewise_in_place(a, img8(5, 2, 3, Bytes(30, 1)), std::nullopt, false));
  EXPECT_FALSE(native_chops_affine_in_place(a, b, std::nullopt, false, std::nan(""), 0.0));
  // Two RGB pixels make a row of 6 bytes, too short for the affine kernel.
  auto narrow = img8(2, 1, 3, {1, 2, 3, 4, 5, 6});
  EXPECT_FALSE(native_chops_affine_in_place(narrow, img8(2, 1, 3, Bytes(6, 1)), std::nullopt, false, 2.0, 0.0));
  Bytes short_a = xa;
  // 5 * 3 * 2 describes 30 bytes, but both buffers hold 45.
  EXPECT_FALSE(apply_native_blend_rows_in_place(short_a, xb, 5, 3, 2, false));
  // This image went through two refused calls, so one comparison shows that neither wrote to it
  // before failing.
  EXPECT_EQ(bytes_of(a), xa);
  EXPECT_EQ(short_a, xa);
  EXPECT_EQ(bytes_of(narrow), (Bytes{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace quarne::compute::pool_simd
