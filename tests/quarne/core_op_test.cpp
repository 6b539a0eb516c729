// The core rows: one per kind, each naming its own key; the byte tables of
// the point operations against their CPU entries; the mode policy against
// what the CPU entries make.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

#include "quarne/compute/core_op.h"
#include "quarne/compute/tracked_mode.h"
#include "cpu_test_util.h"
#include "raster_test_util.h"

namespace quarne::compute {
namespace {

using raster::DynamicImage;
using raster::testing::make;
using Bytes = std::vector<std::uint8_t>;

// The check runs in both directions. The loop over `core_ops()` counts how often each kind turns
// up, and `core_op(kind)` must then hand back the row of just that kind. A kind listed twice, or
// missing, shows as a count other than 1.
TEST(CoreOps, OneRowPerKindNamingItsKey) {
  std::vector<int> seen(OP_KIND_COUNT, 0);
  for (const CoreOp* row : core_ops()) ++seen[static_cast<std::size_t>(row->kind)];
  for (std::size_t k = 0; k < OP_KIND_COUNT; ++k) {
    EXPECT_EQ(seen[k], 1) << VARIANT_KEYS[k];
    const CoreOp& row = core_op(static_cast<OpKind>(k));
    EXPECT_EQ(static_cast<std::size_t>(row.kind), k);
    EXPECT_EQ(row.key, VARIANT_KEYS[k]);
    EXPECT_NE(row.cpu, nullptr) << row.key;
    EXPECT_TRUE(row.shader_file.ends_with(".wgsl")) << row.key;
  }
  // Kinds sharing a key are one operation to the registry and the shader cache.
  for (const auto& [a, b] : {std::pair{OpKind::Resize, OpKind::ResizeBox},
                             std::pair{OpKind::BoxBlur, OpKind::BoxBlurSeparable},
                             std::pair{OpKind::Equalize, OpKind::EqualizeMasked}}) {
    EXPECT_EQ(core_op(a).key, core_op(b).key);
    EXPECT_EQ(core_op(a).shader_file, core_op(b).shader_file) << core_op(a).key;
    EXPECT_EQ(core_op(a).cpu, core_op(b).cpu) << core_op(a).key;
  }
}

// 256 pixels of c bands in which every band takes all 256 values, each band
// in another order.
DynamicImage all_values(unsigned c) {
  // An odd multiplier maps 0 to 255 onto themselves modulo 256, so each band takes every value
  // once. Band 1 uses p * 3 + 59: pixel 0 holds 59, pixel 1 holds 62, pixel 100 holds 359 - 256 =
  // 103. An even multiplier would repeat values and leave table entries untested.
  Bytes s(256 * c);
  for (unsigned p = 0; p < 256; ++p)
    for (unsigned b = 0; b < c; ++b) s[p * c + b] = static_cast<std::uint8_t>(p * (2 * b + 1) + 59 * b);
  switch (c) {
    case 1: return make<raster::Luma8Buffer>(16, 16, s);
    case 2: return make<raster::LumaA8Buffer>(16, 16, s);
    case 3: return make<raster::Rgb8Buffer>(16, 16, s);
    default: return make<raster::Rgba8Buffer>(16, 16, s);
  }
}


// The CPU entries one after another.
DynamicImage run_cpu(const DynamicImage& image, const std::vector<PipelineOp>& ops) {
  // The clone keeps the caller's image intact, as it is compared with the result afterwards. Each
  // entry then gets the previous entry's output.
  DynamicImage cur = *image.clone();
  for (const PipelineOp& op : ops) {
    auto r = core_op(op).cpu(cur, op, std::nullopt);
    EXPECT_TRUE(r) << core_op(op).key << ": " << r.error().message;
    // A failed entry has already been reported by the line above. Returning the last good image
    // avoids reading a result that is not there.
    if (!r) return cur;
    cur = std::move(*r);
  }
  return cur;
}

PipelineOp eval_of(Bytes table) { return op::Eval{std::make_shared<const Bytes>(std::move(table))}; }

Bytes random_table(std::size_t n, unsigned seed) {
  // A fixed seed makes mt19937 yield the same numbers on every run, so a failing table can be
  // reproduced.
  std::mt19937 rng(seed);
  Bytes t(n);
  for (auto& v : t) v = static_cast<std::uint8_t>(rng());
  return t;
}

// Every byte of every band through the tables gives what the entries give.
void expect_tables_equal_entries(const std::vector<PipelineOp>& ops, unsigned c) {
  const DynamicImage image = all_values(c);
  const auto tables = run_byte_tables(ops, c);
  ASSERT_TRUE(tables);
  // The tables lie one after another, 256 entries per band. Sample k belongs to band k % c, so
  // with c = 3 and k = 7 the entry read is 256 * 1 + in[7].
  ASSERT_EQ(tables->size(), 256u * c);
  const Bytes in = pool_cpu::ops::testing::bytes_of(image);
  const DynamicImage out = run_cpu(image, ops);
  // The layout has to stay the same, or sample k would mean different bands in the input and the
  // output.
  ASSERT_EQ(out.variant(), image.variant());
  const Bytes want = pool_cpu::ops::testing::bytes_of(out);
  ASSERT_EQ(want.size(), in.size());
  for (std::size_t k = 0; k < in.size(); ++k)
    ASSERT_EQ((*tables)[256 * (k % c) + in[k]], want[k]) << "band " << k % c << " value " << +in[k];
}

TEST(CoreOps, ByteTablesEqualTheCpuEntryOnEveryByte) {
  std::vector<PipelineOp> singles = {op::Invert{}};
  // Both ends count here: 0 bits keeps the least and 8 bits keeps the whole byte. Past 8 there is
  // no table, as the next test checks.
  for (std::uint8_t bits = 0; bits <= 8; ++bits) singles.push_back(op::Posterize{bits});
  for (int t : {0, 1, 2, 100, 127, 128, 254, 255})
    singles.push_back(op::Solarize{static_cast<std::uint8_t>(t)});
  for (unsigned c = 1; c <= 4; ++c) {
    SCOPED_TRACE(c);
    for (const PipelineOp& op : singles) {
      SCOPED_TRACE(core_op(op).key);
      ASSERT_TRUE(op_byte_tables(op, c));
      expect_tables_equal_entries({op}, c);
    }
    // The random table has a different part for each band, so reading the wrong band's 256 entries
    // would show. The other operations in this test treat colour bands alike and could hide that.
    expect_tables_equal_entries({eval_of(random_table(256 * c, c))}, c);
    // Runs compose in list order.
    expect_tables_equal_entries({op::Posterize{3}, op::Solarize{90}, op::Invert{},
                                 eval_of(random_table(256 * c, 10 + c)), op::Solarize{200}},
                                c);
    expect_tables_equal_entries({op::Invert{}, op::Invert{}, op::Invert{}}, c);
  }
}

TEST(CoreOps, OnlyPointRecordsFold) {
  // Eval's table must cover every band; Posterize past 8 bits is no byte map.
  EXPECT_FALSE(op_byte_tables(eval_of(Bytes(256)), 2));
  // The size must match exactly: 1024 entries are refused for 3 bands, which need 768, just as too
  // few are.
  EXPECT_FALSE(op_byte_tables(eval_of(Bytes(256 * 4)), 3));
  EXPECT_FALSE(op_byte_tables(op::Eval{}, 1));
  EXPECT_FALSE(op_byte_tables(op::Posterize{9}, 1));
  // One operation without a table, here Flip, makes the whole run unfoldable; no partial table
  // comes back.
  EXPECT_FALSE(run_byte_tables(std::vector<PipelineOp>{op::Invert{}, op::Flip{}}, 1));
  const auto none = run_byte_tables({}, 2);
  ASSERT_TRUE(none);
  // An empty run yields the identity for each band. Entry 300 is value 44 of band 1 and must hold
  // 300 % 256 = 44.
  for (std::size_t k = 0; k < none->size(); ++k) EXPECT_EQ((*none)[k], k % 256);
  std::set<std::string_view> folding;
  for (const CoreOp* row : core_ops())
    if (row->byte_tables) folding.insert(row->key);
  // This list is exact, so giving another row byte tables means adding its key here and covering
  // it in the byte comparison above.
  EXPECT_EQ(folding, (std::set<std::string_view>{"Invert", "Posterize", "Solarize", "Eval"}));
}

// Where a row names its result's mode, the CPU entry makes that mode's storage.
TEST(CoreOps, TargetModesAreWhatTheEntriesMake) {
  const DynamicImage rgb = make<raster::Rgb8Buffer>(3, 2, Bytes{9, 80, 200, 1, 2, 3, 40, 50, 60,
                                                                255, 0, 128, 7, 7, 7, 90, 30, 10});
  struct Case {
    PipelineOp op;
    Mode mode;
  };
  const Case cases[] = {
      {op::Convert{Mode::L}, Mode::L},       {op::Convert{Mode::RGBA}, Mode::RGBA},
      {op::Convert{Mode::LA}, Mode::LA},     {op::ConvertLab{}, Mode::LAB},
      {op::Grayscale{}, Mode::L},                {op::Constant{}, Mode::L},
      {op::ExtractBand{}, Mode::L},              {op::EffectNoise{}, Mode::L},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core_op(c.op).key);
    // An operation that names its result's mode must not also claim to keep the tracked one. The
    // two answers are checked together, then held against the storage the entry really produces.
    EXPECT_FALSE(keeps_tracked_mode(c.op));
    EXPECT_EQ(operation_target_mode(c.op), c.mode);
    auto out = core_op(c.op).cpu(rgb, c.op, std::nullopt);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->variant(), mode_storage(c.mode));
  }
  const DynamicImage grey = make<raster::Luma8Buffer>(2, 1, Bytes{3, 250});
  // Colorize is run apart from the table because it gets a grey image here, while the loop feeds
  // RGB to each case.
  auto colorized = core_op(OpKind::Colorize).cpu(grey, op::Colorize{}, std::nullopt);
  ASSERT_TRUE(colorized) << colorized.error().message;
  EXPECT_EQ(colorized->variant(), mode_storage(Mode::RGB));
  EXPECT_EQ(operation_target_mode(op::Colorize{}), Mode::RGB);
}

}  // namespace
}  // namespace quarne::compute
