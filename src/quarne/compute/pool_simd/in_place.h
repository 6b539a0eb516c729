// In-place steps of the SIMD batch: once the batch holds a buffer of its own,
// an eligible operation runs on that buffer instead of making another. A
// kernel either applies the operation or declines before any byte changes.
#pragma once
#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/batch.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// Whether op may run in place on image (a buffer the batch owns) under the
// tracked mode; reads only the variant, sizes, sample count and parameters.
bool simd_in_place_eligible(const raster::DynamicImage& image, const PipelineOp& op,
                            const ModeText& mode);

// Runs op on image's own buffer: true (applied), false (declined, no byte
// changed) or an error (Posterize above 8 bits, an operand that cannot be
// materialised). The caller has opened the operation's telemetry record.
Result<bool> simd_execute_in_place(raster::DynamicImage& image, const PipelineOp& op,
                                   const ModeText& mode);

// The batch route for op on the owned current image: its record, the kernel,
// and the refusal when the kernel declines.
Result<void> in_place_step(BatchState& batch, const PipelineOp& op);

// The same with kernel(image) (true, false or an error, as
// simd_execute_in_place answers) for a caller that has made op's checks.
template <class Kernel>
Result<void> in_place_step_with(BatchState& batch, const PipelineOp& op, Kernel&& kernel) {
  const std::string_view key = variant_key(op);
  raster::DynamicImage image = batch.take();
  begin_pipeline_operation_telemetry(key);
  Result<bool> r = kernel(image);
  if (!r || !*r) {
    finish_records(1, PATH_UNSUPPORTED);
    if (!r) return fail(r.error());
    return fail(batch_refusal_error(key));
  }
  finish_pipeline_operation_telemetry();
  batch.give_back(std::move(image));
  batch.advance_mode(op);
  return {};
}

}  // namespace quarne::compute::pool_simd
