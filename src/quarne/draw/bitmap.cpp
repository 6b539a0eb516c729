// Bitmap stamping: the ink is blended through a mask into the target's
// pixels where they lie; and the target's pixels made the context's own
// for stamping and text, copied only when another image shares them.
#include <algorithm>
#include <cstring>

#include "quarne/draw/context.h"
#include "quarne/draw/coverage.h"
#include "quarne/image/call_order.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/materialize.h"
#include "quarne/image/pixel_stats.h"
#include "quarne/image/writable.h"

namespace quarne::draw {

namespace {

using raster::DynamicImage;
using raster::DynamicVariant;
using i64 = std::int64_t;

// The modes a bitmap's mask gives coverage in.
bool makes_coverage(Mode m) { return mode_in(m, {Mode::One, Mode::L, Mode::RGBA, Mode::RGBa}); }

}  // namespace

// The mode to tag four-channel storage with, for modes that plain RGBA storage would not reveal;
// none lets the storage speak for itself.
std::optional<Mode> Draw::rgba_mode() const {
  if (mode_in(image_mode_, {Mode::CMYK, Mode::F, Mode::I})) return image_mode_;
  return std::nullopt;
}

// Materializes the image to learn its variant, so a pending computation may run here and its error
// is returned.
Result<DynamicVariant> Draw::storage() const {
  auto pixels = materialized_shared_for_ops(image_);
  if (!pixels) return fail(pixels.error());
  return (*pixels)->variant();
}

// Makes image_ hold pixels of the wanted storage that this context may write, and returns them.
// The pointer is good only until image_ is replaced, which a later call asking for other storage
// does.
Result<DynamicImage*> Draw::own_pixels(DynamicVariant want, std::optional<Mode> mode, bool keep_palette) {
  if (image_.loaded() == nullptr || storage() != want) {
    // Computed, converted or copied once; later calls write in place.
    auto pixels = materialized_shared_for_ops(image_);
    if (!pixels) return fail(pixels.error());
    const DynamicImage& from = **pixels;
    auto converted = [&]() -> Result<DynamicImage> {
      // A matching variant still needs a clone, because the materialized pixels are shared and
      // only read here.
      if (from.variant() == want) return from.clone();
      auto wrap = [](auto r) -> Result<DynamicImage> {
        if (!r) return fail(r.error());
        return DynamicImage(std::move(*r));
      };
      switch (want) {
        case DynamicVariant::ImageRgba8: return wrap(from.to_rgba8());
        case DynamicVariant::ImageLumaA8: return wrap(from.to_luma_alpha8());
        case DynamicVariant::ImageLuma8: return wrap(from.to_luma8());
        // Just three targets can be converted to. Any other must already be the image's storage,
        // which is why own_rgb8 and blend_in_own_storage look at the storage before they ask.
        default: return fail(ZudError::internal("no conversion to the drawing storage"));
      }
    }();
    if (!converted) return fail(converted.error());
    // Built beside image_ and moved in last, so a failed conversion leaves the target as it was.
    // The palette must also be copied before that move, while image_ still has it.
    Image next = Image::from_shared_dynamic(image::writable_pixels(std::move(*converted)), mode);
    if (keep_palette) {
      auto& d = std::get<LoadedData>(next.variant_mut());
      d.palette = image_.palette();
      d.palette_alpha = image_.palette_alpha();
    }
    image_ = std::move(next);
  }
  auto pixels = image::writable_storage(image_);
  if (!pixels) return fail(pixels.error());
  // A plain image of its storage, as the drawing leaves it.
  auto& d = std::get<LoadedData>(image_.variant_mut());
  // Set on the in-place path too, so each caller must pass the mode it wants kept: none erases an
  // earlier explicit mode.
  d.explicit_mode = mode;
  d.image_mode = storage_code(want);
  d.exif.reset();
  d.info.reset();
  d.format.reset();
  if (!keep_palette) {
    d.palette.reset();
    d.palette_alpha.reset();
  }
  return *pixels;
}

Result<std::uint8_t*> Draw::own_bytes(DynamicVariant want, std::optional<Mode> mode) {
  auto pixels = own_pixels(want, mode);
  if (!pixels) return fail(pixels.error());
  return (*pixels)->as_bytes_mut()->data();
}

// A null pointer in a successful result means the target is not stored as 8-bit RGB; bitmap then
// goes on to its RGBA path.
Result<std::uint8_t*> Draw::own_rgb8() {
  auto stored = storage();
  if (!stored) return fail(stored.error());
  if (*stored != DynamicVariant::ImageRgb8) return nullptr;
  return own_bytes(DynamicVariant::ImageRgb8, std::nullopt);
}

Result<std::uint8_t*> Draw::own_grey_plane(Mode M) {
  // A "P" target is drawn on its index plane with its palette as it was,
  // an empty one included, the plane being what loading makes of it; only
  // one retaining no palette at all is drawn as grey storage.
  if (M != Mode::P || !image_.palette())
    return own_bytes(DynamicVariant::ImageLuma8, M == Mode::L ? std::nullopt : std::optional<Mode>(M));
  // The indexed form replaces image_, so the next drawing call finds it and skips this step.
  if (image_.paletted() == nullptr) {
    auto indexed = paletted_branch(image_);
    if (!indexed) return fail(indexed.error());
    image_ = std::move(*indexed);
  }
  auto plane = image::writable_indices(image_);
  if (!plane) return fail(plane.error());
  auto& pd = std::get<PalettedData>(image_.variant_mut());
  // Only an empty EXIF block is dropped here; unlike own_pixels, this path keeps one with content.
  if (pd.exif && pd.exif->empty()) pd.exif.reset();
  return (*plane)->inner_pixels_mut().data();
}

// Turns the caller's fill into ink. No fill gives an empty ink, for which bitmap puts in its
// default. The length checks come before the conversion so that these modes report their own
// messages: three items fail on "L" and on "LA", two fail only on "L", and an empty sequence fails
// on both.
Result<OptInk> Draw::bitmap_ink(const DrawColorInput& fill) const {
  using K = DrawColorInput::Kind;
  if (fill.kind == K::None) return OptInk{};
  if (fill.kind == K::Sequence) {
    const Mode m = effective_mode();
    const std::size_t n = fill.items.size();
    if (mode_in(m, {Mode::One, Mode::L, Mode::I, Mode::F}) && n != 1)
      return fail(ZudError::type(m == Mode::F ? "must be real number, not tuple"
                                              : "color must be int or single-element tuple"));
    if (mode_in(m, {Mode::LA, Mode::La, Mode::PA}) && n != 1 && n != 2)
      return fail(ZudError::type("color must be int, or tuple of one or two elements"));
  }
  auto ink = color_with_input(fill);
  if (!ink) return fail(ink.error());
  return OptInk{*ink};
}

Result<void> Draw::bitmap(std::int32_t x, std::int32_t y, const Image& mask, OptInk ink_arg) {
  // The target is computed in full before the mask is asked anything; a
  // mask of a mode that makes no coverage is asked nothing more, and one of
  // full coverage gives no samples.
  const auto mask_coverage = [&]() -> Result<void> {
    auto mm = mask.mode();
    // A mask whose mode cannot be read, or gives no coverage, ends the questions without an error;
    // the checks after this call ask again and report it.
    if (!mm || !makes_coverage(*mm)) return {};
    if (auto size = mask.size(); !size) return fail(std::move(size.error()));
    if (*mm == Mode::RGBa) return {};
    if (auto px = mask.materialized_shared(); !px) return fail(std::move(px.error()));
    return {};
  };
  if (auto r = ask_in_call_order({{.image = &image_, .size = true, .pixels = true},
                                  {.image = &mask, .mode = true, .then = mask_coverage}});
      !r)
    return r;
  auto mask_mode = mask.mode();
  if (!mask_mode) return fail(mask_mode.error());
  const Mode mm = *mask_mode;
  if (!makes_coverage(mm)) return fail(ZudError::value("bad transparency mask"));
  auto mask_size = mask.size();
  if (!mask_size) return fail(mask_size.error());
  const Mode M = effective_mode();
  // Without an ink every channel is 255.
  const Ink ink = ink_arg.value_or(0xFFFFFFFFu);

  auto target_size = image_.size();
  if (!target_size) return fail(target_size.error());
  const auto [W, H] = *target_size;
  Coverage cov;
  cov.bw = mask_size->first;
  cov.bh = mask_size->second;
  // Needs bw and bh set first, as it is given only the position and the target's size.
  cov.clip(x, y, W, H);
  cov.full = mm == Mode::RGBa;
  if (!cov.full) {
    auto data = image::getdata(mask, std::nullopt);
    if (!data) return fail(data.error());
    cov.samples = std::move(*data);
    cov.any_set = mm == Mode::One;
    // An RGBA mask counts through its alpha alone: stride 4 and offset 3 read samples 3, 7, 11 and
    // so on.
    cov.stride = mm == Mode::RGBA ? 4 : 1;
    cov.offset = mm == Mode::RGBA ? 3 : 0;
    // Guards the walk against reading past the samples: a 10 by 10 RGBA mask needs 400, and 399 /
    // 4 = 99 is below 100. The product is widened first so that large sizes do not wrap in 32
    // bits.
    if (cov.samples.size() / cov.stride < std::size_t{cov.bw} * cov.bh)
      return fail(ZudError::value("bad transparency mask"));
  }

  // 8-bit RGB targets keep their storage; the ink's alpha plays no part.
  if ((M == Mode::RGB && image_mode_ == Mode::RGB) || (M == Mode::RGBA && alpha_blend_rgb())) {
    auto rgb = own_rgb8();
    if (!rgb) return fail(rgb.error());
    if (std::uint8_t* p = *rgb) {
      for_each_covered(cov, x, y, [&](std::size_t px, std::size_t py, std::uint32_t v, std::size_t) {
        // Rows are packed without padding: with W = 100, pixel (5, 2) starts at byte 3 * 205 =
        // 615.
        std::uint8_t* q = p + 3 * (py * W + px);
        for (int k = 0; k < 3; ++k) q[k] = blend(channel(ink, k), q[k], v);
      });
      return {};
    }
  }

  if (M == Mode::One || M == Mode::L || M == Mode::P) {
    auto plane = own_grey_plane(M);
    if (!plane) return fail(plane.error());
    on_grey_plane(*plane, W, cov, x, y, [&](std::uint8_t& d, std::uint32_t v) { d = blend(channel(ink, 0), d, v); });
    return {};
  }
  if (M == Mode::LA) {
    auto la = own_bytes(DynamicVariant::ImageLumaA8, Mode::LA);
    if (!la) return fail(la.error());
    blend_la(*la, W, cov, x, y, ink);
    return {};
  }

  const bool rgba_rule = M == Mode::RGB || M == Mode::RGBA;
  if (rgba_rule || M == Mode::F || M == Mode::I || M == Mode::CMYK) {
    auto rgba = own_bytes(DynamicVariant::ImageRgba8, rgba_rule ? rgba_mode() : std::optional<Mode>(M));
    if (!rgba) return fail(rgba.error());
    std::uint8_t* p = *rgba;
    for_each_covered(cov, x, y, [&](std::size_t px, std::size_t py, std::uint32_t v, std::size_t) {
      std::uint8_t* q = p + 4 * (py * W + px);
      const bool clear = rgba_rule && q[3] == 0;
      for (int k = 0; k < 3; ++k) q[k] = clear ? channel(ink, k) : blend(channel(ink, k), q[k], v);
      q[3] = blend(channel(ink, 3), q[3], v);
    });
    return {};
  }

  // Every other mode: blend each stored channel in the target's own storage.
  return blend_in_own_storage(cov, x, y, ink);
}

void blend_la(std::uint8_t* p, std::uint32_t W, const Coverage& cov, std::int32_t x, std::int32_t y, Ink ink) {
  for_each_covered(cov, x, y, [&](std::size_t px, std::size_t py, std::uint32_t v, std::size_t) {
    std::uint8_t* q = p + 2 * (py * W + px);
    // Tests the old alpha, so the grey has to be written before the alpha on the next line.
    q[0] = q[1] ? blend(channel(ink, 0), q[0], v) : channel(ink, 0);
    q[1] = blend(channel(ink, 3), q[1], v);
  });
}

Result<void> Draw::blend_in_own_storage(const Coverage& cov, std::int32_t x, std::int32_t y, Ink ink) {
  const Mode M = effective_mode();
  auto stored = storage();
  if (!stored) return fail(stored.error());
  // Asks for the storage just found, so own_pixels never has to convert, and keeps the palette
  // that the stored values may refer to.
  auto pixels = own_pixels(*stored, M, true);
  if (!pixels) return fail(pixels.error());
  DynamicImage& img = **pixels;
  const std::size_t W = img.width();
  const std::size_t ch = img.channels();
  auto ink_for = [&](std::size_t k) -> std::uint32_t {
    // Grey-alpha layouts take the ink's alpha for their second channel.
    if (ch == 2 && k == 1) return channel(ink, 3);
    return channel(ink, static_cast<int>(k));
  };
  img.visit_mut([&](auto& buf) {
    using S = std::decay_t<decltype(buf.samples()[0])>;
    S* p = buf.inner_pixels_mut().data();
    for_each_covered(cov, x, y, [&](std::size_t px, std::size_t py, std::uint32_t v, std::size_t) {
      // The step is in samples, not bytes, since p is typed by the buffer's sample type.
      S* q = p + ch * (py * W + px);
      for (std::size_t k = 0; k < ch; ++k) {
        if constexpr (std::is_same_v<S, std::uint8_t>) {
          q[k] = blend(ink_for(k), q[k], v);
        } else if constexpr (std::is_same_v<S, std::uint16_t>) {
          // A single 16-bit channel takes the ink's low 16 bits as they are. Otherwise 257
          // stretches 8 bits over the full range: 255 becomes 65535 and 128 becomes 32896.
          const std::uint32_t s = ch == 1 ? (ink & 0xFFFF) : ink_for(k) * 257;
          q[k] = blend16(s, q[k], v);
        } else {
          // Float samples are treated as 0 to 1. Ink 255 over 0.5 at coverage 51 gives (51 + 0.5 *
          // 204) / 255 = 0.6.
          const float s = static_cast<float>(ink_for(k)) / 255.0f;
          q[k] = (s * static_cast<float>(v) + q[k] * static_cast<float>(255 - v)) / 255.0f;
        }
      }
    });
  });
  return {};
}

}  // namespace quarne::draw
