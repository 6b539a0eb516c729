// Which shader variant batch preparation writes an operation's words and
// arena slots for: the fused pairs, the first pass of the multi-pass
// operations, the packed and native layouts the batch proved, else the
// registry's own shader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu {

// The layout facts the batch policy proved for a batch. Preparation and
// encoding take them as given and check none of them again.
struct GpuLayoutFacts {
  bool packed_luma_point = false;
  bool packed_luma_put_data = false;
  bool packed_luma_order_filters = false;
  bool packed_filters = false;
  bool packed_luma_pad = false;
  bool packed_la_pad = false;
  bool packed_luma_transform = false;
  bool sharpness_l_native_switch = false;
  bool sharpness_la_native_switch = false;
  bool sharpness_rgb_native_switch = false;
  bool native_rgb = false;           // packed "RGB" bytes in and out
  bool native_la_transform = false;  // a Transform of packed "LA" bytes
  // Channels of a native Expand's interleaved output; 0 when not proven.
  std::uint32_t native_expand_channels = 0;
};

// What the chunk's output plans say about its layout.
struct GpuOutputPlans {
  bool rgb = false;           // native RGB output plan present
  bool la_transform = false;  // native LA transform output plan present
};

// The variant of operation i of a chunk whose running input is w × h. The
// second operation of a fused pair takes its own turn (it is merged when
// encoding).
std::string_view gpu_prepare_variant(std::span<const PipelineOp> ops, std::size_t i,
                                     const GpuLayoutFacts& facts, const GpuOutputPlans& plans,
                                     std::optional<std::string_view> mode, std::uint32_t w,
                                     std::uint32_t h);

}  // namespace quarne::compute::pool_gpu
