// The admission checks a GPU batch passes before any device work, in order:
// the first road's shaders, palette indices, mode changes, the native pixel
// layout, the shader contract, the parameter limits, the primary size walk,
// the second and third images, the dispatch grids and the buffer capacity. A refusal names
// its reason; the batch then runs on the host.
#pragma once
#include <optional>
#include <span>
#include <string>

#include "quarne/compute/mod.h"

namespace quarne::compute::pool_gpu {

struct PreflightOutcome {
  // Why the batch stays on the host; none when it is admitted.
  std::optional<std::string> refusal;
  // A two-input batch on an empty image whose inputs are safe: its result is
  // a copy of the image, with no device work.
  bool empty_copy = false;
};

// `dispatch_limit` is the adapter's limit on workgroups per dimension.
// Errors are those of the registry and of gathering the auxiliary images.
Result<PreflightOutcome> gpu_preflight(std::span<const PipelineOp> ops,
                                       const raster::DynamicImage& image, const ModeText& mode,
                                       std::uint32_t dispatch_limit);

}  // namespace quarne::compute::pool_gpu
