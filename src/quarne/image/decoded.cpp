#include "quarne/image/decoded.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "common/alloc.h"
#include "common/checked.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/materialize.h"
#include "quarne/image/mode1_rows.h"

namespace quarne::image {

namespace {

using kestrine::DecodedImage;
using kestrine::ImageMode;
using raster::DynamicImage;

ZudError unsupported_mode(ImageMode m) {
  return ZudError::value("unsupported decoded mode " + std::string(kestrine::debug_name(m)));
}

// Copies `from` into `to` a band at a time and gives each copied band's
// pages back to the system, so a large decode is not held twice at its
// peak. `from` reads as zeros afterwards and is meant to be dropped.
void copy_releasing(std::span<std::uint8_t> from, std::uint8_t* to) {
  constexpr std::size_t BAND = std::size_t{8} << 20;
  constexpr std::uintptr_t PAGE = 4096;
  const auto base = reinterpret_cast<std::uintptr_t>(from.data());
  std::uintptr_t released = (base + PAGE - 1) & ~(PAGE - 1);
  for (std::size_t at = 0; at < from.size();) {
    const std::size_t n = std::min(BAND, from.size() - at);
    std::memcpy(to + at, from.data() + at, n);
    at += n;
    const std::uintptr_t end = (base + at) & ~(PAGE - 1);
    if (from.size() >= common::HUGE_PAGE_MIN_BYTES && end > released) {
      (void)::madvise(reinterpret_cast<void*>(released), end - released, MADV_DONTNEED);
      released = end;
    }
  }
}

// The first w × h × channels samples of the decoded bytes, little-endian;
// the decoded bytes are consumed.
template <class Buffer>
Result<DynamicImage> copy_samples(DecodedImage& d, const ZudError& short_error) {
  using T = typename Buffer::Subpixel;
  const auto needed =
      common::checked_mul<std::uint64_t>(d.width, d.height, Buffer::CHANNELS);
  if (!needed || d.pixels.size() / sizeof(T) < *needed) return fail(short_error);
  auto samples = common::try_zeroed_samples<T>(static_cast<std::size_t>(*needed));
  if (!samples) return fail(raster::allocation_error(*needed * sizeof(T)));
  // Samples are stored little-endian, which is the host order here.
  copy_releasing(std::span(d.pixels).first(samples->size() * sizeof(T)),
                 reinterpret_cast<std::uint8_t*>(samples->data()));
  Bytes().swap(d.pixels);
  auto buf = Buffer::from_raw(d.width, d.height, std::move(*samples));
  if (!buf) return fail(short_error);
  return DynamicImage(std::move(*buf));
}

// Index planes and four-byte layouts: no bytes at all is an empty storage
// only when the image has no pixels either.
template <class Buffer>
Result<DynamicImage> copy_bytes_layout(DecodedImage& d, const char* short_text) {
  const ZudError short_error = ZudError::dimension(short_text);
  if (d.pixels.empty()) {
    if (d.width != 0 && d.height != 0) return fail(short_error);
    auto empty = Buffer::create(d.width, d.height);
    if (!empty) return fail(std::move(empty.error()));
    return DynamicImage(std::move(*empty));
  }
  return copy_samples<Buffer>(d, short_error);
}

Result<DynamicImage> unpack_bilevel(const DecodedImage& d) {
  if (d.width == 0) {
    auto empty = raster::Luma8Buffer::create(0, d.height);
    if (!empty) return fail(std::move(empty.error()));
    return DynamicImage(std::move(*empty));
  }
  const std::size_t stride = (std::size_t{d.width} + 7) / 8;
  const std::uint64_t rows = d.pixels.size() / stride;
  if (rows < d.height) return fail(ZudError::dimension("invalid packed bilevel buffer"));
  auto samples = common::try_zeroed_samples<std::uint8_t>(std::size_t{d.width} * d.height);
  if (!samples) return fail(raster::allocation_error(std::uint64_t{d.width} * d.height));
  unpack_mode1_rows(d.pixels, d.width, *samples);
  auto buf = raster::Luma8Buffer::from_raw(d.width, d.height, std::move(*samples));
  if (!buf) return fail(ZudError::dimension("invalid packed bilevel buffer"));
  return DynamicImage(std::move(*buf));
}

}  // namespace

Result<DynamicImage> decoded_to_dynamic(DecodedImage&& d) {
  switch (d.mode) {
    case ImageMode::L1: return unpack_bilevel(d);
    case ImageMode::P8: return copy_bytes_layout<raster::Luma8Buffer>(d, "invalid indexed buffer");
    case ImageMode::Cmyk8:
    case ImageMode::F32:
    case ImageMode::I32:
      return copy_bytes_layout<raster::Rgba8Buffer>(d, "invalid four-byte buffer");
    default: break;
  }
  if (d.color_type != kestrine::expected_color_type(d.mode) || d.palette)
    return fail(unsupported_mode(d.mode));
  const ZudError short_error = unsupported_mode(d.mode);
  switch (d.mode) {
    case ImageMode::L8: return copy_samples<raster::Luma8Buffer>(d, short_error);
    case ImageMode::La8: return copy_samples<raster::LumaA8Buffer>(d, short_error);
    case ImageMode::Rgb8: return copy_samples<raster::Rgb8Buffer>(d, short_error);
    case ImageMode::Rgba8: return copy_samples<raster::Rgba8Buffer>(d, short_error);
    case ImageMode::L16: return copy_samples<raster::Luma16Buffer>(d, short_error);
    case ImageMode::La16: return copy_samples<raster::LumaA16Buffer>(d, short_error);
    case ImageMode::Rgb16: return copy_samples<raster::Rgb16Buffer>(d, short_error);
    case ImageMode::Rgba16: return copy_samples<raster::Rgba16Buffer>(d, short_error);
    case ImageMode::Rgb32F: return copy_samples<raster::Rgb32FBuffer>(d, short_error);
    case ImageMode::Rgba32F: return copy_samples<raster::Rgba32FBuffer>(d, short_error);
    default: break;
  }
  return fail(unsupported_mode(d.mode));
}

}  // namespace quarne::image

namespace quarne::image {

namespace {

using kestrine::ColorType;

// Zero-fills the palette to 256 entries and checks it with its alpha.
Result<kestrine::ImagePalette> full_palette(Bytes rgb, Bytes alpha) {
  if (rgb.size() < 768) rgb.resize(768, 0);
  auto p = kestrine::ImagePalette::create(std::move(rgb), std::move(alpha));
  if (!p) return fail(ZudError::image_error(std::move(p.error())));
  return std::move(*p);
}

Result<Bytes> copy_bytes(std::span<const std::uint8_t> s) {
  Bytes out;
  if (!common::try_reserve(out, s.size())) return fail(raster::allocation_error(s.size()));
  out.assign(s.begin(), s.end());
  return out;
}

DecodedImage indexed(Bytes indices, std::uint32_t w, std::uint32_t h) {
  DecodedImage d;
  d.pixels = std::move(indices);
  d.width = w;
  d.height = h;
  d.mode = ImageMode::P8;
  d.color_type = ColorType::L8;
  return d;
}


kestrine::PixelsView view_of(const raster::DynamicImage& px) {
  return {px.as_bytes(), px.width(), px.height(), storage_code(px.variant())};
}

}  // namespace

Result<SharedPixels> pixels_for_ops(const Image& img) { return materialized_shared_for_ops(img); }

Result<DecodedImage> decoded_for_encoding(const Image& img) {
  if (const auto* p = img.paletted()) {
    auto palette = full_palette(operational_palette(*p), p->palette_alpha);
    if (!palette) return fail(std::move(palette.error()));
    auto plane = copy_bytes(p->indices->samples());
    if (!plane) return fail(std::move(plane.error()));
    return indexed(std::move(*plane), p->indices->width(), p->indices->height())
        .with_palette(std::move(*palette));
  }
  auto pixels = pixels_for_ops(img);
  if (!pixels) return fail(std::move(pixels.error()));
  const raster::DynamicImage& px = **pixels;
  if (img.has_palette_mode()) {
    // Indices held as grey storage are copied as they are; others converted first.
    Result<Bytes> plane = fail(ZudError::internal("no index plane"));
    if (px.variant() == raster::DynamicVariant::ImageLuma8) {
      plane = copy_bytes(px.as_bytes());
    } else {
      auto grey = px.to_luma8();
      if (!grey) return fail(std::move(grey.error()));
      plane = copy_bytes(grey->samples());
    }
    if (!plane) return fail(std::move(plane.error()));
    auto rgb = img.extract_palette();
    if (!rgb) return fail(ZudError::palette("P-mode pipeline has no retained palette"));
    auto palette = full_palette(std::move(*rgb), img.palette_alpha().value_or(Bytes{}));
    if (!palette) return fail(std::move(palette.error()));
    return indexed(std::move(*plane), px.width(), px.height()).with_palette(std::move(*palette));
  }
  const kestrine::PixelsView view = view_of(px);
  auto bytes = copy_bytes(view.pixels);
  if (!bytes) return fail(std::move(bytes.error()));
  DecodedImage d;
  d.pixels = std::move(*bytes);
  d.width = view.width;
  d.height = view.height;
  d.mode = view.mode;
  d.color_type = kestrine::expected_color_type(d.mode);
  return d;
}

Result<std::optional<PixelsInPlace>> pixels_in_place(const Image& img) {
  if (img.paletted() || img.has_palette_mode()) return std::optional<PixelsInPlace>{};
  auto pixels = pixels_for_ops(img);
  if (!pixels) return fail(std::move(pixels.error()));
  const kestrine::PixelsView view = view_of(**pixels);
  return std::optional<PixelsInPlace>{PixelsInPlace{std::move(*pixels), view}};
}

}  // namespace quarne::image
