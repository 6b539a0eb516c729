// The SIMD batch's one-step routes: the fused Multiply-then-Screen pass,
// composed transpose runs and composed point runs, with their telemetry.
#include <gtest/gtest.h>

#include <hwy/highway.h>

#include "quarne/compute/pool_cpu/ops/chops_vectors.h"
#include "quarne/compute/pool_simd/fused_pair.h"
#include "quarne/compute/pool_simd/mod.h"
#include "quarne/compute/pool_simd/runs.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "cpu_test_util.h"
#include "image_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
namespace chops = pool_cpu::ops::chops;
using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;

using quarne::testing::shared;

// The table holds 256 bytes for each channel, one channel after another, so its length must suit
// the image's channel count.
PipelineOp eval_of(Bytes table) { return op::Eval{std::make_shared<const Bytes>(std::move(table))}; }
// The i >> 9 term adds one after every 512 bytes. Without it the bytes would repeat every 256, and
// a chunk read at a wrong offset could still compare equal; with it they repeat after 131,072.
Bytes pattern(std::size_t n, unsigned mul) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * mul + (i >> 9));
  return b;
}

// Switches telemetry on for one test and clears what earlier tests left. The destructor switches
// it off even when a failed ASSERT returns from the test early.
struct Telemetry {
  Telemetry() {
    set_pipeline_telemetry(true);
    reset_pipeline_execution_telemetry();
  }
  ~Telemetry() { set_pipeline_telemetry(false); }
};

// ---- fused arithmetic ---------------------------------------------------------

TEST(SimdFusedPair, EveryPairEqualsMultiplyThenScreen) {
  // The index is the pair: its high byte is a and its low byte is b, so index 0x1234 tests a =
  // 0x12 with b = 0x34, and 65,536 entries cover the whole input space.
  Bytes a(65536), b(65536), out(65536);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<std::uint8_t>(i >> 8);
    b[i] = static_cast<std::uint8_t>(i);
  }
  // 65,535 bytes as well, so the scalar tail meets every b.
  for (std::size_t n : {std::size_t{65536}, std::size_t{65535}}) {
    ASSERT_TRUE(simd_fused_multiply_screen_row({a.data(), n}, {b.data(), n}, {out.data(), n}));
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned x = a[i], y = b[i];
      // Both divisions truncate, and the first does so before the second product is formed. For
      // 128 and 128: 16384 / 255 gives 64, then 64 × 128 / 255 gives 32, and 64 + 128 - 32 is 160.
      // Folding the two into one division could round differently.
      const unsigned m = x * y / 255;
      const unsigned seq = chops::apply_rule(chops::ByteRule::Screen,
                                             chops::apply_rule(chops::ByteRule::Multiply, a[i], b[i]), b[i]);
      ASSERT_EQ(out[i], m + y - m * y / 255) << x << " " << y;
      ASSERT_EQ(out[i], seq);
      ASSERT_EQ(out[i], chops::apply_rule(chops::ByteRule::MultiplyScreen, a[i], b[i]));
    }
  }
  // One byte is less than a 16-byte block, so these calls check the scalar arithmetic alone.
  const struct { std::uint8_t a, b, want; } cases[] = {{128, 128, 160}, {255, 255, 255}, {0, 77, 77}, {200, 0, 0}};
  for (const auto& c : cases) {
    std::uint8_t o = 1;
    ASSERT_TRUE(simd_fused_multiply_screen_row({&c.a, 1}, {&c.b, 1}, {&o, 1}));
    EXPECT_EQ(o, c.want) << int(c.a) << " " << int(c.b);
  }
  // Lengths that differ: nothing written.
  Bytes short_out(3, 9);
  // The output was filled with 9 beforehand, so a write made before the length check would show.
  EXPECT_FALSE(simd_fused_multiply_screen_row({a.data(), 4}, {b.data(), 4}, short_out));
  EXPECT_EQ(short_out, Bytes(3, 9));
}

TEST(SimdFusedPair, BothDivisionFormsAreExact) {
  using namespace chops::vec;
  // 65025 is 255 × 255, the largest product of two bytes, so the loop covers the full range the
  // division must handle.
  for (std::uint32_t x0 = 0; x0 <= 65025; x0 += 8) {
    // Highway's Load and Store need addresses aligned to the vector, hence the alignas on both
    // arrays.
    alignas(16) std::uint16_t in[8], lanes[8];
    // The last vector starts at 65024, and only two of its lanes are in range; the clamp fills the
    // others with 65025 instead of values the division need not get right.
    for (unsigned k = 0; k < 8; ++k) in[k] = static_cast<std::uint16_t>(std::min<std::uint32_t>(x0 + k, 65025));
    hn::Store(div255_16(hn::Load(D16(), in)), D16(), lanes);
    for (unsigned k = 0; k < 8; ++k) {
      ASSERT_EQ(lanes[k], in[k] / 255u) << in[k];
      ASSERT_EQ(chops::div255(in[k]), in[k] / 255u) << in[k];
    }
  }
}

TEST(SimdFusedPair, ChunkedBuffersGiveTheUnchunkedBytes) {
  // The first length is one byte short of 4 MiB, the second 8,196 bytes past it. Neither is a
  // multiple of 16, so both end in a partial block.
  for (std::size_t n : {std::size_t{4'194'303}, std::size_t{4'202'500}}) {
    const Bytes a = pattern(n, 31), b = pattern(n, 17);
    Bytes whole(n), chunked(n);
    ASSERT_TRUE(simd_fused_multiply_screen_row(a, b, whole));
    // The chunked form takes the output first, the row form takes it last.
    ASSERT_TRUE(simd_fused_multiply_screen_chunked(chunked, a, b));
    EXPECT_EQ(chunked, whole) << n;
  }
}

// Fusion depends on both steps holding the same operand object, not on equal pixels. The unfused
// batch runs first and supplies the expected bytes for the fused one.
TEST(SimdFusedPair, BatchFusesOneOperandOnly) {
  Telemetry on;
  const SimdPool pool;
  const auto image = img8(17, 3, 3, pattern(17 * 3 * 3, 7));
  const auto operand = shared(img8(17, 3, 3, pattern(17 * 3 * 3, 13)));
  const auto twin = shared(img8(17, 3, 3, pattern(17 * 3 * 3, 13)));  // equal pixels, other holder

  auto two_steps = pool.execute_batch(std::vector<PipelineOp>{op::Multiply{operand}, op::Screen{twin}},
                                      image, std::nullopt);
  ASSERT_TRUE(two_steps);
  EXPECT_EQ(take_pipeline_resource_telemetry()->fused_operation_count, 0u);
  // Discards the two records of the unfused batch; otherwise the count of records below would
  // include them.
  take_pipeline_telemetry();

  auto fused = pool.execute_batch(std::vector<PipelineOp>{op::Multiply{operand}, op::Screen{operand}},
                                  image, std::nullopt);
  ASSERT_TRUE(fused);
  EXPECT_EQ(bytes_of(*fused), bytes_of(*two_steps));
  const auto res = take_pipeline_resource_telemetry();
  // The figure counts the operations that were merged, not the passes: one pass for two steps
  // gives 2.
  EXPECT_EQ(res->fused_operation_count, 2u);
  EXPECT_EQ(res->host_buffer_count, 2u);
  const auto seen = take_pipeline_telemetry().operations;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].operation, "Screen");  // innermost finishes first
  EXPECT_EQ(seen[1].operation, "Multiply");
  for (const auto& rec : seen) {
    EXPECT_EQ(rec.path, "vector");
    // The image has 17 × 3 × 3 = 153 bytes, or 9 blocks and a tail of 9. Both records carry the
    // figures of the one shared pass, so adding them up would count its work twice.
    EXPECT_EQ(rec.vector_block_count, 153u / 16);
    EXPECT_EQ(rec.scalar_tail_count, 153u % 16);
  }

  // A tracked mode turns fusion off.
  auto tracked = pool.execute_batch(std::vector<PipelineOp>{op::Multiply{operand}, op::Screen{operand}},
                                    image, Mode::YCbCr);
  ASSERT_TRUE(tracked);
  // The operands are the same ones that fused above; only the mode argument differs.
  EXPECT_EQ(take_pipeline_resource_telemetry()->fused_operation_count, 0u);
  take_pipeline_telemetry();

  // A Screen the image does not suit fails naming Screen before Multiply ran.
  auto wrong = shared(img8(17, 3, 1, Bytes(51, 1)));
  auto refused = pool.execute_batch(std::vector<PipelineOp>{op::Multiply{operand}, op::Screen{wrong}},
                                    image, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "SIMD does not support Screen for the current image layout/mode");
  const auto refusal = take_pipeline_telemetry().operations;
  ASSERT_EQ(refusal.size(), 1u);
  EXPECT_EQ(refusal[0].operation, "Screen");
}

// ---- transpose runs -----------------------------------------------------------

raster::DynamicImage transposed(const raster::DynamicImage& image, std::optional<TransposeMethod> m) {
  // An empty method stands for the identity, the same meaning it has in the result of
  // compose_transpose_run.
  if (!m) return *image.clone();
  auto r = registry::execute_cpu(op::Transpose{*m}, image, std::nullopt);
  // The function returns a value, and the ASSERT macros work only in functions returning void, so
  // a failure is thrown for gtest to report.
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

TEST(SimdTransposeRun, ComposedElementEqualsSequentialApplication) {
  using M = TransposeMethod;
  // Six distinct bytes in a non-square image: a wrong element shows in the byte order or in
  // swapped dimensions.
  const auto image = img8(3, 2, 1, {1, 2, 3, 4, 5, 6});
  const std::optional<M> all[] = {std::nullopt, M::FlipLeftRight, M::FlipTopBottom, M::Rotate90,
                                  M::Rotate180, M::Rotate270, M::Transpose, M::Transverse};
  // The identity and the seven methods form the full symmetry group of a rectangle's turns and
  // flips, so two steps always reduce to one of the eight. The 64 pairs tested here are the whole
  // composition table, from which longer runs follow.
  for (const auto& p : all)
    for (const auto& q : all) {
      // An empty p or q adds no step, so the runs have zero, one or two entries, and the empty run
      // must compose to the identity.
      std::vector<PipelineOp> run;
      for (const auto& m : {p, q})
        if (m) run.push_back(op::Transpose{*m});
      const auto composed = compose_transpose_run(run);
      const auto want = transposed(transposed(image, p), q);
      const auto got = transposed(image, composed);
      EXPECT_EQ(got.dimensions(), want.dimensions());
      EXPECT_EQ(bytes_of(got), bytes_of(want));
    }
  // These pin the order of application: Rotate90 then FlipLeftRight is Transverse, while the
  // reverse order would give Transpose.
  const struct { M first, second; std::optional<M> want; } examples[] = {
      {M::FlipLeftRight, M::FlipTopBottom, M::Rotate180},
      {M::Rotate90, M::Rotate270, std::nullopt},
      {M::Transpose, M::FlipLeftRight, M::Rotate270},
      {M::Rotate90, M::FlipLeftRight, M::Transverse}};
  for (const auto& e : examples)
    EXPECT_EQ(compose_transpose_run(std::vector<PipelineOp>{op::Transpose{e.first}, op::Transpose{e.second}}),
              e.want);
}

// Kept outside the tests because test_transpose has the adapter signature and no parameter to pass
// a log through. A test must clear it before use.
std::vector<TransposeMethod> adapter_calls;

Result<raster::DynamicImage> test_transpose(const raster::DynamicImage& image, const PipelineOp& op,
                                            const ModeText& mode) {
  // The pointer is not checked for null: with_test_transpose installs this function in the
  // Transpose slot only.
  adapter_calls.push_back(op.get_if<op::Transpose>()->method);
  // A count of one block serves as a marker, so the test can see which record receives an
  // adapter's counts.
  record_pipeline_operation_vector_blocks(1);
  return registry::execute_cpu(op, image, mode);
}

// The live adapters with a Transpose adapter of this test's own.
SimdAdapters with_test_transpose() {
  // The replacement goes into a local copy, which leaves the adapters used by other tests as they
  // are.
  SimdAdapters adapters = simd_adapters();
  adapters[static_cast<std::size_t>(OpKind::Transpose)] = test_transpose;
  return adapters;
}

TEST(SimdTransposeRun, IdentityRunsCopyAndOthersCallTheAdapterOnce) {
  Telemetry on;
  const auto map = with_test_transpose();
  const auto image = img8(3, 2, 2, pattern(12, 5));
  adapter_calls.clear();
  // Throws away the allocations counted so far, so the figures read after the batch are its own.
  take_pipeline_allocation_telemetry();
  using M = TransposeMethod;
  auto same = execute_simd_batch(map, std::vector<PipelineOp>{op::Transpose{M::Rotate90}, op::Transpose{M::Rotate270}},
                                 image, std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(bytes_of(*same), bytes_of(image));
  EXPECT_TRUE(adapter_calls.empty());
  // Two merged steps are reported although no adapter ran.
  EXPECT_EQ(take_pipeline_resource_telemetry()->fused_operation_count, 2u);
  const auto alloc = take_pipeline_allocation_telemetry();
  // One allocation of 3 × 2 × 2 = 12 bytes is the result itself; an intermediate image between the
  // two rotations would make it two.
  EXPECT_EQ(alloc.count, 1u);
  EXPECT_EQ(alloc.bytes, 12u);
  auto seen = take_pipeline_telemetry().operations;
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& rec : seen) EXPECT_EQ(rec.path, "scalar-control");

  auto turned = execute_simd_batch(
      map, std::vector<PipelineOp>{op::Transpose{M::FlipLeftRight}, op::Transpose{M::FlipTopBottom}},
      image, std::nullopt);
  ASSERT_TRUE(turned);
  // The adapter sees one composed method, not the two flips that were asked for.
  EXPECT_EQ(adapter_calls, std::vector<M>{M::Rotate180});
  EXPECT_EQ(bytes_of(*turned), bytes_of(transposed(image, M::Rotate180)));
  EXPECT_EQ(take_pipeline_resource_telemetry()->fused_operation_count, 2u);
  seen = take_pipeline_telemetry().operations;
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& rec : seen) EXPECT_EQ(rec.path, "native-copy");
  EXPECT_EQ(seen[0].vector_block_count, 1u);  // the adapter's counts land on the innermost record
}

// ---- point runs ---------------------------------------------------------------

TEST(SimdPointRun, TablesComposeInListOrder) {
  Bytes e(3 * 256);
  // 7 × 256 is a multiple of 256, so i * 7 alone would give three equal channel tables. Adding i /
  // 256 sets them apart: entry 0 is 0, 1 and 2 in the three channels, and a mixed-up channel
  // fails.
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  const auto t = point_run_tables(std::vector<PipelineOp>{op::Posterize{2}, eval_of(e)}, 0, 3);
  ASSERT_TRUE(t);
  // Posterize to 2 bits keeps the top two, so 200 becomes 192 and the result is e's entry 192.
  // Applied the other way round, the mask would fall on e's output.
  for (unsigned c = 0; c < 3; ++c)
    for (unsigned v = 0; v < 256; ++v) ASSERT_EQ((*t)[256 * c + v], e[256 * c + (v & 0xC0)]);

  // As the CPU entries do: Invert maps alpha too, Solarize gives alpha 255.
  const auto inv = point_run_tables(std::vector<PipelineOp>{op::Invert{}, op::Solarize{100}}, 0, 2);
  // With two channels the second is alpha. In the first, 0 inverts to 255, which is past the
  // threshold of 100 and solarizes to 0, while 200 inverts to 55 and stays.
  ASSERT_TRUE(inv);
  EXPECT_EQ((*inv)[0], 0);      // 255 solarized
  EXPECT_EQ((*inv)[200], 55);   // 55 kept
  EXPECT_EQ((*inv)[256 + 0], 255);
  EXPECT_EQ((*inv)[256 + 200], 255);
  // Three runs that give no tables: a bit count over 8, a table of 256 entries for two channels,
  // and a step that moves pixels instead of mapping values.
  EXPECT_FALSE(point_run_tables(std::vector<PipelineOp>{op::Posterize{9}}, 0, 1));
  EXPECT_FALSE(point_run_tables(std::vector<PipelineOp>{op::Invert{}, eval_of(Bytes(256))}, 0, 2));
  EXPECT_FALSE(point_run_tables(std::vector<PipelineOp>{op::Invert{}, op::Flip{}}, 0, 1));
}

TEST(SimdPointRun, OnlyRunsReachingTheEndFuse) {
  Telemetry on;
  const SimdPool pool;
  const auto image = img8(9, 2, 1, pattern(18, 3));
  const auto operand = shared(img8(9, 2, 1, pattern(18, 11)));
  // Add needs a second image, so no lookup table can express it, and it separates the two Inverts.
  auto r = pool.execute_batch(
      std::vector<PipelineOp>{op::Invert{}, op::Add{1.0, 0.0, operand}, op::Invert{}}, image, std::nullopt);
  ASSERT_TRUE(r);
  Bytes want = bytes_of(image), o = bytes_of(*operand->materialized_shared().value());
  // The sum saturates before the last inversion: a pixel of 3 with an operand of 11 gives 252 + 11
  // = 263, clamped to 255, then 0.
  for (std::size_t k = 0; k < want.size(); ++k)
    want[k] = static_cast<std::uint8_t>(255 - std::min(255, (255 - want[k]) + o[k]));
  EXPECT_EQ(bytes_of(*r), want);
  // Only the last Invert counts, as a run of one that reaches the end; the first is cut off by Add
  // and runs as an ordinary step.
  EXPECT_EQ(take_pipeline_resource_telemetry()->fused_operation_count, 1u);
  const auto seen = take_pipeline_telemetry().operations;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].operation, "Invert");
  EXPECT_EQ(seen[2].path, "vector");

  // This run reaches the end but has no tables, as shown above for 9 bits. The caller must then
  // get the ValueError about the bit count, not a message about an unsupported layout.
  auto nine = pool.execute_batch(std::vector<PipelineOp>{op::Invert{}, op::Posterize{9}}, image, std::nullopt);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(nine.error().message, "posterize bits must be at most 8");
}

}  // namespace
}  // namespace quarne::compute::pool_simd
