// The coefficient tables of GPU resizes and the 32-bit words the resize
// shaders read. Every weight comes from the CPU resampler's own tables (its
// cache for whole axes), so a GPU resize samples exactly as the CPU does;
// this unit only chooses the tables and encodes them, checking every limit
// that keeps the shaders' integer arithmetic inside 32 bits.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/ops/params.h"
#include "quarne/resample/filters.h"

namespace quarne::compute::pool_gpu {

using resample::FilterCoeffs;
using resample::FilterCoeffsF64;
using resample::SharedCoeffs;

using CoeffWords = std::vector<std::uint32_t>;
using AxisTables = std::pair<FilterCoeffs, FilterCoeffs>;  // horizontal, vertical

// The fixed-point table of one axis: the CPU's cached table for a filter,
// a one-tap table (weight 1.0 at the CPU's nearest index) for nearest;
// "I" takes the host's centred nearest table.
Result<SharedCoeffs> gpu_resize_coefficients(std::uint32_t out_size, std::uint32_t in_size,
                                             ResampleFilter filter, bool centred_nearest = false);

// The tables of a resize of the source box (x0, y0, x1, y1).
Result<AxisTables> gpu_resize_boxed_coefficients(std::uint32_t src_w, std::uint32_t src_h,
                                                 std::uint32_t dst_w, std::uint32_t dst_h,
                                                 const FloatBox& box, ResampleFilter filter);

// The tables of Fit; none when a size is 0 or the crop box is not finite.
Result<std::optional<AxisTables>> gpu_fit_coefficients(std::uint32_t src_w, std::uint32_t src_h,
                                                       std::uint32_t dst_w, std::uint32_t dst_h,
                                                       ResampleFilter filter, double bleed,
                                                       double centering_x,
                                                       double centering_y);

// A one-tap table sampling the source interval [start, end).
FilterCoeffs gpu_fit_nearest_coefficients(std::uint32_t out_size, std::uint32_t in_size,
                                          double start, double end);

// Fixed-point words: (xmin, count, offset) per output pixel, then the weights.
Result<std::uint64_t> resize_coeff_word_count(const FilterCoeffs& c);
Result<CoeffWords> encode_resize_coeffs(const FilterCoeffs& c);

// Double-precision words: the triples, then four words per weight (low and
// high significand words, exponent, sign).
Result<std::uint64_t> resize_coeff_word_count_f64(const FilterCoeffsF64& c);
Result<CoeffWords> encode_resize_coeffs_f64(const FilterCoeffsF64& c);

// One axis of a Box downscale by a whole ratio of at least 2^23: a triple per
// output pixel and the single weight 1 / ratio.
Result<CoeffWords> encode_resize_compact_box_axis(std::uint32_t in_size, std::uint32_t out_size);

// Byte offset and size of the horizontal and of the vertical table in the
// bound arena buffer (offsets include the arena's base word).
struct CoeffRanges {
  std::uint64_t h_offset = 0, h_size = 0, v_offset = 0, v_size = 0;
  bool operator==(const CoeffRanges&) const = default;
};

// Encodes both tables, then appends them, horizontal first, each at the
// alignment (bytes); an encoding error leaves the arena unchanged.
Result<CoeffRanges> append_resize_coeff_ranges(WordArena& arena, std::uint64_t base_word,
                                               const FilterCoeffs& h, const FilterCoeffs& v,
                                               std::uint64_t alignment);
Result<CoeffRanges> append_resize_f64_coeff_ranges(WordArena& arena, std::uint64_t base_word,
                                                   const FilterCoeffsF64& h,
                                                   const FilterCoeffsF64& v,
                                                   std::uint64_t alignment);
// Two tables already encoded (one axis compact Box, say).
CoeffRanges append_resize_coeff_word_ranges(WordArena& arena, std::uint64_t base_word,
                                            std::span<const std::uint32_t> h,
                                            std::span<const std::uint32_t> v,
                                            std::uint64_t alignment);

// Appends the four words of an f64 weight (zero or normal): significand low
// and high words (implicit bit included), exponent so that |w| =
// significand × 2^e, sign; a zero of either sign is four zero words.
void push_f64_weight(CoeffWords& out, double w);

// Whether a float resize axis must be submitted in tiles.
bool gpu_f_resize_coefficients_need_tiles(const FilterCoeffsF64& c);

// The premultiply word of a byte resize.
bool gpu_resize_should_premultiply(std::uint32_t mode_code, std::optional<Mode> mode,
                                   ResampleFilter filter);

// Whether both fixed tables of a resize fit the shader limits.
bool gpu_resize_coefficients_are_safe(ResampleFilter filter, std::uint32_t src_w,
                                      std::uint32_t src_h, std::uint32_t dst_w,
                                      std::uint32_t dst_h);

}  // namespace quarne::compute::pool_gpu
