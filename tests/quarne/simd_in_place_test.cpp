// In-place steps of the SIMD batch: each kernel on a buffer the caller owns,
// the eligibility table, and the batch making no buffer for such a step.
#include <gtest/gtest.h>

#include "mode_test_util.h"
#include "quarne/compute/pool_simd/in_place.h"
#include "quarne/compute/pool_simd/mod.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "cpu_test_util.h"
#include "raster_test_util.h"
#include "image_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;

using quarne::testing::shared;

// The step of 37 is odd, so no value repeats within the first 256 bytes; the products wrap, and
// index 7 gives 264, stored as 8.
Bytes ramp(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 5);
  return b;
}

// Runs op in place under an open record; the answer, the bytes and the record.
struct Outcome {
  // Three outcomes are kept apart: an error for refused parameters, false for a step the in-place
  // path declines, and true for a step it carried out.
  Result<bool> answer;
  Bytes bytes;
  OperationTelemetry record;
};
// Takes the image by value, so a caller that needs the source again passes a clone. Telemetry must
// be on and reset before the record is opened, and the record closed before it is taken; at(0)
// throws if no operation was recorded.
Outcome run(raster::DynamicImage image, const PipelineOp& op, const ModeText& mode) {
  set_pipeline_telemetry(true);
  reset_pipeline_execution_telemetry();
  begin_pipeline_operation_telemetry(variant_key(op));
  auto answer = simd_execute_in_place(image, op, mode);
  finish_pipeline_operation_telemetry();
  auto seen = take_pipeline_telemetry().operations;
  set_pipeline_telemetry(false);
  return {std::move(answer), bytes_of(image), seen.at(0)};
}

// The table lists old indices by new position, so the kernel applies its inverse: with {2, 0} old
// index 2 becomes 0 and old index 0 becomes 1. Indices 1 and 3 are not in the table and become 0.
// Five bytes are less than a full block but still count as one.
TEST(SimdInPlace, PaletteRemapping) {
  auto dest = std::make_shared<const Bytes>(Bytes{2, 0});
  const auto r = run(img8(5, 1, 1, {0, 1, 2, 3, 2}), op::RemapPalette{dest}, Mode::P);
  ASSERT_TRUE(r.answer && *r.answer);
  EXPECT_EQ(r.bytes, (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ(r.record.path, "vector");
  EXPECT_EQ(r.record.vector_block_count, 1u);
  const auto empty = run(img8(0, 0, 1, {}), op::RemapPalette{dest}, std::nullopt);
  ASSERT_TRUE(empty.answer && *empty.answer);
  EXPECT_EQ(empty.record.path, "scalar-control");
}

// Expected bytes come from plain per-byte functions. Posterize keeps the high bits (3 bits is &
// 0xE0), while 0 bits leaves the bytes as they are. Solarize inverts from the threshold upwards,
// the threshold included.
TEST(SimdInPlace, PosterizeAndSolarizeMaskTheColourLanes) {
  const Bytes src = ramp(48);
  auto masked = [&](unsigned c, auto f) {
    Bytes want = src;
    // With two or four channels the last one is alpha and must keep its byte: for c = 4, k = 3, 7
    // and 11 are skipped.
    for (std::size_t k = 0; k < want.size(); ++k)
      if (c == 1 || c == 3 || k % c != c - 1) want[k] = f(want[k]);
    return want;
  };
  const struct {
    PipelineOp op;
    unsigned c;
    std::optional<Mode> mode;
    std::function<std::uint8_t(std::uint8_t)> f;
  } cases[] = {
      {op::Posterize{0}, 1, Mode::L, [](std::uint8_t v) { return v; }},
      {op::Posterize{1}, 1, Mode::L, [](std::uint8_t v) { return std::uint8_t(v & 0x80); }},
      {op::Posterize{1}, 4, Mode::RGBA, [](std::uint8_t v) { return std::uint8_t(v & 0x80); }},
      {op::Posterize{3}, 2, Mode::LA, [](std::uint8_t v) { return std::uint8_t(v & 0xE0); }},
      {op::Solarize{0}, 3, Mode::RGB, [](std::uint8_t v) { return std::uint8_t(255 - v); }},
      {op::Solarize{255}, 1, Mode::L, [](std::uint8_t v) { return v == 255 ? std::uint8_t(0) : v; }},
      {op::Solarize{100}, 2, Mode::LA, [](std::uint8_t v) { return v >= 100 ? std::uint8_t(255 - v) : v; }},
  };
  for (const auto& c : cases) {
    const auto r = run(img8(48 / c.c, 1, c.c, src), c.op, c.mode);
    ASSERT_TRUE(r.answer && *r.answer) << quarne::testing::mode_name(c.mode);
    EXPECT_EQ(r.bytes, masked(c.c, c.f)) << variant_key(c.op) << " " << quarne::testing::mode_name(c.mode);
    EXPECT_EQ(r.record.vector_block_count, 3u);
  }
  // The first 48 ramp values do not include 255, so one is planted to show that a threshold of 255
  // turns it into 0.
  Bytes with_255 = src;
  with_255[3] = 255;
  const auto top = run(img8(48, 1, 1, with_255), op::Solarize{255}, Mode::L);
  EXPECT_EQ(top.bytes[3], 0);

  // Nine bits fail before any layout test, even on a layout the kernel refuses.
  const auto nine = run(img8(1, 1, 1, {7}), op::Posterize{9}, Mode::P);
  ASSERT_FALSE(nine.answer);
  EXPECT_EQ(nine.answer.error().message, "posterize bits must be at most 8");
}

TEST(SimdInPlace, BrightnessFormsEqualTheCpu) {
  const Bytes src = ramp(64);
  const struct {
    double factor;
    unsigned c;
    std::optional<Mode> mode;
    const char* path;
  } cases[] = {{1.0, 1, Mode::L, "native-copy"}, {0.125, 2, Mode::LA, "vector"}, {0.125, 1, Mode::L, "vector"},
               {0.7, 1, Mode::L, "vector"},       {0.7, 4, Mode::RGBA, "vector"}, {1.9, 3, Mode::RGB, "vector"}};
  for (const auto& c : cases) {
    const auto image = img8(64 / c.c, 1, c.c, src);
    // The step overwrites its buffer, and the CPU call below still needs the untouched pixels.
    const auto r = run(*image.clone(), op::Brightness{c.factor}, c.mode);
    ASSERT_TRUE(r.answer && *r.answer);
    auto cpu = registry::execute_cpu(op::Brightness{c.factor}, image, c.mode);
    ASSERT_TRUE(cpu);
    EXPECT_EQ(r.bytes, bytes_of(*cpu)) << c.factor << " " << quarne::testing::mode_name(c.mode);
    EXPECT_EQ(r.record.path, c.path);
  }
  // The CPU's c(90 × 0.7) is 62 (63.0 in exact decimals, 62.99… in doubles).
  const auto grey = run(img8(16, 1, 1, Bytes(16, 90)), op::Brightness{0.7}, Mode::L);
  EXPECT_EQ(grey.bytes, Bytes(16, 62));
  // 0.125 on "LA" is the shift: grey >> 3, alpha kept.
  const auto la = run(img8(8, 1, 2, Bytes(16, 200)), op::Brightness{0.125}, Mode::LA);
  EXPECT_EQ(la.bytes[0], 25);
  EXPECT_EQ(la.bytes[1], 200);
}

// A row of 16 bytes takes the saturating form and 15 bytes the scaled one. Two rows show that the
// counts are per row: 15 wide gives 2 × 1 blocks and 2 × 7 single samples, not 30 samples run
// together.
TEST(SimdInPlace, AddPicksItsFormByRowLength) {
  for (std::uint32_t w : {15u, 16u}) {
    const auto operand = shared(img8(w, 2, 1, ramp(2 * w)));
    Bytes src(2 * w, 250);
    const auto r = run(img8(w, 2, 1, src), op::Add{1.0, 0.0, operand}, Mode::L);
    ASSERT_TRUE(r.answer && *r.answer);
    const Bytes o = ramp(2 * w);
    // The sum is formed as int before the cap, so it cannot wrap: 250 + 5 is 255 exactly, and 250
    // + 42 = 292 is cut to 255.
    for (std::size_t k = 0; k < src.size(); ++k) EXPECT_EQ(r.bytes[k], std::min(255, 250 + o[k]));
    if (w == 15) {  // the scaled rows: 8 samples a step, 7 one by one
      EXPECT_EQ(r.record.vector_block_count, 2u);
      EXPECT_EQ(r.record.scalar_tail_count, 14u);
    } else {  // the saturating bytes
      EXPECT_EQ(r.record.vector_block_count, 2u);
      EXPECT_EQ(r.record.scalar_tail_count, 0u);
    }
  }
}

// Three ways for the bytes to come back unchanged: an identity table, done as a copy; a layout the
// table does not fit; and an operation declined outright. The first answers true, the others false
// without an error, so a caller can go on to another path with its pixels intact.
TEST(SimdInPlace, EvalAndDeclinesLeaveTheBufferAlone) {
  Bytes identity(256);
  for (unsigned v = 0; v < 256; ++v) identity[v] = static_cast<std::uint8_t>(v);
  const Bytes src = ramp(32);
  const auto same = run(img8(32, 1, 1, src), op::Eval{std::make_shared<const Bytes>(identity)}, Mode::L);
  ASSERT_TRUE(same.answer && *same.answer);
  EXPECT_EQ(same.record.path, "native-copy");
  EXPECT_EQ(same.bytes, src);

  const auto wrong = run(img8(16, 1, 2, src), op::Eval{std::make_shared<const Bytes>(identity)}, Mode::LA);
  ASSERT_TRUE(wrong.answer);
  EXPECT_FALSE(*wrong.answer);
  EXPECT_EQ(wrong.bytes, src);
  const auto foreign = run(img8(16, 1, 2, src), op::Flip{}, Mode::LA);
  ASSERT_TRUE(foreign.answer);
  EXPECT_FALSE(*foreign.answer);
  EXPECT_EQ(foreign.bytes, src);
}

TEST(SimdInPlace, EligibilityTable) {
  const auto l = img8(4, 4, 1, Bytes(16, 1));
  const auto operand = shared(img8(4, 4, 1, Bytes(16, 1)));
  // The entries are zeros because the length separates these cases: on one channel 256 entries are
  // accepted and 512 are not.
  auto table = [](std::size_t n) { return op::Eval{std::make_shared<const Bytes>(Bytes(n, 0))}; };
  const struct {
    PipelineOp op;
    raster::DynamicImage image;
    ModeText mode;
    // An empty image has no single answer: Posterize is not eligible on the 0x0 one, while Add is
    // on the 0x3 one.
    bool want;
  } cases[] = {
      {op::Invert{}, *l.clone(), Mode::P, true},
      {op::Posterize{2}, *l.clone(), std::nullopt, true},
      {op::Posterize{2}, img8(0, 0, 1, {}), std::nullopt, false},
      {op::Brightness{0.5}, *l.clone(), Mode::P, false},
      {op::Add{1.0, 0.0, operand}, *l.clone(), std::nullopt, false},  // rows of 4 bytes
      {op::Add{1.0, 0.0, operand}, img8(8, 2, 1, Bytes(16, 1)), std::nullopt, true},
      {op::Add{1.0, 0.0, operand}, img8(0, 3, 1, {}), std::nullopt, true},
      {op::Subtract{1.0, std::nan(""), operand}, img8(8, 2, 1, Bytes(16, 1)), std::nullopt, false},
      {op::RemapPalette{std::make_shared<const Bytes>(Bytes(257, 0))}, *l.clone(), std::nullopt, false},
      {op::RemapPalette{std::make_shared<const Bytes>(Bytes(3, 0))}, *l.clone(), Mode::L, true},
      {table(256), *l.clone(), std::nullopt, true},
      {table(256), img8(15, 1, 1, Bytes(15, 1)), std::nullopt, false},  // under 16 bytes
      {table(512), *l.clone(), std::nullopt, false},
      {op::Multiply{operand}, *l.clone(), std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(simd_in_place_eligible(c.image, c.op, c.mode), c.want) << variant_key(c.op);
}

using testing::paste_of;

TEST(SimdInPlace, PasteWritesIntoTheOwnedBuffer) {
  // Masks with many 0 and 255 beside values between.
  auto mask_bytes = [](std::size_t n, std::uint8_t seed) {
    Bytes b = ramp(n);
    // Of each three mask values one keeps the destination, one takes the source and one blends, so
    // a single block meets all three.
    for (std::size_t k = 0; k < n; ++k) b[k] = k % 3 == 0 ? 0 : k % 3 == 1 ? 255 : b[k] ^ seed;
    return b;
  };
  const auto luma16 = [](std::uint32_t w, std::uint32_t h, std::uint16_t seed) {
    std::vector<std::uint16_t> s(std::size_t{w} * h);
    // The product passes 65,535 from k = 9 on (71,271) and is cut to 16 bits, so both bytes of a
    // sample vary.
    for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<std::uint16_t>(k * 7919 + seed);
    return raster::testing::make<raster::Luma16Buffer>(w, h, std::move(s));
  };
  struct Case {
    const char* what;
    std::function<raster::DynamicImage()> dest;
    std::optional<Mode> mode;
    op::Paste paste;
    std::string_view path;
    // Counts cover the visible rows of the box. The 20-byte L rows take 2 blocks each, 6 over 3
    // rows; the RGBA copy adds 4 tail bytes a row, 12 in all. The RGB box at (-2, -1) keeps 5
    // columns and 3 rows, with 2 blocks and 7 tail samples each.
    std::uint64_t blocks, tail;
  };
  const Case cases[] = {
      {"L 20x3 through an L mask", [] { return img8(24, 5, 1, ramp(120)); }, Mode::L,
       paste_of(shared(img8(20, 3, 1, Bytes(60, 9)), Mode::L), 2, 1, 20, 3,
                shared(img8(20, 3, 1, mask_bytes(60, 1)), Mode::L)),
       "vector", 6, 0},
      {"RGBA copy rows of 20 bytes", [] { return img8(8, 4, 4, ramp(128)); }, Mode::RGBA,
       paste_of(shared(img8(5, 3, 4, Bytes(60, 200)), Mode::RGBA), 1, 1, 5, 3), "native-copy", 6, 12},
      {"RGB across the top left through an LA mask's alpha", [] { return img8(9, 6, 3, ramp(162)); },
       Mode::RGB,
       paste_of(shared(img8(7, 4, 3, Bytes(84, 31)), Mode::RGB), -2, -1, 7, 4,
                shared(img8(7, 4, 2, mask_bytes(56, 2)), Mode::LA), true),
       "vector", 6, 21},
      {"I;16 through an L mask", [=] { return luma16(10, 3, 3); }, Mode::I16,
       paste_of(shared(luma16(6, 2, 11), Mode::I16), 3, 1, 6, 2,
                shared(img8(6, 2, 1, mask_bytes(12, 3)), Mode::L)),
       "vector", 2, 0},
      {"a box wholly outside", [] { return img8(8, 4, 4, ramp(128)); }, Mode::RGBA,
       paste_of(shared(img8(5, 3, 4, Bytes(60, 200)), Mode::RGBA), 40, 1, 5, 3), "native-copy", 0, 0},
  };
  for (const Case& c : cases) {
    raster::DynamicImage image = c.dest();
    ASSERT_TRUE(simd_in_place_eligible(image, c.paste, c.mode)) << c.what;
    // Must come before the in-place call, which overwrites the pixels the reference starts from.
    auto cpu = registry::execute_cpu(c.paste, image, c.mode);
    ASSERT_TRUE(cpu) << c.what;
    // Equal bytes would also pass if the step swapped in a new buffer, so the address is kept and
    // compared afterwards. That is also why run is not used here: it holds the image itself and
    // hands back only bytes.
    const std::uint8_t* buffer = image.as_bytes().data();
    set_pipeline_telemetry(true);
    reset_pipeline_execution_telemetry();
    begin_pipeline_operation_telemetry("Paste");
    auto answer = simd_execute_in_place(image, c.paste, c.mode);
    finish_pipeline_operation_telemetry();
    const auto record = take_pipeline_telemetry().operations.at(0);
    set_pipeline_telemetry(false);
    ASSERT_TRUE(answer && *answer) << c.what;
    EXPECT_EQ(image.as_bytes().data(), buffer) << c.what;
    EXPECT_EQ(bytes_of(image), bytes_of(*cpu)) << c.what;
    EXPECT_EQ(record.path, c.path) << c.what;
    EXPECT_EQ(record.vector_block_count, c.blocks) << c.what;
    EXPECT_EQ(record.scalar_tail_count, c.tail) << c.what;
  }
}

// Eligibility and execution must agree: a case that is not eligible has to be declined by the call
// too, with no error and no byte changed.
TEST(SimdInPlace, PasteDeclinesWhatItsPlanDoesNotTake) {
  const Bytes src = ramp(128);
  const struct {
    const char* what;
    op::Paste paste;
    std::optional<Mode> mode;
  } cases[] = {
      // The channel-changing pastes are the adapter's.
      {"RGB onto RGBA", paste_of(shared(img8(2, 2, 3, Bytes(12, 1)), Mode::RGB), 0, 0, 2, 2), Mode::RGBA},
      {"a source of another size", paste_of(shared(img8(3, 2, 4, Bytes(24, 1)), Mode::RGBA), 0, 0, 2, 2), Mode::RGBA},
      {"a mask on RGBX",
       paste_of(shared(img8(2, 2, 4, Bytes(16, 1)), Mode::RGBX), 0, 0, 2, 2,
                shared(img8(2, 2, 1, Bytes(4, 128)), Mode::L)),
       Mode::RGBX},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(simd_in_place_eligible(img8(8, 4, 4, src), c.paste, c.mode)) << c.what;
    const auto r = run(img8(8, 4, 4, src), c.paste, c.mode);
    ASSERT_TRUE(r.answer) << c.what;
    EXPECT_FALSE(*r.answer) << c.what;
    EXPECT_EQ(r.bytes, src) << c.what;
  }
}

TEST(SimdInPlace, BatchPasteAfterAnotherStepMakesNoBuffer) {
  set_pipeline_telemetry(true);
  reset_pipeline_execution_telemetry();
  const SimdPool pool;
  const auto image = img8(17, 5, 3, ramp(255));
  const auto source = shared(img8(9, 4, 3, Bytes(108, 60)), Mode::RGB);
  const auto mask = shared(img8(9, 4, 1, ramp(36)), Mode::L);
  // The box starts at column 10 of 17 and at row -1, so 7 of its 9 columns and 3 of its 4 rows
  // land on the image. Invert runs first so that the paste receives an intermediate result, not
  // the caller's image.
  const std::vector<PipelineOp> ops{op::Invert{}, paste_of(source, 10, -1, 9, 4, mask)};
  auto r = pool.execute_batch(ops, image, Mode::RGB);
  ASSERT_TRUE(r) << r.error().display();
  // The caller's image must survive although the steps work in place.
  EXPECT_EQ(bytes_of(image), ramp(255));
  const auto telemetry = take_pipeline_telemetry();
  // The count is for the whole batch, so an extra buffer made for the paste would raise it.
  EXPECT_EQ(take_pipeline_resource_telemetry()->host_buffer_count, 2u);
  ASSERT_EQ(telemetry.operations.size(), 2u);
  EXPECT_EQ(telemetry.operations[1].operation, "Paste");
  EXPECT_EQ(telemetry.operations[1].path, "vector");
  // 7 columns × 3 bytes in each of 3 rows: a block of 16 and one of 5.
  EXPECT_EQ(telemetry.operations[1].vector_block_count, 6u);
  EXPECT_EQ(telemetry.operations[1].scalar_tail_count, 0u);
  auto want = image.clone();
  for (const auto& op : ops) want = registry::execute_cpu(op, *want, Mode::RGB);
  ASSERT_TRUE(want);
  EXPECT_EQ(bytes_of(*r), bytes_of(*want));
  set_pipeline_telemetry(false);
}

// Mixes steps that read an operand with one that does not. The operand is used twice, so it must
// come through the first step unchanged for the last one to match the CPU.
TEST(SimdInPlace, BatchStepsMakeNoBuffer) {
  set_pipeline_telemetry(true);
  reset_pipeline_execution_telemetry();
  const SimdPool pool;
  const auto image = img8(16, 3, 1, ramp(48));
  const auto operand = shared(img8(16, 3, 1, Bytes(48, 40)));
  const std::vector<PipelineOp> ops{op::Difference{operand}, op::Posterize{2}, op::Multiply{operand}};
  auto r = pool.execute_batch(ops, image, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(bytes_of(image), ramp(48));
  EXPECT_EQ(take_pipeline_resource_telemetry()->host_buffer_count, 3u);
  auto want = image.clone();
  for (const auto& op : ops) want = registry::execute_cpu(op, *want, std::nullopt);
  ASSERT_TRUE(want);
  EXPECT_EQ(bytes_of(*r), bytes_of(*want));
  set_pipeline_telemetry(false);
}

}  // namespace
}  // namespace quarne::compute::pool_simd
