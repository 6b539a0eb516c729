// What the GPU host knows about one operation, written once in the unit of
// its family (pool_gpu/ops/): which shader of the single-chunk road takes
// it, for which parameters that shader gives the CPU's bytes, the uniform
// words it reads, what it does to the batch's mode, how many dispatches it
// costs, and the few per-kind facts the road's admission asks. Every kind has a row;
// an operation the road has no shader for says so (GpuShader::None).
// Decisions that read an operation's parameters, the image or the batch
// around it stay with the files that make them; rows hold what the kind
// alone decides.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarne/error.h"
#include "quarne/ops/params.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu {

// How the single-chunk road runs an operation.
enum class GpuShader : std::uint8_t {
  None,         // no shader: the host computes it
  Plain,        // its registered shader on the transport words
  Filter,       // a neighbourhood filter: one dispatch on the transport words
  Blur,         // horizontal box passes, then as many vertical ones
  Table,        // a table in the lookup arena
  Histogram,    // gather, table and remap passes over the histogram buffer
  SecondImage,  // combines the image with a second one
  Draw,         // drawn by the host on a canvas at the start of a batch
};

// What an operation does to the batch's mode.
enum class GpuModeEffect : std::uint8_t {
  Keeps,
  Target,    // the mode its `target` names (a conversion, merge or colour table)
  Grey,      // leaves grey samples
  Rgb,       // leaves RGB triples
  PutAlpha,  // gives grey an alpha and every colour source RGBA
};

struct ParamWordsInput;

// Appends an operation's uniform words after the four header words where
// they depend on the batch (its size, mode, layout or second image), and may
// set a header word (param_words.h).
using GpuWordsFn = Result<void> (*)(const PipelineOp& op, const ParamWordsInput& in,
                                    std::vector<std::uint32_t>& words);

// The operation's own uniform words, read from its parameters alone.
using GpuParamsFn = void (*)(const PipelineOp& op, std::vector<std::uint32_t>& words);

// Whether its shader reproduces the CPU's bytes for the operation's parameters.
using GpuContractFn = bool (*)(const PipelineOp& op);

// The target mode of a Target row, or none where the operation keeps the mode.
using GpuTargetFn = std::optional<Mode> (*)(const PipelineOp& op);

// Per-kind facts of the road's admission, as bits of GpuOp::flags.
enum GpuOpFlag : std::uint16_t {
  // Leaves packed grey samples (four a word), which only the readback reads:
  // it can only end a batch.
  GPU_ENDS_PACKED_LUMA = 1u << 0,
  // The host computes it on alpha images through RGB, which sets alpha to
  // 255; its shader keeps alpha, so alpha images stay on the host.
  GPU_NOT_ON_ALPHA = 1u << 1,
  // Its shader reads grey bytes only (8-bit L storage).
  GPU_GREY_STORAGE_ONLY = 1u << 2,
  // Its shader reads RGB triples only (8-bit RGB storage).
  GPU_RGB_STORAGE_ONLY = 1u << 3,
  // Geometry that moves whole pixels without resampling.
  GPU_MOVES_PIXELS = 1u << 4,
  // Admitted by the pool's `supports` whatever the safety table says, and
  // decided per batch (filters, transforms, boxed resizes).
  GPU_DECIDED_PER_BATCH = 1u << 6,
  // Centres on the mean of the image it receives, which the host knows only
  // for the batch's input.
  GPU_READS_INPUT_MEAN = 1u << 7,
  // Normalisation turns it into the resize the road runs.
  GPU_BECOMES_RESIZE = 1u << 8,
  // Runs as the resize passes: horizontal, then vertical.
  GPU_RESIZE_PASSES = 1u << 9,
  // Leaves another mode than its input's, which the batch's later
  // operations are not planned for: it can only end a batch.
  GPU_CHANGES_MODE = 1u << 10,
};

// The streaming road's native byte stage: one shader over the image's bytes
// as whole words.
struct GpuByteStage {
  std::string_view variant;
  std::string_view file;
  // The word after the four layout words, where the shader reads one.
  std::optional<std::uint32_t> (*extra)(const PipelineOp& op) = nullptr;
  // The parameter block's length where the shader reads a longer one than
  // its words fill (zeros pad it).
  std::uint8_t block_words = 0;
};

struct GpuOp {
  OpKind kind;
  GpuShader shader = GpuShader::None;
  GpuModeEffect effect = GpuModeEffect::Keeps;
  GpuTargetFn target = nullptr;  // Target rows only
  // Dispatches of the road when the count does not depend on parameters;
  // the planner computes the others (Resize, the blurs, Pad).
  std::uint8_t dispatches = 1;
  // Uniform words of its shader where they are a fixed block; zero where
  // they are the four header words and its parameter words (and
  // the mean byte of an operation that reads the input's mean).
  std::uint8_t uniform_words = 0;
  // Its words in the batch's context; none: its parameter words.
  GpuWordsFn words = nullptr;
  std::uint16_t flags = 0;
  const GpuByteStage* byte_stage = nullptr;  // none: no native byte stage
  GpuParamsFn params = nullptr;              // none: no words of its own
  GpuContractFn contract = nullptr;          // none: every parameter set

  constexpr bool has(GpuOpFlag f) const { return (flags & f) != 0; }
};

// The rows of each family, defined in the family's own unit.
std::span<const GpuOp> point_gpu_ops();
std::span<const GpuOp> filter_gpu_ops();
std::span<const GpuOp> geometry_gpu_ops();
std::span<const GpuOp> two_image_gpu_ops();
std::span<const GpuOp> draw_gpu_ops();

// Every row of every family.
std::span<const GpuOp* const> gpu_ops();

// The row of kind; every kind has one (an internal error otherwise).
const GpuOp& gpu_op(OpKind kind);
inline const GpuOp& gpu_op(const PipelineOp& op) { return gpu_op(op.kind()); }

// Appends the words the row's parameter writer gives for op (none where it
// has no writer); gpu_op_params returns them alone.
void gpu_append_params(const PipelineOp& op, std::vector<std::uint32_t>& words);
std::vector<std::uint32_t> gpu_op_params(const PipelineOp& op);

// Whether the row's shader gives the CPU's bytes for op's parameters.
bool gpu_contract_holds(const PipelineOp& op);

// The box passes of a Blur row, each a horizontal and a vertical dispatch:
// three for the Gaussian, one for the box blur, the separable blur's own
// count (none leaves the image as it is); zero for any other row.
std::uint32_t gpu_blur_passes(const PipelineOp& op);

// The row's effect on the mode, with a Target row's target resolved for op.
struct GpuModeStep {
  GpuModeEffect effect = GpuModeEffect::Keeps;
  std::optional<Mode> target{};  // Target rows: the target, if it changes the mode
};
GpuModeStep gpu_mode_step(const PipelineOp& op);

}  // namespace quarne::compute::pool_gpu
