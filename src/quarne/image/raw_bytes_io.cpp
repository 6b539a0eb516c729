#include "quarne/image/raw_bytes_io.h"

#include <array>
#include <cstring>
#include <optional>

#include "common/alloc.h"
#include "common/checked.h"
#include "quarne/checked_dims.h"
#include "quarne/image/mode1_rows.h"
#include "quarne/raster/buffer.h"
#include "quarne/telemetry_counters.h"

namespace quarne::image {

namespace {

using kestrine::ImageMode;

enum class RawStorage : std::uint8_t { Bilevel, Luma8, Palette, LumaA8, Luma16LE, Luma16BE, Rgb8, Rgba8 };

struct RawMode {
  Mode mode;
  RawStorage storage;
  std::uint8_t bytes_per_pixel;
};

constexpr std::array<RawMode, MODE_COUNT> RAW_MODES{{
    {Mode::One, RawStorage::Bilevel, 1},    {Mode::L, RawStorage::Luma8, 1},
    {Mode::P, RawStorage::Palette, 1},      {Mode::LA, RawStorage::LumaA8, 2},
    {Mode::La, RawStorage::LumaA8, 2},      {Mode::PA, RawStorage::LumaA8, 2},
    {Mode::I16, RawStorage::Luma16LE, 2},   {Mode::I16L, RawStorage::Luma16LE, 2},
    {Mode::I16N, RawStorage::Luma16LE, 2},  {Mode::I16B, RawStorage::Luma16BE, 2},
    {Mode::RGB, RawStorage::Rgb8, 3},       {Mode::LAB, RawStorage::Rgb8, 3},
    {Mode::HSV, RawStorage::Rgb8, 3},       {Mode::YCbCr, RawStorage::Rgb8, 3},
    {Mode::RGBA, RawStorage::Rgba8, 4},     {Mode::RGBa, RawStorage::Rgba8, 4},
    {Mode::RGBX, RawStorage::Rgba8, 4},     {Mode::CMYK, RawStorage::Rgba8, 4},
    {Mode::I, RawStorage::Rgba8, 4},        {Mode::F, RawStorage::Rgba8, 4},
}};

const RawMode* find_raw_mode(std::string_view name) {
  const std::optional<Mode> mode = mode_from_text(name);
  if (!mode) return nullptr;
  for (const auto& m : RAW_MODES)
    if (m.mode == *mode) return &m;
  return nullptr;
}

// Either borrowed bytes or a vector handed over; yields the first n bytes
// as an owned vector, copying only when it must.
class ByteInput {
 public:
  explicit ByteInput(std::span<const std::uint8_t> borrowed) : view_(borrowed) {}
  explicit ByteInput(raster::ByteSamples&& owned) : owned_(std::move(owned)) {
    view_ = *owned_;
  }
  std::size_t size() const { return view_.size(); }
  std::span<const std::uint8_t> view() const { return view_; }
  Result<raster::ByteSamples> take(std::size_t n) {
    if (owned_ && owned_->size() == n) {
      view_ = {};
      return std::move(*owned_);
    }
    // Every byte is overwritten: no fill first, and one block copy.
    auto out = raster::uninit_bytes(n);
    if (!out) return out;
    if (n != 0) std::memcpy(out->data(), view_.data(), n);
    return out;
  }

 private:
  std::optional<raster::ByteSamples> owned_;
  std::span<const std::uint8_t> view_;
};

Image paletted_from(raster::Luma8Buffer indices) {
  Image img(Image::Variant(std::in_place_type<PalettedData>));
  auto& d = std::get<PalettedData>(img.variant_mut());
  d.indices = std::make_shared<const raster::Luma8Buffer>(std::move(indices));
  d.index_pixels = pipeline_mode_cache();
  return img;
}

Image loaded_from(raster::DynamicImage pixels, const RawMode& m) {
  std::optional<Mode> mode;
  if (traits(m.mode).explicit_text) mode = m.mode;
  return Image::from_dynamic(std::move(pixels), mode);
}

Result<Image> empty_image(const RawMode& m, std::uint32_t w, std::uint32_t h) {
  switch (m.storage) {
    case RawStorage::Luma16LE:
    case RawStorage::Luma16BE: {
      auto b = raster::Luma16Buffer::create(w, h);
      if (!b) return fail(std::move(b.error()));
      return loaded_from(raster::DynamicImage(std::move(*b)), m);
    }
    case RawStorage::Palette: {
      auto b = raster::Luma8Buffer::create(w, h);
      if (!b) return fail(std::move(b.error()));
      return paletted_from(std::move(*b));
    }
    default: return Image::new_image(m.mode, w, h, 0);
  }
}

template <class B>
Result<Image> wrap(const RawMode& m, std::uint32_t w, std::uint32_t h,
                   raster::Samples<typename B::Subpixel>&& samples) {
  auto b = B::from_raw(w, h, std::move(samples));
  if (!b) return fail(ZudError::internal("raw byte length checked but refused"));
  if constexpr (std::is_same_v<B, raster::Luma8Buffer>) {
    if (m.storage == RawStorage::Palette) return paletted_from(std::move(*b));
  }
  return loaded_from(raster::DynamicImage(std::move(*b)), m);
}

Result<Image> frombytes_impl(std::string_view mode, std::uint32_t w, std::uint32_t h,
                             ByteInput data) {
  const RawMode* m = find_raw_mode(mode);
  if (!m) return fail(ZudError::value("unrecognized image mode"));
  if (w == 0 || h == 0) return empty_image(*m, w, h);

  const auto needed = m->storage == RawStorage::Bilevel
                          ? common::checked_mul<std::uint64_t>(h, (std::uint64_t{w} + 7) / 8)
                          : common::checked_mul<std::uint64_t>(w, h, m->bytes_per_pixel);
  if (!needed) return fail(ZudError::dimension("image buffer size overflow"));
  if (data.size() < *needed) return fail(ZudError::value("not enough image data"));
  auto dims = CheckedDims::create(w, h, m->bytes_per_pixel);
  if (!dims) return fail(std::move(dims.error()));
  const auto n = static_cast<std::size_t>(*needed);

  switch (m->storage) {
    case RawStorage::Bilevel: {
      const std::size_t count = std::size_t{w} * h;
      auto samples = common::try_zeroed_samples<std::uint8_t>(count);
      if (!samples) return fail(raster::allocation_error(count));
      record_pipeline_allocation(count);
      unpack_mode1_rows(data.view().first(n), w, *samples);
      return wrap<raster::Luma8Buffer>(*m, w, h, std::move(*samples));
    }
    case RawStorage::Luma16LE:
    case RawStorage::Luma16BE: {
      const std::size_t count = std::size_t{w} * h;
      auto samples = common::try_zeroed_samples<std::uint16_t>(count);
      if (!samples) return fail(raster::allocation_error(n));
      const std::uint8_t* src = data.view().data();
      const bool big = m->storage == RawStorage::Luma16BE;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t a = src[2 * i], b = src[2 * i + 1];
        (*samples)[i] = static_cast<std::uint16_t>(big ? (a << 8) | b : (b << 8) | a);
      }
      return wrap<raster::Luma16Buffer>(*m, w, h, std::move(*samples));
    }
    default: break;
  }
  auto bytes = data.take(n);
  if (!bytes) return fail(std::move(bytes.error()));
  switch (m->storage) {
    case RawStorage::LumaA8: return wrap<raster::LumaA8Buffer>(*m, w, h, std::move(*bytes));
    case RawStorage::Rgb8: return wrap<raster::Rgb8Buffer>(*m, w, h, std::move(*bytes));
    case RawStorage::Rgba8: return wrap<raster::Rgba8Buffer>(*m, w, h, std::move(*bytes));
    default: return wrap<raster::Luma8Buffer>(*m, w, h, std::move(*bytes));
  }
}

Result<Bytes> copy_of(std::span<const std::uint8_t> s) {
  Bytes out;
  if (!common::try_reserve(out, s.size())) return fail(raster::allocation_error(s.size()));
  out.assign(s.begin(), s.end());
  return out;
}

}  // namespace

Result<Image> frombytes_with_data(std::string_view mode, std::uint32_t width,
                                  std::uint32_t height, std::span<const std::uint8_t> data) {
  return frombytes_impl(mode, width, height, ByteInput(data));
}

Result<Image> frombytes_with_data(std::string_view mode, std::uint32_t width,
                                  std::uint32_t height, raster::ByteSamples&& data) {
  // Taken over here so it is released on every way out.
  raster::ByteSamples owned = std::move(data);
  return frombytes_impl(mode, width, height, ByteInput(std::move(owned)));
}

Result<Bytes> tobytes_formatted(const Image& img, std::string_view raw_mode) {
  if (const auto* p = img.paletted()) return copy_of(p->indices->samples());
  auto pixels = img.materialized_shared();
  if (!pixels) return fail(std::move(pixels.error()));
  const raster::DynamicImage& px = **pixels;
  if (raw_mode == "I;16B") {
    const auto s = px.as_bytes();
    const std::size_t pairs = s.size() / 2;
    Bytes out;
    if (!common::try_reserve(out, pairs * 2)) return fail(raster::allocation_error(pairs * 2));
    out.resize(pairs * 2);
    for (std::size_t i = 0; i < pairs; ++i) {
      out[2 * i] = s[2 * i + 1];
      out[2 * i + 1] = s[2 * i];
    }
    return out;
  }
  if (raw_mode == "1") {
    if (const auto* grey = px.get_if<raster::Luma8Buffer>()) {
      const std::size_t len = (std::size_t{grey->width()} + 7) / 8 * grey->height();
      auto out = common::try_zeroed<std::uint8_t>(len);
      if (!out) return fail(raster::allocation_error(len));
      pack_mode1_rows_into(grey->samples(), grey->width(), grey->height(), *out);
      return std::move(*out);
    }
  }
  return copy_of(px.as_bytes());
}

Result<Bytes> tobytes(const Image& img) {
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  return tobytes_formatted(img, mode_text(*mode));
}

Result<Bytes> tobytes_unpacked(const Image& img) {
  auto mode = img.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (*mode != Mode::One) return tobytes_formatted(img, mode_text(*mode));
  auto pixels = img.materialized_shared();
  if (!pixels) return fail(std::move(pixels.error()));
  if ((*pixels)->variant() == raster::DynamicVariant::ImageLuma8)
    return copy_of((*pixels)->as_bytes());
  auto grey = (*pixels)->to_luma8();
  if (!grey) return fail(std::move(grey.error()));
  return copy_of(grey->samples());
}

}  // namespace quarne::image
