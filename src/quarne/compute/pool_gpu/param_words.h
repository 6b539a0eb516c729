// The uniform words a prepared operation's shader reads: a four-word header
// (width, height, transport mode code, flags), the operation's own words and
// two trailing words holding the dispatch extent. Pure: no device, no state.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarne/compute/pool_gpu/prepare_variant.h"
#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

struct TypedResizeFacts;

struct ParamWordsInput {
  std::uint32_t width = 0;  // the running size before the operation
  std::uint32_t height = 0;
  std::uint32_t out_width = 0;  // after it: the dispatch extent
  std::uint32_t out_height = 0;
  std::uint32_t mode_code = 0;  // running transport mode code
  std::optional<Mode> mode{};
  // The operation's second image: the mask of Autocontrast or masked Equalize.
  const raster::DynamicImage* second = nullptr;
  // The mean byte a Contrast centres on, proven by the batch's preflight.
  std::optional<std::uint8_t> contrast_midpoint{};
  // The packed and native layouts the batch proved, and the adapter's limit
  // on workgroups per dimension their grids are planned for.
  GpuLayoutFacts facts{};
  std::uint32_t max_workgroups = 65'535;
  // A native Expand has its output plan; the extent words then carry the
  // plan's row of invocations and its word count.
  bool expand_plan = false;
  // Grid kinds of the packed RGB and LA output plans, when present.
  std::optional<std::uint32_t> rgb_plan_kind{};
  std::optional<std::uint32_t> la_plan_kind{};
  // A native Cover's resize writes the packed output plan the batch carries.
  bool cover_plan = false;
  // The proofs' facts of the batch's "F" resizes, which choose their markers.
  const TypedResizeFacts* typed_resize = nullptr;
};

// The channel word of the resize passes: the bands of L, LA and RGB words;
// every other code is filtered as four bytes.
std::uint32_t gpu_resize_channels(std::uint32_t mode_code);

// A double's single-precision bits, narrowed with IEEE overflow to infinity.
std::uint32_t gpu_f32_word(double v);

// A factor as a single, or 0.0 when it or its single is not finite.
std::uint32_t gpu_factor_word(double f);

// 16.16 fixed point as the nearest-neighbour affine shader reads it:
// floor(v × 65536 + 0.5) saturated to 64 bits (NaN gives 0), low 32 bits kept.
std::uint32_t gpu_fixed_16_16(double v);

// Whether a Transform samples per-pixel geometry from the second-image arena
// instead of evaluating its map in the shader: a projective (non-affine)
// method whose uniform evaluation is not proven exact for the mode and the
// w × h source. Preparation and encoding both ask this, so an operation is
// always encoded as it was prepared.
bool gpu_transform_uses_geometry(const PipelineOp& op, std::optional<Mode> mode,
                                 std::uint32_t w, std::uint32_t h);
// The same for operation i of a chunk, as the batch's road decided it when
// `known` holds one flag per operation (batch_road.h), else worked out here.
bool gpu_transform_uses_geometry(std::span<const std::uint8_t> known, std::size_t i,
                                 const PipelineOp& op, std::optional<Mode> mode,
                                 std::uint32_t w, std::uint32_t h);

// The words of one operation on the plain layouts: the header, the words
// its row's writer appends (its parameter words where it has none), the
// layout's header changes and the dispatch extent.
Result<std::vector<std::uint32_t>> gpu_param_words(const PipelineOp& op,
                                                   const ParamWordsInput& in);

// The writers the operations' rows name: each appends the operation's own
// words after the four header words, and may set a header word.
Result<void> gpu_transpose_words(const PipelineOp& op, const ParamWordsInput& in,
                                 std::vector<std::uint32_t>& w);
Result<void> gpu_reduce_words(const PipelineOp& op, const ParamWordsInput& in,
                              std::vector<std::uint32_t>& w);
Result<void> gpu_autocontrast_words(const PipelineOp& op, const ParamWordsInput& in,
                                    std::vector<std::uint32_t>& w);
Result<void> gpu_equalize_masked_words(const PipelineOp& op, const ParamWordsInput& in,
                                       std::vector<std::uint32_t>& w);
Result<void> gpu_color_lut_words(const PipelineOp& op, const ParamWordsInput& in,
                                 std::vector<std::uint32_t>& w);
Result<void> gpu_resize_words(const PipelineOp& op, const ParamWordsInput& in,
                              std::vector<std::uint32_t>& w);
Result<void> gpu_resize_box_words(const PipelineOp& op, const ParamWordsInput& in,
                                  std::vector<std::uint32_t>& w);
Result<void> gpu_fit_words(const PipelineOp& op, const ParamWordsInput& in,
                           std::vector<std::uint32_t>& w);
Result<void> gpu_pad_words(const PipelineOp& op, const ParamWordsInput& in,
                           std::vector<std::uint32_t>& w);
Result<void> gpu_transform_words(const PipelineOp& op, const ParamWordsInput& in,
                                 std::vector<std::uint32_t>& w);
Result<void> gpu_paste_words(const PipelineOp& op, const ParamWordsInput& in,
                             std::vector<std::uint32_t>& w);
Result<void> gpu_contrast_words(const PipelineOp& op, const ParamWordsInput& in,
                                std::vector<std::uint32_t>& w);

}  // namespace quarne::compute::pool_gpu
