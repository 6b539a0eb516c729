// Draw operations on the CPU: the canvas variants, the entries and drawing
// runs in the batch.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "cpu_test_util.h"
#include "quarne/compute/core_op.h"
#include "quarne/compute/pool_cpu/mod.h"
#include "quarne/compute/pool_cpu/ops/draw/canvas.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"

namespace quarne::draw {
namespace {

namespace tel = compute;
using compute::pool_cpu::ops::testing::bytes_of;
using compute::pool_cpu::ops::testing::img8;
using raster::DynamicImage;
using raster::DynamicVariant;
using Bytes = std::vector<std::uint8_t>;

// The CPU entry that a Draw key's row names.
compute::CpuOpFn cpu_entry(OpKind kind) { return compute::core_op(kind).cpu; }

// Builds a one-pixel-wide line. Ink is packed with red in the lowest byte and alpha in the
// highest, so 0xFF0000FF is opaque red; blend sets rgba_on_rgb, which makes the alpha count on RGB
// images.
op::DrawLine line(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Ink ink,
                  bool blend = false) {
  op::DrawLine l;
  l.rgba_on_rgb = blend;
  l.ink = ink;
  l.x0 = x0, l.y0 = y0, l.x1 = x1, l.y1 = y1;
  l.width = 1;
  return l;
}

// The fields are filled by position, so the order must follow op::DrawRectangle: fill, outline,
// the blend flag (off here), the corners, then the width. An empty ink leaves that part undrawn.
op::DrawRectangle rect(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                       OptInk fill, OptInk outline = std::nullopt, std::uint32_t width = 1) {
  return {fill, outline, false, x0, y0, x1, y1, width};
}

// Neither use of this canvas depends on its starting values: one overwrites its only pixel, the
// other compares the image with itself.
DynamicImage luma16(std::uint32_t w, std::uint32_t h) {
  return DynamicImage(raster::Luma16Buffer::create(w, h).value());
}

TEST(DrawCanvas, VariantsAndInks) {
  // 16-bit RGB is drawn as 8-bit RGBA, by the entry and in a run alike.
  const DynamicImage rgb16(raster::Rgb16Buffer::create(3, 2).value());
  auto one = compute::registry::execute_cpu(line(0, 0, 2, 0, 0xFF0000FF), rgb16, std::nullopt);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->variant(), DynamicVariant::ImageRgba8);
  // One line per row of the 3 by 2 image, so the expected bytes are three opaque red pixels
  // followed by three opaque green ones.
  const std::vector<PipelineOp> two{line(0, 0, 2, 0, 0xFF0000FF), line(0, 1, 2, 1, 0xFF00FF00)};
  auto run = execute_draw_batch(two, rgb16, std::nullopt);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->variant(), DynamicVariant::ImageRgba8);
  EXPECT_EQ(bytes_of(*run), (Bytes{255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255,
                                   0, 255, 0, 255, 0, 255, 0, 255}));
  // 16-bit grey stores the ink's low 16 bits as the value, whatever the byte order.
  for (const PipelineOp& op : {PipelineOp(line(0, 0, 0, 0, 0x0102)), PipelineOp(rect(0, 0, 0, 0, 0x0102))}) {
    // Mode I16B must not swap the stored sample: 0x0102 stays 258, where a swap would show 0x0201,
    // or 513.
    auto r = compute::registry::execute_cpu(op, luma16(1, 1), Mode::I16B);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_if<raster::Luma16Buffer>()->samples()[0], 0x0102);
  }
}

TEST(DrawCanvas, RgbBlendByInkAlpha) {
  struct Case {
    std::uint32_t alpha;
    Bytes want;
  };
  // Alpha 0 leaves the pixel and 255 replaces it. At 128 each channel is mixed and rounded to
  // nearest: green is 10 * 127 / 255 = 4.98, giving 5, and blue is 200 * 127 / 255 = 99.6, giving
  // 100.
  for (const Case& c : {Case{0, {0, 10, 200}}, Case{255, {255, 0, 0}}, Case{128, {128, 5, 100}}}) {
    const auto in = img8(1, 1, 3, {0, 10, 200});
    // The shift binds tighter than the or, so this is red 255 in the low byte with the case's
    // alpha on top.
    auto out = compute::registry::execute_cpu(line(0, 0, 0, 0, 0xFF | c.alpha << 24, true), in,
                                              std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_EQ(bytes_of(*out), c.want) << c.alpha;
  }
}

TEST(DrawCanvas, EntryRules) {
  const auto in = img8(4, 4, 1, Bytes(16, 0));
  // Float images draw a polygon's fill only.
  op::DrawPolygon poly;
  poly.fill = 1;
  poly.outline = 2;
  poly.width = 1;
  poly.points = std::make_shared<const std::vector<IntPoint>>(
      std::vector<IntPoint>{{0, 0}, {3, 0}, {3, 3}, {0, 3}});
  // The mode passed in selects the float rule, even over this one-channel byte image. All 16 bytes
  // come out as the fill 1; an outline would have left 2s along the border.
  auto f = cpu_entry(OpKind::DrawPolygon)(in, poly, Mode::F);
  ASSERT_TRUE(f);
  EXPECT_EQ(bytes_of(*f), Bytes(16, 1));
  // An arc without ink is the input itself, in its own storage.
  const DynamicImage grey16 = luma16(2, 2);
  auto arc = cpu_entry(OpKind::DrawArc)(grey16, op::DrawArc{}, std::nullopt);
  ASSERT_TRUE(arc);
  // Only a drawing that paints nothing may skip the conversion of the canvas, so the 16-bit
  // storage has to come back unchanged.
  EXPECT_TRUE(arc->same_bits(grey16));
  // An entry checks that the operation is its own kind and returns an error otherwise.
  auto wrong = cpu_entry(OpKind::DrawLine)(in, op::DrawPoint{}, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "expected DrawLine");
  // Points off the canvas are skipped.
  op::DrawPoint pts;
  pts.ink = 9;
  // Only (1, 1) is on the 4 by 4 canvas, at byte 1 * 4 + 1 = 5. Bounds have to be checked per
  // axis: (4, 0) taken as a plain offset would land on byte 4, the start of the next row.
  pts.points = std::make_shared<const std::vector<IntPoint>>(
      std::vector<IntPoint>{{-1, 0}, {4, 0}, {1, 1}, {0, 4}});
  auto p = cpu_entry(OpKind::DrawPoint)(in, pts, std::nullopt);
  ASSERT_TRUE(p);
  Bytes want(16, 0);
  want[5] = 9;
  EXPECT_EQ(bytes_of(*p), want);
}

TEST(DrawBatch, ChecksEveryOperationBeforeDrawing) {
  const auto in = img8(4, 4, 1, Bytes(16, 0));
  op::DrawRoundedRect inverted;
  inverted.y0 = 3;
  // The faulty operation comes last, behind two valid ones, so the whole run has to be refused for
  // it.
  const std::vector<PipelineOp> bad{line(0, 0, 3, 3, 1), rect(0, 0, 1, 1, 1), inverted};
  auto r = execute_draw_batch(bad, in, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "y1 must be greater than or equal to y0");
  // execute_draw_batch accepts draw operations alone. Mixed lists go through execute_cpu_batch, as
  // in the next test.
  const std::vector<PipelineOp> mixed{line(0, 0, 3, 3, 1), op::Invert{}};
  auto m = execute_draw_batch(mixed, in, std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "non-draw operation in draw batch");
}

TEST(DrawBatch, RunsDrawOnOneCanvasWithTheEntriesBytes) {
  const auto in = img8(9, 7, 3, Bytes(9 * 7 * 3, 40));
  // The fill 1 has alpha 0 and the outline alpha 0x80. With blending on, the result depends on
  // what was drawn before, so a wrong order or a lost intermediate canvas would show in the bytes.
  op::DrawEllipse e{1, 0x80FF00FF, true, 1, 1, 7, 5, 2};
  const std::vector<PipelineOp> ops{rect(0, 0, 8, 6, std::nullopt, 0xFF102030, 2), e,
                                    line(0, 6, 8, 0, 0x40FFFFFF, true), op::Invert{}};
  // Recording is switched on and both stores are emptied first, so that records left by earlier
  // work do not mix with this run's.
  tel::set_pipeline_telemetry(true);
  (void)tel::take_pipeline_telemetry();
  (void)tel::take_pipeline_resource_telemetry();
  auto fused = compute::pool_cpu::execute_cpu_batch(ops, in, std::nullopt);
  const auto records = tel::take_pipeline_telemetry().operations;
  const auto resource = tel::take_pipeline_resource_telemetry();
  // Switched off before the first ASSERT, which would return from the test and leave recording on
  // for later ones, and before the step-by-step calls below.
  tel::set_pipeline_telemetry(false);
  ASSERT_TRUE(fused);
  // A run's records close innermost first; drawing is not counted as fused.
  std::vector<std::string> keys;
  for (const auto& o : records) keys.push_back(o.operation);
  EXPECT_EQ(keys, (std::vector<std::string>{"DrawLine", "DrawEllipse", "DrawRectangle", "Invert"}));
  ASSERT_TRUE(resource);
  EXPECT_EQ(resource->fused_operation_count, 0u);
  DynamicImage step = in.clone().value();
  // The reference result: each operation goes through its own entry on the previous output.
  // Batching may change the cost but not a single byte.
  for (const PipelineOp& op : ops) step = compute::registry::execute_cpu(op, step, std::nullopt).value();
  EXPECT_EQ(bytes_of(*fused), bytes_of(step));
}

TEST(DrawBatch, ExtremeGeometryFinishesOrIsRefused) {
  const auto in = img8(16, 16, 4, Bytes(16 * 16 * 4, 0));
  // A side from lo to hi is 2^32 - 1 long, more than 32 signed bits hold, so extents and midpoints
  // of these boxes need wider arithmetic.
  constexpr std::int32_t lo = I32_MIN, hi = I32_MAX;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  auto pts = [](std::vector<IntPoint> p) { return std::make_shared<const std::vector<IntPoint>>(std::move(p)); };
  const std::vector<IntPoint> corners{{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}, {0, 5}};
  std::vector<PipelineOp> ops;
  // The two largest widths turn negative if narrowed to a signed 32-bit integer, and width 0
  // checks the empty stroke.
  for (std::uint32_t width : {0u, 1u, 2u, 9u, 0x80000000u, 0xFFFFFFFFu}) {
    op::DrawLine l;
    l.ink = 1, l.x0 = lo, l.y0 = lo, l.x1 = hi, l.y1 = hi - 7, l.width = width;
    ops.push_back(l);
    ops.push_back(rect(lo, lo, hi, hi, 1, 2, width));
    ops.push_back(rect(lo, 3, hi, 3, std::nullopt, 2, width));
    ops.push_back(op::DrawPolygon{1, 2, false, width, pts(corners)});
    ops.push_back(op::DrawEllipse{1, 2, false, 2, 2, 9, 12, width});
    ops.push_back(op::DrawEllipse{1, 2, false, lo, 0, hi, 5, width});
    ops.push_back(op::DrawCircle{1, 2, false, 5, 5, hi, width});
    ops.push_back(op::DrawCircle{1, 2, false, hi, lo, 3, width});
    // Serves as an angle and, for the rounded rectangles, as a radius. -725.5 is more than two
    // full turns below zero.
    for (double a : {nan, inf, -inf, 1e30, -725.5}) {
      ops.push_back(op::DrawArc{3, false, 0, 0, 15, 9, width, a, 90});
      ops.push_back(op::DrawChord{1, 2, false, 0, 0, 15, 9, width, 10, a});
      ops.push_back(op::DrawPieslice{1, 2, false, -3, 2, 12, 20, width, a, a});
      ops.push_back(op::DrawRoundedRect{1, 2, false, 0, 0, 15, 9, width, a});
      ops.push_back(op::DrawRoundedRect{1, 2, false, lo, lo, hi, hi, width, a});
    }
    ops.push_back(op::DrawPieslice{1, 2, false, lo, lo, hi, hi, width, 0, 45});
    ops.push_back(op::DrawPoint{false, 4, pts(corners)});
  }
  for (const PipelineOp& op : ops) {
    // Each operation runs alone, because a batch is refused as a whole and one oversized shape
    // would hide the rest. Pixels are not compared: the call must either return an image or give
    // the one size error, whose limit is 2^26.
    const std::vector<PipelineOp> one{op};
    auto r = execute_draw_batch(one, in, std::nullopt);
    if (!r) {
      EXPECT_EQ(r.error().message,
                "curved shape too large to draw: a box side may not exceed 67108864 pixels")
          << variant_key(op);
    }
  }
}

}  // namespace
}  // namespace quarne::draw
