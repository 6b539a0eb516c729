// Whether a resize of an "F", "I" or 16-bit grey image on the GPU would store
// exactly the words the CPU stores. Each proof replays, on the host and
// before any device work, the CPU's arithmetic and the shader's integer
// arithmetic (exact_arith.h) sample by sample, or checks a condition under
// which the two cannot differ. A proof never fails: any bound, any
// inconsistent table and any unexpected value answers "not proven".
// Single resizes and their passes live in resize_proofs.cpp, the walks over
// whole batches, their facts and markers in resize_batch_proofs.cpp.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarne/compute/mod.h"
#include "quarne/mode.h"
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
// Smallest whole ratio of a compact Box axis.
inline constexpr std::uint64_t COMPACT_BOX_MIN_RATIO = 8'388'608;

// Shader arithmetic chosen by a proof (the resize shaders' path marker).
enum class ResizeMarker : std::uint32_t {
  Constant = 2,     // constant image: the constant's bits are stored
  BoxCopy = 3,      // Box upscale: one unit tap per output
  BoxHalf = 4,      // exact 2:1 Box
  SameSize = 5,     // identity copy
  Integer = 6,      // fixed-point integer sums (integer or dyadic proof)
  ExactF = 9,       // exact sum, one rounding to f32
  ExactLuma16 = 10, // exact sum, f32, then the 16-bit store
  ExactI = 11,      // exact sum rounded half away from zero
  Nearest = 7,      // one-tap word copy
  OrderedF = 12,    // ordered double emulation
  CompactBox = 13,  // ordered double emulation over compact Box rows
};

// One resize of 32-bit samples (f32 or i32 bits), row-major.
struct ResizeCase {
  std::span<const std::uint32_t> words;
  std::uint32_t width = 0, height = 0;
  std::uint32_t target_width = 0, target_height = 0;
  ResampleFilter filter = ResampleFilter::Bilinear;
};

// The arithmetic a replay of 32-bit words follows: the "F" exact sum with
// one rounding, the "F" ordered double sum, or the "I" integer sum.
enum class WordReplay { Exact, Ordered, Integer };

// One output sample of a pass over a width x height buffer: output index
// along the axis, orthogonal index across it. None when not proven.
std::optional<std::uint32_t> gpu_resize_f64_sample_bits(
    WordReplay how, std::span<const std::uint32_t> words, std::uint32_t width,
    std::uint32_t height, const resample::FilterCoeffsF64& c, bool horizontal, std::size_t index,
    std::size_t ortho);
std::optional<std::uint16_t> gpu_luma16_f64_sample(std::span<const std::uint16_t> samples,
                                                   std::uint32_t width, std::uint32_t height,
                                                   const resample::FilterCoeffsF64& c,
                                                   bool horizontal, std::size_t index,
                                                   std::size_t ortho);

// Whole passes: the output words in row-major order, or none.
using ProofWords = std::optional<std::vector<std::uint32_t>>;
ProofWords gpu_resize_f64_pass_bits(WordReplay how, std::span<const std::uint32_t> words,
                                    std::uint32_t width, std::uint32_t height,
                                    const resample::FilterCoeffsF64& c, bool horizontal);

// A nearest pass over a one-tap fixed table: each output copies its source
// word unchanged (NaN payloads and signed zeros included).
ProofWords gpu_f_resize_nearest_pass_words(std::span<const std::uint32_t> words,
                                           std::uint32_t width, std::uint32_t height,
                                           const resample::FilterCoeffs& table, bool horizontal);

// One output sample and one pass of a Box axis whose `axis_length` source
// samples reduce by a whole ratio of at least COMPACT_BOX_MIN_RATIO to
// `outputs`: the ordered replay with the single weight 1 / ratio.
std::optional<std::uint32_t> gpu_f_resize_compact_box_sample_bits(
    std::span<const std::uint32_t> words, std::uint32_t width, std::uint32_t height,
    std::uint32_t axis_length, std::uint32_t outputs, bool horizontal, std::size_t index,
    std::size_t ortho);
ProofWords gpu_f_resize_compact_box_pass_bits(std::span<const std::uint32_t> words,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint32_t axis_length, std::uint32_t outputs,
                                              bool horizontal);

// Whether the CPU shrinks this F resize vertically first (a tall image);
// the shader's passes match it only once the resize is split in two.
bool gpu_f_resize_vertical_first(std::uint32_t width, std::uint32_t height,
                                 std::uint32_t target_width, std::uint32_t target_height);

// The words of an F resize replayed in the shader's pass order (a changed
// width, then a changed height) with the exact-sum arithmetic (tables
// bounded to what its shader binds) or the ordered one; none when any
// sample is not proven, and for the integer arithmetic.
ProofWords gpu_f_resize_replay_words(std::span<const std::uint32_t> words, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t target_width,
                                     std::uint32_t target_height, ResampleFilter filter,
                                     WordReplay kind);

// Whole-resize proofs. The F ones take no resize the CPU runs vertically
// first: such a resize is proven as its two halves.
bool gpu_f_resize_f64_is_exact(const ResizeCase& r);
bool gpu_f_resize_ordered_is_exact(const ResizeCase& r);
bool gpu_i_resize_f64_is_exact(const ResizeCase& r);
bool gpu_luma16_resize_f64_is_exact(std::span<const std::uint16_t> samples, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t target_width,
                                    std::uint32_t target_height, ResampleFilter filter,
                                    std::optional<Mode> mode);
bool gpu_f_resize_integer_is_exact(const ResizeCase& r);
bool gpu_f_resize_dyadic_is_exact(const ResizeCase& r);
bool gpu_f_resize_box_half_is_exact(const ResizeCase& r);
// A Box resize with exactly one compact axis.
bool gpu_f_resize_compact_box_is_exact(const ResizeCase& r);

// Whether F words are one finite value other than -0.0, which the CPU's
// float resize stores unchanged whatever the filter.
bool gpu_f_words_are_constant(std::span<const std::uint32_t> words);

// Steps of the dyadic and 2:1 Box proofs that the batch walk shares: the
// samples of every buffer a batch resizes (the source and each PutData),
// and its resizes with the size each one starts from.
using SampleBuffers = std::span<const std::span<const std::uint32_t>>;
struct ResizeStep {
  std::uint32_t width = 0, height = 0;
  std::uint32_t target_width = 0, target_height = 0;
  ResampleFilter filter = ResampleFilter::Bilinear;
  bool constant_input = false;  // the words it reads are constant
};
// Spread between the largest and smallest exponent of dyadic samples
// (+0.0 or powers of two of one sign, at least one nonzero); none otherwise.
std::optional<int> gpu_f_dyadic_spread(SampleBuffers buffers);
// One resize of one or two taps per output, or Box resizes of power-of-two
// windows, whose sums stay exact with the given spread.
bool gpu_f_resize_dyadic_steps_are_exact(std::span<const ResizeStep> steps, int spread);
// Finite samples other than -0.0, nonzero ones of magnitude 2^-20 or more
// and of one sign.
bool gpu_f_box_half_samples_ok(SampleBuffers buffers);
// Each axis kept or halved, not both kept.
bool gpu_f_box_half_halves(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                           std::uint32_t target_height);

// Whether a Thumbnail to (target_width, target_height) of a constant F image
// stores the constant.
bool gpu_f_thumbnail_constant_is_exact(std::span<const std::uint32_t> words,
                                       std::uint32_t width, std::uint32_t height,
                                       std::uint32_t target_width, std::uint32_t target_height);

// ---- whole batches ---------------------------------------------------------

// The f64 replay of a whole F batch: filtered and nearest Resizes, PutData
// of F samples, and the operations that only move words (Crop, Transpose,
// Flip, Mirror, CropBorder, Offset, Duplicate). Proven when every step
// replays and a filtered Resize changes a size.
bool gpu_f_resize_f64_is_exact(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                               const ModeText& mode);
// The words that replay leaves (the CPU's result of the batch), or none.
ProofWords gpu_f_batch_replay_words(std::span<const PipelineOp> ops,
                                    const raster::DynamicImage& image, const ModeText& mode);

// PutData operations of F samples followed by one filtered Pad: its resize
// to the contained size replays exactly (a contained size equal to the
// source's is not proven here).
bool gpu_f_pad_f64_is_exact(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                            const ModeText& mode);

// What the batch entry knows about the float and 16-bit resizes of a batch
// before any device work. The first six are the facts that exempt a typed
// Resize from host control; the rest say which replay set `replay`.
struct TypedResizeFacts {
  bool uniform_float = false;      // constant F image, filtered Resizes or one Pad
  std::uint32_t constant_bits = 0; // the constant, with uniform_float
  bool box_upscale_chain = false;  // F PutData and Box upscales only
  bool same_size = false;          // one F Resize to the image's own size
  bool box_half = false;           // the 2:1 Box proof
  bool integer = false;            // the integer proof or its dyadic fallback
  bool integer_sums = false;       // ... the integer proof: partial sums within 2^53
  bool replay = false;             // a replay proof
  bool float_pad = false;          // ... the float Pad proof
  bool f64 = false;                // ... a replay of exact sums (F, I;16 or I)
  bool compact_box = false;        // ... the compact Box proof
  bool ordered = false;            // ... the compact Box or the ordered proof
  bool any() const {
    return uniform_float || box_upscale_chain || same_size || box_half || integer || replay;
  }
};
TypedResizeFacts gpu_typed_resize_facts(std::span<const PipelineOp> ops,
                                        const raster::DynamicImage& image, const ModeText& mode);

// The facts of one batch on one image, worked out at the first question and
// then answered from memory: the checks before the device and the road
// share one replay. The operations, image and mode must outlive it.
class TypedResizeFactsOnce {
 public:
  TypedResizeFactsOnce(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                       const ModeText& mode)
      : ops_(ops), image_(image), mode_(mode) {}
  const TypedResizeFacts& get() {
    if (!facts_) facts_ = gpu_typed_resize_facts(ops_, image_, mode_);
    return *facts_;
  }
  // Whether these are the facts of `ops` on `image`.
  bool of(std::span<const PipelineOp> ops, const raster::DynamicImage& image) const {
    return ops.data() == ops_.data() && ops.size() == ops_.size() && &image == &image_;
  }

 private:
  std::span<const PipelineOp> ops_;
  const raster::DynamicImage& image_;
  const ModeText& mode_;
  std::optional<TypedResizeFacts> facts_;
};

// The marker (pass code) of a Resize of a width x height input in a batch
// with these facts; none for a byte image, whose premultiply word decides.
std::optional<ResizeMarker> gpu_resize_pass_marker(const op::Resize& r, std::uint32_t width,
                                                   std::uint32_t height,
                                                   const TypedResizeFacts& facts,
                                                   bool luma16_storage, const ModeText& mode);

// The marker the resize shaders run this Resize with: the pass marker, except
// the integer sums where only the dyadic proof holds (the shaders' sums are
// 64 bits wide, which only the integer proof bounds) and f64 tables that
// need tiles; none when the Resize must stay off the device.
std::optional<ResizeMarker> gpu_resize_shader_marker(const op::Resize& r, std::uint32_t width,
                                                     std::uint32_t height,
                                                     const TypedResizeFacts& facts,
                                                     bool luma16_storage, const ModeText& mode);

// The marker of the resize passes of a filtered Pad of an "F" image whose
// float Pad proof holds (exact sums), on a canvas of zeros; none otherwise.
std::optional<ResizeMarker> gpu_pad_shader_marker(const PipelineOp& op, std::uint32_t width,
                                                  std::uint32_t height,
                                                  const TypedResizeFacts& facts,
                                                  const ModeText& mode);

// The kernel and support of a typed resize's f64 tables, as the CPU builds
// them: its float kernels for "F" and "I", the resampler's for 16-bit grey.
resample::FilterSpec gpu_typed_resize_filter_spec(ResampleFilter f, bool luma16_storage);

// Whether a batch with these facts gives its typed resizes f64 coefficient
// words: an exact-sum replay or an ordered proof holds, so every marker its
// resizes take reads them (or reads only the first tap and tap count, which
// both word formats share).
inline bool gpu_typed_resize_reads_f64(const TypedResizeFacts& f) { return f.f64 || f.ordered; }

// Whether the shaders read f64 coefficient words under the marker (the
// fixed-point words otherwise).
bool gpu_resize_marker_reads_f64(ResizeMarker m);

// The marker that proves a filtered resize of the mode ("F", "I" or the
// I;16 family; 16-bit samples come as words holding one sample each), in
// the order the batch entry tries the proofs; none when no proof holds.
std::optional<ResizeMarker> gpu_typed_resize_marker(const ResizeCase& r,
                                                    std::optional<Mode> mode);

// Host-control reason of a resize no proof covers.
inline constexpr std::string_view TYPED_RESIZE_NOT_PROVEN =
    "Resize typed ordered arithmetic or coefficient storage is not proven";

// Whether the pool takes the operation to its typed-resize admission.
bool gpu_typed_resize_candidate(const PipelineOp& op);

// Why a batch holding a filtered Resize of an "F", "I" or 16-bit grey image
// cannot run on the device: the host-control reason when no proof covers
// it, none when a proof does (or the batch holds no such resize). Writes a
// debug record with the decision. `known` carries the batch's facts when
// the caller has them.
std::optional<std::string> gpu_typed_resize_refusal(std::span<const PipelineOp> ops,
                                                    const raster::DynamicImage& image,
                                                    const ModeText& mode,
                                                    TypedResizeFactsOnce* known = nullptr);

namespace testing {
// How many times this thread worked out a batch's typed resize facts, each
// running the proofs (tests only).
std::uint64_t typed_resize_proofs_on_this_thread();
}  // namespace testing

}  // namespace quarne::compute::pool_gpu
