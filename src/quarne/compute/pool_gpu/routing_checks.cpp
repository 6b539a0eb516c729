/*
 * Decides whether a batch must stay on the host by stepping through its operations with a running
 * width and height, each output size becoming the next input size. The size walk covers storages,
 * resampling tables and work bounds. The auxiliary walk runs it first, then steps through the
 * operations again with their second and third images, carrying a storage kind along. The dispatch
 * walk stands apart and holds the grids to a limit given by the caller. The empty-image check
 * advances no size and answers the other way round, true meaning go ahead. Nothing is kept between
 * calls.
 */
#include "quarne/compute/pool_gpu/routing_checks.h"

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/host_tables.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/planners.h"
#include "quarne/compute/pool_gpu/resize_coeffs.h"
#include "quarne/compute/pool_gpu/shaping.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/compute/pool_gpu/work_items.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicImage;
using raster::DynamicVariant;

// Pixels one workgroup covers along a dimension, as groups() counts them. Shaders with another
// workgroup side would make those counts wrong.
constexpr std::uint32_t WORKGROUP_SIDE = 16;
// Packed grey order statistic of size 9: output words bound.
constexpr std::uint64_t MAX_PACKED_RANK9_PIXELS = 3'314'017;

// Zero side, more than MAX_PIXELS, or more than the batch limit.
bool size_refused(std::uint32_t w, std::uint32_t h) {
  // Widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits and slip under both
  // upper bounds.
  const std::uint64_t px = std::uint64_t{w} * h;
  return w == 0 || h == 0 || px > MAX_PIXELS || px > GPU_MAX_BATCH_PIXELS;
}

// Relies on the 8-bit storages holding the enumerator values 0 to 3, so reordering DynamicVariant
// would silently change the answer.
bool is_8bit(DynamicVariant v) { return static_cast<std::uint8_t>(v) <= 3; }

// The shader table's mode code, or none when the storage is not the GPU's.
std::optional<std::uint32_t> table_mode_code(std::span<const PipelineOp> ops,
                                             const DynamicImage& image, ModeView mode) {
  const DynamicVariant v = image.variant();
  if (is_8bit(v)) return execution_mode_code(v, std::nullopt);
  const bool luma16 = v == DynamicVariant::ImageLuma16;
  // Wider storages get in only through these exceptions. Whatever the geometry check accepts
  // besides 16-bit grey gets the RGBA code; the conversion and lone Paste rules below are open to
  // 16-bit grey alone.
  if (gpu_luma16_geometry_is_supported(ops, image, mode))
    return luma16 ? gpu_mode::I16 : gpu_mode::RGBA;
  if (luma16 && (gpu_luma16_convert_is_supported(ops, v) ||
                 (ops.size() == 1 && ops[0].is<op::Paste>())))
    return gpu_mode::I16;
  return std::nullopt;
}

bool pixel_mode_belongs(Mode m, DynamicVariant v) {
  switch (v) {
    case DynamicVariant::ImageLuma8:
      return m == Mode::L || m == Mode::P || m == Mode::One;
    case DynamicVariant::ImageLumaA8: return m == Mode::LA || m == Mode::PA;
    case DynamicVariant::ImageRgb8:
      return m == Mode::RGB || m == Mode::YCbCr || m == Mode::HSV;
    case DynamicVariant::ImageRgba8:
      return m == Mode::RGBA || m == Mode::CMYK || m == Mode::I ||
             m == Mode::F;
    default: return false;
  }
}

// Storage rules of one operation on an input stored as v, at size (w, h).
bool storage_allows(const PipelineOp& op, DynamicVariant v, std::uint32_t w, std::uint32_t h) {
  using V = DynamicVariant;
  const GpuOp& row = gpu_op(op);
  // The table row decides before the kind does: a histogram or not-on-alpha operation returns here
  // and never reaches the switch.
  if (row.shader == GpuShader::Histogram) return gpu_histogram_storage(v);
  if (row.has(GPU_NOT_ON_ALPHA)) return v != V::ImageLumaA8 && v != V::ImageRgba8;
  switch (op.kind()) {
    case OpKind::Colorize: return v == V::ImageLuma8;
    case OpKind::AlphaComposite: return v == V::ImageLumaA8 || v == V::ImageRgba8;
    case OpKind::BlendModule: {
      const auto& other = op.get_if<op::BlendModule>()->image;
      // A LAB second image is refused whatever the input is; otherwise only the input's storage
      // counts.
      if (other) {
        const auto m = other->mode();
        if (m && *m == Mode::LAB) return false;
      }
      return is_8bit(v);
    }
    case OpKind::PutData: return pixel_mode_belongs(op.get_if<op::PutData>()->mode, v);
    case OpKind::PutAlpha: return pixel_mode_belongs(op.get_if<op::PutAlpha>()->mode, v);
    case OpKind::PutAlphaData: return pixel_mode_belongs(op.get_if<op::PutAlphaData>()->mode, v);
    case OpKind::ExtractBand:
      return op.get_if<op::ExtractBand>()->band < raster::variant_channels(v);
    case OpKind::PutPixel: {
      const auto* p = op.get_if<op::PutPixel>();
      // The signs are tested before the casts to unsigned. A width of 4 admits x from 0 to 3, and
      // a negative coordinate is refused, not counted from the far edge.
      return p->x >= 0 && p->y >= 0 && static_cast<std::uint32_t>(p->x) < w &&
             static_cast<std::uint32_t>(p->y) < h;
    }
    default: return true;
  }
}

// Both fixed-point tables of a Fit build and have a word count.
bool fit_tables_are_safe(const op::Fit& f, std::uint32_t w, std::uint32_t h, std::uint32_t nw,
                         std::uint32_t nh) {
  // Three things can go wrong in turn: the query fails, it succeeds without tables, or a table has
  // no word count. The order matters, since each test guards the dereference after it.
  auto t = gpu_fit_coefficients(w, h, nw, nh, f.filter, f.bleed, f.centering.x, f.centering.y);
  return t && *t && resize_coeff_word_count((*t)->first) && resize_coeff_word_count((*t)->second);
}

// The resampling tables an operation needs from (w, h) to (nw, nh). A
// float compact-Box resize that no proof covers takes the general rule.
bool tables_are_safe(const PipelineOp& op, std::uint32_t w, std::uint32_t h, std::uint32_t nw,
                     std::uint32_t nh) {
  if (const auto* r = op.get_if<op::Resize>())
    return gpu_resize_coefficients_are_safe(r->filter, w, h, nw, nh);
  if (const auto* c = op.get_if<op::Contain>())
    return gpu_resize_coefficients_are_safe(c->filter, w, h, nw, nh);
  if (const auto* c = op.get_if<op::Cover>())
    return gpu_resize_coefficients_are_safe(c->filter, w, h, nw, nh);
  if (const auto* s = op.get_if<op::Scale>())
    return gpu_resize_coefficients_are_safe(s->filter, w, h, nw, nh);
  if (const auto* f = op.get_if<op::Fit>()) return fit_tables_are_safe(*f, w, h, nw, nh);
  if (const auto* p = op.get_if<op::Pad>()) {
    // The resampling goes to the inner size, not to the padded canvas, so nw and nh would check
    // the wrong tables here.
    const auto g = gpu_pad_geometry(op, w, h);
    return g && gpu_resize_coefficients_are_safe(p->filter, w, h, g->inner_width, g->inner_height);
  }
  return true;
}

// Rounds up, so a partly filled workgroup counts: 16 pixels need 1 group, 17 need 2. The 64-bit
// type keeps the addition from wrapping for any 32-bit side.
std::uint64_t groups(std::uint64_t n) { return (n + WORKGROUP_SIDE - 1) / WORKGROUP_SIDE; }

// A Box Resize of an "F" image that keeps the width and divides the height
// by a whole ratio of at least 2^23: its vertical pass reads compact words
// and the horizontal pass's grid is not dispatched.
bool whole_ratio_compact_box(std::span<const PipelineOp> ops, std::uint32_t w, std::uint32_t h,
                             ModeView mode) {
  if (ops.size() != 1 || mode != Mode::F) return false;
  const auto* r = ops[0].get_if<op::Resize>();
  // The zero test must precede the remainder and the division. A height of 16777216 reduced to 2
  // gives the ratio 8388608, exactly 2^23, and qualifies; reduced to 3 it leaves a remainder and
  // does not.
  return r != nullptr && r->filter == ResampleFilter::Box && r->height != 0 && r->width == w &&
         h % r->height == 0 && h / r->height >= (std::uint32_t{1} << 23);
}

// The storage kind after an operation, for the auxiliary rules.
std::uint32_t kind_after(std::uint32_t kind, const PipelineOp& op) {
  // These rules have never followed a merge, noise or a put alpha: the kind
  // stays the one before them. No answer depends on it: the last three only
  // end a batch (GPU_CHANGES_MODE), and a second image after a merge is
  // refused either here or by the road, which checks it against the input.
  static constexpr auto NOT_FOLLOWED = op_kind_set(
      {OpKind::Merge, OpKind::EffectNoise, OpKind::PutAlpha, OpKind::PutAlphaData});
  if (NOT_FOLLOWED[static_cast<std::size_t>(op.kind())]) return kind;
  const GpuModeStep step = gpu_mode_step(op);
  switch (step.effect) {
    // A target without a colour type, such as P, leaves the kind unchanged. The 0 and 2 below are
    // the grey and RGB numbers of target_color_type.
    case GpuModeEffect::Target: return target_color_type(*step.target).value_or(kind);
    case GpuModeEffect::Grey: return 0;
    case GpuModeEffect::Rgb: return 2;
    case GpuModeEffect::PutAlpha:
    case GpuModeEffect::Keeps: return kind;
  }
  return kind;
}

// An empty second or third image is refused just like an oversized one.
bool aux_image_fits(const DynamicImage& image) {
  const auto [w, h] = image.dimensions();
  return w != 0 && h != 0 && std::uint64_t{w} * h <= GPU_MAX_BATCH_PIXELS;
}

}  // namespace

bool gpu_histogram_storage(raster::DynamicVariant v) {
  return v == DynamicVariant::ImageLuma8 || v == DynamicVariant::ImageRgb8;
}

// The mode code and storage are fixed from the input before the loop; only the size moves on. The
// two rank filter cases exclude each other by filter size, hold for a lone operation and replace
// the general work count with their own bound.
bool gpu_dimensions_require_cpu(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                                std::optional<Mode> mode) {
  const auto* rank = ops.size() == 1 ? ops[0].get_if<op::RankFilter>() : nullptr;
  const bool packed_rank9 =
      rank != nullptr && rank->size == 9 && gpu_packed_luma_order_statistic_input(ops, image, mode);
  const bool native_la = rank != nullptr && rank->size == 3 && rank->rank <= 8 &&
                         mode == Mode::LA &&
                         gpu_packed_native_byte_filter_input(ops, image, mode);

  const auto code = table_mode_code(ops, image, mode);
  if (!code) return true;
  // Every Eval must yield a lookup table for the input's mode code; one that does not sends the
  // whole batch to the host.
  for (const PipelineOp& op : ops)
    if (op.is<op::Eval>() && !extract_lut(op, *code)) return true;

  auto [w, h] = image.dimensions();
  if (size_refused(w, h)) return true;
  const DynamicVariant storage = image.variant();
  for (const PipelineOp& op : ops) {
    if (!storage_allows(op, storage, w, h)) return true;
    const auto out = op_output_dims(op, w, h);
    if (!out) return true;
    const auto [nw, nh] = *out;
    // The size first: the tables grow with it.
    if (size_refused(nw, nh)) return true;
    if (!tables_are_safe(op, w, h, nw, nh)) return true;
    const std::uint64_t n = std::uint64_t{nw} * nh;
    if (packed_rank9) {
      // Pixels are rounded up to whole words of four. The bound is not a multiple of 4, so 3314016
      // pixels pass while 3314017 round up to 3314020 and are refused.
      if ((n + 3) / 4 * 4 > MAX_PACKED_RANK9_PIXELS) return true;
    } else if (native_la) {
      // Work per pixel depends on the rank, with the two extremes cheapest. At the 2^24 pixel
      // limit the factors 18 and 46 stay below 2^31, so only 162 can refuse, from 13256072 pixels
      // on.
      const std::uint64_t factor = rank->rank == 0 || rank->rank == 8 ? 18
                                   : rank->rank == 1                  ? 46
                                                                      : 162;
      if (n * factor > GPU_MAX_OP_WORK_ITEMS) return true;  // n <= 2^24: no wrap
    } else {
      const auto items = gpu_shader_work_items(op, w, h, nw, nh, mode);
      if (!items || *items > GPU_MAX_OP_WORK_ITEMS) return true;
    }
    w = nw;
    h = nh;
  }
  return false;
}

bool gpu_dispatch_dimensions_require_cpu(std::span<const PipelineOp> ops, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t limit,
                                         std::optional<Mode> mode, bool packed_grey) {
  if (limit == 0 || width == 0 || height == 0) return true;
  // Can be settled before the loop because it holds only for a lone operation, whose input size is
  // the batch's.
  const bool compact_box = whole_ratio_compact_box(ops, width, height, mode);
  std::uint32_t w = width, h = height;
  for (const PipelineOp& op : ops) {
    const auto out = op_output_dims(op, w, h);
    if (!out) return true;
    const auto [nw, nh] = *out;
    // An extra condition for the packed road: a Pad that passes it must still pass the general Pad
    // test below.
    if (op.is<op::Pad>() && ops.size() == 1 && packed_grey &&
        !gpu_packed_luma_pad_dispatch_supported(op, w, h, limit))
      return true;
    // With a limit of 65535 a side may be up to 1048560 pixels; one pixel more needs another group
    // and fails.
    const auto within = [limit](std::initializer_list<std::uint64_t> sides) {
      for (std::uint64_t s : sides)
        if (groups(s) > limit) return false;
      return true;
    };
    bool ok = true;
    switch (op.kind()) {
      case OpKind::Pad: {
        const auto g = gpu_pad_geometry(op, w, h);
        // Testing g first guards the dereferences. The input height counts too, because a small
        // output can still come from a very tall input.
        ok = g && within({g->inner_width, h, g->inner_height, nw, nh});
        break;
      }
      case OpKind::Constant:
      case OpKind::ExtractBand: ok = plan_extract_band_dispatch(nw, nh, limit).has_value(); break;
      // An input 1048576 rows high needs 65536 groups for the horizontal pass and fails a limit of
      // 65535, however small the output. Only compact_box waives this, as that grid is not
      // dispatched.
      case OpKind::Resize:
      case OpKind::Fit:
        // The horizontal pass runs on (nw, h).
        ok = within({nw, nh}) && (compact_box || within({h}));
        break;
      // The blur passes plan their own grids.
      default: ok = gpu_op(op).shader == GpuShader::Blur || within({nw, nh}); break;
    }
    if (!ok || nw == 0 || nh == 0) return true;
    w = nw;
    h = nh;
  }
  return false;
}

bool gpu_pipeline_requires_cpu(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                               std::span<const AuxiliaryImages> aux,
                               std::optional<Mode> mode) {
  // Must come first, since the loop indexes aux by operation.
  if (aux.size() != ops.size()) return true;
  if (gpu_dimensions_require_cpu(ops, image, mode)) return true;
  std::uint32_t kind = gpu_storage_kind(image.variant());
  auto [w, h] = image.dimensions();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const PipelineOp& op = ops[i];
    const DynamicImage* second = aux[i].second.get();
    const DynamicImage* third = aux[i].third.get();
    if (second != nullptr) {
      // Paste on 16-bit grey needs a 16-bit grey second image, while a third image has to be 8-bit
      // in every case.
      if (op.is<op::Paste>() && kind == KIND_LUMA16) {
        if (second->variant() != DynamicVariant::ImageLuma16) return true;
      } else if (!is_8bit(second->variant())) {
        return true;
      }
      if (!aux_image_fits(*second)) return true;
    }
    if (third != nullptr && (!is_8bit(third->variant()) || !aux_image_fits(*third))) return true;
    if (!gpu_auxiliary_shapes_are_safe(op, second, third, w, h) ||
        !gpu_auxiliary_modes_are_safe_for_color(op, kind, second, third, mode))
      return true;
    // The size walk above has already refused a batch in which this query fails, so the sizes here
    // follow the same path.
    if (const auto out = op_output_dims(op, w, h)) std::tie(w, h) = *out;
    kind = kind_after(kind, op);
  }
  return false;
}

bool gpu_empty_two_input_inputs_are_safe(std::span<const PipelineOp> ops,
                                         const raster::DynamicImage& image,
                                         std::span<const AuxiliaryImages> aux) {
  // Whether the image is empty is not tested here. A batch without operations and without
  // auxiliary entries passes.
  if (aux.size() != ops.size()) return false;
  const auto [w, h] = image.dimensions();
  const std::uint32_t kind = gpu_storage_kind(image.variant());
  // Neither size nor kind advances, so every second image is held against the batch's input, and a
  // third image refuses the batch.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const DynamicImage* second = aux[i].second.get();
    if (second == nullptr || aux[i].third || !is_8bit(second->variant()) ||
        second->dimensions() != std::pair{w, h})
      return false;
    if (!gpu_auxiliary_shapes_are_safe(ops[i], second, nullptr, w, h) ||
        !gpu_auxiliary_modes_are_safe_for_color(ops[i], kind, second, nullptr, std::nullopt))
      return false;
  }
  return true;
}

}  // namespace quarne::compute::pool_gpu
