// What decides how a batch runs on the device beyond its operations and
// filters, which the time estimate keeps apart: roads of one kind of batch
// can differ in cost many times over (a projective map the shader evaluates
// against one sampled at host-computed positions in emulated binary64; an
// image's own bytes against RGBA transport words; the tiled float resize
// against one dispatch; a proven constant or integer sum against emulated
// double sums). The policy works it out once per batch, before the
// estimate is asked, and hands it to admission, preparation, encoding, the
// resource estimate and the time record; each work sample has its own.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

struct BatchRoad {
  // As text: the image's storage and mode code (which decide the native and
  // packed byte layouts against transport words), those of each second
  // image, the tiled float resize, the arithmetic each filtered resize of
  // typed words runs with, and for each Transform its method and whether it
  // samples at host-computed positions.
  std::string text;
  // Per operation: 1 for a Transform that samples at host-computed
  // positions (gpu_transform_uses_geometry at its input's size), else 0.
  std::vector<std::uint8_t> geometry;
};

// The road of a batch on the image. `typed` is asked only for filtered
// resizes of "I", "F" or 16-bit grey; each projective Transform's uniform
// map is replayed once.
BatchRoad gpu_batch_road(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                         const ModeText& mode, TypedResizeFactsOnce& typed,
                         std::span<const AuxiliaryImages> aux = {});

// The part of every road of a batch on the image known before any proof:
// the text's first word, the image's storage and mode code.
std::string gpu_batch_layout(const raster::DynamicImage& image, const ModeText& mode);

}  // namespace quarne::compute::pool_gpu
