/*
 * Judges pipeline operations, batches and images on the host before work goes to the GPU.
 * gpu_operation_is_safe looks at one operation's parameters alone, and validate_gpu_operations
 * runs it over a batch and turns the first refusal into an error. The predicates after it weigh
 * the whole batch together with the image's storage, byte count and mode, so the same operation
 * can pass for one image and fail for another. The last functions compute the Contrast mean on the
 * host and follow the mode code from one operation to the next. The only state kept between calls
 * is a one-entry, per-thread cache of replay verdicts.
 */
#include "quarne/compute/pool_gpu/admission.h"

#include <bit>
#include <cmath>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/contracts.h"
#include "quarne/compute/pool_cpu/ops/enhance.h"
#include "quarne/compute/pool_cpu/ops/kernel_filter.h"
#include "quarne/compute/pool_cpu/ops/pixel_writes.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/compute/pool_gpu/transform_exactness.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/compute/tracked_mode.h"
#include "quarne/image/image.h"
#include "quarne/raster/traits/primitive.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicVariant;
using raster::traits::f64_to_f32;

// The second test turns away doubles that become infinite in single precision: 1e39 is a finite
// double but lies beyond the largest single, about 3.4e38.
bool finite_in_both(double v) { return std::isfinite(v) && std::isfinite(f64_to_f32(v)); }

// Accepts 1, 3, 5 and so on up to 15. An odd side gives the window a centre pixel.
bool odd_window(std::uint32_t size) { return size % 2 == 1 && size >= 1 && size <= 15; }

bool mode_is(ModeView mode, Mode m) { return mode == m; }
// An absent mode passes here but fails mode_is, because an empty optional never equals a value.
// Choosing between the two decides whether an image without a mode is admitted.
bool absent_or(ModeView mode, Mode m) {
  const auto t = mode;
  return !t || *t == m;
}

// Sizes the native-byte paths read: non-zero sides, at most MAX_PIXELS
// pixels, and exactly pixels × channels stored bytes.
bool native_bytes_match(const raster::DynamicImage& image, std::uint32_t channels) {
  const auto [w, h] = image.dimensions();
  if (w == 0 || h == 0) return false;
  // Widened before multiplying: 65536 × 65536 would wrap to 0 in 32 bits and slip under the pixel
  // limit.
  const std::uint64_t px = std::uint64_t{w} * h;
  return px <= MAX_PIXELS && px * channels == image.as_bytes().size();
}

bool transform_is_safe(const op::Transform& t) {
  if (t.width == 0 || t.height == 0) return false;
  // Missing data counts as length 0, so the length tests below also stand in for a null check
  // before the coefficients are read.
  const std::size_t n = t.data ? t.data->size() : 0;
  if (t.method == TransformMethod::Affine) {
    if (n < 6) return false;
    // Every coefficient is tested, including those past the sixth, and each must stay finite after
    // narrowing to single precision.
    for (double c : *t.data)
      if (!finite_in_both(c)) return false;
    return true;
  }
  // The per-pixel geometry the host computes for it stays bounded.
  if (std::uint64_t{t.width} * t.height > GEOMETRY_MAX_PIXELS) return false;
  if (static_cast<std::uint8_t>(t.filter) > 2) return false;
  // Mesh data comes in groups of 12 values, so 24 pass as two groups and 20 are refused. The
  // remaining methods need at least 8 values.
  return t.method == TransformMethod::Mesh ? n % 12 == 0 : n >= 8;
}

bool rotate_is_safe(const op::Rotate& r) {
  if (!std::isfinite(r.angle)) return false;
  // An absent centre or translation passes; one that is given must have both coordinates finite.
  const auto finite_pair = [](const std::optional<FloatPair>& p) {
    return !p || (std::isfinite(p->x) && std::isfinite(p->y));
  };
  return finite_pair(r.center) && finite_pair(r.translate);
}

bool scale_is_safe(double factor) {
  // Written as a negated comparison so that NaN is refused too: NaN > 0 is false.
  if (!(factor > 0.0) || !std::isfinite(factor)) return false;
  // The factor must fit an unsigned 32-bit number with 16 fraction bits. 0.5 becomes 32768 and
  // passes; 65536.0 becomes 4294967296, one past the limit, and a factor below 1/65536 falls under
  // 1.
  const double fixed = factor * 65536.0;
  return std::isfinite(fixed) && fixed >= 1.0 && fixed <= 4294967295.0;
}

// The replay's verdict for the last factor asked on this thread: routing,
// validation and the shader contract ask about the same factor in turn.
template <std::optional<std::uint32_t> (*Replay)(double)>
bool replay_admits(double factor) {
  // Each Replay function instantiates its own template and so has its own slot, which keeps a
  // Brightness verdict from answering for Sharpness. Being thread_local, the slot needs no lock.
  // It holds one factor, so two factors asked in alternation are replayed each time.
  thread_local std::optional<std::pair<std::uint64_t, bool>> last;
  // The key is the bit pattern, not the value: NaN never compares equal to itself and would miss
  // the cache on each call, while 0.0 and -0.0 stay separate entries.
  const auto bits = std::bit_cast<std::uint64_t>(factor);
  if (!last || last->first != bits) last = std::pair(bits, Replay(factor).has_value());
  return last->second;
}

bool is_filter(const PipelineOp& op) { return op.is<op::Filter3x3>() || op.is<op::Filter5x5>(); }

// An "I" filter's integer sums stay exact in single precision.
template <std::size_t N>
bool int_filter_in_range(const std::array<float, N>& kernel, float scale, float offset) {
  if (!std::isfinite(offset) || std::trunc(offset) != offset) return false;
  // The upper bound is compared in double because single precision can't hold 2147483647: it
  // rounds to 2147483648, and an offset of exactly that value would then pass. The lower bound is
  // a power of two and exact as a single.
  if (offset < -2147483648.0f || static_cast<double>(offset) > 2147483647.0) return false;
  // A zero scale has to be refused before the loop divides by it.
  if (!std::isfinite(scale) || scale == 0.0f) return false;
  double sum = 0.0;
  for (float w : kernel) {
    // Magnitudes are added, so positive and negative weights can't cancel and hide a large partial
    // sum.
    const double q = std::fabs(static_cast<double>(w) / static_cast<double>(scale));
    if (!std::isfinite(q)) return false;
    sum += q;
  }
  // Worst case with each sample at 2147483647, plus the offset and a margin of 1. Nine weights of
  // 1 with scale 1 and offset 0 give 9 × 2147483647 + 1 = 19327352824, far below the largest
  // finite single that forms the limit.
  const double total = std::fabs(static_cast<double>(offset)) + sum * 2147483647.0 + 1.0;
  return std::isfinite(total) && total < 3.4028234663852886e38;
}

// Words of 32-bit samples are finite floats (exponent bits not all ones).
bool finite_f32_words(std::span<const std::uint8_t> bytes) {
  // Steps over whole words only; one to three leftover bytes are not examined, so callers check
  // the length themselves. An empty span passes.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    // Assembled with shifts, least significant byte first, so the result does not depend on the
    // host's byte order or on alignment.
    const std::uint32_t w = std::uint32_t{bytes[i]} | std::uint32_t{bytes[i + 1]} << 8 |
                            std::uint32_t{bytes[i + 2]} << 16 | std::uint32_t{bytes[i + 3]} << 24;
    // Infinity and NaN both have all eight exponent bits set: 0x7F800000 and 0x7FC00000 are caught
    // by the same mask, whatever the sign bit.
    if ((w & 0x7F80'0000u) == 0x7F80'0000u) return false;
  }
  return true;
}

// Answered by the operation table, so giving an operation the GPU_MOVES_PIXELS flag there also
// admits it to the 16-bit grey batches below.
bool is_size_keeping_geometry(const PipelineOp& op) {
  return gpu_op(op).has(GPU_MOVES_PIXELS);
}

// Nearest sampling copies existing samples and never mixes them, so it brings in no rounding. The
// filter is what counts: a Resize, Contain or Cover with another filter answers no.
bool nearest_resize_family(const PipelineOp& op) {
  if (const auto* r = op.get_if<op::Resize>()) return r->filter == ResampleFilter::Nearest;
  if (const auto* c = op.get_if<op::Contain>()) return c->filter == ResampleFilter::Nearest;
  if (const auto* c = op.get_if<op::Cover>()) return c->filter == ResampleFilter::Nearest;
  return false;
}

// The single operation of a one-operation batch, or null.
template <class T>
const T* only(std::span<const PipelineOp> ops) {
  // The size is tested first, so an empty batch is never indexed.
  return ops.size() == 1 ? ops[0].get_if<T>() : nullptr;
}

// RankFilter is left out on purpose: both callers test it separately, as its rank matters as well
// as its size.
bool order_statistic_size3(const PipelineOp& op) {
  if (const auto* m = op.get_if<op::MedianFilter>()) return m->size == 3;
  if (const auto* m = op.get_if<op::MaxFilter>()) return m->size == 3;
  if (const auto* m = op.get_if<op::MinFilter>()) return m->size == 3;
  return false;
}

}  // namespace

bool gpu_word_samples(const raster::DynamicImage& image) {
  if (image.variant() != DynamicVariant::ImageRgba8) return false;
  const auto [w, h] = image.dimensions();
  const std::uint64_t px = std::uint64_t{w} * h;
  // The bound keeps px × 4 from wrapping: 2^62 pixels would give 0 and match an empty buffer.
  // Unlike native_bytes_match, this accepts an image with a zero side and no bytes.
  return px < (std::uint64_t{1} << 62) && px * 4 == image.as_bytes().size();
}

std::uint32_t gpu_storage_kind(DynamicVariant v) {
  const auto i = static_cast<std::uint32_t>(v);
  // Code 4 is skipped: the first four variants keep their number and later ones move up by one, so
  // Luma16, fifth in the enum, becomes KIND_LUMA16 = 5. Reordering DynamicVariant would change
  // these codes.
  return i < 4 ? i : i + 1;
}

bool gpu_operation_is_safe(const PipelineOp& op) {
  return op.visit([](const auto& o) -> bool {
    using T = std::decay_t<decltype(o)>;
    if constexpr (std::is_same_v<T, op::ResizeBox>) {
      // Each edge of the box must survive narrowing to single precision as a finite number.
      return o.width != 0 && o.height != 0 && finite_in_both(o.box.left) &&
             finite_in_both(o.box.upper) && finite_in_both(o.box.right) &&
             finite_in_both(o.box.lower);
    } else if constexpr (std::is_same_v<T, op::Rotate>) {
      return rotate_is_safe(o);
    } else if constexpr (std::is_same_v<T, op::Reduce>) {
      return o.factor_x >= 1 && o.factor_x <= 64 && o.factor_y >= 1 && o.factor_y <= 64;
    } else if constexpr (std::is_same_v<T, op::Filter3x3> || std::is_same_v<T, op::Filter5x5>) {
      // Either test is enough: the kernel is exact as it stands, or a rational denominator is
      // found for it.
      return gpu_filter_kernel_is_exact(o.kernel, o.scale, o.offset) ||
             gpu_filter_rational_denominator(o.kernel, o.scale, o.offset);
    } else if constexpr (std::is_same_v<T, op::GaussianBlur>) {
      // A zero radius, or an extended-box radius that is a single in 0..=64.
      return separable_gaussian_blur_radius(o.radius).has_value();
    } else if constexpr (std::is_same_v<T, op::BoxBlur>) {
      return o.radius <= 64;
    } else if constexpr (std::is_same_v<T, op::BoxBlurSeparable>) {
      // One to three passes, and each axis must yield parameters of its own, as the two radii may
      // differ.
      return o.passes >= 1 && o.passes <= 3 && separable_box_blur_params_f32(o.radius_x) &&
             separable_box_blur_params_f32(o.radius_y);
    } else if constexpr (std::is_same_v<T, op::MedianFilter> || std::is_same_v<T, op::MaxFilter> ||
                         std::is_same_v<T, op::MinFilter> || std::is_same_v<T, op::RankFilter>) {
      return odd_window(o.size);
    } else if constexpr (std::is_same_v<T, op::Autocontrast>) {
      return finite_in_both(o.cutoff);
    } else if constexpr (std::is_same_v<T, op::Contrast> ||
                         std::is_same_v<T, op::ColorSaturation>) {
      return finite_in_both(o.factor);
    } else if constexpr (std::is_same_v<T, op::BlendModule>) {
      return finite_in_both(o.alpha);
    } else if constexpr (std::is_same_v<T, op::EffectNoise>) {
      return finite_in_both(o.sigma);
    } else if constexpr (std::is_same_v<T, op::Posterize>) {
      return o.bits >= 1 && o.bits <= 8;
    } else if constexpr (std::is_same_v<T, op::Contain> || std::is_same_v<T, op::Cover> ||
                         std::is_same_v<T, op::Pad>) {
      return o.width != 0 && o.height != 0;
    } else if constexpr (std::is_same_v<T, op::Scale>) {
      return scale_is_safe(o.factor);
    } else if constexpr (std::is_same_v<T, op::Add> || std::is_same_v<T, op::Subtract>) {
      return std::isfinite(o.scale) && std::isfinite(o.offset);
    } else if constexpr (std::is_same_v<T, op::Brightness>) {
      // The replay of the 256 input bytes; a factor <= 0 needs none.
      return replay_admits<gpu_brightness_factor_int>(o.factor);
    } else if constexpr (std::is_same_v<T, op::Sharpness>) {
      // The replay of the 65,536 byte pairs.
      return replay_admits<gpu_sharpness_factor_int>(o.factor);
    } else if constexpr (std::is_same_v<T, op::EffectSpread>) {
      return o.distance >= 0;
    } else if constexpr (std::is_same_v<T, op::AlphaComposite>) {
      // Compared with a value-initialised array, so all four offsets must be zero.
      return o.offsets == std::array<std::int32_t, 4>{};
    } else if constexpr (std::is_same_v<T, op::Transform>) {
      return transform_is_safe(o);
    } else if constexpr (std::is_same_v<T, op::ExtractBand>) {
      // Rules out only bands that no storage of up to four channels has. Whether the image at hand
      // has the band is checked in gpu_native_extract_band_channels.
      return o.band < 4;
    } else {
      // Operations without a branch above are admitted whatever their parameters. A new operation
      // whose parameters need limits must get its own branch, or it passes here unnoticed.
      return true;
    }
  });
}

Result<void> validate_gpu_operations(std::span<const PipelineOp> ops,
                                     const raster::DynamicImage& image, ModeView mode) {
  const bool int_mode = mode_is(mode, Mode::I);
  for (const PipelineOp& op : ops) {
    bool ok = gpu_operation_is_safe(op);
    // The exceptions judge the whole batch, not just the operation that failed. For a Filter3x3
    // followed by a nearest Resize, the first call says no because of the Resize and the second
    // accepts the pair.
    if (!ok && int_mode && is_filter(op))
      ok = gpu_int_filter_is_supported(ops, image) ||
           gpu_int_filter_resize_chain_is_supported(ops, image);
    if (!ok)
      return fail(ZudError::value(common::format(
          "GPU operation '{}' exceeds the bounded shader safety limits", variant_key(op))));
  }
  // Reached when no operation was refused, which includes an empty batch.
  return {};
}

std::optional<std::size_t> gpu_nonterminal_mode_change(std::span<const PipelineOp> ops,
                                                       ModeView mode) {
  TrackedMode tracked = mode;
  // Written as i + 1 < size so that an empty batch doesn't wrap the unsigned size. The last
  // operation is left out because nothing follows it that could be planned for the wrong mode.
  for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
    const TrackedMode after = tracked_mode_after_op(ops[i], tracked);
    // tracked is never updated and needn't be: the loop goes on only while after equals it. A
    // flagged operation ends the search even if the tracked mode stays the same.
    if (gpu_op(ops[i]).has(GPU_CHANGES_MODE) || after != tracked) return i;
  }
  return std::nullopt;
}

// ---- 16-bit grey, logical modes, "F" and "I" -------------------------------------

bool gpu_luma16_geometry_is_supported(std::span<const PipelineOp> ops,
                                      const raster::DynamicImage& image, ModeView mode) {
  const auto* l16 = image.get_if<raster::Luma16Buffer>();
  if (ops.empty() || l16 == nullptr) return false;
  // Looks for a Resize with a filter other than nearest. Such a resize mixes samples, so it is
  // admitted only alone and by replay on this image's own samples; the answer can differ between
  // two images of equal size.
  for (const PipelineOp& op : ops) {
    const auto* r = op.get_if<op::Resize>();
    if (r == nullptr || r->filter == ResampleFilter::Nearest) continue;
    // The replay proves a batch of that one resize only.
    if (ops.size() != 1) return false;
    const auto [w, h] = image.dimensions();
    return gpu_luma16_resize_f64_is_exact(l16->samples(), w, h, r->width, r->height, r->filter,
                                          mode);
  }
  // By now each Resize in the batch is a nearest one. A Contain or Cover with another filter was
  // not caught above and is refused here.
  for (const PipelineOp& op : ops)
    if (!is_size_keeping_geometry(op) && !op.is<op::Transform>() && !nearest_resize_family(op))
      return false;
  return true;
}

namespace {

// A table-free Convert to L, LA, RGB or RGBA with no dithering recorded.
bool plain_byte_convert(const PipelineOp& op) {
  const auto* c = op.get_if<op::Convert>();
  return c != nullptr && !c->matrix && !c->dither &&
         mode_in(c->target, {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA});
}

}  // namespace

bool gpu_luma16_convert_is_supported(std::span<const PipelineOp> ops, DynamicVariant storage) {
  if (storage != DynamicVariant::ImageLuma16 || ops.empty()) return false;
  std::size_t converts = 0;
  for (const PipelineOp& op : ops) {
    if (op.is<op::Convert>()) ++converts;
    if (!is_size_keeping_geometry(op) && !plain_byte_convert(op)) return false;
  }
  // Exactly one Convert, with pixel-moving operations allowed before and after it. A second one
  // would start from the first one's byte mode and no longer from 16-bit grey.
  return converts == 1;
}

bool gpu_logical_mode_is_supported(std::span<const PipelineOp> ops,
                                   const raster::DynamicImage& image, ModeView mode) {
  // Three ways in: geometry on the 16-bit samples, a batch with one plain Convert, or a single
  // Paste. Only the first depends on the mode.
  if (gpu_luma16_geometry_is_supported(ops, image, mode)) return true;
  if (image.variant() != DynamicVariant::ImageLuma16) return false;
  return gpu_luma16_convert_is_supported(ops, image.variant()) ||
         (ops.size() == 1 && ops[0].is<op::Paste>());
}

bool gpu_float_filter_is_supported(std::span<const PipelineOp> ops,
                                   const raster::DynamicImage& image) {
  if (ops.empty() || !gpu_word_samples(image)) return false;
  const auto bytes = image.as_bytes();
  // The order filters below choose among samples by comparison, and NaN has no place in such an
  // order.
  if (!finite_f32_words(bytes)) return false;
  for (const PipelineOp& op : ops) {
    // Mirror moves whole pixels and leaves their values alone, so it has nothing to check.
    if (op.is<op::Mirror>()) continue;
    if (op.is<op::MedianFilter>() || op.is<op::MaxFilter>() || op.is<op::MinFilter>() ||
        op.is<op::RankFilter>()) {
      if (!gpu_operation_is_safe(op)) return false;
      continue;
    }
    // PutData brings in new words, so they must meet the conditions the image met: mode F, the
    // same byte count, whole words and finite values. Any other operation leaves p null and is
    // refused here.
    const auto* p = op.get_if<op::PutData>();
    if (p == nullptr || p->mode != Mode::F || !p->data || p->data->size() != bytes.size() ||
        p->data->size() % 4 != 0 || !finite_f32_words(*p->data))
      return false;
  }
  return true;
}

bool gpu_int_filter_is_supported(std::span<const PipelineOp> ops,
                                 const raster::DynamicImage& image) {
  if (ops.empty() || !gpu_word_samples(image)) return false;
  // Keeps a batch of PutData alone from passing: the answer is yes only if at least one filter was
  // checked.
  bool any_filter = false;
  for (const PipelineOp& op : ops) {
    if (const auto* p = op.get_if<op::PutData>()) {
      if (p->mode != Mode::I) return false;
      continue;
    }
    // Stays false for any operation that is neither filter, so an unexpected one refuses the
    // batch.
    bool ok = false;
    if (const auto* f = op.get_if<op::Filter3x3>())
      ok = int_filter_in_range(f->kernel, f->scale, f->offset);
    else if (const auto* f5 = op.get_if<op::Filter5x5>())
      ok = int_filter_in_range(f5->kernel, f5->scale, f5->offset);
    if (!ok) return false;
    any_filter = true;
  }
  return any_filter;
}

bool gpu_int_filter_resize_chain_is_supported(std::span<const PipelineOp> ops,
                                              const raster::DynamicImage& image) {
  if (ops.size() != 2 || !ops[0].is<op::Filter3x3>()) return false;
  const auto* r = ops[1].get_if<op::Resize>();
  // Only the filter is handed on with first(1); given both operations, gpu_int_filter_is_supported
  // would refuse the Resize.
  return r != nullptr && r->filter == ResampleFilter::Nearest && r->width != 0 &&
         r->height != 0 && gpu_int_filter_is_supported(ops.first(1), image);
}

bool gpu_palette_first_rgb_merge_is_supported(const PipelineOp& op, ModeView mode) {
  const auto* m = op.get_if<op::Merge>();
  if (!mode_is(mode, Mode::P) || m == nullptr || m->mode != Mode::RGB || m->mode_text != "RGB" ||
      !m->bands || m->bands->size() != 3)
    return false;
  // The order counts: a palette band first, then two grey ones. A band without a mode is refused,
  // not taken for L.
  static constexpr Mode WANT[] = {Mode::P, Mode::L, Mode::L};
  for (std::size_t i = 0; i < 3; ++i) {
    auto band_mode = (*m->bands)[i].mode();
    if (!band_mode || *band_mode != WANT[i]) return false;
  }
  return true;
}

// ---- native-byte inputs ------------------------------------------------------------

bool gpu_native_grayscale_rgb_input(std::span<const PipelineOp> ops,
                                    const raster::DynamicImage& image, ModeView mode) {
  // Rgb8 bytes are taken as RGB, as YCbCr or without a mode. Another mode over the same storage,
  // HSV for one, is refused.
  return only<op::Grayscale>(ops) && image.variant() == DynamicVariant::ImageRgb8 &&
         (absent_or(mode, Mode::RGB) || mode_is(mode, Mode::YCbCr)) && native_bytes_match(image, 3);
}

bool gpu_native_sharpness_l_input(std::span<const PipelineOp> ops,
                                  const raster::DynamicImage& image, ModeView mode) {
  return only<op::Sharpness>(ops) && image.variant() == DynamicVariant::ImageLuma8 &&
         absent_or(mode, Mode::L) && native_bytes_match(image, 1);
}

bool gpu_native_sharpness_la_input(std::span<const PipelineOp> ops,
                                   const raster::DynamicImage& image, ModeView mode) {
  // A batch of two can only be PutPixel followed by Sharpness, so the helper's answer is final.
  // Other lengths go on to the single-operation test.
  if (ops.size() == 2) return gpu_native_sharpness_la_putpixel(ops, image, mode).has_value();
  return only<op::Sharpness>(ops) && image.variant() == DynamicVariant::ImageLumaA8 &&
         absent_or(mode, Mode::LA) && native_bytes_match(image, 2);
}

bool gpu_native_sharpness_rgb_input(std::span<const PipelineOp> ops,
                                    const raster::DynamicImage& image, ModeView mode) {
  return only<op::Sharpness>(ops) && image.variant() == DynamicVariant::ImageRgb8 &&
         absent_or(mode, Mode::RGB) && native_bytes_match(image, 3);
}

bool gpu_native_reduce_rgb_input(std::span<const PipelineOp> ops,
                                 const raster::DynamicImage& image, ModeView mode) {
  return only<op::Reduce>(ops) && image.variant() == DynamicVariant::ImageRgb8 &&
         absent_or(mode, Mode::RGB) && native_bytes_match(image, 3);
}

bool gpu_packed_luma_order_statistic_input(std::span<const PipelineOp> ops,
                                           const raster::DynamicImage& image, ModeView mode) {
  if (ops.size() != 1 || image.variant() != DynamicVariant::ImageLuma8 || !absent_or(mode, Mode::L))
    return false;
  const PipelineOp& op = ops[0];
  bool ok = order_statistic_size3(op);
  // A RankFilter has failed the test above, so this assignment decides for it alone. At size 3
  // only rank 1 passes; rank 4, the middle of nine samples, is refused. Size 9 is accepted without
  // a look at the rank.
  if (const auto* r = op.get_if<op::RankFilter>())
    ok = (r->size == 3 && r->rank == 1) || r->size == 9;
  return ok && native_bytes_match(image, 1);
}

bool gpu_packed_native_byte_filter_input(std::span<const PipelineOp> ops,
                                         const raster::DynamicImage& image, ModeView mode) {
  if (ops.size() != 1) return false;
  const PipelineOp& op = ops[0];
  // These helpers answer no when the operation is of another type, so they can be joined with "or"
  // without finding the type first.
  const auto box1 = [&] {
    const auto* b = op.get_if<op::BoxBlur>();
    return b != nullptr && b->radius == 1;
  };
  const auto gaussian = [&] {
    const auto* g = op.get_if<op::GaussianBlur>();
    if (g == nullptr) return false;
    const auto r = separable_gaussian_blur_radius(g->radius);
    return r && *r <= 64;
  };
  const auto exact5 = [&] {
    const auto* f = op.get_if<op::Filter5x5>();
    return f != nullptr && gpu_filter_kernel_is_exact(f->kernel, f->scale, f->offset);
  };
  // Here the mode must be given as LA; the single-channel branch below also accepts an absent
  // mode.
  if (image.variant() == DynamicVariant::ImageLumaA8 && mode_is(mode, Mode::LA)) {
    bool ok = box1() || gaussian() || exact5() || order_statistic_size3(op);
    // Overwriting ok loses nothing, as the four tests above are all false for a Filter3x3. Only
    // the binomial kernel passes.
    if (const auto* f = op.get_if<op::Filter3x3>())
      ok = pool_cpu::ops::filter::binomial3x3_parameters_match(f->kernel, f->scale, f->offset);
    // A 3 × 3 window holds nine samples, so the valid ranks are 0 to 8.
    if (const auto* r = op.get_if<op::RankFilter>()) ok = r->size == 3 && r->rank < 9;
    return ok && native_bytes_match(image, 2);
  }
  if (image.variant() == DynamicVariant::ImageLuma8 && absent_or(mode, Mode::L)) {
    // The 5 × 5 filter also needs a width divisible by 4, which makes each one-byte row a whole
    // number of 32-bit words: 640 passes, 641 does not. Order statistics on this storage belong to
    // gpu_packed_luma_order_statistic_input.
    const bool ok = box1() || gaussian() || (exact5() && image.width() % 4 == 0);
    return ok && native_bytes_match(image, 1);
  }
  return false;
}

std::optional<SharpnessPutPixel> gpu_native_sharpness_la_putpixel(
    std::span<const PipelineOp> ops, const raster::DynamicImage& image, ModeView mode) {
  if (!absent_or(mode, Mode::LA) || ops.size() != 2 || !ops[1].is<op::Sharpness>() ||
      image.variant() != DynamicVariant::ImageLumaA8)
    return std::nullopt;
  const auto* p = ops[0].get_if<op::PutPixel>();
  const auto [w, h] = image.dimensions();
  // The sign tests come before the casts, so each cast keeps the coordinate's value.
  if (p == nullptr || p->kind != 0 || p->x < 0 || p->y < 0 ||
      static_cast<std::uint32_t>(p->x) >= w || static_cast<std::uint32_t>(p->y) >= h)
    return std::nullopt;
  const auto dims = CheckedDims::create(w, h, 2);
  // Holding the byte length to 32 bits is what makes the narrowing of the offset below lossless,
  // since the pixel lies inside the image.
  if (!dims || dims->byte_len == 0 || dims->byte_len > UINT32_MAX ||
      dims->byte_len != image.as_bytes().size())
    return std::nullopt;
  // Two bytes a pixel: in an image 10 wide, x = 3 and y = 2 give 2 × (2 × 10 + 3) = 46.
  const std::uint64_t offset = 2 * (std::uint64_t(p->y) * w + std::uint64_t(p->x));
  // The pixel takes the colour's grey byte 0 and its alpha byte 3, as the
  // host writes it; the value holds them as the pixel's two bytes.
  const std::uint32_t grey = p->value & 0xFFu;
  const std::uint32_t alpha = (p->value >> 24) & 0xFFu;
  // For the value 0x800000C8 grey is 200 and alpha 128, packed as 128 × 256 + 200 = 32968. The two
  // middle bytes are ignored.
  return SharpnessPutPixel{static_cast<std::uint32_t>(offset),
                           static_cast<std::uint16_t>(grey | (alpha << 8))};
}

std::optional<std::uint32_t> gpu_native_multiply_channels(DynamicVariant storage, ModeView mode) {
  const auto any_of = [&](std::initializer_list<Mode> modes) {
    return !mode || mode_in(*mode, modes);
  };
  switch (storage) {
    case DynamicVariant::ImageLuma8:
      if (any_of({Mode::One, Mode::L, Mode::P})) return 1;
      break;
    case DynamicVariant::ImageLumaA8:
      if (any_of({Mode::LA, Mode::La, Mode::PA})) return 2;
      break;
    case DynamicVariant::ImageRgb8:
      if (any_of({Mode::RGB, Mode::HSV, Mode::YCbCr})) return 3;
      break;
    case DynamicVariant::ImageRgba8:
      if (any_of({Mode::RGBA, Mode::RGBa, Mode::RGBX, Mode::CMYK})) return 4;
      break;
    default: break;
  }
  return std::nullopt;
}

std::pair<bool, std::uint32_t> gpu_native_expand_channels(std::span<const PipelineOp> ops,
                                                          const raster::DynamicImage& image,
                                                          ModeView mode) {
  if (!only<op::Expand>(ops)) return {false, 0};
  std::uint32_t c = 0;
  switch (image.variant()) {
    case DynamicVariant::ImageLuma8: c = absent_or(mode, Mode::L) ? 1 : 0; break;
    case DynamicVariant::ImageLumaA8: c = absent_or(mode, Mode::LA) ? 2 : 0; break;
    case DynamicVariant::ImageRgb8:
      c = absent_or(mode, Mode::RGB) || mode_is(mode, Mode::HSV) ? 3 : 0;
      break;
    case DynamicVariant::ImageRgba8:
      c = absent_or(mode, Mode::RGBA) || mode_is(mode, Mode::CMYK) ? 4 : 0;
      break;
    default: break;
  }
  if (c == 0) return {false, 0};
  const auto [w, h] = image.dimensions();
  const std::uint64_t px = std::uint64_t{w} * h;
  // Dividing the limit avoids overflow in px × c; with three channels up to 1431655765 pixels
  // pass. The channel count is returned even when the size is refused, so a caller has to read the
  // flag and not infer it from the count.
  return {px >= 1 && px <= UINT32_MAX / c, c};
}

std::pair<bool, std::uint32_t> gpu_native_extract_band_channels(
    std::span<const PipelineOp> ops, const raster::DynamicImage& image, ModeView mode) {
  const auto* e = only<op::ExtractBand>(ops);
  if (e == nullptr) return {false, 0};
  // Storage and mode are first resolved to one execution code, so an absent mode is settled there
  // and not by absent_or as in the functions above.
  const std::uint32_t code = execution_mode_code(image.variant(), mode);
  std::uint32_t c = 0;
  switch (image.variant()) {
    case DynamicVariant::ImageLuma8: c = code == gpu_mode::L ? 1 : 0; break;
    case DynamicVariant::ImageLumaA8: c = code == gpu_mode::LA ? 2 : 0; break;
    case DynamicVariant::ImageRgb8: c = code == gpu_mode::RGB ? 3 : 0; break;
    case DynamicVariant::ImageRgba8:
      c = (code == gpu_mode::RGBA || code == gpu_mode::CMYK || code == gpu_mode::RGBX) ? 4 : 0;
      break;
    default: break;
  }
  if (c == 0) return {false, 0};
  const auto [w, h] = image.dimensions();
  // The band must exist in this storage: band 3 passes for four channels but not for RGB.
  const bool fits = e->band < c && std::uint64_t{w} * h * c < (std::uint64_t{1} << 32);
  return {fits, c};
}

// ---- Contrast midpoint -------------------------------------------------------------

std::optional<std::uint8_t> gpu_contrast_mean(const raster::DynamicImage& image, ModeView mode) {
  // Uses the CPU operation's own base computation, so both sides work from the same midpoint.
  const auto base = pool_cpu::ops::enhance::contrast_base(image, mode);
  if (!base || image.as_bytes().empty()) return std::nullopt;
  // The mean itself: CMYK keeps 0 for the inks and 255 - mean for K.
  if (mode == Mode::CMYK) return static_cast<std::uint8_t>(255 - base->degenerate[3]);
  return base->degenerate[0];
}

std::optional<std::uint8_t> gpu_contrast_mean_after_exact_prefix(
    const raster::DynamicImage& image, std::span<const PipelineOp> ops, ModeView mode) {
  // The batch size serves as "none found yet", so a second Contrast shows up as first having
  // already moved.
  std::size_t first = ops.size();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!ops[i].is<op::Contrast>()) continue;
    if (first != ops.size()) return std::nullopt;  // a second Contrast
    first = i;
  }
  // With Contrast in front, its input is the image itself, and later operations can't affect the
  // mean.
  if (first == 0) return gpu_contrast_mean(image, mode);
  if (first != 1) return std::nullopt;
  const auto* p = ops[0].get_if<op::PutPixel>();
  if (p == nullptr || p->kind != 0 || p->x < 0 || p->y < 0) return std::nullopt;
  // Contrast in second place sees the image after the pixel write, so the write is carried out on
  // the host first. Two grey pixels of 0 average 0, but writing 200 into one makes it 100. If the
  // write fails, there is no mean.
  auto copy = pool_cpu::ops::effects::op_put_pixel(image, static_cast<std::uint32_t>(p->x),
                                                   static_cast<std::uint32_t>(p->y), p->value);
  if (!copy) return std::nullopt;
  return gpu_contrast_mean(*copy, mode);
}

// ---- batch plan helpers ----------------------------------------------------------

std::uint32_t gpu_mode_after_op(std::uint32_t mode_code, const PipelineOp& op) {
  const GpuModeStep step = gpu_mode_step(op);
  switch (step.effect) {
    // A conversion, a merge or a colour table leaves the transport of its
    // target mode; YCbCr and HSV travel as three-channel words.
    case GpuModeEffect::Target:
      // An operation whose effect is Target must come with a target mode, as it is dereferenced
      // without a test.
      switch (*step.target) {
        case Mode::L: return gpu_mode::L;
        case Mode::LA: return gpu_mode::LA;
        case Mode::RGB:
        case Mode::YCbCr:
        case Mode::HSV: return gpu_mode::RGB;
        case Mode::RGBA: return gpu_mode::RGBA;
        case Mode::CMYK: return gpu_mode::CMYK;
        case Mode::I: return gpu_mode::I;
        case Mode::F: return gpu_mode::F;
        // A target without a code in this list, such as P, leaves the incoming code in place.
        default: return mode_code;
      }
    case GpuModeEffect::Rgb: return gpu_mode::RGB;
    case GpuModeEffect::Grey: return gpu_mode::L;
    case GpuModeEffect::PutAlpha:
      if (mode_code == gpu_mode::L || mode_code == gpu_mode::LA) return gpu_mode::LA;
      if (mode_code == gpu_mode::RGB || mode_code == gpu_mode::RGBA ||
          mode_code == gpu_mode::CMYK)
        return gpu_mode::RGBA;
      return mode_code;
    case GpuModeEffect::Keeps: return mode_code;
  }
  // Each case above returns, so this line only serves an effect value that has no case.
  return mode_code;
}

}  // namespace quarne::compute::pool_gpu
