// Command encoding of a prepared chunk: one dispatch per operation, each
// with the bind group its shader's layout asks for, over the working set's
// ping-pong image buffers.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarne/compute/pool_gpu/layer.h"
#include "quarne/compute/pool_gpu/planners.h"
#include "quarne/compute/pool_gpu/prepare.h"
#include "quarne/error.h"

namespace quarne::compute::pool_gpu {

struct BufferPool;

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

// The encoding of a chunk on the plain (unpacked) layouts, from a w × h input.
std::vector<EncodedOp> gpu_encoding_plan(std::span<const PipelineOp> ops,
                                         std::optional<std::string_view> mode, std::uint32_t w,
                                         std::uint32_t h);

// Records the chunk's dispatches into the encoder. `in_a` says whether the
// image lies in the set's first image buffer; the answer says where the
// result lies. The bind groups are kept in `keep` until the submission.
Result<bool> encode_gpu_batch(GpuDevice& device, GpuCommandEncoder& encoder,
                              const PreparedGpuBatch& batch, BufferPool& set, bool in_a,
                              std::uint32_t max_workgroups, std::vector<ObjectPtr>& keep);

}  // namespace quarne::compute::pool_gpu
