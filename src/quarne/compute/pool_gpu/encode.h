// Command encoding of a prepared chunk: one dispatch per operation, each
// with the bind group its shader's layout asks for, over the working set's
// ping-pong image buffers and the batch's auxiliary arenas.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarne/compute/pool_gpu/layer.h"
#include "quarne/compute/pool_gpu/planners.h"
#include "quarne/compute/pool_gpu/prepare.h"
#include "quarne/compute/pool_gpu/prepare_variant.h"
#include "quarne/error.h"
#include "quarne/mode.h"

namespace quarne::compute::pool_gpu {

struct BufferPool;
class GpuInner;

// The workgroup grid of one dispatch of `variant` from an in_w × in_h input
// to an out_w × out_h output; `max` is the adapter's limit per dimension.
Result<WorkgroupGrid> gpu_dispatch_grid(std::string_view variant, std::uint32_t in_w,
                                        std::uint32_t in_h, std::uint32_t out_w,
                                        std::uint32_t out_h, std::uint32_t max);

// Whether a dispatch of the variant leaves the image where it was: the
// histogram and lookup passes write their own buffers, and the in-place
// composite writes its input.
bool gpu_dispatch_keeps_image(std::string_view variant, bool alpha_composite);

// The dispatches one operation of a chunk is encoded as, in order. The
// second operation of a fused pair is absorbed into the first and has none.
struct EncodedOp {
  std::vector<std::string_view> variants;
  bool clears_histogram = false;  // the encoder clears the histogram buffer first
  bool absorbed = false;
  bool operator==(const EncodedOp&) const = default;
};

// The encoding of a chunk from a w × h input, in the layouts the batch
// proved; single-pass operations take the variant preparation chose.
std::vector<EncodedOp> gpu_encoding_plan(std::span<const PipelineOp> ops,
                                         const GpuLayoutFacts& facts, const GpuOutputPlans& plans,
                                         std::optional<Mode> mode, std::uint32_t w,
                                         std::uint32_t h);
// The same on the plain (unpacked) layouts.
std::vector<EncodedOp> gpu_encoding_plan(std::span<const PipelineOp> ops,
                                         std::optional<Mode> mode, std::uint32_t w,
                                         std::uint32_t h);

// Operations of a chunk's encoding that run inside a fused dispatch: 2 for
// each pair.
std::uint64_t gpu_fused_operation_count(std::span<const EncodedOp> plan);

// The binding for an operation's optional range of an auxiliary arena: the
// whole fallback buffer without a range; a range needs its arena.
Result<BufferBinding> auxiliary_binding(GpuBuffer* arena, GpuBuffer& fallback,
                                        std::optional<ArenaSlice> range);
// A buffer over a range, or whole without one; an empty range is refused.
Result<BufferBinding> ranged_binding(GpuBuffer& buffer, std::optional<ArenaSlice> range);

// The bind-group entries of one dispatch of operation i of a prepared
// chunk, by variant and by the layout of the pipeline's bindings.
Result<std::vector<BufferBinding>> gpu_dispatch_bindings(const CachedPipeline& pipe,
                                                         std::size_t i,
                                                         const PreparedGpuBatch& batch,
                                                         BufferPool& set, bool in_a);

// The embedded shader file of a variant the registry does not name (the
// internal passes: histogram, resize, blur, pad, fused pairs...).
std::string gpu_internal_shader_file(std::string_view variant);

// One pipeline of a variant: the registry's entry for a registry key, else
// the internal shader of that name. `op_key` names the operation in errors.
Result<std::shared_ptr<const CachedPipeline>> resolve_gpu_variant(GpuInner& gpu,
                                                                  std::string_view variant,
                                                                  std::string_view op_key);

// One operation's pipelines, in the order they dispatch; none for the
// second operation of a fused pair.
struct ResolvedOp {
  std::vector<std::shared_ptr<const CachedPipeline>> pipelines;
  bool clears_histogram = false;
  bool pad = false;  // resize into the contained size, then placement
  bool typed_pad = false;  // a Pad on the float or 32-bit integer layout
};

// Resolves every pipeline of the chunk's encoding plan before anything is
// recorded.
Result<std::vector<ResolvedOp>> resolve_gpu_encoding(GpuInner& gpu,
                                                     std::span<const PipelineOp> ops,
                                                     std::span<const EncodedOp> plan,
                                                     std::optional<Mode> mode);

// Records the chunk's dispatches into the encoder, operation by operation.
// `in_a` says whether the image lies in the set's first image buffer; the
// answer says where the result lies. The bind groups are kept in `keep`
// until the submission.
Result<bool> encode_gpu_batch(GpuDevice& device, GpuCommandEncoder& encoder,
                              const PreparedGpuBatch& batch, std::span<const ResolvedOp> resolved,
                              BufferPool& set, bool in_a, std::uint32_t max_workgroups,
                              std::vector<ObjectPtr>& keep);

}  // namespace quarne::compute::pool_gpu
