/*
 * Turns a chunk of pipeline operations into resolved pipelines, parameter words and uploaded
 * arenas for second images, third images and lookup tables. prepare_gpu_batch first walks the
 * operations to resolve their shader variants, since a pipeline's bindings decide whether its
 * operation gets a lookup table; prepare_gpu_params then walks them again to build words and
 * slices. Both walks advance a running size and mode code from ChunkStart and must stay in step.
 * Slice offsets count from the start of the final buffer, cache words first. With a cache,
 * upload_gpu_auxiliary_cache must run before the first chunk.
 */
#include "quarne/compute/pool_gpu/prepare.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "common/format.h"
#include "common/no_destructor.h"
#include "quarne/checked_dims.h"
#include "quarne/color/lab.h"
#include "quarne/compute/pool_cpu/ops/pixel_writes.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/encode.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/pool_gpu/pools.h"
#include "quarne/compute/pool_gpu/transform_exactness.h"
#include "quarne/compute/registry.h"
#include "quarne/resample/filters.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicImage;

// Zero side and pixel limit as for any image, then the working set's size.
Result<void> check_output_size(Dims out, std::uint64_t capacity) {
  auto dims = CheckedDims::create(out.first, out.second, 1);
  if (!dims) return fail(dims.error());
  // An output of exactly `capacity` pixels still passes; one pixel more is refused.
  if (dims->pixel_count > capacity)
    return fail(ZudError::value(common::format("GPU buffer capacity {} < output image size {}",
                                               capacity, dims->pixel_count)));
  return {};
}

// How an input is laid out in its arena; one image may be placed in two
// forms by different operations.
enum class Form : std::uint8_t { Rgba, Luma16, LabTable, PutData, Geometry };

// One storage arena as a chunk fills it: the cache's slices come first in
// the buffer, then the words this chunk appends, each input placed once.
class ChunkArena {
 public:
  // With no cache the base is 0 and offsets are the chunk's own; a cache of 100 words moves every
  // slice of this chunk up by 400 bytes.
  ChunkArena(WordArena& words, const WordArena* cache_words, std::uint64_t alignment)
      : words_(words),
        cache_bytes_(cache_words ? 4 * std::uint64_t{cache_words->size()} : 0),
        alignment_(alignment) {}

  // The key is an address, not contents: two equal images held in different objects are placed
  // twice, and an object must stay alive while the chunk is being prepared so that its address is
  // not reused.
  std::optional<ArenaSlice> placed(const void* key, Form form) const {
    const auto it = placed_.find({key, form});
    if (it == placed_.end()) return std::nullopt;
    return it->second;
  }

  // Appends the words built by `make` (a Result of the words) unless the
  // input is already in this chunk's arena.
  template <class Make>
  Result<ArenaSlice> place(const void* key, Form form, Make&& make) {
    // A hit returns before `make` runs, so the words of a repeated input are neither built nor
    // appended a second time.
    if (auto s = placed(key, form)) return *s;
    auto words = make();
    if (!words) return fail(words.error());
    ArenaSlice slice = append_arena_slice(words_, *words, alignment_);
    // The shift is applied before the slice is stored, so a later hit returns the final buffer
    // offset and must not be shifted again.
    slice.offset += cache_bytes_;
    placed_[{key, form}] = slice;
    return slice;
  }

  // Unlike place(), this appends straight into the shared arena without an intermediate vector,
  // which is why it has to undo its own work on failure.
  Result<ArenaSlice> place_rgba(const DynamicImage& image, std::uint64_t capacity) {
    if (auto s = placed(&image, Form::Rgba)) return *s;
    const std::size_t before = words_.size();
    auto slice = append_dynamic_rgba(words_, image, capacity, alignment_);
    if (!slice) {
      // Cuts off whatever a failed append left behind; the words of earlier inputs, and the slices
      // pointing at them, stay as they were.
      words_.resize(before);
      return fail(slice.error());
    }
    slice->offset += cache_bytes_;
    placed_[{&image, Form::Rgba}] = *slice;
    return *slice;
  }

 private:
  // Held by reference because the same vector also receives the resize tables between calls;
  // offsets are therefore taken from its current length and never from a count kept here.
  WordArena& words_;
  std::uint64_t cache_bytes_;
  std::uint64_t alignment_;
  std::map<std::pair<const void*, Form>, ArenaSlice> placed_;
};

std::optional<ArenaSlice> cached(const std::map<const DynamicImage*, ArenaSlice>* slices,
                                 const DynamicImage* image) {
  // A null map stands for a run without a cache and reads the same as a miss, so callers go on to
  // place the image in the chunk.
  if (slices == nullptr) return std::nullopt;
  const auto it = slices->find(image);
  if (it == slices->end()) return std::nullopt;
  return it->second;
}

// Samples of one pixel of PutData's data, by the data's pixel mode.
std::uint32_t put_data_channels(Mode mode) {
  return pool_cpu::ops::effects::put_data_bytes_per_pixel(mode);
}

// One word per pixel of the data, its samples in bytes 0, 1, 2, 3; a
// two-sample pixel puts its second sample in byte 3. Samples past the data's
// end are 0.
Result<std::vector<std::uint32_t>> put_data_words(const op::PutData& put,
                                                  std::uint64_t capacity) {
  const std::vector<std::uint8_t>& data = put.data ? *put.data : common::empty_value<std::vector<std::uint8_t>>();
  const std::uint32_t c = put_data_channels(put.mode);
  // Rounds up so that a trailing partial pixel gets its own word: 7 bytes at 3 samples per pixel
  // give (7 + 2) / 3 = 3 words, the last holding only byte 6.
  const std::uint64_t pixels = (data.size() + c - 1) / c;
  if (pixels > capacity)
    return fail(ZudError::value(common::format("GPU buffer capacity {} < putdata image size {}",
                                               capacity, pixels)));
  std::vector<std::uint32_t> words(static_cast<std::size_t>(pixels), 0);
  for (std::uint64_t p = 0; p < pixels; ++p) {
    std::uint32_t w = 0;
    for (std::uint32_t k = 0; k < c; ++k) {
      const std::uint64_t at = p * c + k;
      // Reached only inside a trailing partial pixel; the samples not yet read keep the zeros `w`
      // started with.
      if (at >= data.size()) break;
      // For two samples 0x10 and 0x80 the word is 0x80000010: the first in byte 0, the second in
      // byte 3, bytes 1 and 2 zero.
      const std::uint32_t byte = c == 2 && k == 1 ? 3 : k;
      w |= std::uint32_t{data[at]} << (8 * byte);
    }
    words[p] = w;
  }
  return words;
}

// Grey data four samples to a word, low byte first, the last word
// zero-padded.
Result<std::vector<std::uint32_t>> packed_put_data_words(const op::PutData& put,
                                                         std::uint64_t capacity) {
  const std::vector<std::uint8_t>& data = put.data ? *put.data : common::empty_value<std::vector<std::uint8_t>>();
  // Five samples take (5 + 3) / 4 = 2 words. The limit below is compared with this word count, so
  // packed data may hold up to four times as many samples as the capacity figure.
  const std::uint64_t words = (std::uint64_t{data.size()} + 3) / 4;
  if (words > capacity)
    return fail(ZudError::value(common::format(
        "GPU buffer capacity {} < packed-luma putdata size {}", capacity, words)));
  std::vector<std::uint32_t> out(static_cast<std::size_t>(words), 0);
  for (std::size_t i = 0; i < data.size(); ++i)
    out[i / 4] |= std::uint32_t{data[i]} << (8 * (i % 4));
  return out;
}

// The second-image slot of one operation: cache, then this chunk, then
// appended in the form the operation's shader reads.
Result<std::optional<ArenaSlice>> second_slot(const PipelineOp& op, const AuxiliaryImages& aux,
                                              std::uint32_t mode_code, Dims size,
                                              bool geometry, const ChunkStart& start,
                                              ChunkArena& arena) {
  // A projective Transform the shader cannot evaluate itself samples at
  // positions computed here, one record per output pixel.
  if (geometry) {
    // Keyed by the operation's own address, since the records depend on its parameters and on the
    // running size; two Transforms in a chunk never share them.
    auto s = arena.place(&op, Form::Geometry, [&] {
      return gpu_transform_geometry_words(op, size.first, size.second, start.mode);
    });
    if (!s) return fail(s.error());
    return std::optional<ArenaSlice>(*s);
  }
  if (const auto* put = op.get_if<op::PutData>()) {
    // The key is the shared data block, so operations pointing at the same block reuse one slice.
    // Absent data has a null key and yields an empty word list.
    auto s = arena.place(put->data.get(), Form::PutData, [&] {
      return start.facts.packed_luma_put_data ? packed_put_data_words(*put, start.pixel_capacity)
                                              : put_data_words(*put, start.pixel_capacity);
    });
    if (!s) return fail(s.error());
    return std::optional<ArenaSlice>(*s);
  }
  const DynamicImage* second = aux.second.get();
  // An operation without a second image still returns a value, an empty optional, which the caller
  // stores to keep its lists indexed by operation.
  if (second == nullptr) return std::optional<ArenaSlice>{};
  // The 16-bit form is used when both sides are 16-bit: a Paste while the running mode is I16,
  // with an ImageLuma16 source. The same image used by another operation goes in as RGBA under its
  // own key.
  const bool luma16_paste = op.is<op::Paste>() && mode_code == gpu_mode::I16 &&
                            second->variant() == raster::DynamicVariant::ImageLuma16;
  // The cache never holds the numeric 16-bit form.
  if (!luma16_paste) {
    // A cached slice already has its final offset, because the cache sits at the front of the
    // buffer, so nothing is added to it.
    if (auto s = cached(start.cache ? &start.cache->second_slices : nullptr, second)) return s;
  }
  Result<ArenaSlice> s = ArenaSlice{};
  if (op.is<op::ConvertLab>()) {
    // The words are a fixed table and not the image's pixels; the image acts here as the key and
    // as the sign that a table is wanted.
    s = arena.place(second, Form::LabTable, [] {
      return Result<std::vector<std::uint32_t>>(lab::gpu_table_words::WORDS());
    });
  } else if (luma16_paste) {
    s = arena.place(second, Form::Luma16, [&] {
      // The dereference relies on the variant test that set luma16_paste; without it get_if could
      // yield null.
      return pack_luma16_numeric(*second->get_if<raster::Luma16Buffer>(), start.pixel_capacity);
    });
  } else {
    s = arena.place_rgba(*second, start.pixel_capacity);
  }
  if (!s) return fail(s.error());
  return std::optional<ArenaSlice>(*s);
}

Result<std::optional<ArenaSlice>> third_slot(const AuxiliaryImages& aux, const ChunkStart& start,
                                             ChunkArena& arena) {
  const DynamicImage* third = aux.third.get();
  if (third == nullptr) return std::optional<ArenaSlice>{};
  // Third images have a single form, RGBA, so unlike second images the cache can be asked without
  // looking at the operation.
  if (auto s = cached(start.cache ? &start.cache->third_slices : nullptr, third)) return s;
  auto s = arena.place_rgba(*third, start.pixel_capacity);
  if (!s) return fail(s.error());
  return std::optional<ArenaSlice>(*s);
}

// Tables are keyed by their contents, the cache's first.
Result<std::optional<ArenaSlice>> lut_slot(const PipelineOp& op, std::uint32_t mode_code,
                                           const ChunkStart& start, WordArena& words,
                                           std::map<LutWords, ArenaSlice>& placed) {
  const auto table = extract_lut(op, mode_code);
  if (!table) {
    // An Eval cannot run without its table, so a missing one is an error; for other operations it
    // just means that they take none.
    if (op.is<op::Eval>())
      return fail(ZudError::value(common::format(
          "GPU LUT length does not match source mode for '{}'", variant_key(op))));
    return std::optional<ArenaSlice>{};
  }
  if (start.cache != nullptr) {
    // The table's words themselves are the key, so two operations whose tables are equal share one
    // slice even when their parameters differ.
    if (const auto it = start.cache->lut_slices.find(*table); it != start.cache->lut_slices.end())
      return std::optional<ArenaSlice>(it->second);
  }
  if (const auto it = placed.find(*table); it != placed.end())
    return std::optional<ArenaSlice>(it->second);
  ArenaSlice slice = append_arena_slice(words, *table, start.storage_alignment);
  // The append gives an offset within this chunk's words; the cache's byte length turns it into an
  // offset in the combined buffer. It is added before the slice is remembered, so hits need no
  // change.
  if (start.cache != nullptr) slice.offset += 4 * std::uint64_t{start.cache->lut_words.size()};
  placed[*table] = slice;
  return std::optional<ArenaSlice>(slice);
}

// The tables of one resize, as the resize passes read them.
struct ResizeTables {
  // Byte ranges of the horizontal and vertical tables inside the second-image arena; empty for an
  // operation that does not resample.
  std::optional<CoeffRanges> ranges;
  // Set for ResizeBox alone, and only when crop_rows could rebase the vertical table; the
  // parameter words must then start at the same first row.
  std::optional<BoxedCrop> crop;
  std::optional<Dims> contain;  // Pad
};

bool typed_mode(std::uint32_t mode_code) {
  return gpu_mode_is_wide(mode_code);
}

// One axis of a typed resize in double-precision words; a Box axis divided
// by a whole ratio of at least 2^23 in its compact form.
Result<CoeffWords> f64_axis(std::uint32_t out, std::uint32_t in, ResampleFilter filter,
                            bool compact, std::uint32_t mode_code) {
  // The zero test guards the division. From 16777216 samples, out = 2 divides evenly with ratio
  // 8388608 and is compact; out = 3 leaves remainder 1 and out = 4 gives half the ratio, so both
  // take the full table.
  if (compact && out != 0 && in % out == 0 && in / out >= COMPACT_BOX_MIN_RATIO)
    return encode_resize_compact_box_axis(in, out);
  // The filter shape depends on whether the running mode is I16, so one filter can give different
  // tables for 16-bit and other typed modes.
  const resample::FilterSpec shape =
      gpu_typed_resize_filter_spec(filter, mode_code == gpu_mode::I16);
  auto c = resample::precompute_coeffs_f64(out, in, shape.kernel, shape.support);
  if (!c) return fail(c.error());
  return encode_resize_coeffs_f64(**c);
}

// Tables of a resize from `in` to `out`, appended to the second-image arena
// after the cache's words (base_word of them).
Result<CoeffRanges> append_resize_tables(WordArena& arena, std::uint64_t base_word,
                                         const PipelineOp& op, ResampleFilter filter, Dims in,
                                         Dims out, std::uint32_t mode_code,
                                         const ChunkStart& start) {
  // Double-precision tables need one of the two proofs, a wide mode and a real filter; everything
  // else falls through to the ordinary tables below. Both axes take the same branch, so one resize
  // never mixes the two encodings, though a compact axis may sit beside a full one.
  if ((start.f64_resize_proof || start.compact_box_proof) && typed_mode(mode_code) &&
      filter != ResampleFilter::Nearest) {
    // The compact form is allowed for a plain Box Resize in mode F. A Pad reaches this function
    // too, but gets full tables even with the same filter and proof.
    const bool compact = mode_code == gpu_mode::F && start.compact_box_proof &&
                         op.is<op::Resize>() && filter == ResampleFilter::Box;
    auto h = f64_axis(out.first, in.first, filter, compact, mode_code);
    if (!h) return fail(h.error());
    auto v = f64_axis(out.second, in.second, filter, compact, mode_code);
    if (!v) return fail(v.error());
    return append_resize_coeff_word_ranges(arena, base_word, *h, *v, start.storage_alignment);
  }
  // Decided by the mode the chunk started with, not by the running mode code that picked the
  // branch above.
  const bool centred = start.mode == Mode::I;
  auto h = gpu_resize_coefficients(out.first, in.first, filter, centred);
  if (!h) return fail(h.error());
  auto v = gpu_resize_coefficients(out.second, in.second, filter, centred);
  if (!v) return fail(v.error());
  return append_resize_coeff_ranges(arena, base_word, **h, **v, start.storage_alignment);
}

// The rows of the source a boxed vertical table reads, with the table's
// first indices rebased onto them; none when a window leaves the source.
std::optional<BoxedCrop> crop_rows(FilterCoeffs& v, std::uint32_t src_h) {
  // Starts as an empty interval, lo above every index, so the first window with taps sets both
  // ends. Windows (10, 4 taps) and (12, 5 taps) give lo = 10 and hi = 17: a crop of 7 rows from
  // row 10, with first indices rebased to 0 and 2.
  std::uint64_t lo = UINT64_MAX, hi = 0;
  for (std::size_t k = 0; k < v.first_tap.size(); ++k) {
    if (v.tap_count[k] == 0) continue;
    const std::uint64_t end = std::uint64_t{v.first_tap[k]} + v.tap_count[k];
    // This and the two returns below leave before any index is changed, so a table without a crop
    // still holds indices into the whole source.
    if (end > src_h) return std::nullopt;
    lo = std::min<std::uint64_t>(lo, v.first_tap[k]);
    hi = std::max(hi, end);
  }
  // No window had a tap, so there are no rows to name and lo is still the starting value.
  if (lo == UINT64_MAX) return std::nullopt;
  if (hi - lo > UINT32_MAX) return std::nullopt;
  // Windows without taps are skipped here as above: their first index did not count towards lo,
  // and subtracting could wrap below zero.
  for (std::size_t k = 0; k < v.first_tap.size(); ++k)
    if (v.tap_count[k] != 0) v.first_tap[k] -= static_cast<std::size_t>(lo);
  return BoxedCrop{static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi - lo)};
}

// The coefficient slot of a Resize, ResizeBox, Fit or Pad; nothing for a
// nearest Resize that indexes its source directly, or another operation.
Result<ResizeTables> resize_slot(const PipelineOp& op, Dims in, Dims out, std::uint32_t mode_code,
                                 const ChunkStart& start, WordArena& arena) {
  // Counted in words, while ChunkArena keeps the same distance in bytes; both describe where this
  // chunk's part of the second-image arena begins.
  const std::uint64_t base = start.cache ? start.cache->second_words.size() : 0;
  ResizeTables t;
  // Takes `t` by reference and returns a copy of it, so crop and contain have to be filled in
  // before this is called.
  const auto set_ranges = [&](Result<CoeffRanges> r) -> Result<ResizeTables> {
    if (!r) return fail(r.error());
    t.ranges = *r;
    return t;
  };
  if (const auto* r = op.get_if<op::Resize>()) {
    return set_ranges(
        append_resize_tables(arena, base, op, r->filter, in, out, mode_code, start));
  }
  if (const auto* b = op.get_if<op::ResizeBox>()) {
    auto tables = gpu_resize_boxed_coefficients(in.first, in.second, out.first, out.second,
                                                b->box, b->filter);
    if (!tables) return fail(tables.error());
    // Must come before the tables are appended: crop_rows rewrites the vertical table's first
    // indices in place, and the appended words have to carry the rebased values.
    t.crop = crop_rows(tables->second, in.second);
    return set_ranges(append_resize_coeff_ranges(arena, base, tables->first, tables->second,
                                                 start.storage_alignment));
  }
  if (const auto* f = op.get_if<op::Fit>()) {
    auto tables = gpu_fit_coefficients(in.first, in.second, out.first, out.second, f->filter,
                                       f->bleed, f->centering.x, f->centering.y);
    if (!tables) return fail(tables.error());
    // Two layers can fail: the outer result is an error of the computation, the inner optional
    // says that no crop geometry exists. Both end the preparation.
    if (!*tables) return fail(ZudError::value("GPU Fit has no safe crop geometry"));
    return set_ranges(append_resize_coeff_ranges(arena, base, (*tables)->first,
                                                 (*tables)->second, start.storage_alignment));
  }
  if (const auto* p = op.get_if<op::Pad>()) {
    const auto g = gpu_pad_geometry(op, in.first, in.second);
    if (!g) return fail(ZudError::value("GPU Pad has no safe geometry"));
    // A Pad resamples to the inner size and not to the full output, so the tables are built for
    // `contain`; the final padded size stays with the walk.
    t.contain = Dims{g->inner_width, g->inner_height};
    return set_ranges(
        append_resize_tables(arena, base, op, p->filter, in, *t.contain, mode_code, start));
  }
  return t;
}

// The limits a native output plan is checked against.
NativePlanLimits plan_limits(const ChunkStart& start) {
  // Filled by position: the order has to match the fields of NativePlanLimits.
  return {start.max_workgroups, start.max_binding, start.max_buffer, start.pixel_capacity};
}

bool rgb_point_chunk(std::span<const PipelineOp> ops) {
  // Point plans cover a chunk of exactly one operation; the same operation with a neighbour is
  // planned as a transform instead.
  if (ops.size() != 1) return false;
  const PipelineOp& op = ops[0];
  if (op.is<op::Eval>() || op.is<op::Equalize>()) return true;
  // The neighbourhood filters qualify at 3 by 3 only: radius 1 for the box blur, size 3 for the
  // rank filters.
  if (const auto* b = op.get_if<op::BoxBlur>()) return b->radius == 1;
  if (const auto* m = op.get_if<op::MedianFilter>()) return m->size == 3;
  if (const auto* m = op.get_if<op::MaxFilter>()) return m->size == 3;
  if (const auto* m = op.get_if<op::MinFilter>()) return m->size == 3;
  return false;
}

// The packed RGB and LA output plans, decided before the walk; a proven
// layout whose planner refuses is a broken promise.
Result<void> plan_outputs(std::span<const PipelineOp> ops, const ChunkStart& start,
                          PreparedParams& out) {
  const NativePlanLimits limits = plan_limits(start);
  // A Convert to RGBA reads the native triples but writes transport words.
  if (start.facts.native_rgb_input && !(ops.size() == 1 && ops[0].is<op::Convert>())) {
    const NativeOutputLayout plan = rgb_point_chunk(ops)
                                        ? plan_native_rgb_point_output(start.width,
                                                                       start.height, limits)
                                        : plan_native_transform_output(ops, 3, limits);
    if (plan.kind == NativeGridKind::None)
      return fail(ZudError::internal("GPU packed-RGB operation lost its checked output plan"));
    out.rgb_plan = plan;
  }
  if (start.facts.native_la_transform) {
    const NativeOutputLayout plan = plan_native_transform_output(ops, 2, limits);
    if (plan.kind == NativeGridKind::None)
      return fail(ZudError::internal("GPU packed-LA transform lost its checked output plan"));
    out.la_transform_plan = plan;
  }
  // Both were settled before this chunk was prepared and are handed on as they are; the geometry
  // list is copied, so the result does not depend on the caller's storage.
  out.cover_plan = start.cover_plan;
  out.geometry.assign(start.geometry.begin(), start.geometry.end());
  return {};
}

// The proven marker of a filtered "F" Resize reading `size`, as its
// parameter words carry it, or 0.
std::uint32_t float_resize_marker(const PipelineOp& op, Dims size, std::uint32_t mode_code,
                                  const ChunkStart& start) {
  // Must be called with the size and mode the operation reads, before the walk advances. The
  // variant choice and typed_markers both take it from here, which keeps the shader and the
  // recorded marker in agreement.
  const auto* r = op.get_if<op::Resize>();
  if (r == nullptr || r->filter == ResampleFilter::Nearest || mode_code != gpu_mode::F) return 0;
  const ModeText mode = start.mode;
  const auto m =
      gpu_resize_shader_marker(*r, size.first, size.second, start.typed_resize, false, mode);
  return m ? static_cast<std::uint32_t>(*m) : 0;
}

// The resize passes bind a coefficient table where lookup shaders bind theirs.
constexpr std::string_view RESIZE_PASSES[] = {
    "__internal_resize_h", "__internal_resize_v", "__internal_resize_h_typed",
    "__internal_resize_v_typed", "__internal_resize_h_typed_int",
    "__internal_resize_v_typed_int", "__internal_resize_h_typed_exact",
    "__internal_resize_v_typed_exact", "__internal_resize_v_pad_rgbx",
    "__internal_resize_h_pad_luma_packed", "__internal_resize_v_pad_luma_packed",
    "__internal_resize_h_cover_native_packed", "__internal_resize_v_cover_native_packed"};

}  // namespace

std::optional<NativeExpandDispatch> plan_gpu_expand_output(std::uint32_t w, std::uint32_t h,
                                                           std::uint32_t channels,
                                                           std::uint32_t max_workgroups) {
  std::uint64_t bytes = 0;
  // Width times height cannot overflow 64 bits, as both are 32-bit; the factor for channels can,
  // so it is checked.
  if (__builtin_mul_overflow(std::uint64_t{w} * h, std::uint64_t{channels}, &bytes))
    return std::nullopt;
  // Zero bytes wrap past the bound as well.
  if (bytes - 1 >= 0x3fffffffcULL) return std::nullopt;
  return plan_native_expand_output_dispatch(bytes, max_workgroups);
}

// Recognises a lookup shader by its binding layout. Resize passes can share that layout, so they
// are excluded by name; a new pass missing from RESIZE_PASSES would be handed a lookup table in
// place of its coefficients.
bool gpu_pipeline_takes_lookup(const CachedPipeline& pipeline) {
  return pipeline.binding_count == 4 && pipeline.output_at_binding1 &&
         std::find(std::begin(RESIZE_PASSES), std::end(RESIZE_PASSES), pipeline.variant) ==
             std::end(RESIZE_PASSES);
}

std::optional<ArenaSlice> gpu_resize_pass_table(std::string_view variant,
                                                const std::optional<CoeffRanges>& ranges) {
  if (!ranges || std::find(std::begin(RESIZE_PASSES), std::end(RESIZE_PASSES), variant) ==
                     std::end(RESIZE_PASSES))
    return std::nullopt;
  // The direction is read from the name's prefix, and whatever is not horizontal counts as
  // vertical; names added to RESIZE_PASSES have to keep that pattern.
  if (variant.starts_with("__internal_resize_h"))
    return ArenaSlice{ranges->h_offset, ranges->h_size};
  return ArenaSlice{ranges->v_offset, ranges->v_size};
}

// Walks the chunk once, giving every per-operation list one entry per operation, empty where it
// does not apply, so that index i means the same operation in all of them. An error at any step
// drops the whole result.
Result<PreparedParams> prepare_gpu_params(std::span<const PipelineOp> ops,
                                          std::span<const AuxiliaryImages> aux,
                                          const ChunkStart& start,
                                          std::span<const std::uint8_t> lookup_slots) {
  if (ops.size() != aux.size())
    return fail(ZudError::internal("GPU operation and auxiliary-image counts differ"));
  PreparedParams out;
  for (auto* list : {&out.second_image_slices, &out.third_image_slices, &out.lut_slices})
    list->reserve(ops.size());
  out.coefficient_slices.reserve(ops.size());
  out.boxed_crops.reserve(ops.size());
  out.pad_contain_sizes.reserve(ops.size());
  out.params_slices.reserve(ops.size());
  out.input_sizes.reserve(ops.size());
  out.output_sizes.reserve(ops.size());
  out.mode_codes.reserve(ops.size());
  out.typed_markers.reserve(ops.size());
  const std::uint64_t alignment = std::max<std::uint64_t>(4, start.params_alignment);
  const std::uint64_t storage = std::max<std::uint64_t>(4, start.storage_alignment);
  ChunkStart at = start;
  // The slot helpers read the alignment from this copy, so the raised minimum of 4 bytes reaches
  // the tables as well as the images.
  at.storage_alignment = storage;
  const GpuAuxiliaryCache* cache = start.cache;
  // Refers to out.second_words, which resize_slot also appends to; both write to the end, so
  // tables and images lie interleaved in operation order.
  ChunkArena seconds(out.second_words, cache ? &cache->second_words : nullptr, storage);
  ChunkArena thirds(out.third_words, cache ? &cache->third_words : nullptr, storage);
  std::map<LutWords, ArenaSlice> placed_tables;
  // Has to precede the loop, because the parameter words of each operation record the kind of the
  // plan chosen here.
  if (auto r = plan_outputs(ops, start, out); !r) return fail(r.error());
  Dims size{start.width, start.height};
  std::uint32_t mode_code = start.mode_code;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const PipelineOp& op = ops[i];
    // An operation that reports no output size keeps its input size. Every intermediate size is
    // checked, so a chunk that grows and then shrinks again is still refused if the large step
    // does not fit.
    const Dims next = op_output_dims(op, size.first, size.second).value_or(size);
    if (auto r = check_output_size(next, start.pixel_capacity); !r) return fail(r.error());
    if (start.facts.packed_luma_transform && op.is<op::Transform>()) {
      // Planned from this one operation alone, not from the chunk, and a later Transform in the
      // chunk replaces the plan.
      out.luma_transform_plan = plan_native_luma_transform_output(ops.subspan(i, 1),
                                                                  plan_limits(start));
      if (!out.luma_transform_plan)
        return fail(ZudError::internal("GPU packed-L transform lost its checked output plan"));
    }
    auto tables = resize_slot(op, size, next, mode_code, at, out.second_words);
    if (!tables) return fail(tables.error());
    out.coefficient_slices.push_back(tables->ranges);
    out.boxed_crops.push_back(tables->crop);
    out.pad_contain_sizes.push_back(tables->contain);
    // A native Expand alone in its chunk writes interleaved words.
    if (ops.size() == 1 && op.is<op::Expand>() && start.facts.native_expand_channels != 0 &&
        start.mode != Mode::CMYK)
      out.expand_plan = plan_gpu_expand_output(next.first, next.second,
                                               start.facts.native_expand_channels,
                                               start.max_workgroups);
    ParamWordsInput in;
    in.width = size.first;
    in.height = size.second;
    in.out_width = next.first;
    in.out_height = next.second;
    in.mode_code = mode_code;
    in.mode = start.mode;
    in.contrast_midpoint = start.contrast_midpoint;
    in.facts = start.facts;
    in.max_workgroups = start.max_workgroups;
    in.cover_plan = start.cover_plan.has_value();
    in.typed_resize = &start.typed_resize;
    if (out.rgb_plan) in.rgb_plan_kind = static_cast<std::uint32_t>(out.rgb_plan->kind);
    if (out.la_transform_plan)
      in.la_plan_kind = static_cast<std::uint32_t>(out.la_transform_plan->kind);
    if (out.expand_plan) {
      in.expand_plan = true;
      // With an expand plan the shader's output extent is the dispatch grid: row length as width
      // and word count as height. This changes the parameter words only; output_sizes and the
      // running size keep the image's real dimensions.
      in.out_width = out.expand_plan->grid_row_length;
      in.out_height = out.expand_plan->output_word_count;
    }
    in.second = aux[i].third.get();  // the mask of Autocontrast and masked Equalize
    auto words = gpu_param_words(op, in);
    if (!words) return fail(words.error());
    // The horizontal pass of a boxed resize starts at the crop's first row.
    if (tables->crop && words->size() > 3) (*words)[3] = tables->crop->first_row;
    out.params_slices.push_back(append_arena_slice(out.words, *words, alignment));

    const bool geometry =
        gpu_transform_uses_geometry(start.geometry, i, op, start.mode, size.first, size.second);
    auto second = second_slot(op, aux[i], mode_code, size, geometry, at, seconds);
    if (!second) return fail(second.error());
    out.second_image_slices.push_back(*second);
    auto third = third_slot(aux[i], at, thirds);
    if (!third) return fail(third.error());
    out.third_image_slices.push_back(*third);
    std::optional<ArenaSlice> lut;
    // A lookup list shorter than the chunk counts as 0 for the operations past its end.
    if (i < lookup_slots.size() && lookup_slots[i] != 0) {
      auto l = lut_slot(op, mode_code, at, out.lut_words, placed_tables);
      if (!l) return fail(l.error());
      lut = *l;
    }
    out.lut_slices.push_back(lut);

    out.input_sizes.push_back(size);
    out.output_sizes.push_back(next);
    out.mode_codes.push_back(mode_code);
    out.typed_markers.push_back(float_resize_marker(op, size, mode_code, start));
    // Advanced last, since everything above describes the operation's input. After a resize from
    // 800x600 to 400x300, the next operation records 400x300 as its input size.
    size = next;
    mode_code = gpu_mode_after_op(mode_code, op);
  }
  out.final_size = size;
  return out;
}

// Returns whether there is an arena to bind. With neither cache nor chunk words it returns false
// and leaves the buffer alone.
Result<bool> upload_gpu_arena(GpuDevice& device, ReusableGpuBuffer& buffer,
                              std::string_view label, std::span<const std::uint32_t> cache_words,
                              std::span<const std::uint32_t> chunk_words,
                              std::uint64_t alignment, bool cache_uploaded) {
  const std::uint64_t total = std::uint64_t{cache_words.size()} + chunk_words.size();
  if (total == 0) return false;
  // Noted before growth, to tell afterwards whether the buffer was replaced. The address alone is
  // not enough, because a new object may land where the old one was freed; a changed capacity
  // shows that case.
  const std::uint64_t before = buffer.capacity;
  const GpuBuffer* old = buffer.buffer.get();
  if (auto r = buffer.ensure_capacity(device, label, USAGE_STORAGE | USAGE_COPY_DST, 4 * total,
                                      alignment);
      !r)
    return fail(r.error());
  const bool replaced = buffer.buffer.get() != old || buffer.capacity != before;
  const auto bytes = [](std::span<const std::uint32_t> w) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(w.data()),
                                         4 * w.size());
  };
  // A replaced buffer does not hold the cache's words, so they are written again even if the
  // caller uploaded them earlier; otherwise this write is skipped.
  if (!cache_words.empty() && (replaced || !cache_uploaded))
    device.write_buffer(*buffer.buffer, 0, bytes(cache_words));
  // Starts right after the cache, the same distance that was added to the slice offsets: with 100
  // cache words the chunk goes to byte 400.
  if (!chunk_words.empty())
    device.write_buffer(*buffer.buffer, 4 * std::uint64_t{cache_words.size()}, bytes(chunk_words));
  return true;
}

Result<void> upload_gpu_auxiliary_cache(GpuDevice& device, BufferPool& set,
                                        const GpuAuxiliaryCache& cache,
                                        std::uint64_t storage_alignment) {
  const std::uint64_t a = std::max<std::uint64_t>(4, storage_alignment);
  for (auto [buffer, label, words] :
       {std::tuple{&set.batch_img2, "gpu_batch_img2", &cache.second_words},
        std::tuple{&set.batch_img3, "gpu_batch_img3", &cache.third_words},
        std::tuple{&set.batch_lut, "gpu_batch_lut", &cache.lut_words}}) {
    // Passing false forces the write even when the buffer is kept from an earlier batch, whose
    // cache words could otherwise be taken for this one's. There are no chunk words yet, and an
    // empty arena is simply passed over.
    if (auto r = upload_gpu_arena(device, *buffer, label, *words, {}, a, false); !r)
      return fail(r.error());
  }
  return {};
}

Result<PreparedGpuBatch> prepare_gpu_batch(GpuInner& gpu, BufferPool& set,
                                           std::span<const PipelineOp> ops,
                                           std::span<const AuxiliaryImages> aux,
                                           const ChunkStart& start) {
  if (ops.size() != aux.size())
    return fail(ZudError::internal("GPU operation and auxiliary-image counts differ"));
  PreparedGpuBatch batch;
  batch.pipelines.reserve(ops.size());
  // The variant each operation is prepared for; the walk keeps the running
  // size the fused-pair and geometry rules look at.
  PreparedParams planned;
  if (auto r = plan_outputs(ops, start, planned); !r) return fail(r.error());
  Dims size{start.width, start.height};
  std::uint32_t mode_code = start.mode_code;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // Two steps: the variant by operation, facts and plans, then its refinement by running mode
    // and resize marker.
    const std::string_view variant = gpu_variant_for_mode(
        gpu_prepare_variant(ops, i, start.facts, planned.plans(), start.mode, size.first,
                            size.second),
        mode_code, float_resize_marker(ops[i], size, mode_code, start));
    auto p = resolve_gpu_variant(gpu, variant, variant_key(ops[i]));
    if (!p) return fail(p.error());
    batch.pipelines.push_back(std::move(*p));
    // Must advance exactly as in prepare_gpu_params, or a shader would be chosen for another size
    // or mode than its parameter words describe.
    size = op_output_dims(ops[i], size.first, size.second).value_or(size);
    mode_code = gpu_mode_after_op(mode_code, ops[i]);
  }
  // Needs the resolved pipelines, which is why variants are resolved before any parameter or table
  // is built.
  std::vector<std::uint8_t> lookup(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i)
    lookup[i] = gpu_pipeline_takes_lookup(*batch.pipelines[i]) ? 1 : 0;
  auto params = prepare_gpu_params(ops, aux, start, lookup);
  if (!params) return fail(params.error());
  batch.params = std::move(*params);
  // Bound after the move, so it refers to the batch's own copy; the arena list below points into
  // it as well.
  const PreparedParams& p = batch.params;

  // The words, rounded up to the alignment; an empty arena still takes one.
  const std::uint64_t alignment = std::max<std::uint64_t>(4, start.params_alignment);
  const std::uint64_t raw = std::max<std::uint64_t>(4 * p.words.size(), 1);
  // With an alignment of 256, 70 words are 280 bytes and round up to 512; an empty list counts as
  // 1 byte and rounds up to 256.
  const std::uint64_t bytes = (raw + alignment - 1) / alignment * alignment;
  GpuDevice& device = gpu.device();
  if (auto r = set.params.ensure_capacity(device, "gpu_batch_params",
                                          USAGE_PARAMS, bytes, alignment);
      !r)
    return fail(r.error());
  if (!p.words.empty())
    device.write_buffer(*set.params.buffer, 0,
                        {reinterpret_cast<const std::uint8_t*>(p.words.data()),
                         4 * p.words.size()});
  // The length actually written, not the rounded size requested for the buffer.
  batch.params_bytes = 4 * p.words.size();

  // The storage arenas: the cache's words were uploaded before the first
  // chunk; this chunk's follow them.
  const WordArena* const none = &common::empty_value<WordArena>();
  const GpuAuxiliaryCache* cache = start.cache;
  const std::uint64_t storage = std::max<std::uint64_t>(4, start.storage_alignment);
  // Ties each arena's pool buffer to its two sources and to the flag it sets; the pointers refer
  // to locals and are used only within this call.
  struct Arena {
    ReusableGpuBuffer* buffer;
    std::string_view label;
    const WordArena* cache_words;
    const WordArena* chunk_words;
    bool* bound;
  };
  const Arena arenas[] = {
      {&set.batch_img2, "gpu_batch_img2", cache ? &cache->second_words : none, &p.second_words,
       &batch.has_second_arena},
      {&set.batch_img3, "gpu_batch_img3", cache ? &cache->third_words : none, &p.third_words,
       &batch.has_third_arena},
      {&set.batch_lut, "gpu_batch_lut", cache ? &cache->lut_words : none, &p.lut_words,
       &batch.has_lut_arena},
  };
  for (const Arena& a : arenas) {
    // Passing true relies on upload_gpu_auxiliary_cache having filled these buffers. The cache's
    // words are then sent again only when this chunk makes a buffer grow.
    auto r = upload_gpu_arena(device, *a.buffer, a.label, *a.cache_words, *a.chunk_words, storage,
                              true);
    if (!r) return fail(r.error());
    *a.bound = *r;
  }
  return batch;
}

}  // namespace quarne::compute::pool_gpu
