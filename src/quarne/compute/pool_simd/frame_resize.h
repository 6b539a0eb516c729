// Contain, Cover, Fit and Pad on the vectorised back end: each derives the
// CPU's target size (or source box) and runs the vectorised resize to it;
// Pad then places the result on one canvas filled row by row. The plans are
// shared by the support predicates and the adapters, so a Fit whose box
// leaves the source, like anything else a plan refuses, runs on the CPU.
#pragma once
#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/shape.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

bool simd_contain_admitted(const raster::DynamicImage& image, const op::Contain& o,
                           const ModeText& mode);
bool simd_contain_admitted_for_shape(const SimdShape& shape, const op::Contain& o,
                                     const ModeText& mode);
bool simd_cover_admitted(const raster::DynamicImage& image, const op::Cover& o,
                         const ModeText& mode);
bool simd_cover_admitted_for_shape(const SimdShape& shape, const op::Cover& o,
                                   const ModeText& mode);
bool simd_fit_admitted(const raster::DynamicImage& image, const op::Fit& o, const ModeText& mode);
bool simd_fit_admitted_for_shape(const SimdShape& shape, const op::Fit& o, const ModeText& mode);
bool simd_pad_admitted(const raster::DynamicImage& image, const op::Pad& o, const ModeText& mode);
bool simd_pad_admitted_for_shape(const SimdShape& shape, const op::Pad& o, const ModeText& mode);

Result<raster::DynamicImage> simd_contain(const raster::DynamicImage& image, const PipelineOp& op,
                                          const ModeText& mode);
Result<raster::DynamicImage> simd_cover(const raster::DynamicImage& image, const PipelineOp& op,
                                        const ModeText& mode);
Result<raster::DynamicImage> simd_fit(const raster::DynamicImage& image, const PipelineOp& op,
                                      const ModeText& mode);
Result<raster::DynamicImage> simd_pad(const raster::DynamicImage& image, const PipelineOp& op,
                                      const ModeText& mode);

}  // namespace quarne::compute::pool_simd
