/*
 * Works out how many workgroups a shader needs for an image and how many dispatches a chunk of
 * operations issues. The planners turn pixels into groups and refuse an empty image, a zero
 * adapter limit, or a size past shader indexing or the adapter limit; the blur planner refuses
 * only a zero limit. The Pad checks ask these planners whether the canvas fits. The counter walks
 * the operations in order, carrying the image size from one to the next.
 */
#include "quarne/compute/pool_gpu/planners.h"

#include <algorithm>
#include <utility>

#include "common/checked.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/fused_pairs.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/op_table.h"

namespace quarne::compute::pool_gpu {

namespace {

constexpr std::uint64_t U32_LIMIT = 4'294'967'295;

ZudError refuse(const char* text) { return ZudError::value(text); }

ZudError no_workgroups() {
  return refuse("GPU adapter reports no compute workgroups per dimension");
}

constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The smallest s with s × s >= m, by bisection over exact 64-bit squares.
std::uint64_t ceil_sqrt(std::uint64_t m) {
  // lo ends as the root rounded down. The upper bound is the largest value whose square fits 64
  // bits.
  std::uint64_t lo = 0, hi = 4'294'967'295;
  while (lo < hi) {
    // Rounds up so that lo = mid makes progress; rounding down would loop forever once hi is lo +
    // 1.
    const std::uint64_t mid = lo + (hi - lo + 1) / 2;
    if (mid * mid <= m) lo = mid;
    else hi = mid - 1;
  }
  // For m = 10 the search stops at 3, and 9 < 10 gives 4.
  return lo * lo < m ? lo + 1 : lo;
}

// m groups folded into a near-square grid no wider than max; the height may
// exceed max, which the caller refuses.
std::pair<std::uint64_t, std::uint64_t> fold(std::uint64_t m, std::uint32_t max) {
  // m and max must be at least 1, or x would be 0 and the next line would divide by it. For m =
  // 1200 and a limit of 65535, x and y are both 35: 1225 groups, 25 more than needed.
  const std::uint64_t x = std::min<std::uint64_t>(max, ceil_sqrt(m));
  return {x, ceil_div(m, x)};
}

}  // namespace

bool direct_index_nearest_mode(std::optional<Mode> mode) {
  const auto m = mode;
  return m == Mode::One || mode_i16(m);
}

Result<WorkgroupGrid> plan_packed_luma_dispatch(std::uint32_t w, std::uint32_t h,
                                                std::uint32_t max) {
  const std::uint64_t p = std::uint64_t{w} * h;
  // Four grey pixels share a 32-bit word, so the pixel count may reach four times the 32-bit
  // limit.
  if (p == 0 || p > 4 * U32_LIMIT)
    return fail(refuse("GPU packed-luma dimensions exceed shader indexing limits"));
  if (max == 0) return fail(no_workgroups());
  // 640 × 480 is 307200 pixels, hence 300 groups, all in one row with no folding.
  const std::uint64_t g = ceil_div(p, 1024);
  if (g > max) return fail(refuse("GPU packed-luma dispatch exceeds adapter workgroup limits"));
  return WorkgroupGrid{static_cast<std::uint32_t>(g), 1};
}

Result<WorkgroupGrid> plan_packed_la_dispatch(std::uint32_t w, std::uint32_t h,
                                              std::uint32_t max) {
  const std::uint64_t p = std::uint64_t{w} * h;
  if (p == 0 || p > U32_LIMIT)
    return fail(refuse("GPU packed-LA dimensions exceed shader indexing limits"));
  if (max == 0) return fail(no_workgroups());
  const std::uint64_t g = ceil_div(ceil_div(p, 2), 256);
  if (g > max) return fail(refuse("GPU packed-LA dispatch exceeds adapter workgroup limits"));
  return WorkgroupGrid{static_cast<std::uint32_t>(g), 1};
}

Result<WorkgroupGrid> plan_packed_luma_resize_dispatch(std::uint32_t w, std::uint32_t h,
                                                       std::uint32_t max) {
  // Each row starts on a new word, so 641 pixels take 161 words; a group covers 16 words by 16
  // rows.
  const std::uint64_t words = ceil_div(w, 4);
  if (w == 0 || h == 0 || std::uint64_t{w} * h > U32_LIMIT || words * h > U32_LIMIT)
    return fail(refuse("GPU packed-L resize dimensions exceed shader indexing limits"));
  if (max == 0) return fail(no_workgroups());
  const std::uint64_t x = ceil_div(words, 16), y = ceil_div(h, 16);
  if (x > max || y > max)
    return fail(refuse("GPU packed-L resize exceeds adapter workgroup limits"));
  return WorkgroupGrid{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

Result<WorkgroupGrid> plan_extract_band_dispatch(std::uint32_t w, std::uint32_t h,
                                                 std::uint32_t max) {
  const std::uint64_t p = std::uint64_t{w} * h;
  if (p == 0 || p > U32_LIMIT)
    return fail(refuse("GPU channel extraction dimensions exceed shader indexing limits"));
  if (max == 0) return fail(no_workgroups());
  const std::uint64_t m = std::max<std::uint64_t>(ceil_div(ceil_div(p, 4), 64), 1);
  const auto [x, y] = fold(m, max);
  if (y > max) return fail(refuse("GPU channel extraction exceeds adapter workgroup limits"));
  if (x * y * 64 > (std::uint64_t{1} << 32))
    return fail(refuse("GPU channel extraction dispatch exceeds shader indexing limits"));
  return WorkgroupGrid{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

Result<SharpnessGrid> plan_sharpness_l_dispatch(std::uint32_t w, std::uint32_t h,
                                                std::uint32_t max) {
  const std::uint64_t p = std::uint64_t{w} * h;
  if (p == 0 || p > U32_LIMIT)
    return fail(refuse("GPU Sharpness dimensions exceed shader indexing limits"));
  if (max == 0) return fail(no_workgroups());
  // Rows of whole words are tiled directly. When a side passes the limit, the folded grid is tried
  // instead: 6464 × 16 needs x = 101, past a limit of 100, yet folds to 11 × 10.
  if (w % 4 == 0) {
    const std::uint64_t x = ceil_div(w, 64), y = ceil_div(h, 16);
    if (x <= max && y <= max)
      return SharpnessGrid{{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)}, true};
  }
  const std::uint64_t m = std::max<std::uint64_t>(ceil_div(ceil_div(p, 4), 256), 1);
  const auto [x, y] = fold(m, max);
  if (y > max) return fail(refuse("GPU Sharpness dispatch exceeds adapter workgroup limits"));
  if (x * y > 16'777'216)
    return fail(refuse("GPU Sharpness dispatch exceeds shader indexing limits"));
  return SharpnessGrid{{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)}, false};
}

Result<WorkgroupGrid> plan_blur_dispatch(std::uint32_t w, std::uint32_t h, std::uint32_t max) {
  if (max == 0) return fail(no_workgroups());
  const auto side = [max](std::uint32_t s) {
    // At least one group even for a side of 0, then cut to the limit: under a limit of 100, a side
    // of 2000 needs 125 groups and gets 100.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(max, std::max<std::uint64_t>(ceil_div(s, 16), 1)));
  };
  return WorkgroupGrid{side(w), side(h)};
}

bool gpu_packed_luma_pad_dispatch_supported(const PipelineOp& op, std::uint32_t w,
                                            std::uint32_t h, std::uint32_t max) {
  const auto* pad = op.get_if<op::Pad>();
  if (!pad) return false;
  const auto g = gpu_pad_geometry(op, w, h);
  if (!g) return false;
  const std::uint32_t cw = g->inner_width, ch = g->inner_height;
  // The horizontal pass leaves an image cw wide and still h high, the vertical one cw × ch, so
  // both sizes must fit. An inner image of the source's size needs neither pass.
  if ((cw != w || ch != h) &&
      (!plan_packed_luma_resize_dispatch(cw, h, max) || !plan_packed_luma_resize_dispatch(cw, ch, max)))
    return false;
  return plan_packed_luma_dispatch(pad->width, pad->height, max).has_value();
}

bool gpu_packed_la_pad_dispatch_supported(const PipelineOp& op, std::uint32_t w,
                                          std::uint32_t h, std::uint32_t max) {
  const auto* pad = op.get_if<op::Pad>();
  const std::uint64_t p = std::uint64_t{w} * h;
  if (!pad || p == 0 || p > U32_LIMIT) return false;
  return plan_packed_la_dispatch(pad->width, pad->height, max).has_value();
}

bool gpu_pad_rgbx_letterbox(const PipelineOp& op, const PadGeometry& g,
                            std::optional<Mode> mode, std::uint32_t w,
                            std::uint32_t h) {
  const auto* pad = op.get_if<op::Pad>();
  if (!pad || mode != Mode::RGBX || pad->filter == ResampleFilter::Nearest) return false;
  const bool resized = g.inner_width != w || g.inner_height != h;
  // The inner image must span the canvas width and end within its height, such as 640 × 360 at y =
  // 140 on a 640 × 640 canvas. The sum is taken in 64 bits so that it cannot wrap.
  return resized && g.x == 0 && g.inner_width == pad->width &&
         std::uint64_t{g.y} + g.inner_height <= pad->height;
}

namespace {

// The one-pass Box reduction of an "F" height by a whole ratio of at least 2^23.
bool whole_ratio_box(const op::Resize& r, std::uint32_t w, std::uint32_t h) {
  // The zero test must stay ahead of the remainder and the division, which would otherwise divide
  // by zero.
  return r.filter == ResampleFilter::Box && r.height != 0 && r.width == w &&
         h % r.height == 0 && h / r.height >= 8'388'608;
}

std::uint64_t pad_dispatches(const PipelineOp& op, std::optional<Mode> mode,
                             std::uint32_t w, std::uint32_t h) {
  const auto g = gpu_pad_geometry(op, w, h);
  // Without a geometry the largest count is assumed: two resize passes and a placement.
  if (!g) return 3;
  if (gpu_pad_rgbx_letterbox(op, *g, mode, w, h)) return 2;
  const auto& pad = *op.get_if<op::Pad>();
  const bool resized = g->inner_width != w || g->inner_height != h;
  const bool placed = g->inner_width != pad.width || g->inner_height != pad.height;
  // Gives 0 when source, inner image and canvas share one size, 1 for a bare placement, 2 for a
  // resize that fills the canvas and 3 for both.
  return (resized ? 2 : 0) + (placed ? 1 : 0);
}

}  // namespace

std::uint64_t gpu_dispatch_count(std::span<const PipelineOp> ops,
                                 std::optional<Mode> mode, std::uint32_t w,
                                 std::uint32_t h) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const PipelineOp& op = ops[i];
    std::uint64_t n = 1;
    const PipelineOp* last = &op;
    if (can_fuse_gpu_multiply_screen(ops, i) ||
        can_fuse_gpu_alpha_composite_mirror(ops, i, mode, w, h)) {
      // One dispatch covers the pair: stepping i keeps the second operation from being counted
      // again, and the output size is taken from it.
      last = &ops[++i];
    } else if (const auto* r = op.get_if<op::Resize>()) {
      // A filtered resize takes one pass per axis. The Box shortcut holds only for a resize alone
      // in its chunk.
      if (ops.size() == 1 && mode == Mode::F && whole_ratio_box(*r, w, h)) n = 1;
      else n = (r->filter == ResampleFilter::Nearest && direct_index_nearest_mode(mode)) ? 1 : 2;
    } else if (gpu_op(op).shader == GpuShader::Blur) {
      // Each blur pass runs once per axis, and 0 passes count as 1: 3 passes issue 6 dispatches, 0
      // issue 2.
      n = 2 * std::uint64_t{std::max(gpu_blur_passes(op), 1u)};
    } else if (op.is<op::Pad>()) {
      n = pad_dispatches(op, mode, w, h);
    } else {
      n = gpu_op(op).dispatches;
    }
    total = common::saturating_add(total, n);
    // The next operation is counted on this output size, or on the unchanged size when none is
    // reported; mode stays that of the chunk's input throughout.
    if (const auto out = op_output_dims(*last, w, h)) std::tie(w, h) = *out;
  }
  return total;
}

}  // namespace quarne::compute::pool_gpu
