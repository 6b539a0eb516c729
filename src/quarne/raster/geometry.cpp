// Lossless flips, quarter turns and crops: whole pixels are moved, never changed.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "common/format.h"
#include "quarne/raster/dynamic.h"

namespace quarne::raster {

namespace {

// Output of size ow × oh whose pixel (x, y) is source pixel src_of(x, y).
// Quarter turns walk the output in square tiles so that their column-wise
// source reads stay in cache; the other maps read rows in order.
template <bool TILED, class B, class F>
Result<DynamicImage> remap(const B& in, std::uint32_t ow, std::uint32_t oh, F src_of) {
  auto out = B::create(ow, oh);
  if (!out) return fail(std::move(out.error()));
  constexpr std::size_t C = B::CHANNELS;
  const auto* s = in.samples().data();
  auto* d = out->inner_pixels_mut().data();
  const std::size_t iw = in.width();
  constexpr std::uint32_t TILE = TILED ? 64 : 0xFFFFFFFFu;
  for (std::uint64_t ty = 0; ty < oh; ty += TILE)
    for (std::uint64_t tx = 0; tx < ow; tx += TILE) {
      const std::uint32_t ye = static_cast<std::uint32_t>(std::min<std::uint64_t>(oh, ty + TILE)),
                          xe = static_cast<std::uint32_t>(std::min<std::uint64_t>(ow, tx + TILE));
      for (auto y = static_cast<std::uint32_t>(ty); y < ye; ++y) {
        auto* o = d + (static_cast<std::size_t>(y) * ow + tx) * C;
        for (auto x = static_cast<std::uint32_t>(tx); x < xe; ++x) {
          const auto [sx, sy] = src_of(x, y);
          const auto* p = s + (static_cast<std::size_t>(sy) * iw + sx) * C;
          for (std::size_t c = 0; c < C; ++c) o[c] = p[c];
          o += C;
        }
      }
    }
  return DynamicImage(std::move(*out));
}

struct Xy {
  std::uint32_t x, y;
};

}  // namespace

Result<DynamicImage> DynamicImage::flipv() const {
  return visit([](const auto& b) -> Result<DynamicImage> {
    using B = std::remove_cvref_t<decltype(b)>;
    auto out = B::create(b.width(), b.height());
    if (!out) return fail(std::move(out.error()));
    const std::size_t h = b.height();
    if (h == 0) return DynamicImage(std::move(*out));
    const std::size_t row = b.samples().size() / h;
    const auto* s = b.samples().data();
    auto* d = out->inner_pixels_mut().data();
    for (std::size_t y = 0; y < h; ++y)
      std::copy_n(s + (h - 1 - y) * row, row, d + y * row);
    return DynamicImage(std::move(*out));
  });
}

Result<DynamicImage> DynamicImage::fliph() const {
  return visit([](const auto& b) {
    const std::uint32_t w = b.width();
    return remap<false>(b, w, b.height(), [w](std::uint32_t x, std::uint32_t y) {
      return Xy{w - 1 - x, y};
    });
  });
}

Result<DynamicImage> DynamicImage::rotate90() const {
  return visit([](const auto& b) {
    const std::uint32_t h = b.height();
    return remap<true>(b, h, b.width(), [h](std::uint32_t x, std::uint32_t y) {
      return Xy{y, h - 1 - x};
    });
  });
}

Result<DynamicImage> DynamicImage::rotate180() const {
  return visit([](const auto& b) {
    const std::uint32_t w = b.width(), h = b.height();
    return remap<false>(b, w, h, [w, h](std::uint32_t x, std::uint32_t y) {
      return Xy{w - 1 - x, h - 1 - y};
    });
  });
}

Result<DynamicImage> DynamicImage::rotate270() const {
  return visit([](const auto& b) {
    const std::uint32_t w = b.width();
    return remap<true>(b, b.height(), w, [w](std::uint32_t x, std::uint32_t y) {
      return Xy{w - 1 - y, x};
    });
  });
}

Result<DynamicImage> DynamicImage::crop_imm(std::uint32_t x0, std::uint32_t y0,
                                            std::uint32_t cw, std::uint32_t ch) const {
  // Callers clip first; a rectangle outside the source would read out of bounds.
  if (std::uint64_t{x0} + cw > width() || std::uint64_t{y0} + ch > height())
    return fail(ZudError::value(common::format(
        "crop rectangle ({}, {}, {}, {}) lies outside the {}×{} image", x0, y0, cw, ch, width(),
        height())));
  return visit([&](const auto& b) -> Result<DynamicImage> {
    using B = std::remove_cvref_t<decltype(b)>;
    auto out = B::create(cw, ch);
    if (!out) return fail(std::move(out.error()));
    constexpr std::size_t C = B::CHANNELS;
    const std::size_t row = static_cast<std::size_t>(cw) * C;
    const auto* s = b.samples().data();
    auto* d = out->inner_pixels_mut().data();
    for (std::size_t y = 0; y < ch; ++y)
      std::copy_n(s + ((y0 + y) * static_cast<std::size_t>(b.width()) + x0) * C, row,
                  d + y * row);
    return DynamicImage(std::move(*out));
  });
}

}  // namespace quarne::raster
