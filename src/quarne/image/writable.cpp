#include "quarne/image/writable.h"

#include "quarne/image/chain.h"

namespace quarne::image {

namespace {

// The deleters mark storage created here as non-const objects, as opposed
// to storage made const, which must never be written.
struct Writable {
  void operator()(const raster::DynamicImage* p) const { delete p; }
};
struct WritableIndices {
  void operator()(const raster::Luma8Buffer* p) const { delete p; }
};

template <class T, class D>
bool is_private(const std::shared_ptr<const T>& p) {
  return p && p.use_count() == 1 && std::get_deleter<D>(p) != nullptr;
}

}  // namespace

SharedPixels writable_pixels(raster::DynamicImage pixels) {
  return SharedPixels(new raster::DynamicImage(std::move(pixels)), Writable{});
}

std::shared_ptr<const raster::Luma8Buffer> writable_plane(raster::Luma8Buffer plane) {
  return std::shared_ptr<const raster::Luma8Buffer>(new raster::Luma8Buffer(std::move(plane)), WritableIndices{});
}

Result<raster::DynamicImage*> writable_storage(Image& img) {
  auto* d = std::get_if<LoadedData>(&img.variant_mut());
  if (!d || !d->pixels) return fail(ZudError::internal("putdata did not materialize writable storage"));
  if (!is_private<raster::DynamicImage, Writable>(d->pixels)) {
    auto copy = d->pixels->clone();
    if (!copy) return fail(std::move(copy.error()));
    d->pixels = writable_pixels(std::move(*copy));
  }
  // Created non-const by writable_pixels; only this image holds it.
  return const_cast<raster::DynamicImage*>(d->pixels.get());
}

Result<raster::Luma8Buffer*> writable_indices(Image& img) {
  auto* d = std::get_if<PalettedData>(&img.variant_mut());
  if (!d || !d->indices) return fail(ZudError::internal("image has no index plane to write"));
  if (!is_private<raster::Luma8Buffer, WritableIndices>(d->indices)) {
    auto copy = d->indices->clone();
    if (!copy) return fail(std::move(copy.error()));
    d->indices = writable_plane(std::move(*copy));
  }
  d->index_pixels = pipeline_mode_cache();
  // Created non-const by writable_plane; only this image holds it.
  return const_cast<raster::Luma8Buffer*>(d->indices.get());
}

}  // namespace quarne::image
