// Whether a resize of an "F", "I" or 16-bit grey image on the GPU would store
// exactly the words the CPU stores. Each proof replays, on the host and
// before any device work, the CPU's arithmetic and the shader's integer
// arithmetic (exact_arith.h) sample by sample, or checks a condition under
// which the two cannot differ. A proof never fails: any bound, any
// inconsistent table and any unexpected value answers "not proven".
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarne/compute/mod.h"
#include "quarne/ops/params.h"
#include "quarne/resample/filters.h"

namespace quarne::compute::pool_gpu {

// Replay bounds: output words per pass, taps per window, finite taps of the
// exact-sum replay, source pixels of the constant Thumbnail test, bytes of
// one f64 coefficient table of the exact-sum shader.
inline constexpr std::uint64_t PROOF_MAX_PASS_WORDS = 16'777'216;
inline constexpr std::uint64_t PROOF_MAX_WINDOW_TAPS = 16'777'216;
inline constexpr std::size_t PROOF_MAX_EXACT_SUM_TAPS = 32;
inline constexpr std::uint64_t PROOF_MAX_THUMBNAIL_PIXELS = 268'435'456;
inline constexpr std::uint64_t PROOF_MAX_F64_TABLE_BYTES = 134'217'728;

// Shader arithmetic chosen by a proof (the resize shaders' path marker).
enum class ResizeMarker : std::uint32_t {
  BoxHalf = 4,      // exact 2:1 Box
  Integer = 6,      // fixed-point integer sums (integer or dyadic proof)
  ExactF = 9,       // exact sum, one rounding to f32
  ExactLuma16 = 10, // exact sum, f32, then the 16-bit store
  ExactI = 11,      // exact sum rounded half away from zero
  OrderedF = 12,    // ordered double emulation
};

// One resize of 32-bit samples (f32 or i32 bits), row-major.
struct ResizeCase {
  std::span<const std::uint32_t> words;
  std::uint32_t width = 0, height = 0;
  std::uint32_t target_width = 0, target_height = 0;
  ResampleFilter filter = ResampleFilter::Bilinear;
};

// One output sample of a pass over a width x height buffer: output index
// along the axis, orthogonal index across it. None when not proven.
std::optional<std::uint32_t> gpu_f_resize_f64_sample_bits(
    std::span<const std::uint32_t> words, std::uint32_t width, std::uint32_t height,
    const resample::FilterCoeffsF64& c, bool horizontal, std::size_t index, std::size_t ortho);
std::optional<std::uint32_t> gpu_f_resize_f64_ordered_sample_bits(
    std::span<const std::uint32_t> words, std::uint32_t width, std::uint32_t height,
    const resample::FilterCoeffsF64& c, bool horizontal, std::size_t index, std::size_t ortho);
std::optional<std::uint32_t> gpu_i_resize_f64_sample_bits(
    std::span<const std::uint32_t> words, std::uint32_t width, std::uint32_t height,
    const resample::FilterCoeffsF64& c, bool horizontal, std::size_t index, std::size_t ortho);
std::optional<std::uint16_t> gpu_luma16_f64_sample(std::span<const std::uint16_t> samples,
                                                   std::uint32_t width, std::uint32_t height,
                                                   const resample::FilterCoeffsF64& c,
                                                   bool horizontal, std::size_t index,
                                                   std::size_t ortho);

// Whole passes: the output words in row-major order, or none.
using ProofWords = std::optional<std::vector<std::uint32_t>>;
ProofWords gpu_f_resize_f64_pass_bits(std::span<const std::uint32_t> words, std::uint32_t width,
                                      std::uint32_t height, const resample::FilterCoeffsF64& c,
                                      bool horizontal);
ProofWords gpu_f_resize_f64_ordered_pass_bits(std::span<const std::uint32_t> words,
                                              std::uint32_t width, std::uint32_t height,
                                              const resample::FilterCoeffsF64& c,
                                              bool horizontal);
ProofWords gpu_i_resize_f64_pass_bits(std::span<const std::uint32_t> words, std::uint32_t width,
                                      std::uint32_t height, const resample::FilterCoeffsF64& c,
                                      bool horizontal);

// Whole-resize proofs.
bool gpu_f_resize_f64_is_exact(const ResizeCase& r);
bool gpu_f_resize_ordered_is_exact(const ResizeCase& r);
bool gpu_i_resize_f64_is_exact(const ResizeCase& r);
bool gpu_luma16_resize_f64_is_exact(std::span<const std::uint16_t> samples, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t target_width,
                                    std::uint32_t target_height, ResampleFilter filter,
                                    std::optional<std::string_view> mode);
bool gpu_f_resize_integer_is_exact(const ResizeCase& r);
bool gpu_f_resize_dyadic_is_exact(const ResizeCase& r);
bool gpu_f_resize_box_half_is_exact(const ResizeCase& r);

// Whether a Thumbnail to (target_width, target_height) of a constant F image
// stores the constant.
bool gpu_f_thumbnail_constant_is_exact(std::span<const std::uint32_t> words,
                                       std::uint32_t width, std::uint32_t height,
                                       std::uint32_t target_width, std::uint32_t target_height);

// The marker that proves a filtered resize of the mode ("F", "I" or the
// I;16 family; 16-bit samples come as words holding one sample each), in
// the order the batch entry tries the proofs; none when no proof holds.
std::optional<ResizeMarker> gpu_typed_resize_marker(const ResizeCase& r,
                                                    std::optional<std::string_view> mode);

// Host-control reason of a resize no proof covers.
inline constexpr std::string_view TYPED_RESIZE_NOT_PROVEN =
    "Resize typed ordered arithmetic or coefficient storage is not proven";

// Whether the pool takes the operation to its typed-resize admission.
bool gpu_typed_resize_candidate(const PipelineOp& op);

// Why a batch holding a filtered Resize of an "F", "I" or 16-bit grey image
// cannot run on the device: the host-control reason when no proof covers
// it, none when a proof does (or the batch holds no such resize). Writes a
// debug record with the decision.
std::optional<std::string> gpu_typed_resize_refusal(std::span<const PipelineOp> ops,
                                                    const raster::DynamicImage& image,
                                                    const ModeText& mode);

}  // namespace quarne::compute::pool_gpu
