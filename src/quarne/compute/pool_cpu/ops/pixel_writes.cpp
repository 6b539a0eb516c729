#include "quarne/compute/pool_cpu/ops/pixel_writes.h"
#include "quarne/compute/pool_cpu/core_rows.h"

#include <algorithm>
#include <cstring>

namespace quarne::compute::pool_cpu::ops::effects {

namespace {

Result<void> out_of_range() { return fail(ZudError::index("image index out of range")); }

// The storage converted to the kind's 8-bit layout (a copy when it has it).
EntryResult to_kind_layout(const DynamicImage& image, Mode kind) {
  switch (put_data_variant(kind)) {
    case DynamicVariant::ImageLuma8: {
      auto b = image.to_luma8();
      if (!b) return fail(b.error());
      return DynamicImage(std::move(*b));
    }
    case DynamicVariant::ImageLumaA8: {
      auto b = image.to_luma_alpha8();
      if (!b) return fail(b.error());
      return DynamicImage(std::move(*b));
    }
    case DynamicVariant::ImageRgb8: {
      auto b = image.to_rgb8();
      if (!b) return fail(b.error());
      return DynamicImage(std::move(*b));
    }
    default: {
      auto b = image.to_rgba8();
      if (!b) return fail(b.error());
      return DynamicImage(std::move(*b));
    }
  }
}

// Overwrites the first bytes of 8-bit storage of the kind's layout.
Result<void> overwrite(DynamicImage& image, Mode kind, std::span<const std::uint8_t> data) {
  const auto [w, h] = image.dimensions();
  const std::size_t need = std::size_t{w} * h * put_data_bytes_per_pixel(kind);
  auto bytes = image.as_bytes_mut();
  if (!bytes || bytes->size() < need) return fail(ZudError::value("putdata: buffer error"));
  const std::size_t n = std::min(need, data.size());
  if (n != 0) std::memcpy(bytes->data(), data.data(), n);
  return {};
}

}  // namespace

DynamicVariant put_data_variant(Mode kind) {
  switch (kind) {
    case Mode::L:
    case Mode::P:
    case Mode::One: return DynamicVariant::ImageLuma8;
    case Mode::LA:
    case Mode::PA: return DynamicVariant::ImageLumaA8;
    case Mode::RGB:
    case Mode::YCbCr:
    case Mode::HSV: return DynamicVariant::ImageRgb8;
    default: return DynamicVariant::ImageRgba8;
  }
}

unsigned put_data_bytes_per_pixel(Mode kind) {
  return static_cast<unsigned>(raster::variant_bytes_per_pixel(put_data_variant(kind)));
}

Result<void> put_pixel_in_place(DynamicImage& image, std::uint32_t x, std::uint32_t y,
                                std::uint32_t value) {
  const auto [w, h] = image.dimensions();
  if (x >= w || y >= h) return out_of_range();
  const unsigned c = byte_channels(image.variant());
  if (c == 0)
    return fail(ZudError::not_implemented("putpixel not supported for this image type"));
  auto bytes = image.as_bytes_mut();
  const std::size_t at = (std::size_t{y} * w + x) * c;
  if (!bytes || bytes->size() < at + c)
    return fail(ZudError::internal("putpixel storage offset out of bounds"));
  std::uint8_t* p = bytes->data() + at;
  const auto byte = [value](unsigned i) { return static_cast<std::uint8_t>(value >> (8 * i)); };
  if (c == 2) {
    p[0] = byte(0);
    p[1] = byte(3);
  } else {
    for (unsigned i = 0; i < c; ++i) p[i] = byte(i);
  }
  return {};
}

EntryResult op_put_pixel(const DynamicImage& image, std::uint32_t x, std::uint32_t y,
                         std::uint32_t value) {
  const auto [w, h] = image.dimensions();
  if (x >= w || y >= h) return fail(out_of_range().error());
  if (byte_channels(image.variant()) == 0)
    return fail(ZudError::not_implemented("putpixel not supported for this image type"));
  auto copy = image.clone();
  if (!copy) return copy;
  if (auto r = put_pixel_in_place(*copy, x, y, value); !r) return fail(r.error());
  return copy;
}

Result<void> put_data_in_place(DynamicImage& image, Mode kind,
                               std::span<const std::uint8_t> data) {
  if (image.variant() != put_data_variant(kind)) {
    auto converted = to_kind_layout(image, kind);
    if (!converted) return fail(converted.error());
    image = std::move(*converted);
  }
  return overwrite(image, kind, data);
}

EntryResult put_pixel(const DynamicImage& image, const PipelineOp& op, const ModeArg&) {
  auto p = expect_op<op::PutPixel>(op);
  if (!p) return fail(p.error());
  return op_put_pixel(image, static_cast<std::uint32_t>((*p)->x),
                      static_cast<std::uint32_t>((*p)->y), (*p)->value);
}

EntryResult put_data(const DynamicImage& image, const PipelineOp& op, const ModeArg&) {
  auto p = expect_op<op::PutData>(op);
  if (!p) return fail(p.error());
  const Mode kind = (*p)->mode;
  std::span<const std::uint8_t> data;
  if ((*p)->data) data = *(*p)->data;
  const auto [w, h] = image.dimensions();
  const std::size_t need = std::size_t{w} * h * put_data_bytes_per_pixel(kind);
  const DynamicVariant v = put_data_variant(kind);
  const bool native_kind = kind == Mode::L || kind == Mode::LA ||
                           kind == Mode::RGB || kind == Mode::RGBA;
  // The data replaces every sample: no need to read the source.
  if (need > 0 && data.size() >= need && native_kind && image.variant() == v) {
    auto out = zeroed_bytes(need);
    if (!out) return fail(out.error());
    std::memcpy(out->data(), data.data(), need);
    return wrap_bytes(w, h, std::move(*out), put_data_bytes_per_pixel(kind), true);
  }
  auto out = to_kind_layout(image, kind);
  if (!out) return out;
  if (auto r = overwrite(*out, kind, data); !r) return fail(r.error());
  return out;
}

}  // namespace quarne::compute::pool_cpu::ops::effects

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(pixel_writes,
    core_row(OpKind::PutPixel, "put_pixel.wgsl", ops::effects::put_pixel),
    core_row(OpKind::PutData, "put_data.wgsl", ops::effects::put_data))
