#include "quarne/compute/pool_simd/draw_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "quarne/compute/pool_cpu/ops/draw/canvas.h"
#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_simd/draw_span.h"
#include "quarne/compute/pool_simd/in_place.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/support_rows.h"
#include "quarne/compute/telemetry.h"
#include "quarne/compute/tracked_mode.h"
#include "quarne/draw/straight.h"
#include "quarne/raster/buffer.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;

namespace {

// What the checks of an operation decide before any byte is copied.
enum class Verdict : std::uint8_t { Refuse, Nothing, Draw };

struct Plan {
  Verdict verdict = Verdict::Refuse;
  unsigned channels = 0;
};

bool draw_blend(const PipelineOp& op) {
  return op.visit([](const auto& o) -> bool {
    if constexpr (requires { o.rgba_on_rgb; }) return o.rgba_on_rgb;
    else return false;
  });
}

bool inside(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  return x >= 0 && y >= 0 && x < w && y < h;
}

// What the checks read of the image and the mode, the same for every
// operation drawn on them: the layout's channels (0: none), the size, and
// whether rows are at least 16 bytes (width × channels, no overflow in 64
// bits), as the 16-byte block needs.
struct Canvas {
  unsigned channels = 0;
  std::int64_t W = 0, H = 0;
  bool rows16 = false;
};

Canvas draw_canvas(const DynamicImage& image, const ModeText& mode) {
  const auto c = native_draw_layout(image.variant(), mode);
  if (!c) return {};
  const std::int64_t W = image.width(), H = image.height();
  return {*c, W, H, W * *c >= 16};
}

// The checks every Draw adapter makes before drawing.
Plan draw_plan(const Canvas& canvas, const PipelineOp& op) {
  const unsigned c = canvas.channels;
  if (c == 0) return {};
  const std::int64_t W = canvas.W, H = canvas.H;
  const bool rows16 = canvas.rows16;
  const Plan draw{Verdict::Draw, c}, nothing{Verdict::Nothing, c}, refuse{Verdict::Refuse, c};
  switch (op.kind()) {
    case OpKind::DrawPoint: {
      const auto& points = op.get_if<op::DrawPoint>()->points;
      const bool any = points && std::any_of(points->begin(), points->end(), [&](IntPoint p) {
                         return inside(p.x, p.y, W, H);
                       });
      if (!any) return nothing;
      return rows16 ? draw : refuse;
    }
    case OpKind::DrawRectangle: {
      const auto& o = *op.get_if<op::DrawRectangle>();
      if (o.x1 < o.x0 || o.y1 < o.y0) return refuse;
      // An outline reaches up to width pixels beyond the box on every side
      // (a width past half the box writes rows and columns outside it).
      // An empty canvas has nothing to fill, wherever the box starts.
      const bool fills = o.fill && W != 0 && H != 0 && o.x1 >= 0 && o.x0 < W && o.y1 >= 0 &&
                         o.y0 < H;
      const std::int64_t wd = o.outline ? o.width : 0;
      const bool reaches = wd != 0 && W != 0 && H != 0 && o.x1 + wd >= 0 && o.x0 - wd < W &&
                           o.y1 + wd >= 0 && o.y0 - wd < H;
      if (!fills && !reaches) return nothing;
      return W != 0 && H != 0 && rows16 ? draw : refuse;
    }
    case OpKind::DrawRoundedRect: {
      const auto& o = *op.get_if<op::DrawRoundedRect>();
      const bool box = o.x1 >= o.x0 && o.y1 >= o.y0;
      return box && rows16 && std::isfinite(o.radius) && o.radius >= 0 ? draw : refuse;
    }
    case OpKind::DrawLine: {
      const auto& o = *op.get_if<op::DrawLine>();
      if (!rows16) return refuse;
      // A thin horizontal line is one span on one row: there must be one.
      if (o.width <= 1 && o.y0 == o.y1) {
        const bool drawn = o.y0 >= 0 && o.y0 < H && W != 0 && std::max(o.x0, o.x1) >= 0 &&
                           std::min(o.x0, o.x1) < W;
        return drawn ? draw : refuse;
      }
      return draw;
    }
    case OpKind::DrawPolygon:
    case OpKind::DrawEllipse:
    case OpKind::DrawCircle:
    case OpKind::DrawArc:
    case OpKind::DrawChord:
    case OpKind::DrawPieslice: return rows16 ? draw : refuse;
    default: return {};
  }
}

Plan draw_plan(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  return draw_plan(draw_canvas(image, mode), op);
}

// Records a shape's counts and its path: "vector" when a block was written.
void record_shape(const SpanCounts& k) {
  if (k.vector_blocks == 0) {
    record_pipeline_operation_path(PATH_SCALAR_CONTROL);
    return;
  }
  record_pipeline_operation_vector_blocks(k.vector_blocks);
  record_pipeline_operation_scalar_tail(k.scalar_tail);
  record_pipeline_operation_path(PATH_VECTOR);
}

// The pixels of a rectangle's outline, as the CPU's writer leaves them
// without blending, written a row at a time: the bands of rows y0 ..
// y0 + width - 1 and y1 - width + 1 .. y1 take the box's columns, and the
// side rows (y0 + width .. y1 - width, or from y1 - width + 2 to y0 + width
// when those cross) take the columns x0 .. x0 + width - 1 and x1 - width + 1
// .. x1, all clipped to the canvas. The CPU's writer visits the same pixels
// column by column.
void rect_outline_rows(SimdDrawTarget& canvas, const op::DrawRectangle& o) {
  using i64 = std::int64_t;
  const i64 W = canvas.width(), H = canvas.height(), wd = o.width;
  const i64 x0 = o.x0, y0 = o.y0, x1 = o.x1, y1 = o.y1;
  if (x1 < x0 || y1 < y0 || !o.outline || wd == 0 || W == 0 || H == 0) return;
  const bool cols = x1 >= 0 && x0 < W;
  const i64 xs = std::max<i64>(x0, 0), xe = std::min<i64>(x1, W - 1);
  const i64 ya = y0 + wd, e = y1 - wd + 1;
  const i64 side_lo = ya < e ? ya : e + 1, side_hi = ya < e ? e - 1 : ya;  // empty when ya == e
  const bool sides = ya != e;
  // The two side column ranges, clipped (empty when lo > hi), left first.
  i64 a_lo = std::max<i64>(x0, 0), a_hi = std::min<i64>(x0 + wd - 1, W - 1);
  i64 b_lo = std::max<i64>(x1 - wd + 1, 0), b_hi = std::min<i64>(x1, W - 1);
  if (b_lo < a_lo) {
    std::swap(a_lo, b_lo);
    std::swap(a_hi, b_hi);
  }
  // A row's intervals depend only on whether it lies in a band, beside the
  // sides, or both: each kind's, in column order and merged where they
  // touch, is made once. Kind 1: band; 2: side; 3: both.
  struct Parts {
    std::pair<i64, i64> at[3];
    int n = 0;
  } kinds[4];
  for (int kind = 1; kind < 4; ++kind) {
    // Sorted by start: the box's columns start at xs, the side ranges at a_lo, b_lo.
    std::pair<i64, i64> all[3];
    int m = 0;
    if (kind & 1) all[m++] = {xs, xe};
    if (kind & 2) {
      all[m++] = {a_lo, a_hi};
      all[m++] = {b_lo, b_hi};
    }
    std::sort(all, all + m);
    Parts& p = kinds[kind];
    for (int k = 0; k < m; ++k) {
      const auto [lo, hi] = all[k];
      if (lo > hi) continue;
      if (p.n != 0 && lo <= p.at[p.n - 1].second + 1) p.at[p.n - 1].second = std::max(p.at[p.n - 1].second, hi);
      else p.at[p.n++] = {lo, hi};
    }
  }
  auto in_band = [&](i64 y) {
    return cols && ((y >= y0 && y <= y0 + wd - 1) || (y >= y1 - wd + 1 && y <= y1));
  };
  const i64 first = std::max<i64>(0, std::min({y0, y1 - wd + 1, sides ? side_lo : y0}));
  const i64 last = std::min<i64>(H - 1, std::max({y0 + wd - 1, y1, sides ? side_hi : y1}));
  for (i64 y = first; y <= last; ++y) {
    const int kind = (in_band(y) ? 1 : 0) | (sides && y >= side_lo && y <= side_hi ? 2 : 0);
    const Parts& p = kinds[kind];
    for (int k = 0; k < p.n; ++k)
      canvas.put_span(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(p.at[k].first),
                      static_cast<std::uint32_t>(p.at[k].second), *o.outline);
  }
}

// Whether op is a rectangle with an outline drawn without blending: its
// outline goes a row at a time.
bool plain_rect_outline(const PipelineOp& op, bool blend) {
  const auto* r = op.get_if<op::DrawRectangle>();
  return r != nullptr && !blend && r->outline && r->width != 0;
}

// Rasterises op with the CPU's rules on target; the first error wins.
Result<SpanCounts> draw_with(SimdDrawTarget& target, const PipelineOp& op, const ModeText& mode) {
  const auto* line = op.get_if<op::DrawLine>();
  // A thin line is the shared walk straight into the target's runs.
  if (line != nullptr && line->width <= 1) {
    target.thin_line(line->x0, line->y0, line->x1, line->y1, line->ink);
  } else if (plain_rect_outline(op, target.blends())) {
    // The fill first, as the CPU draws it; then the outline's rows.
    const auto& r = *op.get_if<op::DrawRectangle>();
    draw::draw_rect_on_canvas(target, r.x0, r.y0, r.x1, r.y1, r.fill, std::nullopt, r.width);
    rect_outline_rows(target, r);
  } else {
    draw::rasterise(target, op, mode);
  }
  target.flush();
  if (target.error()) return fail(*target.error());
  return target.counts();
}

Result<SpanCounts> draw_on(std::span<std::uint8_t> bytes, const DynamicImage& image,
                           unsigned channels, const PipelineOp& op, const ModeText& mode) {
  SimdDrawTarget target(bytes, image.width(), image.height(), channels, draw_blend(op));
  return draw_with(target, op, mode);
}

Result<raster::ByteSamples> copy_of(const DynamicImage& image) {
  const auto src = image.as_bytes();
  auto out = raster::uninit_bytes(src.size());
  if (!out) return fail(out.error());
  record_pipeline_allocation(src.size());
  if (!src.empty()) std::memcpy(out->data(), src.data(), src.size());
  return out;
}

template <class T>
DrawAdapterResult draw_adapter(const DynamicImage& image, const PipelineOp& op,
                               const ModeText& mode) {
  const std::string_view key = VARIANT_KEYS[static_cast<std::size_t>(T::KIND)];
  if (auto rec = pool_cpu::ops::expect_op<T>(op); !rec) return fail(rec.error());
  const Plan plan = draw_plan(image, op, mode);
  if (plan.verdict == Verdict::Refuse) return fail(refusal(key));
  if (plan.verdict == Verdict::Nothing) {
    record_pipeline_operation_path(PATH_SCALAR_CONTROL);
    return image.clone();
  }
  auto bytes = copy_of(image);
  if (!bytes) return fail(bytes.error());
  auto counts = draw_on(*bytes, image, plan.channels, op, mode);
  if (!counts) return fail(counts.error());
  record_shape(*counts);
  // With nothing written the copy is the input unchanged (it may have no rows).
  return image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(),
                                                    std::move(*bytes), plan.channels,
                                                    counts->vector_blocks == 0);
}

// ---- PutPixel ----------------------------------------------------------------

struct PixelPlace {
  unsigned channels;
  std::uint64_t offset, end;
};

// None: refused; else where the pixel's bytes lie, or an overflow error.
Result<std::optional<PixelPlace>> pixel_place(const DynamicImage& image, const op::PutPixel& o,
                                              const ModeText& mode) {
  const auto c = native_putpixel_layout(image.variant(), mode);
  const auto x = static_cast<std::uint32_t>(o.x), y = static_cast<std::uint32_t>(o.y);
  if (!c || x >= image.width() || y >= image.height()) return std::optional<PixelPlace>{};
  std::uint64_t stride, row, col, offset, end;
  if (__builtin_mul_overflow(std::uint64_t{image.width()}, std::uint64_t{*c}, &stride))
    return fail(ZudError::internal("SIMD PutPixel row stride overflow"));
  if (__builtin_mul_overflow(std::uint64_t{y}, stride, &row) ||
      __builtin_mul_overflow(std::uint64_t{x}, std::uint64_t{*c}, &col) ||
      __builtin_add_overflow(row, col, &offset))
    return fail(ZudError::internal("SIMD PutPixel offset overflow"));
  if (__builtin_add_overflow(offset, std::uint64_t{*c}, &end))
    return fail(ZudError::internal("SIMD PutPixel end overflow"));
  if (image.as_bytes().size() < end) return std::optional<PixelPlace>{};
  return std::optional<PixelPlace>{PixelPlace{*c, offset, end}};
}

// One masked block over the pixel; a buffer under 16 bytes goes through a
// 16-byte staging copy.
void put_pixel_bytes(std::span<std::uint8_t> bytes, const PixelPlace& at, std::uint32_t value) {
  if (bytes.size() >= 16) {
    draw_line_vector_block(bytes.data(), std::min<std::uint64_t>(bytes.size() - 16, at.offset),
                           at.offset, at.end, at.channels, value, false);
  } else {
    alignas(16) std::uint8_t staging[16] = {};
    std::memcpy(staging, bytes.data(), bytes.size());
    draw_line_vector_block(staging, 0, at.offset, at.end, at.channels, value, false);
    std::memcpy(bytes.data(), staging, bytes.size());
  }
  record_pipeline_operation_vector_blocks(1);
  record_pipeline_operation_path(PATH_VECTOR);
}

}  // namespace

DrawAdapterResult simd_put_pixel(const DynamicImage& image, const PipelineOp& op,
                                 const ModeText& mode) {
  auto rec = pool_cpu::ops::expect_op<op::PutPixel>(op);
  if (!rec) return fail(rec.error());
  auto place = pixel_place(image, **rec, mode);
  if (!place) return fail(place.error());
  if (!*place) return fail(refusal("PutPixel"));
  auto bytes = copy_of(image);
  if (!bytes) return fail(bytes.error());
  put_pixel_bytes(*bytes, **place, (*rec)->value);
  return image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(),
                                                    std::move(*bytes), (*place)->channels, false);
}

namespace {

// Draws a Draw operation that plan (its checks on image) does not refuse on
// image's own bytes, with the adapter's telemetry.
Result<bool> draw_planned(DynamicImage& image, const PipelineOp& op, const ModeText& mode,
                          const Plan& plan) {
  if (plan.verdict == Verdict::Refuse) return false;
  if (plan.verdict == Verdict::Nothing) {
    record_pipeline_operation_path(PATH_SCALAR_CONTROL);
    return true;
  }
  auto bytes = image.as_bytes_mut();
  if (!bytes) return false;
  auto counts = draw_on(*bytes, image, plan.channels, op, mode);
  if (!counts) return fail(counts.error());
  record_shape(*counts);
  return true;
}

}  // namespace

bool simd_draw_in_place_eligible(const DynamicImage& image, const PipelineOp& op,
                                 const ModeText& mode) {
  if (const auto* p = op.get_if<op::PutPixel>()) {
    auto place = pixel_place(image, *p, mode);
    return place && *place;
  }
  return draw::is_draw_op(op) && draw_plan(image, op, mode).verdict != Verdict::Refuse;
}

Result<bool> simd_draw_in_place(DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  if (const auto* p = op.get_if<op::PutPixel>()) {
    auto place = pixel_place(image, *p, mode);
    if (!place) return fail(place.error());
    auto bytes = image.as_bytes_mut();
    if (!*place || !bytes) return false;
    put_pixel_bytes(*bytes, **place, p->value);
    return true;
  }
  if (!draw::is_draw_op(op)) return false;
  return draw_planned(image, op, mode, draw_plan(image, op, mode));
}

Result<bool> simd_draw_in_place_step(BatchState& batch, const PipelineOp& op) {
  if (!draw::is_draw_op(op)) return false;
  const ModeText& mode = batch.tracked();
  const Plan plan = draw_plan(batch.x(), op, mode);
  if (plan.verdict == Verdict::Refuse) return false;
  auto step = in_place_step_with(
      batch, op, [&](DynamicImage& image) { return draw_planned(image, op, mode, plan); });
  if (!step) return fail(step.error());
  return true;
}

namespace {

// Whether the log takes op: what the CPU's rasteriser draws as spans, and
// thin lines without blending, which the log walks band by band. Other pixel
// by pixel writers (a blended thin line, thin outlines, a rectangle's sides
// drawn by the CPU's writer, points) gain nothing from it: an entry costs
// about as much as a pixel's store.
bool logged(const PipelineOp& op, bool blend) {
  switch (op.kind()) {
    case OpKind::DrawLine: return op.get_if<op::DrawLine>()->width >= 2 || !blend;
    case OpKind::DrawRectangle: {
      const auto& o = *op.get_if<op::DrawRectangle>();
      return !o.outline || o.width == 0 || plain_rect_outline(op, blend);
    }
    case OpKind::DrawPolygon: {
      const auto& o = *op.get_if<op::DrawPolygon>();
      return !o.outline || o.width != 1 || (o.fill && *o.fill == *o.outline);
    }
    case OpKind::DrawEllipse:
    case OpKind::DrawCircle:
    case OpKind::DrawArc:
    case OpKind::DrawChord:
    case OpKind::DrawPieslice: return true;
    default: return false;
  }
}

}  // namespace

Result<std::size_t> simd_draw_run_route(BatchState& batch, std::span<const PipelineOp> ops,
                                        std::size_t i) {
  // A run has two Draw operations or more, the first one the log takes (as
  // it does without blending, if at all): else there is none to read.
  if (i + 1 >= ops.size() || !draw::is_draw_op(ops[i]) || !draw::is_draw_op(ops[i + 1]) ||
      !logged(ops[i], false))
    return 0;
  const DynamicImage& x = batch.x();
  const ModeText& mode = batch.tracked();  // kept until the run is drawn
  // The run: the Draw operations from ops[i] on that the batch supports and
  // the in-place path would draw, none of them changing the tracked mode.
  // The image and the mode stay as they are while the run is read.
  const Canvas canvas = draw_canvas(x, mode);
  std::vector<Verdict> verdicts;
  for (std::size_t k = i; k < ops.size(); ++k) {
    const PipelineOp& op = ops[k];
    if (!draw::is_draw_op(op) || (k != i && !batch.supports(x, op))) break;
    if (!keeps_tracked_mode(op) || !logged(op, draw_blend(op) && canvas.channels == 3))
      break;
    const Plan plan = draw_plan(canvas, op);
    if (plan.verdict == Verdict::Refuse) break;
    verdicts.push_back(plan.verdict);
  }
  const unsigned channels = canvas.channels;
  const std::uint32_t W = x.width(), H = x.height();
  // A single operation gains nothing from the log.
  if (verdicts.size() < 2 || !SpanLog::fits(x.as_bytes().size(), W, H, channels)) return 0;

  const bool owned = batch.owns_current();
  std::optional<DynamicImage> image;
  std::optional<raster::ByteSamples> copy;
  std::optional<SpanLog> log;
  // Opens the log: on the batch's own image, or on a new buffer that the
  // input is copied into a band at a time as the log is written out.
  auto open_log = [&]() -> Result<void> {
    if (owned) {
      image = batch.take();
      auto bytes = image->as_bytes_mut();
      if (!bytes) return fail(ZudError::internal("SIMD draw run has no samples"));
      log.emplace(*bytes, nullptr, W, H, channels);
      return {};
    }
    const auto src = x.as_bytes();
    auto out = raster::uninit_bytes(src.size());
    if (!out) return fail(out.error());
    record_pipeline_allocation(src.size());
    copy = std::move(*out);
    log.emplace(*copy, src.data(), W, H, channels);
    return {};
  };
  // What each operation wrote: its spans' counts, and a logged line's
  // number, whose counts the log knows once written out.
  struct Drawn {
    SpanCounts counts;
    std::optional<std::uint32_t> line;
  };
  std::vector<Drawn> drawn;
  drawn.reserve(verdicts.size());
  Result<void> ok = open_log();
  for (std::size_t k = 0; ok && k < verdicts.size(); ++k) {
    if (verdicts[k] == Verdict::Nothing) {
      drawn.push_back({});
      continue;
    }
    const PipelineOp& op = ops[i + k];
    SimdDrawTarget target(*log, draw_blend(op));
    auto counts = draw_with(target, op, mode);
    if (counts) drawn.push_back({*counts, target.logged_line()});
    else ok = fail(counts.error());
  }
  if (log) log->write_out();
  // Each operation has its own record, as when drawn alone; the first one's
  // holds the copy. A failed operation's record ends the run.
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    begin_pipeline_operation_telemetry(variant_key(ops[i + k]));
    if (verdicts[k] == Verdict::Nothing) {
      record_pipeline_operation_path(PATH_SCALAR_CONTROL);
    } else {
      SpanCounts counts = drawn[k].counts;
      if (drawn[k].line) counts.add(log->line_counts(*drawn[k].line));
      record_shape(counts);
    }
    finish_pipeline_operation_telemetry();
  }
  if (!ok) {
    begin_pipeline_operation_telemetry(variant_key(ops[i + drawn.size()]));
    finish_records(1, PATH_UNSUPPORTED);
    return fail(ok.error());
  }
  for (std::size_t k = 0; k < verdicts.size(); ++k) batch.advance_mode(ops[i + k]);
  if (owned) {
    batch.give_back(std::move(*image));
  } else {
    auto out = image_utils::raw_bytes_to_image_with_empty(W, H, std::move(*copy), channels, false);
    if (!out) return fail(out.error());
    batch.accept(std::move(*out));
  }
  return verdicts.size();
}

namespace {

// A drawing layout with a non-empty canvas of rows of at least 16 bytes.
std::optional<std::uint8_t> draw_canvas(const SimdShape& s, const ModeText& mode) {
  const auto c = shape_draw_channels(s.kind, mode);
  if (!c || s.height == 0) return std::nullopt;
  const auto row = mul32(s.width, *c);
  if (!row || *row < 16) return std::nullopt;
  return c;
}

// The rule of a drawing operation on a shape: also its per-image rule, on the
// image's shape.
bool draw_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  switch (op.kind()) {
    case OpKind::DrawLine: {
      const auto* o = op.get_if<op::DrawLine>();
      const std::int64_t W = s.width, H = s.height;
      return draw_canvas(s, mode) && std::min(o->x0, o->x1) < W && std::max(o->x0, o->x1) >= 0 &&
             std::max(o->y0, o->y1) >= 0 && std::min(o->y0, o->y1) < H;
    }
    case OpKind::DrawRectangle: {
      // An empty image takes any row length.
      const auto* o = op.get_if<op::DrawRectangle>();
      if (!shape_draw_channels(s.kind, mode) || o->x1 < o->x0 || o->y1 < o->y0) return false;
      return s.empty() || draw_canvas(s, mode).has_value();
    }
    case OpKind::DrawRoundedRect: {
      const auto* o = op.get_if<op::DrawRoundedRect>();
      return draw_canvas(s, mode) && o->x1 >= o->x0 && o->y1 >= o->y0 &&
             std::isfinite(o->radius) && o->radius >= 0;
    }
    case OpKind::DrawEllipse:
    case OpKind::DrawCircle:
    case OpKind::DrawPolygon:
    case OpKind::DrawArc:
    case OpKind::DrawChord:
    case OpKind::DrawPieslice: return draw_canvas(s, mode).has_value();
    case OpKind::DrawPoint: {
      const auto& points = op.get_if<op::DrawPoint>()->points;
      if (!shape_draw_channels(s.kind, mode)) return false;
      return !points || points->empty() || draw_canvas(s, mode).has_value();
    }
    default: return false;
  }
}

bool draw_image_rule(const raster::DynamicImage& image, const PipelineOp& op,
                     const ModeText& mode) {
  return draw_rule(shape_of(image), op, mode);
}

bool put_pixel_image_rule(const raster::DynamicImage& image, const PipelineOp& op,
                          const ModeText& mode) {
  const auto* o = op.get_if<op::PutPixel>();
  return native_putpixel_layout(image.variant(), mode) && std::uint32_t(o->x) < image.width() &&
         std::uint32_t(o->y) < image.height();
}

bool put_pixel_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  const auto* o = op.get_if<op::PutPixel>();
  const bool layout =
      (s.kind == 2 && mode == Mode::LAB) || shape_draw_channels(s.kind, mode);
  return layout && std::uint32_t(o->x) < s.width && std::uint32_t(o->y) < s.height;
}

template <class T>
constexpr SimdOp draw_row() {
  return {T::KIND, draw_adapter<T>, draw_image_rule, draw_rule, simd_draw_in_place_eligible,
          simd_draw_in_place};
}

constexpr SimdOp ROWS[] = {
    {OpKind::PutPixel, simd_put_pixel, put_pixel_image_rule, put_pixel_shape_rule,
     simd_draw_in_place_eligible, simd_draw_in_place},
    draw_row<op::DrawLine>(),
    draw_row<op::DrawRectangle>(),
    draw_row<op::DrawRoundedRect>(),
    draw_row<op::DrawEllipse>(),
    draw_row<op::DrawCircle>(),
    draw_row<op::DrawPolygon>(),
    draw_row<op::DrawArc>(),
    draw_row<op::DrawChord>(),
    draw_row<op::DrawPieslice>(),
    draw_row<op::DrawPoint>(),
};

}  // namespace

std::span<const SimdOp> draw_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
