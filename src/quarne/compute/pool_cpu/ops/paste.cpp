#include "quarne/compute/pool_cpu/ops/paste.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/pool_cpu/ops/paste_kernels.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <variant>

#include "quarne/checked_dims.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/materialize.h"
#include "quarne/parallel.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_cpu::ops::effects {
namespace {

// The overlap of the source placed at (x, y) with the destination.
struct Region {
  std::uint32_t sx0 = 0, sy0 = 0, dx0 = 0, dy0 = 0, w = 0, h = 0;
  bool empty() const { return w == 0 || h == 0; }
};

Region clip_region(std::int64_t x, std::int64_t y, std::uint32_t sw, std::uint32_t sh,
                   std::uint32_t dw, std::uint32_t dh) {
  Region r;
  r.sx0 = static_cast<std::uint32_t>(std::min<std::int64_t>(std::max<std::int64_t>(-x, 0), sw));
  r.dx0 = static_cast<std::uint32_t>(std::min<std::int64_t>(std::max<std::int64_t>(x, 0), dw));
  r.w = std::min(dw - r.dx0, sw - r.sx0);
  r.sy0 = static_cast<std::uint32_t>(std::min<std::int64_t>(std::max<std::int64_t>(-y, 0), sh));
  r.dy0 = static_cast<std::uint32_t>(std::min<std::int64_t>(std::max<std::int64_t>(y, 0), dh));
  r.h = std::min(dh - r.dy0, sh - r.sy0);
  return r;
}

// Exact byte length w × h × c, or none on overflow.
std::optional<std::size_t> byte_len(std::uint32_t w, std::uint32_t h, unsigned c) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(std::size_t{w}, std::size_t{h}, &n) ||
      __builtin_mul_overflow(n, std::size_t{c}, &n))
    return std::nullopt;
  return n;
}

bool exact_len(const DynamicImage& im, unsigned c) {
  const auto n = byte_len(im.width(), im.height(), c);
  return n && im.as_bytes().size() == *n;
}

// A mask as bytes: the value of pixel (x, y) is data[(y·w + x)·channels + value_channel].
struct MaskView {
  const std::uint8_t* data = nullptr;
  std::uint32_t w = 0, h = 0;
  unsigned channels = 1, value_channel = 0;
  bool premultiplied = false;
  std::shared_ptr<const void> keep;  // owner of data
  std::uint8_t at(std::uint32_t x, std::uint32_t y) const {
    return data[(std::size_t{y} * w + x) * channels + value_channel];
  }
};

MaskView view_of(const PasteMaskPixels& m) {
  return {m.pixels->as_bytes().data(), m.width, m.height, m.channels, m.value_channel,
          m.premultiplied, m.pixels};
}

// Writes a copy of the destination with each pasted row handed to fill(y, out row);
// one pass over the output, rows on the pool when `parallel`.
template <class Fill>
EntryResult compose(const DynamicImage& dest, unsigned c, const Region& r, bool parallel,
                    Fill fill) {
  const auto [dw, dh] = dest.dimensions();
  const std::size_t len = *byte_len(dw, dh, c);
  auto out = zeroed_bytes(len);
  if (!out) return fail(std::move(out.error()));
  record_pipeline_allocation(len);
  const std::size_t stride = std::size_t{dw} * c;
  const std::uint8_t* d = dest.as_bytes().data();
  std::uint8_t* o = out->data();
  auto rows = [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::uint8_t* row = o + y * stride;
      if (y >= r.dy0 && y - r.dy0 < r.h) {
        // Only the bytes beside the pasted span come from the destination here;
        // fill() writes or blends the span itself.
        const std::size_t a = std::size_t{r.dx0} * c, n = std::size_t{r.w} * c;
        std::memcpy(row, d + y * stride, a);
        std::memcpy(row + a + n, d + y * stride + a + n, stride - a - n);
        fill(y, row + a, d + y * stride + a);
      } else {
        std::memcpy(row, d + y * stride, stride);
      }
    }
  };
  if (parallel && dh >= 2)
    parallel::for_each_row_band(dh, 1, rows);
  else
    rows(0, dh);
  return wrap_bytes(dw, dh, std::move(*out), c, true);
}

bool wide_enough_for_pool(const Region& r) {
  return std::uint64_t{r.w} * r.h >= ROW_PARALLEL_PIXELS;
}

// Alpha-band masks: 255 copies, 0 leaves (unless premultiplied), else blends.
void blend_alpha(unsigned c, const std::uint8_t* s, const std::uint8_t* d, std::uint8_t* o,
                 const MaskView& mk, const std::uint8_t* m, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    const unsigned mv = m[std::size_t{i} * mk.channels + mk.value_channel];
    for (unsigned k = 0; k < c; ++k) {
      const std::size_t at = std::size_t{i} * c + k;
      if (mv == 255)
        o[at] = s[at];
      else if (mk.premultiplied)
        o[at] = blend_premultiplied(s[at], d[at], mv);
      else if (mv == 0)
        o[at] = d[at];
      else
        o[at] = blend_byte(s[at], d[at], mv);
    }
  }
}

bool native_masked_mode(Mode m) {
  return mode_in(m, {Mode::L, Mode::LA, Mode::PA, Mode::RGB, Mode::HSV, Mode::RGBA, Mode::CMYK});
}

using Routed = std::optional<EntryResult>;  // none: hand the call on

Routed native_masked(const DynamicImage& dest, const op::Paste& p, Mode dm, unsigned c) {
  auto src = p.source->materialized_shared();
  if (!src) return std::nullopt;
  const DynamicImage& s = **src;
  if (paste_native_channels(dm, s.variant()) != c) return std::nullopt;
  if (!exact_len(s, c) || !exact_len(dest, c)) return std::nullopt;
  const auto [sw, sh] = s.dimensions();
  const Region r = clip_region(p.left, p.top, sw, sh, dest.width(), dest.height());
  if (r.empty()) return dest.clone();
  auto mp = paste_mask_pixels(*p.mask, p.mask_from_alpha);
  if (!mp || !*mp) return std::nullopt;
  const MaskView mk = view_of(**mp);
  if (mk.w != sw || mk.h != sh || !exact_len(*(*mp)->pixels, mk.channels)) return std::nullopt;
  const std::size_t sstride = std::size_t{sw} * c, mstride = std::size_t{sw} * mk.channels;
  const bool simple = mk.channels == 1 && mk.value_channel == 0 && !mk.premultiplied;
  const std::uint8_t* sb = s.as_bytes().data();
  return compose(dest, c, r, wide_enough_for_pool(r),
                 [&](std::uint32_t y, std::uint8_t* o, const std::uint8_t* d) {
                   const std::uint32_t sy = r.sy0 + (y - r.dy0);
                   const std::uint8_t* sp = sb + sy * sstride + std::size_t{r.sx0} * c;
                   const std::uint8_t* mrow = mk.data + sy * mstride + std::size_t{r.sx0} * mk.channels;
                   if (simple)
                     blend_masked_pixels(c, sp, d, mrow, o, r.w);
                   else
                     blend_alpha(c, sp, d, o, mk, mrow, r.w);
                 });
}

Routed native_copy(const DynamicImage& dest, const op::Paste& p, Mode mo) {
  SharedPixels src;
  if (mode_in(mo, {Mode::P, Mode::PA})) {
    auto px = materialized_shared_for_ops(*p.source);
    if (!px) return std::nullopt;
    src = *px;
  } else {
    auto px = p.source->materialized_shared();
    if (!px) return std::nullopt;
    src = *px;
  }
  const auto c = paste_native_channels(mo, dest.variant());
  if (!c || paste_native_channels(mo, src->variant()) != c) return std::nullopt;
  if (!exact_len(*src, *c) || !exact_len(dest, *c)) return std::nullopt;
  const auto [sw, sh] = src->dimensions();
  const Region r = clip_region(p.left, p.top, sw, sh, dest.width(), dest.height());
  if (r.empty()) return dest.clone();
  const std::size_t sstride = std::size_t{sw} * *c, n = std::size_t{r.w} * *c;
  const std::uint8_t* sb = src->as_bytes().data() + std::size_t{r.sx0} * *c;
  const auto [dw, dh] = dest.dimensions();
  return compose(dest, *c, r, std::uint64_t{dw} * dh >= ROW_PARALLEL_PIXELS,
                 [&](std::uint32_t y, std::uint8_t* o, const std::uint8_t*) {
                   std::memcpy(o, sb + (r.sy0 + (y - r.dy0)) * sstride, n);
                 });
}

Routed rgb_into_rgba(const DynamicImage& dest, const DynamicImage& src, std::int64_t x,
                     std::int64_t y) {
  if (dest.variant() != DynamicVariant::ImageRgba8 || src.variant() != DynamicVariant::ImageRgb8)
    return std::nullopt;
  if (!exact_len(src, 3) || !exact_len(dest, 4)) return std::nullopt;
  const auto [sw, sh] = src.dimensions();
  const Region r = clip_region(x, y, sw, sh, dest.width(), dest.height());
  if (r.empty()) return dest.clone();
  const std::uint8_t* sb = src.as_bytes().data();
  return compose(dest, 4, r, r.h >= 2 && wide_enough_for_pool(r),
                 [&](std::uint32_t yy, std::uint8_t* o, const std::uint8_t*) {
                   const std::uint8_t* sp =
                       sb + (std::size_t{r.sy0} + (yy - r.dy0)) * sw * 3 + std::size_t{r.sx0} * 3;
                   for (std::uint32_t i = 0; i < r.w; ++i) {
                     o[4 * i] = sp[3 * i];
                     o[4 * i + 1] = sp[3 * i + 1];
                     o[4 * i + 2] = sp[3 * i + 2];
                     o[4 * i + 3] = 255;
                   }
                 });
}

// The mask of the general routes: native bytes where possible, else the
// alpha of its RGBA form or its grey form. The mask must cover the pasted
// part of the source.
Result<MaskView> general_mask(const op::Paste& p, const Region& r) {
  auto mp = paste_mask_pixels(*p.mask, p.mask_from_alpha);
  if (!mp) return fail(std::move(mp.error()));
  MaskView mk;
  if (*mp) {
    mk = view_of(**mp);
  } else {
    auto px = materialize(*p.mask);
    if (!px) return fail(std::move(px.error()));
    if (p.mask_from_alpha) {
      auto rgba = px->to_rgba8();
      if (!rgba) return fail(std::move(rgba.error()));
      auto owned = std::make_shared<raster::Rgba8Buffer>(std::move(*rgba));
      mk = {owned->samples().data(), owned->width(), owned->height(), 4, 3, false, owned};
    } else {
      auto grey = px->to_luma8();
      if (!grey) return fail(std::move(grey.error()));
      auto owned = std::make_shared<raster::Luma8Buffer>(std::move(*grey));
      mk = {owned->samples().data(), owned->width(), owned->height(), 1, 0, false, owned};
    }
  }
  if (std::uint64_t{mk.w} < std::uint64_t{r.sx0} + r.w ||
      std::uint64_t{mk.h} < std::uint64_t{r.sy0} + r.h)
    return fail(ZudError::value("images do not match"));
  return mk;
}

// 16-bit grey destinations: whole samples, blended with the 8-bit rule in
// wider arithmetic.
EntryResult paste_luma16(const DynamicImage& dest, const DynamicImage& src, const op::Paste& p,
                         const Region& r) {
  auto s16 = src.to_luma16();
  if (!s16) return fail(std::move(s16.error()));
  auto d16 = dest.to_luma16();
  if (!d16) return fail(std::move(d16.error()));
  std::optional<MaskView> mk;
  bool bilevel = false;
  if (p.mask) {
    auto m = general_mask(p, r);
    if (!m) return fail(std::move(m.error()));
    mk = std::move(*m);
    auto mode = p.mask->mode();
    if (!mode) return fail(std::move(mode.error()));
    bilevel = *mode == Mode::One;
  }
  const auto ss = s16->samples();
  auto ds = d16->inner_pixels_mut();
  const std::size_t sw = src.width(), dw = dest.width();
  for (std::uint32_t j = 0; j < r.h; ++j) {
    for (std::uint32_t i = 0; i < r.w; ++i) {
      const std::uint32_t sx = r.sx0 + i, sy = r.sy0 + j;
      const std::uint64_t s = ss[sy * sw + sx];
      std::uint16_t& d = ds[(std::size_t{r.dy0} + j) * dw + r.dx0 + i];
      if (!mk) {
        d = static_cast<std::uint16_t>(s);
        continue;
      }
      const std::uint64_t m = mk->at(sx, sy);
      if (bilevel) {
        if (m != 0) d = static_cast<std::uint16_t>(s);
      } else if (mk->premultiplied) {
        const std::uint64_t t = std::uint64_t{d} * (255 - m) + 128;
        d = static_cast<std::uint16_t>(std::min<std::uint64_t>(((t + (t >> 8)) >> 8) + s, 65535));
      } else if (m != 0) {
        d = static_cast<std::uint16_t>((s * m + std::uint64_t{d} * (255 - m) + 127) / 255);
      }
    }
  }
  return DynamicImage(std::move(*d16));
}

EntryResult general(const DynamicImage& dest, const op::Paste& p, const ModeArg& dm) {
  Result<DynamicImage> px = fail(ZudError::internal("paste source not read"));
  if (mode_is(dm, Mode::P) || mode_is(dm, Mode::PA)) {
    auto shared = materialized_shared_for_ops(*p.source);
    if (!shared) return fail(std::move(shared.error()));
    px = (*shared)->clone();
  } else {
    px = materialize_for_ops(*p.source);
  }
  if (!px) return fail(std::move(px.error()));
  const DynamicImage& src = *px;
  const Region r = clip_region(p.left, p.top, src.width(), src.height(), dest.width(),
                               dest.height());
  if (r.empty()) return dest.clone();
  if (dest.variant() == DynamicVariant::ImageLuma16) return paste_luma16(dest, src, p, r);
  if (!p.mask && mode_is(dm, Mode::RGBA)) {
    if (auto done = rgb_into_rgba(dest, src, p.left, p.top)) {
      record_pipeline_operation_path("native-rgb-to-rgba-copy");
      return std::move(*done);
    }
  }
  auto s4 = src.to_rgba8();
  if (!s4) return fail(std::move(s4.error()));
  auto d4 = dest.to_rgba8();
  if (!d4) return fail(std::move(d4.error()));
  std::optional<MaskView> mk;
  if (p.mask) {
    auto m = general_mask(p, r);
    if (!m) return fail(std::move(m.error()));
    mk = std::move(*m);
  }
  const std::uint8_t* sb = s4->samples().data();
  std::uint8_t* db = d4->inner_pixels_mut().data();
  const std::size_t sw = src.width(), dw = dest.width();
  for (std::uint32_t j = 0; j < r.h; ++j) {
    const std::uint32_t sy = r.sy0 + j;
    const std::uint8_t* s = sb + (sy * sw + r.sx0) * 4;
    std::uint8_t* d = db + ((std::size_t{r.dy0} + j) * dw + r.dx0) * 4;
    if (!mk) {
      std::memcpy(d, s, std::size_t{r.w} * 4);
      continue;
    }
    for (std::uint32_t i = 0; i < r.w; ++i) {
      const unsigned m = mk->at(r.sx0 + i, sy);
      for (unsigned k = 0; k < 4; ++k) {
        std::uint8_t& o = d[i * 4 + k];
        if (mk->premultiplied)
          o = m == 255 ? s[i * 4 + k] : blend_premultiplied(s[i * 4 + k], o, m);
        else if (m != 0)
          o = blend_byte(s[i * 4 + k], o, m);
      }
    }
  }
  return image::preserve_mode(dest.variant(), DynamicImage(std::move(*d4)));
}

}  // namespace

std::optional<unsigned> paste_native_channels(Mode m, DynamicVariant v) {
  switch (v) {
    case DynamicVariant::ImageLuma8:
      if (mode_in(m, {Mode::One, Mode::L, Mode::P})) return 1;
      break;
    case DynamicVariant::ImageLumaA8:
      if (mode_in(m, {Mode::LA, Mode::La, Mode::PA})) return 2;
      break;
    case DynamicVariant::ImageRgb8:
      if (mode_in(m, {Mode::RGB, Mode::HSV, Mode::LAB, Mode::YCbCr})) return 3;
      break;
    case DynamicVariant::ImageRgba8:
      if (mode_in(m, {Mode::RGBA, Mode::RGBa, Mode::RGBX, Mode::CMYK, Mode::I, Mode::F}))
        return 4;
      break;
    default: break;
  }
  return std::nullopt;
}

Result<std::optional<PasteMaskPixels>> paste_mask_pixels(const Image& mask, bool from_alpha) {
  auto mode = mask.mode();
  if (!mode) return fail(std::move(mode.error()));
  PasteMaskPixels mp;
  if (from_alpha && mode_in(*mode, {Mode::LA, Mode::RGBA, Mode::RGBa})) {
    mp.channels = *mode == Mode::LA ? 2 : 4;
    mp.value_channel = mp.channels - 1;
    mp.premultiplied = *mode == Mode::RGBa;
  } else if (!from_alpha && mode_in(*mode, {Mode::One, Mode::L})) {
    mp.channels = 1;
  } else {
    return std::optional<PasteMaskPixels>{};
  }
  auto px = mask.materialized_shared();
  if (!px) return fail(std::move(px.error()));
  if (paste_native_channels(*mode, (*px)->variant()) != mp.channels ||
      !exact_len(**px, mp.channels))
    return std::optional<PasteMaskPixels>{};
  mp.width = (*px)->width();
  mp.height = (*px)->height();
  mp.pixels = *px;
  return std::optional<PasteMaskPixels>{std::move(mp)};
}

EntryResult paste(const DynamicImage& image, const PipelineOp& op, const ModeArg& dm) {
  auto rec = expect_op<op::Paste>(op);
  if (!rec) return fail(rec.error());
  const op::Paste& p = **rec;
  if (!p.source) return fail(ZudError::internal("paste without a source"));
  const std::optional<Mode> dest_mode = dm;
  if (p.mask) {
    if (dest_mode && native_masked_mode(*dest_mode)) {
      if (const auto c = paste_native_channels(*dest_mode, image.variant())) {
        auto sm = p.source->mode();
        if (sm && *sm == *dest_mode)
          if (auto done = native_masked(image, p, *dest_mode, *c)) return std::move(*done);
      }
    }
    return general(image, p, dm);
  }
  // The "I;16" modes have no native copy.
  if (mode_i16(dest_mode)) return general(image, p, dm);
  auto sm = p.source->mode();
  if (!sm) return fail(std::move(sm.error()));
  if (!dest_mode) {
    if (*sm == Mode::RGB)
      if (auto done = native_copy(image, p, Mode::RGB)) return std::move(*done);
    return general(image, p, dm);
  }
  if (*sm == *dest_mode)
    if (auto done = native_copy(image, p, *dest_mode)) return std::move(*done);
  return general(image, p, dm);
}

}  // namespace quarne::compute::pool_cpu::ops::effects

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(paste,
    core_row(OpKind::Paste, "paste.wgsl", ops::effects::paste))
