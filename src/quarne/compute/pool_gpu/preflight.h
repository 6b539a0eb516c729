// The admission checks a GPU batch passes on the host before any device
// work, in order: palette indices, mode changes, the native pixel layout,
// the shader contract, the parameter limits, the primary size walk, the
// identity spread, the Contrast midpoint, the shaders and native paths, the
// second and third images (leading drawing operations drawn on the host)
// and the size walk with them. A refusal names its
// reason; the policy then hands the batch to the host.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_gpu/aux_images.h"

namespace quarne::compute::pool_gpu {

struct PreflightOutcome {
  // Why the batch stays on the host; none when it is admitted.
  std::optional<std::string> refusal;
  // The batch ends without device work with a copy of the image: a
  // two-input batch on an empty image whose inputs are safe, or a spread by
  // one pixel (whose random draws have been taken).
  bool copy = false;
  // The second and third images of each operation, for an admitted batch.
  std::vector<AuxiliaryImages> aux;
  // Host bytes the preflight had live at once (the image included), and
  // those of `aux`, which stay live while the batch runs.
  std::uint64_t host_peak_bytes = 0;
  std::uint64_t held_bytes = 0;
};

// Errors are those of the registry, the spread generator and gathering the
// auxiliary images.
Result<PreflightOutcome> gpu_preflight(std::span<const PipelineOp> ops,
                                       const raster::DynamicImage& image, const ModeText& mode);

}  // namespace quarne::compute::pool_gpu
