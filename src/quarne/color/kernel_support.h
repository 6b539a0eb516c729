// What the kernel files share: the source in a given 8-bit layout, and
// output planes.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarne/error.h"
#include "quarne/raster/dynamic.h"

namespace quarne::color::detail {

// The source's samples in layout B: read in place when the image holds B,
// else from a converted copy that `scratch` keeps until the caller is done.
template <class B>
Result<std::span<const std::uint8_t>> samples_as(const raster::DynamicImage& img,
                                                 std::optional<B>& scratch) {
  if (const auto* b = img.get_if<B>()) return b->samples();
  Result<B> copy = [&] {
    if constexpr (B::CHANNELS == 4) return img.to_rgba8();
    else return img.to_rgb8();
  }();
  if (!copy) return fail(std::move(copy.error()));
  scratch.emplace(std::move(*copy));
  return scratch->samples();
}

// A zero-filled plane of n bytes, counted in the thread's allocation
// telemetry when `counted`.
Result<raster::ByteSamples> plane(std::uint64_t n, bool counted);

// Wraps exactly w·h·B::CHANNELS bytes as a buffer.
template <class B>
B wrap(std::uint32_t w, std::uint32_t h, raster::ByteSamples&& bytes) {
  return std::move(*B::from_raw(w, h, std::move(bytes)));
}

// run(src, out, pixel_count) from the source in layout InB into a new
// buffer of layout OutB of the same size.
template <class InB, class OutB, class Run>
Result<OutB> map_image(const raster::DynamicImage& img, Run run) {
  std::optional<InB> scratch;
  auto src = samples_as(img, scratch);
  if (!src) return fail(std::move(src.error()));
  const auto [w, h] = img.dimensions();
  const std::size_t n = std::size_t{w} * h;
  auto out = plane(std::uint64_t{n} * OutB::CHANNELS, false);
  if (!out) return fail(std::move(out.error()));
  run(src->data(), out->data(), n);
  return wrap<OutB>(w, h, std::move(*out));
}

// The same, as a DynamicImage.
template <class InB, class OutB, class Run>
Result<raster::DynamicImage> map_dynamic(const raster::DynamicImage& img, Run run) {
  auto out = map_image<InB, OutB>(img, std::move(run));
  if (!out) return fail(std::move(out.error()));
  return raster::DynamicImage(std::move(*out));
}

}  // namespace quarne::color::detail
