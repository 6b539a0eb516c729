// How many pixels a GPU batch's image buffers must hold, and how many GPU
// bytes one operation needs beyond them: its parameter block, second and
// third images, histogram space, coefficient and geometry tables and lookup
// table. Pure size computations with every sum and product checked; a
// coefficient table whose size depends on its contents is built and dropped.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu {

// The largest pixel count among the source, every auxiliary image and every
// intermediate image of the chain (at most GPU_MAX_BATCH_PIXELS).
Result<std::uint32_t> gpu_batch_capacity(std::span<const PipelineOp> ops, std::uint32_t width,
                                         std::uint32_t height,
                                         std::span<const AuxiliaryImages> aux);

// What one operation is estimated on: its input and the batch's facts.
struct ResourceEstimateInput {
  const raster::DynamicImage* second = nullptr;
  const raster::DynamicImage* third = nullptr;
  std::uint64_t pixel_capacity = 0;     // of the working-buffer set
  std::uint64_t params_alignment = 4;  // max(4, the device's storage offset alignment)
  std::uint64_t storage_alignment = 4;  // max(4, the device's storage offset alignment)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mode_code = 0;  // transport mode code of the input
  bool packed_luma_put_data = false;
  std::optional<Mode> mode;
  // Float-resize proofs of the batch: the f64 replay, and the compact Box.
  bool f64_resize_proof = false;
  bool compact_box_proof = false;
  // Whether a Transform samples at host-computed positions, as the batch's
  // road decided it; none: worked out here.
  std::optional<bool> transform_geometry{};
};

Result<std::uint64_t> estimate_resource_bytes(const PipelineOp& op,
                                              const ResourceEstimateInput& in);

}  // namespace quarne::compute::pool_gpu
