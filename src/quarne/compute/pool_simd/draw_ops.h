// The SIMD adapters of PutPixel and the Draw operations, and their in-place
// forms for a buffer the batch owns. Shapes are rasterised by the CPU's own
// walkers and clip states onto the SIMD draw target, so their pixels are the
// CPU's; a pixel written several times is blended as often as there.
#pragma once
#include <cstddef>
#include <span>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/batch.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

using DrawAdapterResult = Result<raster::DynamicImage>;

DrawAdapterResult simd_put_pixel(const raster::DynamicImage&, const PipelineOp&, const ModeText&);

// Whether op is PutPixel or a Draw operation the adapters would draw (or
// find nothing to draw) on image: the same checks as their refusals.
bool simd_draw_in_place_eligible(const raster::DynamicImage& image, const PipelineOp& op,
                                 const ModeText& mode);
// Draws op on image's own bytes with the adapter's telemetry: true when drawn
// (or nothing to draw), false when declined before any byte changed, or the
// first span writer's or rasteriser's error.
Result<bool> simd_draw_in_place(raster::DynamicImage& image, const PipelineOp& op,
                                const ModeText& mode);

// The in-place step of a Draw operation on the batch's own image, its checks
// made once: false (no record opened, no byte changed) when they refuse it.
Result<bool> simd_draw_in_place_step(BatchState& batch, const PipelineOp& op);

// The batch route for a run of two or more Draw operations from ops[i]:
// their spans are logged and written band by band, so each band of rows is
// fetched once for the whole run (and an input the batch does not own is
// copied a band at a time just ahead of them), with the bytes and the
// telemetry of drawing them one by one. The number of operations taken, or
// 0 when ops[i] goes on alone.
Result<std::size_t> simd_draw_run_route(BatchState& batch, std::span<const PipelineOp> ops,
                                        std::size_t i);

}  // namespace quarne::compute::pool_simd
