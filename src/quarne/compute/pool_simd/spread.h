// The spread effect for the vectorised back end: whole pixels swapped with a
// random neighbour drawn from the process-wide generator, giving the CPU's
// pixels and leaving the generator where the CPU leaves it.
#pragma once
#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// The SIMD adapter of "EffectSpread".
Result<raster::DynamicImage> simd_effect_spread(const raster::DynamicImage& image,
                                                const PipelineOp& op, const ModeText& mode);

}  // namespace quarne::compute::pool_simd
