// The SIMD pool: the vectorised back end as the routing core sees it. It runs
// a batch on the calling thread, re-checking each operation against the
// image and tracked mode at that point, through the adapters of its rows.
#pragma once
#include <span>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/preflight.h"
#include "quarne/compute/pool_simd/support.h"

namespace quarne::compute::pool_simd {

// Runs op through its adapter in adapters under its own telemetry record.
Result<raster::DynamicImage> simd_adapter_step(const SimdAdapters& adapters,
                                               const raster::DynamicImage& x, const PipelineOp& op,
                                               const ModeText& tracked);

// Palette results leave a batch in index form: an exact index plane ("P") or
// grey-alpha image ("PA") as it is, anything else as the red (and alpha)
// bytes of its RGBA form.
Result<raster::DynamicImage> normalize_palette_result(raster::DynamicImage result,
                                                      const ModeText& tracked);

// The batch over ops with adapters: fused pairs, transpose and point runs,
// in-place steps on buffers the batch made, and adapter steps.
Result<raster::DynamicImage> execute_simd_batch(const SimdAdapters& adapters,
                                                std::span<const PipelineOp> ops,
                                                const raster::DynamicImage& image,
                                                const ModeText& mode);

class SimdPool final : public BackendImpl {
 public:
  Backend name() const override { return Backend::Simd; }
  std::uint8_t priority() const override { return 50; }
  Result<bool> supports(const PipelineOp& op) const override;
  Result<bool> supports_for_image(const PipelineOp& op, const raster::DynamicImage& image,
                                  const ModeText& mode) const override;
  bool pays_for_image(const PipelineOp& op, const raster::DynamicImage& image,
                      const ModeText& mode) const override;
  Result<raster::DynamicImage> execute_batch(std::span<const PipelineOp> ops,
                                             const raster::DynamicImage& image,
                                             const ModeText& mode) const override;
};

}  // namespace quarne::compute::pool_simd
