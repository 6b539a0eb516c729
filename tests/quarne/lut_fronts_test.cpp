// Table helpers behind point and the 3-D colour table: replication of byte
// tables, table preparation and callback slice assignment.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "quarne/image/image.h"
#include "quarne/ops/color_lut.h"
#include "quarne/ops/point.h"

namespace pf = quarne::ops::param_filters;
namespace fns = quarne::ops::module_fns;
using quarne::Image;

namespace {

// Needs an image whose last queued operation is an Eval. The reference points into that image's
// operation list, so the image must stay alive while it is used.
const quarne::op::Eval& last_eval(const Image& im) {
  return *im.pipeline()->ops.as_slice().back().get_if<quarne::op::Eval>();
}

// Success reads as "ok", so an unexpected success shows up as a plain text mismatch.
std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().message; }

}  // namespace

TEST(EvalReplicated, RepeatsOrKeepsTheTable) {
  const Image rgb = *Image::new_image("RGB", 2, 2, 0);
  std::vector<std::uint8_t> t(256);
  std::iota(t.begin(), t.end(), 0);
  auto three = fns::eval_replicated(rgb, t, 3);
  ASSERT_TRUE(three);
  ASSERT_EQ(last_eval(*three).table->size(), 768u);
  // Entry 7 of the second copy; the identity table makes it 7 again.
  EXPECT_EQ((*last_eval(*three).table)[256 + 7], 7);
  std::vector<std::uint8_t> full(768, 9);
  // 768 entries already cover three bands, so the table is kept as given. The temporary image
  // lives until the end of this statement.
  EXPECT_EQ(*last_eval(*fns::eval_replicated(rgb, full, 3)).table, full);
  EXPECT_EQ(error_of(fns::eval_replicated(rgb, std::vector<std::uint8_t>(512), 3)),
            "wrong number of lut entries: expected 256 or 768 got 512");
  // The table length is valid here, so the band count alone causes the error.
  EXPECT_EQ(error_of(fns::eval_replicated(rgb, t, 5)), "invalid band count");
  EXPECT_EQ(error_of(fns::eval_point_transform(rgb, 2, 0)), "point operation not supported for this mode");
}

TEST(Color3dLutPrepare, ChecksInOrder) {
  const std::string length_text =
      "The table should have either channels * size**3 float items or size**3 items of "
      "channels-sized tuples with floats. Table should be: 3x2x2x2. Actual length: ";
  struct Case {
    pf::LutSize size;
    std::uint32_t channels;
    pf::LutTableInput table;
    std::string error;  // "" when accepted
  };
  // Size is checked before channels: {1, 2, 2} with 5 channels reports the size. Channels are
  // refused even when the length fits, as with 40 = 5 x 8 values. The largest accepted table has 4
  // x 65 x 65 x 65 = 1098500 values.
  const std::vector<Case> cases = {
      {{2, 2, 2}, 3, std::vector<double>(24, 0.5), ""},
      {{2, 2, 2}, 3, std::vector<double>(23), length_text + "23"},
      {{2, 2, 2}, 3, std::vector<double>{}, length_text + "0"},
      {{1, 2, 2}, 5, std::vector<double>(24), "Size should be in [2, 65] range."},
      {{2, 2, 66}, 3, std::vector<double>(24), "Size should be in [2, 65] range."},
      {{2, 2, 2}, 5, std::vector<double>(40), "Only 3 or 4 output channels are supported"},
      {{2, 2, 2}, 3, std::vector<std::vector<double>>(8, {1, 2, 3}), ""},
      {{2, 2, 2}, 3, std::vector<std::vector<double>>(8, {1, 2, 3, 4}),
       "The elements of the table should have a length of 3."},
      {{65, 65, 65}, 4, std::vector<double>(1098500), ""},
  };
  for (const Case& c : cases) {
    auto r = pf::color3dlut_prepare_table(c.table, c.size, c.channels);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->size(), std::size_t{c.channels} * c.size[0] * c.size[1] * c.size[2]);
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  auto nested = pf::color3dlut_prepare_table(std::vector<std::vector<double>>(8, {1, 2, 3}), {2, 2, 2}, 3);
  // Tuples are flattened in order: index 3 starts the second tuple, and index 23 = 7 x 3 + 2 ends
  // the eighth.
  EXPECT_EQ((*nested)[3], 1.0);
  EXPECT_EQ((*nested)[23], 3.0);
}

TEST(Color3dLutPrepare, CallbackValuesAsSliceAssignment) {
  std::vector<double> base(24);
  std::iota(base.begin(), base.end(), 0.0);
  auto t = base;
  // Replaces the 3 values from index 6 on; equal counts leave the length and the tail unchanged.
  pf::color3dlut_assign_callback_values(t, 6, 3, {-1, -2, -3});
  EXPECT_EQ(t.size(), 24u);
  EXPECT_EQ(t[6], -1);
  EXPECT_EQ(t[8], -3);
  EXPECT_EQ(t[9], 9);
  t = base;
  // Four values replace three, so the tail moves up by one and the old value 9 lands at index 10.
  pf::color3dlut_assign_callback_values(t, 6, 3, {-1, -2, -3, -4});
  EXPECT_EQ(t.size(), 25u);
  EXPECT_EQ(t[9], -4);
  EXPECT_EQ(t[10], 9);
  t = base;
  // A start past the end is clamped to it, so the values are appended: 24 + 3 = 27.
  pf::color3dlut_assign_callback_values(t, 30, 3, {-1, -2, -3});
  EXPECT_EQ(t.size(), 27u);
  EXPECT_EQ(t[24], -1);
  t = base;
  // Replaces the last two values with one: 24 - 2 + 1 = 23.
  pf::color3dlut_assign_callback_values(t, 22, SIZE_MAX, {7});
  EXPECT_EQ(t.size(), 23u);  // the count saturates instead of wrapping
  EXPECT_EQ(t[22], 7);
}
