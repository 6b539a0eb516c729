// Paths of the transform that its entry hands on: perspective, quad and mesh
// over integer samples, and every path of 32-bit "I" and "F" samples.
#pragma once
#include <cstdint>
#include <span>

#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_cpu/ops/transform_kernels.h"
#include "quarne/compute/telemetry.h"

namespace quarne::compute::pool_cpu::ops::effects::transform_internal {

// W × H pixels of n zero samples, counted as one host allocation. The caller
// has checked W × H against the pixel limit.
template <class T>
Result<raster::Samples<T>> output_samples(std::uint32_t W, std::uint32_t H, unsigned n) {
  const std::size_t count = std::size_t{W} * H * n;
  auto out = raster::zeroed_samples<T>(count);
  if (out) record_pipeline_allocation(count * sizeof(T));
  return out;
}

// Perspective (8 coefficients) or quad (8 corners) over pixels of n samples;
// outside pixels get `fill`.
template <class T>
Result<raster::Samples<T>> projective_integer(const kernels::Plane<T>& s, std::uint32_t W,
                                              std::uint32_t H, std::span<const double> c,
                                              ResampleFilter filter, const T* fill, bool quad,
                                              bool premultiplied);

// Mesh items of 12 values over pixels of n samples, pre-filled with `fill`.
template <class T>
Result<raster::Samples<T>> mesh_integer(const kernels::Plane<T>& s, std::uint32_t W,
                                        std::uint32_t H, std::span<const double> data,
                                        ResampleFilter filter, const T* fill, bool clear_outside,
                                        bool premultiplied);

// 32-bit samples ("F" when is_float, else "I") in four-byte storage.
EntryResult projective_scalar32(const DynamicImage& image, std::uint32_t W, std::uint32_t H,
                                std::span<const double> c, ResampleFilter filter,
                                std::uint32_t fv, bool quad, bool is_float);
EntryResult mesh_scalar32(const DynamicImage& image, std::uint32_t W, std::uint32_t H,
                          std::span<const double> data, std::uint32_t fv, bool clear_outside,
                          ResampleFilter filter, bool is_float);
EntryResult affine_f32(const DynamicImage& image, std::uint32_t W, std::uint32_t H,
                       std::span<const double> m, ResampleFilter filter, std::uint32_t fv);

}  // namespace quarne::compute::pool_cpu::ops::effects::transform_internal
