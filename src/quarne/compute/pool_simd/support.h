// The per-image support contract: whether the vectorised kernels give the
// CPU's bytes for one operation on one concrete image and tracked mode. It
// reads only the storage variant, size, sample count, payload and mode text,
// never pixels, and never fails: any doubt is a no, which routes to the CPU.
#pragma once
#include "quarne/compute/mod.h"
#include "quarne/ops/params.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

bool simd_supports_for_image(const raster::DynamicImage& image, const PipelineOp& op,
                             const ModeText& mode);
// The operation's own row of the contract, whatever adapter the registry holds:
// its descriptor's rule where it has one.
bool simd_supports_row(const raster::DynamicImage& image, const PipelineOp& op,
                       const ModeText& mode);

}  // namespace quarne::compute::pool_simd
