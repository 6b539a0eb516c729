// The vectorised paste engines and the Paste adapter: blend rules against
// the CPU's, roads with their counts, refusals that write nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "quarne/compute/pool_cpu/ops/paste.h"
#include "quarne/compute/pool_simd/paste.h"
#include "quarne/compute/pool_simd/paste_admission.h"
#include "quarne/compute/pool_simd/paste_engine.h"
#include "quarne/image/image.h"
#include "cpu_test_util.h"
#include "raster_test_util.h"
#include "simd_test_util.h"
#include "image_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Samples16 = std::vector<std::uint16_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using testing::noise;
using testing::Recording;

// Loads eight bytes as one word of eight lanes. On a little-endian machine b[0] becomes the lowest
// lane, which the mask 0xFFFF in the next test depends on.
std::uint64_t word(const std::uint8_t (&b)[8]) {
  std::uint64_t w;
  std::memcpy(&w, b, 8);
  return w;
}

TEST(SimdPasteEngine, BlendWordsEqualTheCpuRules) {
  namespace cpu = pool_cpu::ops::effects;
  // The destination advances by 8 while the lanes add 0 to 7, so 32 words cover its 256 values.
  // Together that is 256 x 256 x 32 words, or 16777216 triples.
  for (unsigned s = 0; s < 256; ++s)  // every (s, d, m)
    for (unsigned m = 0; m < 256; ++m)
      for (unsigned d0 = 0; d0 < 256; d0 += 8) {
        std::uint8_t sb[8], db[8], mb[8], plain[8], pre[8];
        // Source and mask are the same in all lanes but the destination differs, so a carry
        // leaking from one lane into its neighbour would show as a wrong byte.
        for (unsigned i = 0; i < 8; ++i) sb[i] = std::uint8_t(s), db[i] = std::uint8_t(d0 + i), mb[i] = std::uint8_t(m);
        const std::uint64_t p = native_paste_blend_vector8(word(sb), word(db), word(mb));
        const std::uint64_t q = native_paste_preblend_vector8(word(sb), word(db), word(mb));
        std::memcpy(plain, &p, 8);
        std::memcpy(pre, &q, 8);
        for (unsigned i = 0; i < 8; ++i) {
          // A fatal assertion, because one wrong rule would otherwise print millions of failures.
          ASSERT_EQ(plain[i], cpu::blend_byte(s, d0 + i, m)) << s << " " << d0 + i << " " << m;
          ASSERT_EQ(pre[i], cpu::blend_premultiplied(s, d0 + i, m)) << s << " " << d0 + i << " " << m;
        }
      }
  // s 10, d 250, m 0 saturates at 255; s 10, d 1, m 128 rounds 0.5 down to 0.
  const std::uint8_t s10[8] = {10, 10}, d250[8] = {250, 1}, m0[8] = {0, 128};
  const std::uint64_t r = native_paste_preblend_vector8(word(s10), word(d250), word(m0));
  // Lane 0 gives 250 + 10 = 260, clamped to 255. Lane 1 keeps 1 x 127 / 255, which rounds to 0,
  // and adds 10. The six zero lanes are cut off by the mask.
  EXPECT_EQ(r & 0xFFFF, 255u | 10u << 8);
}

// Builds a plan by hand instead of through admission, so the engines can also be given plans that
// do not match their buffers.
NativePastePlan plan_of(Mode mode, std::uint8_t c, std::uint64_t sw, std::uint64_t sh,
                        NativePasteRegion region, PasteKind kind, std::uint64_t mc = 1,
                        std::uint64_t ai = 0, bool pre = false) {
  NativePastePlan p;
  p.region = region;
  p.src_width = sw;
  p.src_height = sh;
  p.layout = PasteLayout{mode, c};
  p.kind = kind;
  // A Plain plan keeps the default mask fields; the mask arguments take effect for Masked and
  // Bilevel alone.
  if (kind != PasteKind::Plain) p.mask_channels = mc, p.mask_alpha_index = ai, p.mask_premultiplied = pre;
  return p;
}

TEST(SimdPasteEngine, RoadsAndCounts) {
  struct Case {
    const char* what;
    NativePastePlan plan;
    std::uint64_t dst_w, dst_h;
    // Totals over the rows. A 20-byte copy row is 16 + 4 bytes, so 2 blocks and 4 tail bytes;
    // three rows give 6 and 12. The masked L, RGB and LA rows count the partial step as a block
    // and report no tail: 21 bytes of RGB make 2 blocks a row, hence 2 * 2.
    std::uint64_t blocks, tail;
    // The road depends on the mode as well as the shape: the RGBA and CMYK cases have equal sizes
    // and counts but report different paths. An empty region still reports the path of its kind,
    // with zero counts.
    std::string_view path;
  };
  const Case cases[] = {
      {"L 20x3 through an L mask", plan_of(Mode::L, 1, 20, 3, {0, 0, 2, 1, 20, 3}, PasteKind::Masked),
       24, 5, 6, 0, "vector"},
      {"20-byte copy rows", plan_of(Mode::RGBA, 4, 5, 3, {0, 0, 1, 1, 5, 3}, PasteKind::Plain), 8, 4,
       6, 12, "native-copy"},
      {"odd RGBA through an L mask", plan_of(Mode::RGBA, 4, 5, 2, {0, 0, 0, 0, 5, 2}, PasteKind::Masked),
       5, 2, 4, 8, "rgba-l-mask-vector"},
      {"odd CMYK through an L mask", plan_of(Mode::CMYK, 4, 5, 2, {0, 0, 0, 0, 5, 2}, PasteKind::Masked),
       5, 2, 4, 8, "vector"},
      {"RGB 7 wide through an L mask, 21 bytes", plan_of(Mode::RGB, 3, 7, 2, {0, 0, 0, 0, 7, 2}, PasteKind::Masked),
       9, 2, 2 * 2, 0, "vector"},
      {"LA through an RGBa mask", plan_of(Mode::LA, 2, 5, 2, {1, 0, 0, 1, 4, 2}, PasteKind::Masked, 4, 3, true),
       6, 3, 2 * 1, 0, "vector"},
      {"L through a binary mask", plan_of(Mode::L, 1, 9, 1, {0, 0, 0, 0, 9, 1}, PasteKind::Bilevel), 9, 1,
       2, 1, "vector"},
      {"box outside, no mask", plan_of(Mode::L, 1, 3, 3, {}, PasteKind::Plain), 4, 4, 0, 0, "native-copy"},
      {"box outside, mask", plan_of(Mode::L, 1, 3, 3, {}, PasteKind::Masked), 4, 4, 0, 0, "vector"},
  };
  for (const Case& c : cases) {
    const std::uint64_t ch = c.plan.layout.channels;
    // Destination, source and mask use different noise seeds, so reading from the wrong buffer is
    // unlikely to give the right bytes.
    Bytes dst = noise(c.dst_w * c.dst_h * ch, 1);
    const Bytes before = dst;
    const Bytes src = noise(c.plan.src_width * c.plan.src_height * ch, 2);
    Bytes mask = noise(c.plan.src_width * c.plan.src_height * c.plan.mask_channels, 3);
    // A Bilevel mask must hold 0 or 255. With those two values blend_byte returns the old or the
    // new byte, which is why the check below needs no separate branch for this kind.
    if (c.plan.kind == PasteKind::Bilevel)
      for (auto& b : mask) b = b & 1 ? 255 : 0;
    std::optional<std::span<const std::uint8_t>> m;
    // The mask is passed exactly when the plan has one; the engine refuses either mismatch, as the
    // next test shows.
    if (c.plan.kind != PasteKind::Plain) m = std::span<const std::uint8_t>(mask);
    Recording rec("Paste");
    ASSERT_TRUE(native_paste_apply(dst, src, m, c.dst_w, c.dst_h, c.plan)) << c.what;
    const auto t = rec.finish();
    EXPECT_EQ(t.path, c.path) << c.what;
    EXPECT_EQ(t.vector_block_count, c.blocks) << c.what;
    EXPECT_EQ(t.scalar_tail_count, c.tail) << c.what;
    // Every byte equals the CPU's rule; bytes outside the region are kept.
    const NativePasteRegion& r = c.plan.region;
    for (std::uint64_t y = 0; y < c.dst_h; ++y)
      for (std::uint64_t x = 0; x < c.dst_w; ++x)
        for (std::uint64_t k = 0; k < ch; ++k) {
          const std::size_t at = (y * c.dst_w + x) * ch + k;
          // Starts as the old byte, which is both the expectation outside the region and the
          // destination input of the blends below.
          std::uint8_t want = before[at];
          if (x >= r.dst_x && x < r.dst_x + r.width && y >= r.dst_y && y < r.dst_y + r.height) {
            // Maps a destination pixel back to the source. The bounds test above keeps the
            // unsigned subtraction from wrapping. In the LA case, x = 3 gives sx = 1 + 3 - 0 = 4,
            // the last column of the 5-wide source.
            const std::uint64_t sx = r.src_x + x - r.dst_x, sy = r.src_y + y - r.dst_y;
            const std::uint8_t s = src[(sy * c.plan.src_width + sx) * ch + k];
            // The mask has the source's dimensions, so it shares sx and sy, but it has its own
            // pixel stride. An RGBa mask steps by 4 bytes and is read at offset 3.
            const std::uint8_t mv =
                c.plan.kind == PasteKind::Plain
                    ? 255
                    : mask[(sy * c.plan.src_width + sx) * c.plan.mask_channels + c.plan.mask_alpha_index];
            if (c.plan.kind == PasteKind::Plain) want = s;
            else if (c.plan.mask_premultiplied)
              want = pool_cpu::ops::effects::blend_premultiplied(s, want, mv);
            else
              want = pool_cpu::ops::effects::blend_byte(s, want, mv);
          }
          ASSERT_EQ(dst[at], want) << c.what << " at " << at;
        }
  }
}

TEST(SimdPasteEngine, MismatchedBuffersWriteAndRecordNothing) {
  // A valid plan needs 2 x 2 x 3 = 12 source bytes, 4 mask bytes and, for the 3 x 3 destination,
  // 27 bytes. The cases below depart from these.
  const auto plan = plan_of(Mode::RGB, 3, 2, 2, {0, 0, 0, 0, 2, 2}, PasteKind::Masked);
  const Bytes src(12, 9), mask(4, 255), before(3 * 3 * 3 - 1, 1);
  const auto bad_region = [&] {
    auto p = plan;
    p.region = {1, 0, 2, 0, 2, 2};  // runs past the source's right edge
    return p;
  }();
  struct Case {
    const char* what;
    std::size_t dst_len;
    NativePastePlan plan;
    bool with_mask;
    std::size_t mask_len;
  };
  const Case cases[] = {
      {"destination one byte short", 26, plan, true, 4},
      {"mask missing", 27, plan, false, 4},
      {"mask one byte short", 27, plan, true, 3},
      {"mask where the plan has none", 27, plan_of(Mode::RGB, 3, 2, 2, {0, 0, 0, 0, 2, 2}, PasteKind::Plain), true, 4},
      {"region outside the source", 27, bad_region, true, 4},
      {"no plan", 27, plan_of(Mode::RGB, 3, 2, 2, {}, PasteKind::None), false, 4},
  };
  for (const Case& c : cases) {
    Bytes dst(c.dst_len, 1);
    std::optional<std::span<const std::uint8_t>> m;
    if (c.with_mask) m = std::span<const std::uint8_t>(mask.data(), c.mask_len);
    Recording rec("Paste");
    EXPECT_FALSE(native_paste_apply(dst, src, m, 3, 3, c.plan)) << c.what;
    const auto t = rec.finish();
    // The recorder is left on the scalar control path because a refused call must not claim a road
    // it did not take.
    EXPECT_EQ(t.path, PATH_SCALAR_CONTROL) << c.what;
    EXPECT_EQ(t.vector_block_count, 0u) << c.what;
    // The destination holds 1 and the source 9 with a mask of 255, so even one blended byte would
    // be visible.
    EXPECT_EQ(dst, Bytes(c.dst_len, 1)) << c.what;
  }
  Samples16 d16(8, 1);
  const Samples16 s16(3, 2);  // a 2x2 source one sample short
  Recording rec("Paste");
  // These buffers are measured in samples, not bytes, although the layout says 2: a 4 x 2
  // destination is 8 samples and a 2 x 2 source needs 4.
  EXPECT_FALSE(native_paste_luma16_apply(d16, s16, std::nullopt, 4, 2,
                                         plan_of(Mode::I16, 2, 2, 2, {0, 0, 0, 0, 2, 2}, PasteKind::Plain)));
  EXPECT_EQ(rec.finish().path, PATH_SCALAR_CONTROL);
  EXPECT_EQ(d16, Samples16(8, 1));
}

TEST(SimdPasteEngine, Luma16RoadsBlendWholeSamples) {
  const Samples16 src{1000, 65535, 0, 40000, 7, 300, 65000, 2, 9, 10, 11, 12};  // 6 x 2
  // One mask byte per 16-bit sample, with both extremes and the values on either side of the
  // middle, 127 and 128.
  const Bytes mask{0, 255, 128, 1, 254, 127, 255, 0, 64, 192, 3, 250};
  struct Case {
    const char* what;
    PasteKind kind;
    bool pre;
    // One block for each 6-sample row of the copy and blend roads. The binary road reports none,
    // although its path is still "vector".
    std::uint64_t blocks;
    std::string_view path;
  };
  const Case cases[] = {
      {"copy", PasteKind::Plain, false, 2, "native-copy"},
      {"binary", PasteKind::Bilevel, false, 0, "vector"},
      {"8-bit", PasteKind::Masked, false, 2, "vector"},
      {"premultiplied", PasteKind::Masked, true, 2, "vector"},
  };
  for (const Case& c : cases) {
    Samples16 dst(10 * 3, 50000);
    // The region starts at (3, 1) in a 10 x 3 image, which leaves the top row, three columns on
    // the left and one on the right to prove that nothing spills over.
    const auto plan = plan_of(Mode::I16, 2, 6, 2, {0, 0, 3, 1, 6, 2}, c.kind, 1, 0, c.pre);
    std::optional<std::span<const std::uint8_t>> m;
    if (c.kind != PasteKind::Plain) m = std::span<const std::uint8_t>(mask);
    Recording rec("Paste");
    ASSERT_TRUE(native_paste_luma16_apply(dst, src, m, 10, 3, plan)) << c.what;
    const auto t = rec.finish();
    EXPECT_EQ(t.vector_block_count, c.blocks) << c.what;
    EXPECT_EQ(t.scalar_tail_count, 0u) << c.what;
    EXPECT_EQ(t.path, c.path) << c.what;
    for (std::uint64_t i = 0; i < 30; ++i) {
      const std::uint64_t x = i % 10, y = i / 10;
      std::uint64_t want = 50000;
      if (y >= 1 && x >= 3 && x < 9) {
        // Index in the 6-wide source. For i = 13, x = 3 and y = 1, so j = 0.
        const std::uint64_t j = (y - 1) * 6 + (x - 3), s = src[j], mv = mask[j];
        if (c.kind == PasteKind::Plain) want = s;
        else if (c.kind == PasteKind::Bilevel) want = mv != 0 ? s : want;
        else if (c.pre) {
          // The expectation must use this shift form and not a true division. For s 1000 and m 0
          // the destination term is 49999 rather than 50000, so the result is 50999.
          const std::uint64_t t2 = want * (255 - mv) + 128;
          // Clamps at 65535: s 40000 with m 1 gives 49803 + 40000 = 89803.
          want = std::min<std::uint64_t>(((t2 + (t2 >> 8)) >> 8) + s, 65535);
        } else {
          // The whole 16-bit sample is blended in one go, rounded to nearest. For s 0 and m 128:
          // (50000 x 127 + 127) / 255 = 24902.
          want = (s * mv + want * (255 - mv) + 127) / 255;
        }
      }
      ASSERT_EQ(dst[i], want) << c.what << " at " << i;
    }
  }
}

using quarne::testing::shared;

using testing::paste_of;

TEST(SimdPasteAdapter, ChannelChangingRoads) {
  const Bytes src_rgba = noise(10 * 10 * 4, 5);
  const auto rgb = img8(20, 20, 3, noise(20 * 20 * 3, 6));
  {
    Recording rec("Paste");
    // At (-5, -5) the lower right 5 x 5 quarter of the source lands on the destination's origin.
    auto r = simd_paste(rgb, paste_of(shared(img8(10, 10, 4, src_rgba), Mode::RGBA), -5, -5, 10, 10), Mode::RGB);
    ASSERT_TRUE(r) << r.error().display();
    const auto t = rec.finish();
    EXPECT_EQ(t.path, "vector");
    // Five rows with two steps each.
    EXPECT_EQ(t.vector_block_count, 10u);
    Bytes want = bytes_of(rgb);
    // The source's alpha is dropped, not applied: the colour bytes are copied unchanged whatever
    // their alpha.
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x)
        for (int k = 0; k < 3; ++k) want[(y * 20 + x) * 3 + k] = src_rgba[((y + 5) * 10 + x + 5) * 4 + k];
    EXPECT_EQ(bytes_of(*r), want);
  }
  {
    Recording rec("Paste");
    // Entirely outside the 20 x 20 image. The paste succeeds with equal pixels, and it reports
    // "vector" where a same-layout plain paste outside reports "native-copy".
    auto r = simd_paste(rgb, paste_of(shared(img8(10, 10, 4, src_rgba), Mode::RGBA), 100, 100, 10, 10), Mode::RGB);
    ASSERT_TRUE(r);
    const auto t = rec.finish();
    EXPECT_EQ(t.path, "vector");
    EXPECT_EQ(t.vector_block_count, 0u);
    EXPECT_EQ(bytes_of(*r), bytes_of(rgb));
  }
  {
    const auto rgba = img8(8, 4, 4, noise(8 * 4 * 4, 7));
    const Bytes src = noise(6 * 2 * 3, 8);
    Recording rec("Paste");
    auto r = simd_paste(rgba, paste_of(shared(img8(6, 2, 3, src), Mode::RGB), 1, 1, 6, 2), Mode::RGBA);
    ASSERT_TRUE(r) << r.error().display();
    const auto t = rec.finish();
    EXPECT_EQ(t.path, "vector-rgb-to-rgba-copy");
    // Each 6-pixel row is one step of 4 pixels and 2 pixels of tail. On this road the remainder is
    // not counted as a block.
    EXPECT_EQ(t.vector_block_count, 2u);
    EXPECT_EQ(t.scalar_tail_count, 4u);
    Bytes want = bytes_of(rgba);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 6; ++x) {
        // Destination pixel for source (x, y), moved by the paste position (1, 1). The three
        // colours are copied and the alpha is set to 255, so the old alpha does not survive.
        std::uint8_t* o = &want[((y + 1) * 8 + x + 1) * 4];
        for (int k = 0; k < 3; ++k) o[k] = src[(y * 6 + x) * 3 + k];
        o[3] = 255;
      }
    EXPECT_EQ(bytes_of(*r), want);
  }
}

TEST(SimdPasteAdapter, Refusals) {
  const std::string refusal = "SIMD Paste is unsupported for the validated image layout/parameters";
  const auto rgb_src = shared(img8(2, 2, 3, Bytes(12, 1)), Mode::RGB);
  // Untracked four-channel storage is not taken to be RGBA, so the RGB to RGBA road stays closed.
  auto untracked = simd_paste(img8(4, 4, 4, Bytes(64, 0)), paste_of(rgb_src, 0, 0, 2, 2), std::nullopt);
  ASSERT_FALSE(untracked);
  EXPECT_EQ(untracked.error().kind, ZudError::Kind::NotImplementedError);
  EXPECT_EQ(untracked.error().message, refusal);

  // The mode says RGB and the source matches it, but the 16-bit storage has no road here.
  const auto rgb16 = raster::testing::make<raster::Rgb16Buffer>(4, 4, std::vector<std::uint16_t>(48, 1));
  auto wide = simd_paste(rgb16, paste_of(rgb_src, 0, 0, 2, 2), Mode::RGB);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message, refusal);

  // The kind of op is checked before the layout: this image would itself be refused with
  // NotImplementedError, yet the answer is ValueError.
  auto other = simd_paste(rgb16, op::Flip{}, Mode::RGB);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(other.error().message, "expected Paste op");
}

}  // namespace
}  // namespace quarne::compute::pool_simd
