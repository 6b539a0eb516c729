// Whether automatic routing should hand an admitted step to the vectorised
// back end. Its kernels run on the calling thread with 128-bit lanes; the
// CPU path spreads rows over the worker pool with wider kernels, and for some
// operations, layouts and parameters it spends less processor time. Those
// steps go to the CPU under automatic routing; a pipeline pinned to SIMD
// still runs them here. Every rule is drawn from bench/simd_routing.py.
#pragma once
#include "quarne/compute/mod.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// True where the kernel for op on this image and tracked mode costs at most
// the CPU path's processor time; asked only of steps this back end admits.
bool simd_pays_for_image(const raster::DynamicImage& image, const PipelineOp& op,
                         const ModeText& mode);

// Whether automatic routing asks simd_pays_for_image (on by default). Tests
// that reach the kernels through automatic routing turn it off, so that every
// admitted step goes to SIMD as the kernels' own tests need.
bool simd_speed_routing();
void set_simd_speed_routing(bool on);

}  // namespace quarne::compute::pool_simd
