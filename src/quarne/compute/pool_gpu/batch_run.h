// The general GPU road: one upload, the batch cut into chunks that are
// prepared, encoded, submitted and waited for one after another on the
// same ping-pong image buffers, and one readback after the last chunk.
#pragma once
#include <cstdint>
#include <span>

#include "quarne/compute/mod.h"
#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/compute/pool_gpu/layout_facts.h"
#include "quarne/compute/pool_gpu/native/output_plans.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"

namespace quarne::compute::pool_gpu {

class GpuInner;

// What the policy proved about a batch's byte layouts.
struct GpuBatchLayout {
  GpuLayoutFacts facts;
  // The pixel of a PutPixel that normalisation absorbed into the upload of
  // an LA Sharpness.
  std::optional<SharpnessPutPixel> la_patch;
  // The packed output plan of a native Cover.
  std::optional<NativeCoverPackedDispatch> cover_plan;
  // The typed resize facts the admission worked out, when it did.
  TypedResizeFactsOnce* typed_resize = nullptr;
  // Per operation, whether a Transform samples at host-computed positions,
  // as the batch's road decided it (batch_road.h); empty: worked out where
  // asked.
  std::span<const std::uint8_t> geometry;
};

// Runs an admitted batch on the device, in the byte layouts the policy
// proved for it, with the auxiliary images the preflight gathered (one per
// operation; none: gathered here). A device failure seen between chunks
// empties the device's pools and ends the batch with its text.
Result<raster::DynamicImage> run_gpu_batch(GpuInner& gpu, std::span<const PipelineOp> ops,
                                           const raster::DynamicImage& image,
                                           const ModeText& mode,
                                           const GpuBatchLayout& layout = {},
                                           std::span<const AuxiliaryImages> gathered = {});

}  // namespace quarne::compute::pool_gpu
