/*
 * Works out, without touching a device, how large an output buffer and how many workgroups a
 * shader needs. The planners check the operation and its size, choose a grid, round the bytes up
 * to whole 32-bit words and, except for plan_native_expand_output_dispatch, hold the result
 * against fits_device. Arithmetic is done in 64 bits and narrowed after the range checks, so the
 * order of the steps matters. A refusal is an empty optional, or a default NativeOutputLayout
 * whose kind is None.
 */
#include "quarne/compute/pool_gpu/native/output_plans.h"

#include <algorithm>
#include <array>
#include <limits>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/ops/transform.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/resize_coeffs.h"

namespace quarne::compute::pool_gpu {

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
// Four pixels an invocation, 16 × 16 invocations a workgroup.
constexpr std::uint64_t PIXELS_PER_WORKGROUP = 1024;

// Rounds up by adding d - 1 first, so d must not be zero: ceil_div(1025, 1024) is 2.
std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return (n + d - 1) / d; }

// Capacity is counted in words and the other two limits in bytes, hence the factor 4.
bool fits_device(std::uint64_t bytes, const NativePlanLimits& l) {
  return bytes <= l.max_buffer && bytes <= l.capacity_words * 4 && bytes <= l.max_binding;
}

// Row-tiled when the width allows whole groups a row and that grid needs no
// more workgroups than the folded one; folded otherwise.
std::optional<NativeOutputLayout> grid_for(std::uint32_t width, std::uint32_t height,
                                           std::uint64_t pixels, std::uint32_t max) {
  // With a zero limit, x below would be 0 and the second division would divide by it. Callers rule
  // out zero pixels, which would have the same effect.
  if (max == 0) return std::nullopt;
  const std::uint64_t total = ceil_div(pixels, PIXELS_PER_WORKGROUP);
  NativeOutputLayout out;
  // For 64 × 64 pixels, total is 4 and the tiled grid is 1 × 4, so rows are tiled. For 100 × 20,
  // total is 2 but tiling needs 2 × 2 workgroups, because the last ones in each direction are
  // partly empty, so the grid is folded.
  if (width % 4 == 0) {
    const std::uint64_t gx = ceil_div(width / 4, 16);
    const std::uint64_t gy = ceil_div(height, 16);
    if (gx <= max && gy <= max && gx * gy <= total) {
      out.workgroups_x = static_cast<std::uint32_t>(gx);
      out.workgroups_y = static_cast<std::uint32_t>(gy);
      out.kind = NativeGridKind::RowTiled;
      return out;
    }
  }
  // Folding fills x first and adds rows only when total exceeds the limit: 5 workgroups with a
  // limit of 3 give 3 × 2.
  const std::uint64_t x = std::min<std::uint64_t>(total, max);
  const std::uint64_t y = ceil_div(total, x);
  if (y > max) return std::nullopt;
  out.workgroups_x = static_cast<std::uint32_t>(x);
  out.workgroups_y = static_cast<std::uint32_t>(y);
  out.kind = NativeGridKind::Folded;
  return out;
}

// The affine-nearest Transform of a one-operation batch and its 16.16 map.
struct AffineNearest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Gives the target size only when the map converts to fixed point and the sums for both source
// coordinates fit the shader's 32-bit words. The steps themselves are dropped; they serve here
// only as the test.
std::optional<AffineNearest> affine_nearest_target(std::span<const PipelineOp> ops) {
  if (ops.size() != 1) return std::nullopt;
  const auto* t = ops[0].get_if<op::Transform>();
  if (t == nullptr || t->method != TransformMethod::Affine ||
      t->filter != ResampleFilter::Nearest || t->width == 0 || t->height == 0 || !t->data ||
      t->data->size() < 6)
    return std::nullopt;
  std::array<double, 6> m{};
  std::copy_n(t->data->begin(), 6, m.begin());
  const auto steps = pool_cpu::ops::effects::affine_nearest_fixed(m, t->width, t->height);
  if (!steps) return std::nullopt;
  if (!native_affine_corners_fit(steps->col_dx, steps->row_dx, steps->start_x, t->width,
                                 t->height) ||
      !native_affine_corners_fit(steps->col_dy, steps->row_dy, steps->start_y, t->width,
                                 t->height))
    return std::nullopt;
  return AffineNearest{t->width, t->height};
}

}  // namespace

bool native_affine_corners_fit(std::int64_t a, std::int64_t b, std::int64_t c, std::uint32_t w,
                               std::uint32_t h) {
  using I = __int128;
  // A 32-bit extent times a 64-bit step can exceed 64 bits, so the products are taken in 128. The
  // sum is linear in x and y, so its extremes lie at the corners and the pixels between need no
  // test. With a step of 65536 and b and c zero, width 32768 gives 32767 × 65536 = 2147418112,
  // which fits; width 32769 gives 2147483648, one too many.
  const I x = static_cast<I>(w) - 1;
  const I y = static_cast<I>(h) - 1;
  const I values[] = {I{c}, x * a + c, y * b + c, x * a + y * b + c, x * a, y * b};
  return std::all_of(std::begin(values), std::end(values), [](I v) {
    return v >= std::numeric_limits<std::int32_t>::min() &&
           v <= std::numeric_limits<std::int32_t>::max();
  });
}

std::optional<NativeExpandDispatch> plan_native_expand_output_dispatch(
    std::uint64_t pixels, std::uint32_t max_workgroups) {
  if (pixels == 0 || max_workgroups == 0 || pixels > U32_MAX) return std::nullopt;
  const std::uint64_t total = ceil_div(pixels, PIXELS_PER_WORKGROUP);
  const std::uint64_t x = std::min<std::uint64_t>(total, max_workgroups);
  const std::uint64_t y = ceil_div(total, x);
  if (y > max_workgroups) return std::nullopt;
  NativeExpandDispatch d;
  // The buffer ends on a whole word: 5 pixels take 8 bytes, which are the 2 words counted below.
  d.output_buffer_size = (pixels + 3) & ~std::uint64_t{3};
  d.workgroups_x = static_cast<std::uint32_t>(x);
  d.workgroups_y = static_cast<std::uint32_t>(y);
  d.grid_row_length = static_cast<std::uint32_t>(x * 16);
  d.output_word_count = static_cast<std::uint32_t>((pixels + 3) / 4);
  return d;
}

NativeOutputLayout plan_native_rgb_point_output(std::uint32_t width, std::uint32_t height,
                                                const NativePlanLimits& limits) {
  if (width == 0 || height == 0 || limits.max_workgroups == 0) return {};
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > U32_MAX || pixels > MAX_PIXELS) return {};
  auto grid = grid_for(width, height, pixels, limits.max_workgroups);
  if (!grid) return {};
  const std::uint64_t bytes = 3 * pixels;
  grid->output_buffer_size = (bytes + 3) & ~std::uint64_t{3};
  if (!fits_device(grid->output_buffer_size, limits)) return {};
  grid->output_word_count = static_cast<std::uint32_t>((bytes + 3) / 4);
  return *grid;
}

NativeOutputLayout plan_native_transform_output(std::span<const PipelineOp> ops,
                                                std::uint8_t channels,
                                                const NativePlanLimits& limits) {
  const auto target = affine_nearest_target(ops);
  if (!target) return {};
  if (!CheckedDims::create(target->width, target->height, 1) ||
      !CheckedDims::create(target->width, target->height, channels))
    return {};
  const std::uint64_t pixels = std::uint64_t{target->width} * target->height;
  const std::uint64_t bytes = pixels * channels;
  // Stricter than the RGB point plan: the byte count, and not just the pixel count, must fit 32
  // bits.
  if (pixels > U32_MAX || bytes > U32_MAX) return {};
  auto grid = grid_for(target->width, target->height, pixels, limits.max_workgroups);
  if (!grid) return {};
  grid->output_buffer_size = (bytes + 3) & ~std::uint64_t{3};
  if (!fits_device(grid->output_buffer_size, limits)) return {};
  grid->output_word_count = static_cast<std::uint32_t>((bytes + 3) / 4);
  return *grid;
}

std::optional<NativeLumaTransformOutputPlan> plan_native_luma_transform_output(
    std::span<const PipelineOp> ops, const NativePlanLimits& limits) {
  const auto target = affine_nearest_target(ops);
  if (!target || !CheckedDims::create(target->width, target->height, 1)) return std::nullopt;
  const std::uint64_t pixels = std::uint64_t{target->width} * target->height;
  const auto d = plan_native_expand_output_dispatch(pixels, limits.max_workgroups);
  if (!d || !fits_device(d->output_buffer_size, limits)) return std::nullopt;
  return NativeLumaTransformOutputPlan{d->output_buffer_size, d->workgroups_x, d->workgroups_y,
                                       d->grid_row_length, d->output_word_count};
}

std::optional<NativeCoverPackedDispatch> gpu_native_cover_packed_output_dispatch(
    std::span<const PipelineOp> ops, bool native_cover, std::uint8_t channels,
    std::optional<Mode> mode, std::uint32_t source_height,
    const NativePlanLimits& limits) {
  if (ops.size() != 1 || !native_cover || (channels != 1 && channels != 2)) return std::nullopt;
  const auto* r = ops[0].get_if<op::Resize>();
  if (r == nullptr) return std::nullopt;
  if (mode && mode != (channels == 1 ? Mode::L : Mode::LA)) return std::nullopt;
  const std::uint32_t max = limits.max_workgroups;
  if (max == 0 || source_height == 0 || r->width == 0 || r->height == 0 ||
      std::uint64_t{r->width} * r->height > U32_MAX)
    return std::nullopt;
  // The channel test above keeps the divisor at 1 or 2: four pixels a word for "L", two for "LA".
  const std::uint64_t per_word = 4 / channels;
  // Each row starts on a word of its own, so its end may be padding. An "LA" width of 5 takes 3
  // words; with height 4 and source height 10 that makes 12 output and 30 intermediate words, 48
  // and 120 bytes.
  const std::uint64_t row_words = ceil_div(r->width, per_word);
  const std::uint64_t out_words = std::uint64_t{r->height} * row_words;
  const std::uint64_t mid_words = std::uint64_t{source_height} * row_words;
  if (out_words == 0 || out_words > U32_MAX || mid_words == 0 || mid_words > U32_MAX)
    return std::nullopt;
  NativeCoverPackedDispatch d;
  d.output_bytes = out_words * 4;
  d.intermediate_bytes = mid_words * 4;
  if (!fits_device(d.intermediate_bytes, limits) || !fits_device(d.output_bytes, limits))
    return std::nullopt;
  const std::uint64_t gx = ceil_div(row_words, 16);
  const std::uint64_t gy = ceil_div(r->height, 16);
  const std::uint64_t gsy = ceil_div(source_height, 16);
  if (gx > max || gy > max || gsy > max) return std::nullopt;
  // Both passes write rows of the output width, so they share the x grid. The horizontal pass
  // covers the source's rows and the vertical pass the target's.
  d.vertical_grid_x = d.horizontal_grid_x = static_cast<std::uint32_t>(gx);
  d.vertical_grid_y = static_cast<std::uint32_t>(gy);
  d.horizontal_grid_y = static_cast<std::uint32_t>(gsy);
  d.vertical_row_words = d.horizontal_row_words = static_cast<std::uint32_t>(row_words);
  d.output_words = static_cast<std::uint32_t>(out_words);
  d.intermediate_words = static_cast<std::uint32_t>(mid_words);
  d.channels = channels;
  return d;
}

}  // namespace quarne::compute::pool_gpu
