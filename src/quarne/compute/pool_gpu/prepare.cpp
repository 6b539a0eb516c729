#include "quarne/compute/pool_gpu/prepare.h"

#include <algorithm>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/registry.h"

namespace quarne::compute::pool_gpu {

namespace {

// Zero side and pixel limit as for any image, then the working set's size.
Result<void> check_output_size(Dims out, std::uint64_t capacity) {
  auto dims = CheckedDims::create(out.first, out.second, 1);
  if (!dims) return fail(dims.error());
  if (dims->pixel_count > capacity)
    return fail(ZudError::value(common::format("GPU buffer capacity {} < output image size {}",
                                               capacity, dims->pixel_count)));
  return {};
}

}  // namespace

Result<PreparedParams> prepare_gpu_params(std::span<const PipelineOp> ops,
                                          std::span<const AuxiliaryImages> aux,
                                          const ChunkStart& start) {
  if (ops.size() != aux.size())
    return fail(ZudError::internal("GPU operation and auxiliary-image counts differ"));
  PreparedParams out;
  out.params_slices.reserve(ops.size());
  out.input_sizes.reserve(ops.size());
  out.output_sizes.reserve(ops.size());
  const std::uint64_t alignment = std::max<std::uint64_t>(4, start.uniform_alignment);
  Dims size{start.width, start.height};
  std::uint32_t mode_code = start.mode_code;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const PipelineOp& op = ops[i];
    const Dims next = op_output_dims(op, size.first, size.second).value_or(size);
    if (auto r = check_output_size(next, start.pixel_capacity); !r) return fail(r.error());
    ParamWordsInput in;
    in.width = size.first;
    in.height = size.second;
    in.out_width = next.first;
    in.out_height = next.second;
    in.mode_code = mode_code;
    in.mode = start.mode;
    in.second = aux[i].second.get();
    in.contrast_midpoint = start.contrast_midpoint;
    auto words = gpu_param_words(op, in);
    if (!words) return fail(words.error());
    out.params_slices.push_back(append_arena_slice(out.words, *words, alignment));
    out.input_sizes.push_back(size);
    out.output_sizes.push_back(next);
    size = next;
    mode_code = gpu_mode_after_op(mode_code, op);
  }
  out.final_size = size;
  return out;
}

Result<PreparedGpuBatch> prepare_gpu_batch(GpuInner& gpu, BufferPool& set,
                                           std::span<const PipelineOp> ops,
                                           std::span<const AuxiliaryImages> aux,
                                           const ChunkStart& start) {
  if (ops.size() != aux.size())
    return fail(ZudError::internal("GPU operation and auxiliary-image counts differ"));
  auto reg = registry::registry();
  if (!reg) return fail(reg.error());
  PreparedGpuBatch batch;
  batch.pipelines.reserve(ops.size());
  for (const PipelineOp& op : ops) {
    const std::string_view key = variant_key(op);
    const auto it = (*reg)->find(key);
    if (it == (*reg)->end())
      return fail(ZudError::value(
          common::format("GPU operation '{}' has no registered shader entry", key)));
    if (!it->second.shader_file)
      return fail(ZudError::value(
          common::format("GPU operation '{}' has no registered shader name", key)));
    if (it->second.shader_source.empty())
      return fail(ZudError::value(
          common::format("GPU operation '{}' has no registered shader source", key)));
    auto p = gpu.resolve_pipeline(it->first, *it->second.shader_file, it->second.shader_source);
    if (!p) return fail(p.error());
    batch.pipelines.push_back(std::move(*p));
  }
  auto params = prepare_gpu_params(ops, aux, start);
  if (!params) return fail(params.error());
  batch.params = std::move(*params);

  // The words, rounded up to the alignment; an empty arena still takes one.
  const std::uint64_t alignment = std::max<std::uint64_t>(4, start.uniform_alignment);
  const std::uint64_t raw = std::max<std::uint64_t>(4 * batch.params.words.size(), 1);
  const std::uint64_t bytes = (raw + alignment - 1) / alignment * alignment;
  GpuDevice& device = gpu.device();
  if (auto r = set.params.ensure_capacity(device, "gpu_batch_params",
                                          USAGE_UNIFORM | USAGE_COPY_DST, bytes, alignment);
      !r)
    return fail(r.error());
  if (!batch.params.words.empty())
    device.write_buffer(*set.params.buffer, 0,
                        {reinterpret_cast<const std::uint8_t*>(batch.params.words.data()),
                         4 * batch.params.words.size()});
  batch.params_bytes = 4 * batch.params.words.size();
  return batch;
}

}  // namespace quarne::compute::pool_gpu
