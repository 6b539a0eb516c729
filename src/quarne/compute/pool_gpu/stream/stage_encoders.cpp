/*
 * Turns a planned operation into recorded GPU commands. Each encoder first asks for the
 * operation's shader, parameter words and workgroup grid, so a refused plan leaves the command
 * encoder untouched. The image then goes from one working buffer to the other, and the returned
 * parity says where it landed; the next stage must be given that value. Parameter buffers and bind
 * groups move into the frame's keep, which has to outlive the recorded commands.
 */
#include "quarne/compute/pool_gpu/stream/stage_encoders.h"

#include <initializer_list>
#include <span>

#include "common/format.h"
#include "quarne/compute/pool_gpu/coverage.h"
#include "quarne/compute/pool_gpu/native/frame.h"
#include "quarne/compute/pool_gpu/shaders.h"
#include "quarne/compute/pool_gpu/stream/stage_params.h"

namespace quarne::compute::pool_gpu::stream {

namespace {

// Initialised by position: parameter buffer, bind group, compute pass.
struct StageLabels {
  std::string_view params;
  std::string_view bind;
  std::string_view pass;
};

constexpr StageLabels BYTE_LABELS{"gpu_stream_byte_params", "gpu_stream_byte_bind",
                                  "gpu_stream_native_bytes"};
constexpr StageLabels PASTE_LABELS{"gpu_stream_paste_params", "gpu_stream_paste_bind",
                                   "gpu_stream_paste"};
constexpr StageLabels RELOCATION_LABELS{"gpu_stream_relocation_params",
                                        "gpu_stream_relocation_bind", "gpu_stream_relocation"};
constexpr StageLabels RGB_BLUR_LABELS{"gpu_stream_rgb_blur_params", "gpu_stream_rgb_blur_bind",
                                      "gpu_stream_rgb_blur"};

// The source is looked up by file name, while the pipeline is resolved by variant and file
// together. A missing file is an internal error because the caller's image cannot cause it.
Result<std::shared_ptr<const CachedPipeline>> stage_pipeline(GpuInner& gpu,
                                                             std::string_view variant,
                                                             std::string_view file) {
  const auto source = embedded_shader(file);
  if (!source)
    return fail(ZudError::internal(
        common::format("GPU shader {} is not embedded in the module", file)));
  return gpu.resolve_pipeline(variant, file, *source);
}

// A parameter buffer of exactly the block's words, written through the queue.
Result<GpuBuffer*> stage_params(StageFrame& f, std::string_view label,
                                std::span<const std::uint32_t> words) {
  // Four bytes a word: the nine words of a relocation make a 36-byte buffer.
  const std::uint64_t size = 4 * std::uint64_t{words.size()};
  BufferPtr b = f.gpu.device().create_buffer(label, size, USAGE_PARAMS);
  if (!b)
    return fail(ZudError::value(
        common::format("GPU buffer creation failed: \"{}\" of {} bytes", label, size)));
  // Queue writes take effect before commands submitted later, so each stage gets a buffer of its
  // own. Two stages sharing one would both see the words written last.
  f.gpu.device().write_buffer(*b, 0, native_param_bytes(words));
  // Taken before the move empties `b`. The keep then owns the buffer, and the pointer is good for
  // as long as the keep is.
  GpuBuffer* raw = b.get();
  f.keep.buffers.push_back(std::move(b));
  return raw;
}

// Binds the buffers in order (each over its whole size), records coverage
// and one dispatch of x × y workgroups.
Result<void> record(StageFrame& f, const CachedPipeline& pipe, const StageLabels& labels,
                    std::initializer_list<GpuBuffer*> bound, std::uint32_t x, std::uint32_t y) {
  std::vector<BufferBinding> bindings;
  bindings.reserve(bound.size());
  for (GpuBuffer* b : bound) bindings.push_back({b, 0, b->size()});
  ObjectPtr group = f.gpu.device().create_bind_group(labels.bind, *pipe.bind_group_layout, bindings);
  if (!group) return fail(ZudError::value("GPU bind group creation failed"));
  // The count is widened before multiplying, so a large grid cannot wrap at 32 bits.
  record_gpu_shader_dispatch(pipe.variant, pipe.shader_file, std::uint64_t{x} * y);
  f.encoder.dispatch(*pipe.pipeline, *group, x, y, 1, labels.pass);
  f.keep.objects.push_back(std::move(group));
  return {};
}

// These two must stay complements: they keep one buffer from being bound as both input and output
// of a dispatch.
GpuBuffer& current(StageFrame& f, bool parity) { return parity ? f.a : f.b; }
GpuBuffer& other(StageFrame& f, bool parity) { return parity ? f.b : f.a; }

// One dispatch of a planned stage: pipeline, parameters, bindings (the
// current image, the operand if any, the other buffer, the parameters).
Result<bool> record_single(StageFrame& f, const StageDispatch& d, const StageLabels& labels,
                           GpuBuffer* operand, bool parity) {
  // Pipeline and parameters come before any recording, so a failure in either adds no command.
  auto pipe = stage_pipeline(f.gpu, d.variant, d.shader_file);
  if (!pipe) return fail(pipe.error());
  auto params = stage_params(f, labels.params, d.params);
  if (!params) return fail(params.error());
  GpuBuffer* in = &current(f, parity);
  GpuBuffer* out = &other(f, parity);
  // An operand sits between input and output, moving the output and the parameters one binding
  // further on. The shader's binding list has to match the form used.
  auto done = operand ? record(f, **pipe, labels, {in, operand, out, *params}, d.groups.x,
                               d.groups.y)
                      : record(f, **pipe, labels, {in, out, *params}, d.groups.x, d.groups.y);
  if (!done) return fail(done.error());
  return !parity;
}

}  // namespace

// A null `aux` selects the three-buffer binding, for operations that read one image.
Result<bool> encode_byte_stage(StageFrame& f, const PlannedOp& planned, GpuBuffer* aux,
                               bool parity) {
  auto d = byte_stage_dispatch(planned, f.gpu.device().limits().max_compute_workgroups_per_dimension);
  if (!d) return fail(d.error());
  return record_single(f, *d, BYTE_LABELS, aux, parity);
}

// Takes `aux` by reference because a paste has a second image in every case, so the four-buffer
// binding is always used.
Result<bool> encode_paste_stage(StageFrame& f, const PlannedOp& planned, GpuBuffer& aux,
                                bool parity) {
  auto d =
      paste_stage_dispatch(planned, f.gpu.device().limits().max_compute_workgroups_per_dimension);
  if (!d) return fail(d.error());
  return record_single(f, *d, PASTE_LABELS, &aux, parity);
}

// Needs no operand: offsets and fill travel in the parameter words. The output may differ in size
// from the input, as after a crop, so later stages must use the new dimensions.
Result<bool> encode_relocation_stage(StageFrame& f, const PlannedOp& planned, bool parity) {
  auto d = relocation_stage_dispatch(planned,
                                     f.gpu.device().limits().max_compute_workgroups_per_dimension);
  if (!d) return fail(d.error());
  return record_single(f, *d, RELOCATION_LABELS, nullptr, parity);
}

// Records 2 × passes dispatches, flipping the parity after each, so the image ends in the buffer
// it started in. With 3 passes from `a`, the horizontal runs end in `b` and the vertical ones
// bring it back to `a`. With 0 passes nothing is dispatched and the parity is returned unchanged.
Result<bool> encode_rgb_blur_stage(StageFrame& f, const PlannedOp& planned, bool parity) {
  auto d = rgb_blur_stage_dispatch(planned, f.gpu.device().limits(), f.capacity_words);
  if (!d) return fail(d.error());
  // One buffer serves both directions, since its words hold the horizontal and the vertical
  // settings.
  auto params = stage_params(f, RGB_BLUR_LABELS.params, d->params);
  if (!params) return fail(params.error());
  struct Pass {
    std::string_view variant, file;
  };
  for (const Pass& pass : {Pass{"__internal_blur_h_rgb_packed", "box_blur_h_rgb_packed.wgsl"},
                           Pass{"__internal_blur_v_rgb_packed", "box_blur_v_rgb_packed.wgsl"}}) {
    // Resolved once per direction and reused by all its passes.
    auto pipe = stage_pipeline(f.gpu, pass.variant, pass.file);
    if (!pipe) return fail(pipe.error());
    for (std::uint32_t i = 0; i < d->passes; ++i) {
      auto done = record(f, **pipe, RGB_BLUR_LABELS,
                         {&current(f, parity), &other(f, parity), *params}, d->groups.x,
                         d->groups.y);
      if (!done) return fail(done.error());
      parity = !parity;
    }
  }
  return parity;
}

}  // namespace quarne::compute::pool_gpu::stream
