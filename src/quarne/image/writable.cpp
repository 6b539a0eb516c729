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
std::shared_ptr<const T> make_writable(T value) {
  return std::shared_ptr<const T>(new T(std::move(value)), D{});
}

// The object p holds, first replaced by a writable copy unless p alone
// holds a writable one.
template <class T, class D>
Result<T*> writable(std::shared_ptr<const T>& p) {
  if (p.use_count() != 1 || std::get_deleter<D>(p) == nullptr) {
    auto copy = p->clone();
    if (!copy) return fail(std::move(copy.error()));
    p = make_writable<T, D>(std::move(*copy));
  }
  // Created non-const by make_writable; only p holds it.
  return const_cast<T*>(p.get());
}

}  // namespace

SharedPixels writable_pixels(raster::DynamicImage pixels) {
  return make_writable<raster::DynamicImage, Writable>(std::move(pixels));
}

std::shared_ptr<const raster::Luma8Buffer> writable_plane(raster::Luma8Buffer plane) {
  return make_writable<raster::Luma8Buffer, WritableIndices>(std::move(plane));
}

Result<raster::DynamicImage*> writable_storage(Image& img) {
  auto* d = std::get_if<LoadedData>(&img.variant_mut());
  if (!d || !d->pixels) return fail(ZudError::internal("putdata did not materialize writable storage"));
  return writable<raster::DynamicImage, Writable>(d->pixels);
}

Result<raster::Luma8Buffer*> writable_indices(Image& img) {
  auto* d = std::get_if<PalettedData>(&img.variant_mut());
  if (!d || !d->indices) return fail(ZudError::internal("image has no index plane to write"));
  d->index_pixels = pipeline_mode_cache();
  return writable<raster::Luma8Buffer, WritableIndices>(d->indices);
}

}  // namespace quarne::image
