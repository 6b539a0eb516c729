/*
 * Supplies the images an operation reads on the GPU besides its main input, and judges whether
 * they fit it. extract_auxiliary_images yields up to two per operation: a second one taken from an
 * operand, a generated table or the canvas, and a third one holding a mask or alpha. A null
 * pointer means the operation has no such image, which is different from a failed Result. The two
 * predicates test the layouts the builders here produce, so a changed layout needs the matching
 * change in gpu_auxiliary_shapes_are_safe. The byte count and from_batch work over a whole batch
 * and recognise a shared image by its address.
 */
#include "quarne/compute/pool_gpu/aux_images.h"

#include <algorithm>
#include <cstring>

#include "common/no_destructor.h"
#include "quarne/checked_dims.h"
#include "quarne/color/lab.h"
#include "quarne/compute/pool_cpu/ops/spread_noise.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/image/image.h"
#include "quarne/image/materialize.h"
#include "quarne/telemetry_counters.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicImage;
using raster::DynamicVariant;

// Exact width of the one-row table that gpu_auxiliary_shapes_are_safe demands for ConvertLab.
constexpr std::uint32_t LAB_TABLE_PIXELS = 71'874;
// This is 2^28 pixels, or 1 GiB at four bytes each. The Merge arithmetic further down relies on it
// to stay within 64 bits.
constexpr std::uint64_t MAX_AUX_SIDE_PIXELS = 268'435'456;

// A range test on the variant index: it needs the operation variant to list its types in OpKind
// order, with the drawing kinds contiguous from DrawLine to DrawPoint.
bool is_draw(const PipelineOp& op) {
  return op.index() >= static_cast<std::size_t>(OpKind::DrawLine) &&
         op.index() <= static_cast<std::size_t>(OpKind::DrawPoint);
}

// The operand of the channel operations, AlphaComposite and BlendModule.
const SharedImage* operand_image(const PipelineOp& op) {
  return op.visit([](const auto& o) -> const SharedImage* {
    using T = std::decay_t<decltype(o)>;
    // AlphaComposite keeps its operand in a field called source, so the test for an image field
    // below would miss it.
    if constexpr (std::is_same_v<T, op::AlphaComposite>) {
      return &o.source;
    } else if constexpr (requires { o.image; } && !std::is_same_v<T, op::CompositeModule>) {
      // Picks up whichever operation type has an image field, so a newly added type with one is
      // included without an edit here. CompositeModule is left out because second_image deals with
      // it separately.
      return &o.image;
    } else {
      return nullptr;
    }
  });
}

// An absent image is a success with a null pointer; only a failed materialisation is an error.
Result<SharedDynamicImage> shared_pixels(const SharedImage& image) {
  if (!image) return SharedDynamicImage{};
  auto px = image->materialized_shared();
  if (!px) return fail(px.error());
  return SharedDynamicImage(std::move(*px));
}

SharedDynamicImage share(DynamicImage&& image) {
  return std::make_shared<const DynamicImage>(std::move(image));
}

// An Rgba8 image of words.size() × 1 pixels, pixel k the bytes of word k.
Result<SharedDynamicImage> word_image(std::span<const std::uint32_t> words) {
  const auto n = static_cast<std::uint32_t>(words.size());
  auto buf = raster::Rgba8Buffer::create(n, 1);
  if (!buf) return fail(buf.error());
  auto bytes = buf->inner_pixels_mut();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint32_t w = words[i];
    // Lowest byte first, whatever the host's byte order: the word 0x04030201 becomes the pixel
    // bytes 1, 2, 3, 4.
    for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(w >> (8 * b));
  }
  return share(DynamicImage(std::move(*buf)));
}

// The displacement map as a single row with one word per output pixel, so a 640 × 480 output gives
// an image 307200 wide and 1 high. A negative distance counts as 0.
Result<SharedDynamicImage> spread_image(std::uint32_t w, std::uint32_t h,
                                        const op::EffectSpread& s) {
  auto map = pool_cpu::ops::effects::effect_spread_mapping(
      w, h, static_cast<std::uint32_t>(std::max<std::int32_t>(s.distance, 0)), s.draws.get());
  if (!map) return fail(map.error());
  const std::uint64_t px = std::uint64_t{w} * h;
  if (map->size() < px)
    return fail(ZudError::internal("GPU EffectSpread map shape mismatch"));
  // word_image narrows the length to 32 bits, so the span is cut to what that width can hold. An
  // output that large is refused later by bounded_area in the shape check.
  const std::uint64_t shown = std::min<std::uint64_t>(px, UINT32_MAX);
  return word_image(std::span<const std::uint32_t>(map->data(), shown));
}

// Unlike the spread map, noise keeps the w × h shape of the output. The noise value sits in the
// first byte of each pixel and alpha is opaque.
Result<SharedDynamicImage> noise_image(std::uint32_t w, std::uint32_t h, const op::EffectNoise& n) {
  auto noise = pool_cpu::ops::effects::effect_noise_values(w, h, n.sigma, n.draws.get());
  if (!noise) return fail(noise.error());
  const std::uint64_t px = std::uint64_t{w} * h;
  if (noise->size() < px)
    return fail(ZudError::internal("GPU EffectNoise buffer shape mismatch"));
  auto buf = raster::Rgba8Buffer::create(w, h);
  if (!buf) return fail(buf.error());
  auto bytes = buf->inner_pixels_mut();
  for (std::uint64_t i = 0; i < px; ++i) {
    bytes[4 * i] = (*noise)[i];
    bytes[4 * i + 3] = 255;
  }
  return share(DynamicImage(std::move(*buf)));
}

// The table as a one-row word image. A missing table is treated as an empty one, and the word
// count must fit in 32 bits because it becomes the image width.
Result<SharedDynamicImage> color_cube_image(const op::Color3DLut& lut) {
  auto words = color3dlut_table_words(lut.table ? *lut.table : common::empty_value<std::vector<double>>());
  if (!words) return fail(words.error());
  const std::uint64_t count = words->size();
  if (count > UINT32_MAX)
    return fail(ZudError::value("GPU Color3DLut table exceeds u32 dimensions"));
  // One word per table value.
  if (words->size() < (lut.table ? lut.table->size() : 0))
    return fail(ZudError::internal("GPU Color3DLut auxiliary table shape mismatch"));
  return word_image(*words);
}

// The bands after the first as one grey strip, in band order.
Result<SharedDynamicImage> merge_strip(const op::Merge& merge) {
  // bands[0] is read below, so an empty list has to be turned away first.
  if (!merge.bands || merge.bands->empty())
    return fail(ZudError::value("GPU Merge requires at least one band"));
  const auto& bands = *merge.bands;
  auto size = bands[0].size();
  if (!size) return fail(size.error());
  auto dims = CheckedDims::create(size->first, size->second, 1);
  if (!dims) return fail(dims.error());
  // A lone band has nothing left for the strip, so there is no second image; the shape check
  // expects null in this case. The band's size has already been checked, so its error still
  // surfaces.
  if (bands.size() == 1) return SharedDynamicImage{};
  std::uint64_t total = 0;
  // The strip is one row holding the remaining bands end to end: three bands of 640 × 480 give 2 ×
  // 307200 = 614400 pixels. Both the product and the 32-bit width are checked before the cast
  // below.
  if (__builtin_mul_overflow(std::uint64_t{bands.size() - 1}, dims->pixel_count, &total))
    return fail(ZudError::value("GPU Merge auxiliary band dimensions overflow"));
  if (total > UINT32_MAX)
    return fail(ZudError::value("GPU Merge auxiliary band dimensions exceed u32"));
  // Compares every band's size before allocating the strip or materialising pixels, so a mismatch
  // is reported cheaply and ahead of any pixel error.
  for (std::size_t i = 1; i < bands.size(); ++i) {
    auto s = bands[i].size();
    if (!s) return fail(s.error());
    if (*s != *size) return fail(ZudError::value("GPU Merge band dimensions do not match"));
  }
  auto strip = raster::Luma8Buffer::create(static_cast<std::uint32_t>(total), 1);
  if (!strip) return fail(strip.error());
  auto out = strip->inner_pixels_mut();
  std::size_t at = 0;
  for (std::size_t i = 1; i < bands.size(); ++i) {
    auto px = materialize_for_ops(bands[i]);
    if (!px) return fail(px.error());
    auto grey = px->to_luma8();
    if (!grey) return fail(grey.error());
    const auto g = grey->samples();
    // Both ends of the copy are checked, as the byte count comes from the first band's dimensions
    // and not from the buffers themselves.
    if (g.size() < dims->pixel_count || at + dims->pixel_count > out.size())
      return fail(ZudError::internal("GPU Merge auxiliary shape mismatch"));
    std::memcpy(out.data() + at, g.data(), dims->pixel_count);
    at += dims->pixel_count;
  }
  return share(DynamicImage(std::move(*strip)));
}

// Chooses the second image by operation type. The specific cases come first and operand_image is
// the fallback; an operation matching nothing gets null. The canvas is needed only by drawing
// operations.
Result<SharedDynamicImage> second_image(const PipelineOp& op, std::uint32_t w, std::uint32_t h,
                                        const DynamicImage* canvas) {
  if (const auto* c = op.get_if<op::CompositeModule>()) {
    // The mode is asked for only to bring out its error before the pixels are touched; the value
    // itself is dropped.
    if (c->image) {
      if (auto m = c->image->mode(); !m) return fail(m.error());
    }
    return shared_pixels(c->image);
  }
  if (const auto* p = op.get_if<op::Paste>()) return shared_pixels(p->source);
  if (op.is<op::ConvertLab>()) return lab::gpu_table_image::IMAGE();
  if (const auto* s = op.get_if<op::EffectSpread>()) return spread_image(w, h, *s);
  if (const auto* n = op.get_if<op::EffectNoise>()) return noise_image(w, h, *n);
  if (const auto* l = op.get_if<op::Color3DLut>()) return color_cube_image(*l);
  if (const auto* m = op.get_if<op::Merge>()) return merge_strip(*m);
  if (is_draw(op)) {
    if (canvas == nullptr)
      return fail(ZudError::internal("GPU draw operation is missing its control canvas"));
    // The canvas is borrowed from the caller, so the result holds its own RGBA conversion and can
    // outlive it.
    auto rgba = canvas->to_rgba8();
    if (!rgba) return fail(rgba.error());
    return share(DynamicImage(std::move(*rgba)));
  }
  if (const SharedImage* other = operand_image(op)) return shared_pixels(*other);
  return SharedDynamicImage{};
}

// Masks are materialised on demand, while the alpha of PutAlphaData is already a shared pixel
// image and is passed on by pointer.
Result<SharedDynamicImage> third_image(const PipelineOp& op) {
  if (const auto* a = op.get_if<op::Autocontrast>()) return shared_pixels(a->mask);
  if (const auto* e = op.get_if<op::EqualizeMasked>()) return shared_pixels(e->mask);
  if (const auto* p = op.get_if<op::Paste>()) return shared_pixels(p->mask);
  if (const auto* c = op.get_if<op::CompositeModule>()) return shared_pixels(c->mask);
  if (const auto* p = op.get_if<op::PutAlphaData>()) return p->alpha;
  return SharedDynamicImage{};
}

// Takes 64-bit sizes so that a product such as w × h can be compared without being cut to 32 bits.
// A null image fails, which makes this a presence test as well.
bool sized(const DynamicImage* image, std::uint64_t w, std::uint64_t h) {
  return image != nullptr && image->width() == w && image->height() == h;
}

// w and h non-zero with at most 2^28 pixels.
bool bounded_area(std::uint32_t w, std::uint32_t h) {
  return w != 0 && h != 0 && std::uint64_t{w} * h <= MAX_AUX_SIDE_PIXELS;
}

// Dereferences its argument, so callers must rule out null first; stored_as below accepts null and
// answers false.
std::uint32_t kind_of(const DynamicImage* image) { return gpu_storage_kind(image->variant()); }

bool stored_as(const DynamicImage* image, DynamicVariant v) {
  return image != nullptr && image->variant() == v;
}

// Operations whose second image must share the input's storage kind.
constexpr auto SAME_KIND_SECOND = op_kind_set(
    {OpKind::Add, OpKind::Subtract, OpKind::Multiply, OpKind::Screen, OpKind::Darker,
     OpKind::Lighter, OpKind::Difference, OpKind::AddModulo, OpKind::SubtractModulo,
     OpKind::LogicalAnd, OpKind::LogicalOr, OpKind::LogicalXor, OpKind::Paste,
     OpKind::AlphaComposite, OpKind::BlendModule});

}  // namespace

Result<AuxiliaryImages> extract_auxiliary_images(const PipelineOp& op, std::uint32_t width,
                                                 std::uint32_t height,
                                                 const raster::DynamicImage* control_canvas) {
  // Whose error a step with several failing images gives is one rule for
  // every road, the streaming executor's too.
  if (auto held = compute_operands(op); !held) return fail(held.error());
  // The second image is built before the third, so when both fail the caller sees the second one's
  // error.
  auto second = second_image(op, width, height, control_canvas);
  if (!second) return fail(second.error());
  auto third = third_image(op);
  if (!third) return fail(third.error());
  return AuxiliaryImages{std::move(*second), std::move(*third)};
}

// Bytes held by a batch, counting an image once however many steps or slots point to it: a 1 MB
// mask used by three steps adds 1 MB. Images with equal content at different addresses count
// separately. The sum saturates instead of wrapping.
std::uint64_t auxiliary_image_bytes(std::span<const AuxiliaryImages> aux) {
  std::vector<const DynamicImage*> seen;
  seen.reserve(2 * aux.size());
  for (const AuxiliaryImages& a : aux)
    for (const DynamicImage* image : {a.second.get(), a.third.get()})
      if (image != nullptr) seen.push_back(image);
  std::ranges::sort(seen);
  // ranges::unique returns the leftover tail, so its begin, named end here, is where the distinct
  // pointers stop.
  const auto [end, _] = std::ranges::unique(seen);
  std::uint64_t bytes = 0;
  for (auto it = seen.begin(); it != end; ++it) bytes = sat_add(bytes, (*it)->as_bytes().size());
  return bytes;
}

bool gpu_auxiliary_shapes_are_safe(const PipelineOp& op, const raster::DynamicImage* second,
                                   const raster::DynamicImage* third, std::uint32_t w,
                                   std::uint32_t h) {
  // Two 32-bit factors cannot overflow 64 bits.
  const std::uint64_t px = std::uint64_t{w} * h;
  switch (op.kind()) {
    case OpKind::ConvertLab: return sized(second, LAB_TABLE_PIXELS, 1) && third == nullptr;
    case OpKind::EffectSpread:
      return bounded_area(w, h) && sized(second, px, 1) && third == nullptr;
    case OpKind::Paste: {
      const auto* p = op.get_if<op::Paste>();
      if (p->width < 1 || p->height < 1 || !sized(second, p->width, p->height)) return false;
      // The mask must match the pasted source, not the w × h canvas. Without a mask in the
      // operation, a third image is refused.
      return p->mask ? sized(third, second->width(), second->height()) : third == nullptr;
    }
    case OpKind::AlphaComposite: return sized(second, w, h);
    case OpKind::Merge: {
      const auto* m = op.get_if<op::Merge>();
      if (!bounded_area(w, h) || third != nullptr) return false;
      const std::uint64_t bands = m->bands ? m->bands->size() : 0;
      // With at most 2^32 bands and px at most 2^28, the product below stays within 2^60.
      if (bands > (std::uint64_t{1} << 32)) return false;
      const std::uint64_t rest = bands == 0 ? 0 : (bands - 1) * px;  // px <= 2^28: no wrap
      if (rest >= (std::uint64_t{1} << 32)) return false;
      // Mirrors merge_strip: zero or one band means no strip, otherwise one row of exactly rest
      // pixels.
      return rest == 0 ? second == nullptr : sized(second, rest, 1);
    }
    case OpKind::CompositeModule:
    case OpKind::PutAlphaData: return sized(third, w, h);
    case OpKind::EffectNoise: return sized(second, w, h) && third == nullptr;
    case OpKind::Color3DLut: {
      const auto* l = op.get_if<op::Color3DLut>();
      if (third != nullptr || !l->table) return false;
      // The expected width is not stored anywhere, so the table is converted again just to count
      // its words.
      auto words = color3dlut_table_words(*l->table);
      return words && words->size() <= UINT32_MAX && sized(second, words->size(), 1);
    }
    // For the remaining operations either image may be absent, but one that is present must have
    // the output's size.
    default:
      return (second == nullptr || sized(second, w, h)) && (third == nullptr || sized(third, w, h));
  }
}

// Checks storage formats only; sizes are the business of gpu_auxiliary_shapes_are_safe. input_kind
// is compared with the storage kind of the second image.
bool gpu_auxiliary_modes_are_safe_for_color(const PipelineOp& op, std::uint32_t input_kind,
                                            const raster::DynamicImage* second,
                                            const raster::DynamicImage* third,
                                            std::optional<Mode> mode) {
  if (op.is<op::EqualizeMasked>()) return stored_as(third, DynamicVariant::ImageLuma8);
  if (op.is<op::Autocontrast>())
    return third == nullptr || stored_as(third, DynamicVariant::ImageLuma8);
  if (const auto* c = op.get_if<op::CompositeModule>()) {
    if (second == nullptr || third == nullptr || kind_of(second) != input_kind) return false;
    // Reading the mask from alpha needs a format that has an alpha channel; otherwise the mask
    // must be plain 8-bit grey.
    return c->mask_alpha ? stored_as(third, DynamicVariant::ImageLumaA8) ||
                               stored_as(third, DynamicVariant::ImageRgba8)
                         : stored_as(third, DynamicVariant::ImageLuma8);
  }
  const auto* paste = op.get_if<op::Paste>();
  // A 16-bit grey paste has tighter rules: the source must be 16-bit grey too, a mask taken from
  // alpha must be present as RGBA, and any other mask must be 8-bit grey. Passing here does not
  // end the check, as the general paste rules below still apply.
  if (paste != nullptr && input_kind == KIND_LUMA16) {
    if (!stored_as(second, DynamicVariant::ImageLuma16)) return false;
    if (third == nullptr) {
      if (paste->mask_from_alpha) return false;
    } else if (!stored_as(third, paste->mask_from_alpha ? DynamicVariant::ImageRgba8
                                                         : DynamicVariant::ImageLuma8)) {
      return false;
    }
  }
  // Operations outside the set have no further format rule at this point and are accepted.
  if (!SAME_KIND_SECOND[op.index()]) return true;
  if (second != nullptr && kind_of(second) != input_kind) {
    // An RGB image pasted without a mask onto an explicit RGBA image.
    const bool rgb_onto_rgba = paste != nullptr && third == nullptr && input_kind == 3 &&
                               mode == Mode::RGBA &&
                               stored_as(second, DynamicVariant::ImageRgb8);
    if (!rgb_onto_rgba) return false;
  }
  if (paste != nullptr && third != nullptr && !paste->mask_from_alpha)
    return stored_as(third, DynamicVariant::ImageLuma8) ||
           stored_as(third, DynamicVariant::ImageLumaA8);
  return true;
}

// Packs images and lookup tables used at least twice in a batch into shared word arenas. A first
// pass counts uses and a second appends in operation order. The image slices are keyed by address,
// so the images must stay alive while the cache is consulted.
Result<GpuAuxiliaryCache> GpuAuxiliaryCache::from_batch(std::span<const PipelineOp> ops,
                                                        std::span<const AuxiliaryImages> aux,
                                                        std::uint32_t source_mode_code,
                                                        std::uint64_t pixel_capacity,
                                                        std::uint64_t alignment) {
  // Entries are paired by position, and a surplus in the longer span is ignored.
  const std::size_t n = std::min(ops.size(), aux.size());
  std::vector<std::uint32_t> modes(n);
  std::map<const DynamicImage*, unsigned> second_uses, third_uses;
  std::map<LutWords, unsigned> lut_uses;
  std::vector<std::optional<LutWords>> luts(n);
  std::uint32_t code = source_mode_code;
  for (std::size_t i = 0; i < n; ++i) {
    // Records the mode on entry to step i. The code moves on only at the end of the loop body,
    // because extract_lut needs the mode the step receives, not the one it leaves.
    modes[i] = code;
    if (aux[i].second && !ops[i].is<op::PutData>()) ++second_uses[aux[i].second.get()];
    if (aux[i].third) ++third_uses[aux[i].third.get()];
    luts[i] = extract_lut(ops[i], code);
    // Tables are keyed by content, unlike images, so two operations that produce equal words count
    // as two uses of one table.
    if (luts[i]) ++lut_uses[*luts[i]];
    code = gpu_mode_after_op(code, ops[i]);
  }

  GpuAuxiliaryCache cache;
  // Arena words are 32 bits wide, hence the factor of 4 to compare with a limit in bytes.
  const auto fits = [&cache](std::uint64_t words) {
    return (cache.total_words() + words) * 4 <= AUX_ARENA_LIMIT_BYTES;
  };
  // Appends one image's transport words unless the bound forbids it.
  const auto add_image = [&](const DynamicImage& image, bool lab, WordArena& arena,
                             std::map<const DynamicImage*, ArenaSlice>& slices) -> Result<void> {
    std::vector<std::uint32_t> words;
    // The Lab table has a ready-made word form, so its image is not packed. Other images go
    // through RGBA, converted first when stored differently.
    if (lab) {
      words = lab::gpu_table_words::WORDS();
    } else if (const auto* rgba = image.get_if<raster::Rgba8Buffer>()) {
      auto w = pack_rgba(*rgba, pixel_capacity);
      if (!w) return fail(w.error());
      words = std::move(*w);
    } else {
      auto converted = image.to_rgba8();
      if (!converted) return fail(converted.error());
      auto w = pack_rgba(*converted, pixel_capacity);
      if (!w) return fail(w.error());
      words = std::move(*w);
    }
    // An image that does not fit is left out without an error, and a later, smaller one may still
    // be admitted.
    if (fits(words.size())) slices[&image] = append_arena_slice(arena, words, alignment);
    return {};
  };

  for (std::size_t i = 0; i < n; ++i) {
    const PipelineOp& op = ops[i];
    const DynamicImage* second = aux[i].second.get();
    // A 16-bit source is kept out of the cache because add_image converts to RGBA with 8 bits per
    // channel, which cannot hold its samples.
    const bool luma16_paste = op.is<op::Paste>() && modes[i] == 5 && second != nullptr &&
                              second->variant() == DynamicVariant::ImageLuma16;
    if (second != nullptr && !op.is<op::PutData>() && !luma16_paste &&
        second_uses[second] >= 2 && !cache.second_slices.contains(second)) {
      if (auto r = add_image(*second, op.is<op::ConvertLab>(), cache.second_words,
                             cache.second_slices);
          !r)
        return fail(r.error());
    }
    const DynamicImage* third = aux[i].third.get();
    if (third != nullptr && third_uses[third] >= 2 && !cache.third_slices.contains(third)) {
      if (auto r = add_image(*third, false, cache.third_words, cache.third_slices); !r)
        return fail(r.error());
    }
    // A table is added only while at least 1024 bytes, or 256 words, remain below the limit. As
    // with images, being passed over is not an error.
    if (luts[i] && lut_uses[*luts[i]] >= 2 && !cache.lut_slices.contains(*luts[i]) &&
        cache.total_words() * 4 <= AUX_ARENA_LIMIT_BYTES - 1024) {
      cache.lut_slices[*luts[i]] = append_arena_slice(cache.lut_words, *luts[i], alignment);
    }
  }
  return cache;
}

}  // namespace quarne::compute::pool_gpu
