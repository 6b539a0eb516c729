/*
 * Replaces several neighbouring operations with one step over the image: consecutive transposes
 * become one method, and point operations reaching the end of the list become one table set. Each
 * route first works out whether it applies and returns 0 if not, so that the operation goes on
 * alone. Once a run is to be computed, its records are opened before the kernel is called, and the
 * kernel's result, good or failed, goes through finish_run.
 */
#include "quarne/compute/pool_simd/runs.h"

#include <algorithm>
#include <memory>

#include "quarne/compute/core_op.h"
#include "quarne/compute/pool_cpu/geometry/transpose_kernels.h"
#include "quarne/compute/pool_simd/point_lut.h"
#include "quarne/compute/tracked_mode.h"

namespace quarne::compute::pool_simd {

namespace {

using Tables = std::vector<std::uint8_t>;
using raster::DynamicVariant;

// The channel count of a point run on x under the tracked mode: one of the
// four 8-bit storages, with no mode or the storage's own.
unsigned point_run_channels(const raster::DynamicImage& x, const ModeText& tracked) {
  struct Row {
    DynamicVariant v;
    Mode mode;
    unsigned c;
  };
  static constexpr Row ROWS[] = {{DynamicVariant::ImageLuma8, Mode::L, 1},
                                 {DynamicVariant::ImageLumaA8, Mode::LA, 2},
                                 {DynamicVariant::ImageRgb8, Mode::RGB, 3},
                                 {DynamicVariant::ImageRgba8, Mode::RGBA, 4}};
  // The storage alone does not settle it: ImageRgba8 tracked as CMYK gives 0, and point_run_route
  // then declines.
  for (const Row& r : ROWS)
    if (x.variant() == r.v) return !tracked || *tracked == r.mode ? r.c : 0;
  return 0;
}

}  // namespace

std::optional<TransposeMethod> compose_transpose_run(std::span<const PipelineOp> run) {
  // An empty net stands for the identity, so a run may cancel out midway and build up again; two
  // half turns leave it empty.
  std::optional<std::uint8_t> net;
  for (const PipelineOp& op : run)
    net = pool_cpu::geometry::compose_transpose(
        net, static_cast<std::uint8_t>(op.get_if<op::Transpose>()->method));
  if (!net) return std::nullopt;
  return static_cast<TransposeMethod>(*net);
}

std::optional<Tables> point_run_tables(std::span<const PipelineOp> ops, std::size_t i, unsigned c) {
  // A run that ends at its first operation makes no table.
  if (i < ops.size() && core_op(ops[i]).byte_tables == nullptr) return std::nullopt;
  // The clamp keeps an i past the end from forming an invalid subspan; it yields an empty one.
  return run_byte_tables(ops.subspan(std::min(i, ops.size())), c);
}

Result<std::size_t> transpose_run_route(BatchState& batch, std::span<const PipelineOp> ops,
                                        std::size_t i) {
  std::size_t n = 0;
  while (i + n < ops.size() && ops[i + n].is<op::Transpose>()) ++n;
  if (n < 2) return 0;
  const raster::DynamicImage& x = batch.x();
  const auto run = ops.subspan(i, n);
  if (auto ok = run_supported(batch, x, run); !ok) return fail(ok.error());
  const auto method = compose_transpose_run(run);

  if (!method) {
    // The run cancels out, so no pixels need moving. If the image cannot be reused, 0 lets the
    // transposes run one by one; otherwise each still gets its own telemetry record.
    if (!transpose_identity_can_reuse(x)) return 0;
    for (std::size_t k = 0; k < n; ++k) {
      begin_pipeline_operation_telemetry("Transpose");
      finish_records(1, PATH_SCALAR_CONTROL);
    }
    batch.add_fused(n);
    return n;
  }

  auto adapter = batch_adapter(batch.adapters(), OpKind::Transpose);
  if (!adapter) return fail(adapter.error());
  begin_run_records(run);
  return finish_run(batch, (*adapter)(x, op::Transpose{*method}, batch.tracked()), run,
                    PATH_NATIVE_COPY);
}

Result<std::size_t> point_run_route(BatchState& batch, std::span<const PipelineOp> ops,
                                    std::size_t i) {
  const raster::DynamicImage& x = batch.x();
  const unsigned c = point_run_channels(x, batch.tracked());
  if (c == 0) return 0;
  auto tables = point_run_tables(ops, i, c);
  if (!tables) return 0;
  // Tables exist only if every operation from i onwards folds, so the run is the whole rest of the
  // list.
  const auto run = ops.subspan(i);
  if (auto ok = run_supported(batch, x, run); !ok) return fail(ok.error());

  begin_run_records(run);
  auto mapped = native_point_lut(x, batch.tracked(), *tables);
  Result<raster::DynamicImage> r = fail(ZudError::internal("point run produced nothing"));
  if (!mapped) {
    r = fail(mapped.error());
  } else if (*mapped) {
    r = std::move(**mapped);
  } else {
    // The lookup gave neither an error nor an image, so the same tables go through simd_eval as a
    // single Eval. They are moved only here, after native_point_lut has read them.
    const PipelineOp eval = op::Eval{std::make_shared<const Tables>(std::move(*tables))};
    r = simd_eval(x, eval, batch.tracked());
  }
  return finish_run(batch, std::move(r), run, PATH_VECTOR);
}

}  // namespace quarne::compute::pool_simd
