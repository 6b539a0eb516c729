// Alpha composite of the vectorised back end against the CPU's rule.
#include <gtest/gtest.h>

#include <random>

#include "quarne/compute/pool_cpu/ops/alpha_composite.h"
#include "quarne/compute/pool_simd/alpha_composite.h"
#include "quarne/image/image.h"
#include "cpu_test_util.h"
#include "simd_test_util.h"
#include "image_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::effects::alpha_composite_pixels_scalar;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using pool_cpu::ops::testing::ok;
using testing::noise;

using quarne::testing::shared_copy;

// Vectorised alpha compositing must give the same bytes as the scalar CPU rule. The tests climb
// from a single lane quotient to whole chunks of pixels, then to the adapter with its block counts
// and refusals. Both helpers here take the destination first and the source second and return the
// composite, so a test can compare them directly; a few worked pixels are checked against literal
// results instead.
Bytes cpu(const Bytes& dst, const Bytes& src, unsigned c) {
  Bytes out(dst.size());
  alpha_composite_pixels_scalar(dst.data(), src.data(), out.data(), dst.size() / c, c);
  return out;
}

// The chunk takes the source before the destination. The by-value dst is both its background and
// its output, so each comparison also covers compositing in place.
Bytes simd(Bytes dst, const Bytes& src, unsigned c) {
  alpha_composite_chunk(src.data(), dst.data(), dst.data(), dst.size() / c, c);
  return dst;
}

TEST(SimdAlphaComposite, LaneQuotientIsTheIntegerQuotient) {
  // sa starts at 1 because sa = da = 0 makes the divisor 0; that pair is checked on its own below.
  // The largest product, 255 × 8323200 = 2122416000, still fits 32 bits. For sa = 128 and da = 255
  // the divisor is 32640 + 32385 = 65025 and the quotient 16384.
  for (std::uint32_t sa = 1; sa < 256; ++sa)
    for (std::uint32_t da = 0; da < 256; ++da)
      ASSERT_EQ(alpha_composite_lane_quotient(sa, da), sa * 8'323'200u / (sa * 255 + (255 - sa) * da))
          << sa << " " << da;
  EXPECT_EQ(alpha_composite_lane_quotient(0, 0), 0u);
}

// Random pixels with many alphas 0 and 255, and runs of uniform and
// alpha-uniform blocks that exercise the memories.
Bytes patterned(std::size_t pixels, unsigned c, unsigned seed) {
  Bytes b = noise(pixels * c, seed);
  std::mt19937 rng(seed * 7 + 1);
  for (std::size_t p = 0; p < pixels; ++p) {
    const unsigned k = rng() % 6;
    if (k == 0) b[p * c + c - 1] = 0;
    if (k == 1) b[p * c + c - 1] = 255;
  }
  // The rule for a block rotates with its index plus the seed, so two blocks in five get none of
  // the shapes below, and a tail shorter than eight pixels is left alone. A repeating block
  // follows an alpha-uniform one, since rule 2 comes right after rule 1.
  for (std::size_t blk = 0; blk + 8 <= pixels; blk += 8) {
    const unsigned k = (blk / 8 + seed) % 5;
    for (std::size_t p = blk + 1; p < blk + 8; ++p) {
      if (k == 0) std::copy_n(&b[blk * c], c, &b[p * c]);      // uniform
      if (k == 1) b[p * c + c - 1] = b[blk * c + c - 1];        // alpha-uniform
      if (k == 2 && blk >= 8) std::copy_n(&b[(p - 8) * c], c, &b[p * c]);  // repeats
    }
  }
  return b;
}

TEST(SimdAlphaComposite, ChunksEqualTheCpuRule) {
  for (unsigned c : {2u, 4u})
    for (std::size_t n : {0, 1, 7, 8, 9, 16, 17 * 3, 33 * 31, 1023 * 5}) {
      // The two seeds differ by 2n, which shifts the block rules of source and destination against
      // each other. At 5115 pixels the shift is a multiple of five, so there uniform blocks meet
      // uniform blocks.
      const Bytes d = patterned(n, c, static_cast<unsigned>(n + c)),
                  s = patterned(n, c, static_cast<unsigned>(n * 3 + c));
      EXPECT_EQ(simd(d, s, c), cpu(d, s, c)) << c << " " << n;
    }
  // Every (sa, da) pair with patterned or random colours, in blocks of equal
  // source alphas and, swapped, of mixed source alphas over one destination
  // alpha.
  for (unsigned c : {2u, 4u})
    for (bool swapped : {false, true})
      for (bool random : {false, true}) {
        std::mt19937 rng(c * 4 + swapped * 2 + random);
        Bytes d, s;
        for (unsigned i = 0; i < 256; ++i)
          for (unsigned j = 0; j < 256; ++j)
            for (unsigned k = 0; k < c; ++k) {
              const unsigned sa = swapped ? j : i, da = swapped ? i : j;
              const unsigned dc = random ? rng() : da * 7 + k * 91 + sa, sc = random ? rng() : sa * 13 + k * 37 + da;
              d.push_back(static_cast<std::uint8_t>(k + 1 == c ? da : dc & 255));
              s.push_back(static_cast<std::uint8_t>(k + 1 == c ? sa : sc & 255));
            }
        EXPECT_EQ(simd(d, s, c), cpu(d, s, c)) << c << " " << swapped << " " << random;
      }
}

TEST(SimdAlphaComposite, WorkedPixels) {
  // In the first case red is 255 × 128 / 255 = 128 and blue 255 × 127 / 255 = 127 under an opaque
  // result. A transparent destination returns the source with its own alpha, and a transparent
  // source leaves the destination as it was, colour included.
  struct Case {
    Bytes src, dst, want;
  } cases[] = {
      {{255, 0, 0, 128}, {0, 0, 255, 255}, {128, 0, 127, 255}},
      {{255, 0, 0, 128}, {0, 0, 255, 0}, {255, 0, 0, 128}},
      {{200, 100, 50, 1}, {0, 0, 0, 0}, {200, 100, 50, 1}},
      {{9, 9, 9, 0}, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {{9, 8, 7, 255}, {1, 2, 3, 4}, {9, 8, 7, 255}},
  };
  for (const Case& k : cases) {
    // Eight copies go through a uniform block, nine add a tail pixel.
    Bytes s, d, want;
    for (int i = 0; i < 9; ++i) {
      s.insert(s.end(), k.src.begin(), k.src.end());
      d.insert(d.end(), k.dst.begin(), k.dst.end());
      want.insert(want.end(), k.want.begin(), k.want.end());
    }
    EXPECT_EQ(simd(d, s, 4), want);
  }
}

OperationTelemetry run(const raster::DynamicImage& dst, const raster::DynamicImage& src,
                       ModeText mode, Bytes* out) {
  testing::Recording rec("AlphaComposite");
  auto r = simd_alpha_composite(dst, op::AlphaComposite{shared_copy(src, mode), {}}, mode);
  EXPECT_TRUE(r) << r.error().display();
  if (r && out) *out = bytes_of(*r);
  return rec.finish();
}

TEST(SimdAlphaComposite, AdapterCountsChunkingAndRefusals) {
  struct Case {
    std::uint32_t w, h;
    unsigned c;
    std::string_view path;
    // Blocks are eight pixels, counted over the whole image and not by row: 1023 × 256 = 261888
    // pixels give 32736 blocks and no tail, and 1023 × 513 = 524799 give 65599 and 7.
    std::uint64_t blocks, tail;
  } cases[] = {
      {9, 1, 4, "vector", 1, 1},   {16, 1, 2, "vector", 2, 0},
      {0, 3, 4, "scalar-control", 0, 0},
      {512, 512, 4, "vector", 32'768, 0},  // 1,048,576 bytes: 64 KiB chunks
      {1023, 256, 4, "vector", 32'736, 0}, {1023, 513, 2, "vector", 65'599, 7},
  };
  for (const Case& k : cases) {
    const std::size_t n = std::size_t{k.w} * k.h;
    const Bytes d = patterned(n, k.c, 3), s = patterned(n, k.c, 4);
    const ModeText mode = k.c == 4 ? Mode::RGBA : Mode::LA;
    Bytes out;
    const auto t = run(img8(k.w, k.h, k.c, d), img8(k.w, k.h, k.c, s), mode, &out);
    EXPECT_EQ(t.path, k.path);
    EXPECT_EQ(t.vector_block_count, k.blocks);
    EXPECT_EQ(t.scalar_tail_count, k.tail);
    EXPECT_EQ(out, cpu(d, s, k.c)) << k.w << "x" << k.h;
  }
  const auto refused = [](const raster::DynamicImage& dst, op::AlphaComposite op, ModeText m) {
    const auto r = simd_alpha_composite(dst, PipelineOp(std::move(op)), m);
    return !r && r.error().display().find("SIMD AlphaComposite is unsupported") != std::string::npos;
  };
  const auto rgba8 = img8(8, 1, 4, Bytes(32, 5));
  // Seven pixels cannot fill one block, so the adapter refuses them although the operand matches;
  // the empty image above is accepted.
  EXPECT_TRUE(refused(img8(7, 1, 4, Bytes(28, 5)), op::AlphaComposite{shared_copy(img8(7, 1, 4, Bytes(28, 5)), Mode::RGBA), {}}, Mode::RGBA));
  EXPECT_TRUE(refused(rgba8, op::AlphaComposite{shared_copy(rgba8, Mode::RGBA), {0, 1, 0, 0}}, Mode::RGBA));
  EXPECT_TRUE(refused(rgba8, op::AlphaComposite{shared_copy(img8(8, 1, 2, Bytes(16, 5)), Mode::LA), {}}, Mode::RGBA));
  // The pixels and the operand are those of a plain RGBA composite, so RGBX as the mode is what
  // gets refused.
  EXPECT_TRUE(refused(rgba8, op::AlphaComposite{shared_copy(rgba8, Mode::RGBA), {}}, Mode::RGBX));
  const auto wrong = simd_alpha_composite(rgba8, op::Invert{}, Mode::RGBA);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display().find("expected AlphaComposite op") != std::string::npos, true);
}

}  // namespace
}  // namespace quarne::compute::pool_simd
