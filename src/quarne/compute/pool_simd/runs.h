// Runs the SIMD batch computes in one step: a run of transposes composed to
// one reorientation, and a run of point operations to the end of the list
// composed to one table set.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarne/compute/pool_simd/batch.h"
#include "quarne/error.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_simd {

// The one method equal to applying every Transpose of run in order; none for
// the identity. Every operation of run must be a Transpose.
std::optional<TransposeMethod> compose_transpose_run(std::span<const PipelineOp> run);

// The table set (c × 256 bytes) of the point run from ops[i] to the end of
// the list, or none when some operation there does not fold: each operation's
// byte tables (compute/core_op.h) composed in list order.
std::optional<std::vector<std::uint8_t>> point_run_tables(std::span<const PipelineOp> ops,
                                                          std::size_t i, unsigned c);

// The batch routes at position i: the number of operations taken, or 0 when
// ops[i] goes on alone.
Result<std::size_t> transpose_run_route(BatchState& batch, std::span<const PipelineOp> ops,
                                        std::size_t i);
Result<std::size_t> point_run_route(BatchState& batch, std::span<const PipelineOp> ops,
                                    std::size_t i);

}  // namespace quarne::compute::pool_simd
