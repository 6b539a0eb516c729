// The GPU pool. It creates the process's device on first use and admits
// the operations of the single-chunk road; routing passes everything else,
// and every batch without a device, on to the next pool. Every batch it is
// handed goes through the batch policy (policy.cpp).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "quarne/compute/mod.h"

namespace quarne::compute::pool_gpu {

class GpuInner;

// How a batch the GPU refuses is finished: on the CPU pool, with the hand-off
// recorded (automatic routing), or under exact host control, where the CPU
// computes it and the result still passes once through the device (the GPU
// was asked for).
enum class GpuBatchPolicy : std::uint8_t { Strict = 0, AllowCpuRouting = 1 };

class GpuPool final : public BackendImpl {
 public:
  Backend name() const override { return Backend::Gpu; }
  std::uint8_t priority() const override { return 100; }
  Result<bool> supports(const PipelineOp& op) const override;
  // Why no batch can run on the device: it could not be made ("GPU
  // unavailable: ...") or it failed since ("GPU device failed: ..."); none
  // while it works or before anyone asked for it.
  std::optional<std::string> unavailable_reason() const override;
  bool left_to_parent() const override;
  // The device, made once for the process, or a copy of its creation error.
  static Result<GpuInner*> ensure_init();
  // unavailable_reason, making the device if no one has tried yet.
  static std::optional<std::string> why_unavailable();
  // A batch the road cannot take runs on the host, and the telemetry names
  // the host and the reason; a device error ends an admitted batch.
  Result<raster::DynamicImage> execute_batch(std::span<const PipelineOp> ops,
                                             const raster::DynamicImage& image,
                                             const ModeText& mode) const override;
  // As execute_batch for a batch that asked for the GPU: a host result's
  // reason says that the host kept control.
  Result<raster::DynamicImage> execute_batch_strict(std::span<const PipelineOp> ops,
                                                    const raster::DynamicImage& image,
                                                    const ModeText& mode) const override;

  // The one entry every GPU batch runs through: normalisation, the split at
  // a change of mode, admission, the native fast paths and the general road.
  static Result<raster::DynamicImage> execute_batch_with_policy(std::span<const PipelineOp> ops,
                                                                const raster::DynamicImage& image,
                                                                const ModeText& mode,
                                                                GpuBatchPolicy policy);
  // A refused batch: the CPU pool's result with the hand-off recorded, or
  // exact host control under Strict.
  static Result<raster::DynamicImage> preflight_failure(std::span<const PipelineOp> ops,
                                                        const raster::DynamicImage& image,
                                                        const ModeText& mode,
                                                        GpuBatchPolicy policy,
                                                        std::string_view reason);
  // The CPU's result, passed once through the device as a copy when it is a
  // non-empty 8-bit image; a failure of that pass leaves the CPU's result.
  static Result<raster::DynamicImage> execute_exact_host_result(std::span<const PipelineOp> ops,
                                                                const raster::DynamicImage& image,
                                                                const ModeText& mode,
                                                                std::string_view reason);
};

}  // namespace quarne::compute::pool_gpu
