// What decides how a batch runs on the device beyond its operations and
// filters, which the time estimate keeps apart: roads of one kind of batch
// can differ in cost many times over (a projective map the shader evaluates
// against one sampled at host-computed positions in emulated binary64; an
// image's own bytes against RGBA transport words; the tiled float resize
// against one dispatch; a proven constant or integer sum against emulated
// double sums). The policy works it out once per batch, before the
// estimate is asked, and each work sample once for its own crop.
#pragma once
#include <span>
#include <string>

#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

// The road of a batch on the image, as text: the image's storage and mode
// code (which decide the native and packed byte layouts against transport
// words), those of each second image, the tiled float resize, the
// arithmetic each filtered resize of typed words runs with, and for each
// Transform its method and whether it samples at host-computed positions.
// `typed` is asked only for filtered resizes of "I", "F" or 16-bit grey.
std::string gpu_batch_road(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                           const ModeText& mode, TypedResizeFactsOnce& typed,
                           std::span<const AuxiliaryImages> aux = {});

}  // namespace quarne::compute::pool_gpu
