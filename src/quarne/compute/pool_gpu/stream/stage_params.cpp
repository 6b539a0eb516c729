/*
 * Computes what a streamed stage will dispatch, without creating any GPU object. Each builder
 * takes the sizes from the planned operation, checks that they can be indexed in 32 bits or fit
 * the device's limits, chooses a workgroup grid and lays out the parameter words. The position of
 * each word is a contract with the shader, so a change of order here needs the same change there.
 */
#include "quarne/compute/pool_gpu/stream/stage_params.h"

#include <optional>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/native/output_plans.h"
#include "quarne/compute/pool_gpu/native/paste.h"
#include "quarne/compute/pool_gpu/op_table.h"

namespace quarne::compute::pool_gpu::stream {

namespace {

// 2^32, one more than a 32-bit word can hold. Counts are compared with `>=` while still 64 bits
// wide, before they are narrowed.
constexpr std::uint64_t WORD_INDEX_LIMIT = 4'294'967'296;

// A mode without a byte layout should have been turned away during planning, so meeting one here
// is an internal error.
Result<std::uint8_t> planned_channels(Mode mode) {
  if (auto c = native_channels(mode)) return *c;
  return fail(ZudError::internal(
      common::format("GPU plan has no native channel layout for {}", mode_text(mode))));
}

Result<CheckedDims> input_dims(const PlannedOp& planned) {
  auto channels = planned_channels(planned.input_mode);
  if (!channels) return fail(channels.error());
  return CheckedDims::create(planned.input_width, planned.input_height, *channels);
}

// Rounds up: 17 items in groups of 16 need 2 groups. `b` must not be zero, and the quotient must
// fit 32 bits because the cast drops the rest.
std::uint32_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>((a + b - 1) / b);
}

}  // namespace

// Treats the image as a run of words folded into rows of up to 1024, whatever its pixel shape. A
// 100 × 100 RGB image has 30000 bytes, so 7500 words, 8 rows and 64 × 1 groups. Those rows have
// room for 8192 words, which is why the true count is passed too.
Result<StageDispatch> byte_stage_dispatch(const PlannedOp& planned, std::uint32_t max_groups) {
  auto dims = input_dims(planned);
  if (!dims) return fail(dims.error());
  // A partial last word counts as a whole one: 27 bytes take 7 words.
  const std::uint64_t words = (dims->byte_len + 3) / 4;
  if (words >= WORD_INDEX_LIMIT) return fail(ZudError::value("native shader index overflow"));
  const GpuByteStage* shader = gpu_op(planned.op).byte_stage;
  if (shader == nullptr) return fail(ZudError::internal("unrecognized native byte stage"));
  const std::uint32_t row = static_cast<std::uint32_t>(std::min<std::uint64_t>(words, BYTE_STAGE_ROW_WORDS));
  // `row` is zero only when there are no words; the test avoids dividing by it, and the grid then
  // comes out as 0 × 0.
  const std::uint32_t rows = row == 0 ? 0 : ceil_div(words, row);
  StageDispatch d{shader->variant, shader->file,
                  {row, rows, gpu_mode::BYTES, static_cast<std::uint32_t>(words)},
                  {ceil_div(row, 16), ceil_div(rows, 16)}};
  // Both the hook and its result are optional. The extra word must be added before the padding
  // below, so that it directly follows the four fixed words.
  if (shader->extra != nullptr)
    if (auto extra = shader->extra(planned.op)) d.params.push_back(*extra);
  // Fills the block up to its declared size with zeros. `resize` would also cut words off, so
  // `block_words` must cover those already pushed.
  if (shader->block_words != 0) d.params.resize(shader->block_words, 0);
  // A row has at most 1024 words, so x stays within 64 groups; y is what grows with the image.
  if (d.groups.x > max_groups || d.groups.y > max_groups)
    return fail(ZudError::value("native byte dispatch exceeds device limit"));
  return d;
}

// Needs the auxiliary plan as well as the operation, because the source's size is known only from
// that plan.
Result<StageDispatch> paste_stage_dispatch(const PlannedOp& planned, std::uint32_t max_groups) {
  const auto* paste = planned.op.get_if<op::Paste>();
  if (!paste) return fail(ZudError::internal("unrecognized native paste stage"));
  if (!planned.aux) return fail(ZudError::internal("GPU Paste source is missing from its plan"));
  auto dims = input_dims(planned);
  if (!dims) return fail(dims.error());
  const std::uint64_t words = (dims->byte_len + 3) / 4;
  if (words >= WORD_INDEX_LIMIT) return fail(ZudError::value("GPU paste byte indexing overflow"));
  auto groups = plan_extract_band_dispatch(static_cast<std::uint32_t>(dims->byte_len), 1, max_groups);
  if (!groups) return fail(groups.error());
  // The source size is the auxiliary plan's output size, after that image's own operations have
  // run, not the size it started with.
  const auto params = paste_param_words({.width = planned.input_width,
                                         .height = planned.input_height,
                                         .source_width = planned.aux->output_width,
                                         .source_height = planned.aux->output_height,
                                         .destination_pixels =
                                             static_cast<std::uint32_t>(dims->pixel_count),
                                         .word_count = static_cast<std::uint32_t>(words),
                                         .paste_x = paste->left,
                                         .paste_y = paste->top,
                                         .bytes_per_pixel = dims->channels});
  return StageDispatch{"__internal_stream_native_paste", "paste_native_bytes.wgsl",
                       std::vector<std::uint32_t>(params.begin(), params.end()), *groups};
}

Result<RgbBlurDispatch> rgb_blur_stage_dispatch(const PlannedOp& planned,
                                                const DeviceLimits& limits,
                                                std::uint64_t capacity_words) {
  const PipelineOp& op = planned.op;
  if (gpu_op(op).shader != GpuShader::Blur)
    return fail(ZudError::value("missing native RGB blur pass count"));
  const std::uint32_t passes = gpu_blur_passes(op);
  // The working buffers' capacity joins the device's limits, so the grid is chosen for the memory
  // the job really has.
  const NativeOutputLayout layout = plan_native_rgb_point_output(
      planned.input_width, planned.input_height,
      NativePlanLimits{limits.max_compute_workgroups_per_dimension,
                       limits.max_storage_buffer_binding_size, limits.max_buffer_size,
                       capacity_words});
  if (layout.kind == NativeGridKind::None)
    return fail(ZudError::value("native RGB blur dispatch exceeds device limits"));
  // The grid kind's numeric value is scaled by 16 into the flags word, so renumbering that enum
  // would change what the shader receives.
  RgbBlurDispatch d{{planned.input_width, planned.input_height, 2,
                     16 * static_cast<std::uint32_t>(layout.kind)},
                    {layout.workgroups_x, layout.workgroups_y},
                    passes};
  const auto blur = gpu_op_params(op);
  // Appended after the four fixed words, so the blur's own settings start at index 4.
  d.params.insert(d.params.end(), blur.begin(), blur.end());
  return d;
}

Result<StageDispatch> relocation_stage_dispatch(const PlannedOp& planned,
                                                std::uint32_t max_groups) {
  const PipelineOp& op = planned.op;
  const std::uint32_t w = planned.input_width;
  const std::uint32_t h = planned.input_height;
  // When the operation reports no output size, the input size stands.
  const auto out = op_output_dims(op, w, h).value_or(Dims{w, h});
  auto channels = planned_channels(planned.input_mode);
  if (!channels) return fail(channels.error());
  // Cases that set only an opcode send zero offsets and zero fill.
  std::uint32_t opcode = 0, dx = 0, dy = 0, fill = 0;
  if (op.is<op::Mirror>()) {
    opcode = 0;
  } else if (op.is<op::Flip>()) {
    opcode = 1;
  } else if (const auto* t = op.get_if<op::Transpose>()) {
    // The method's numeric value is the opcode itself. It shares 0 and 1 with mirror and flip, and
    // must stay clear of 7 and 8, used below.
    opcode = static_cast<std::uint32_t>(t->method);
  } else if (const auto* c = op.get_if<op::Crop>()) {
    // Only the box's corner is sent, as its extent is already in `out`: a box from (10, 20) to
    // (110, 70) gives offsets 10 and 20 and a 100 × 50 output.
    opcode = 7;
    dx = static_cast<std::uint32_t>(c->box.left);
    dy = static_cast<std::uint32_t>(c->box.upper);
  } else if (const auto* b = op.get_if<op::CropBorder>()) {
    opcode = 7;
    // A border crop is a crop with equal offsets: border 5 on 100 × 80 starts at (5, 5) and leaves
    // 90 × 70.
    dx = dy = static_cast<std::uint32_t>(b->border);
  } else if (const auto* e = op.get_if<op::Expand>()) {
    opcode = 8;
    // The output grows on both sides: border 5 turns 100 × 80 into 110 × 90, and `fill` is for the
    // added frame.
    dx = dy = static_cast<std::uint32_t>(e->border);
    fill = e->fill;
  } else {
    return fail(ZudError::internal("unrecognized native relocation"));
  }
  // Checks the destination, not the input, because an expand writes more bytes than it reads.
  auto dims = CheckedDims::create(out.first, out.second, *channels);
  if (!dims) return fail(dims.error());
  // Bytes are bounded here, not words, since the byte length itself is narrowed for the grid
  // below.
  if (dims->byte_len >= WORD_INDEX_LIMIT)
    return fail(ZudError::value("relocation native byte indexing overflow"));
  auto groups = plan_extract_band_dispatch(static_cast<std::uint32_t>(dims->byte_len), 1, max_groups);
  if (!groups) return fail(groups.error());
  return StageDispatch{"__internal_relocate_native_bytes",
                       "relocate_native_bytes.wgsl",
                       {w, h, out.first, out.second, *channels, opcode, dx, dy, fill},
                       *groups};
}

}  // namespace quarne::compute::pool_gpu::stream
