// The SIMD pool. Its kernels are not built yet: the registry holds no SIMD
// adapter, so the pool declines every operation.
#pragma once
#include <span>

#include "quarne/compute/mod.h"

namespace quarne::compute::pool_simd {

// Whether the vectorised kernels handle this layout, size and mode exactly.
bool simd_supports_for_image(const raster::DynamicImage& image, const PipelineOp& op,
                             const ModeText& mode);

// The first operation of ops the SIMD back end could not run from this
// image's layout and mode, or null when it can run them all.
const PipelineOp* first_unsupported_simd_op(const raster::DynamicImage& image,
                                            std::span<const PipelineOp> ops,
                                            const ModeText& mode);

class SimdPool final : public BackendImpl {
 public:
  Backend name() const override { return Backend::Simd; }
  std::uint8_t priority() const override { return 50; }
  Result<bool> supports(const PipelineOp& op) const override;
  Result<bool> supports_for_image(const PipelineOp& op, const raster::DynamicImage& image,
                                  const ModeText& mode) const override;
  Result<raster::DynamicImage> execute_batch(std::span<const PipelineOp> ops,
                                             const raster::DynamicImage& image,
                                             const ModeText& mode) const override;
};

}  // namespace quarne::compute::pool_simd
