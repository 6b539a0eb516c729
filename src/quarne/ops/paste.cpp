/*
 * Turns a paste request into one Paste operation on the destination's chain. paste_impl first asks
 * the images for size and mode, and an image source is brought into a form the destination takes
 * during that step. It then works out the region, checks source and mask against it, and for a
 * colour goes through solid_color and solid_image to build a filled source. Both kinds of source
 * meet in the same prepared result, and the destination is replaced only at the very end.
 */
#include "quarne/ops/paste.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <utility>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/color/convert.h"
#include "quarne/image/bands.h"
#include "quarne/image/call_order.h"
#include "quarne/image/image_mode.h"
#include "quarne/raster/buffer.h"

namespace quarne::ops {
namespace {

// Destination columns of the colour table.
enum class Dest { Grey, I, F, GreyAlpha, Rgb, Rgba, YCbCr, Word16 };

// Groups modes by how a colour is laid out for them. La and LAB are in none of the lists, and
// solid_color reports an empty result as an unsupported destination.
std::optional<Dest> dest_class(Mode m) {
  if (mode_in(m, {Mode::One, Mode::L, Mode::P})) return Dest::Grey;
  if (m == Mode::I) return Dest::I;
  if (m == Mode::F) return Dest::F;
  if (mode_in(m, {Mode::LA, Mode::PA})) return Dest::GreyAlpha;
  if (mode_in(m, {Mode::RGB, Mode::HSV})) return Dest::Rgb;
  if (mode_in(m, {Mode::RGBA, Mode::RGBa, Mode::RGBX, Mode::CMYK})) return Dest::Rgba;
  if (m == Mode::YCbCr) return Dest::YCbCr;
  if (mode_i16(m)) return Dest::Word16;
  return std::nullopt;
}

constexpr std::string_view ONE_ELEMENT = "color must be int or single-element tuple";
constexpr std::string_view ONE_OR_TWO = "color must be int, or tuple of one or two elements";
constexpr std::string_view ONE_THREE_FOUR =
    "color must be int, or tuple of one, three or four elements";
constexpr std::string_view REAL_NUMBER = "must be real number, not tuple";

ZudError type_error(std::string_view text) { return ZudError::type(std::string(text)); }

// Lowest byte first: pack(1, 2, 3, 255) gives 0xFF030201. Each argument must already be 0..255, or
// its high bits would spill into the next component.
std::uint32_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return r | (g << 8) | (b << 16) | (a << 24);
}

// Clamps before narrowing, so 300 becomes 255 and not 44, and -5 becomes 0.
std::uint8_t clamp_byte(std::int64_t v) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
}

// The three- and four-component forms, already clamped to bytes.
Result<SolidColor> from_components(Dest d, std::span<const std::uint8_t> c) {
  switch (d) {
    case Dest::Grey:
    case Dest::I:
    case Dest::Word16: return fail(type_error(ONE_ELEMENT));
    case Dest::F: return fail(type_error(REAL_NUMBER));
    case Dest::GreyAlpha:
      // Grey is repeated in the three low bytes and alpha goes on top: (10, 128) packs to
      // 0x800A0A0A.
      if (c.size() == 2) return SolidColor{SolidPacked{pack(c[0], c[0], c[0], c[1])}};
      return fail(type_error(ONE_OR_TWO));
    case Dest::Rgb:
    case Dest::YCbCr:
    case Dest::Rgba:
      if (c.size() == 2) return fail(type_error(ONE_THREE_FOUR));
      // Only the Rgba column keeps a fourth component. Rgb and YCbCr accept one but store 255 in
      // its place, as they do for three components.
      return SolidColor{SolidPacked{
          pack(c[0], c[1], c[2], c.size() == 4 && d == Dest::Rgba ? c[3] : 255)}};
  }
  return fail(ZudError::internal("unreachable paste colour"));
}

template <std::size_t N>
std::array<std::uint8_t, N> clamped(const std::array<std::int64_t, N>& v) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = clamp_byte(v[i]);
  return out;
}

// The solid image of a colour over w × h pixels.
Result<Image> solid_image(const SolidColor& color, Mode mode, std::uint32_t w,
                          std::uint32_t h) {
  // The product is taken in 64 bits because 65536 × 65536 would wrap to 0 in 32 bits and pass the
  // limit.
  if (std::uint64_t{w} * h > MAX_PIXELS)
    return fail(ZudError::dimension(max_pixels_message(std::uint64_t{w} * h)));
  if (const auto* p = std::get_if<SolidPacked>(&color)) {
    if (mode == Mode::P) {
      if (auto dims = CheckedDims::create(w, h, 1); !dims) return fail(std::move(dims.error()));
      // Only the low byte matters for P: it holds the grey value from solid_color, used here as
      // the palette index.
      return Image::new_palette_index(w, h, static_cast<std::uint8_t>(p->rgba));
    }
    // A PA destination gets an LA solid, so a recorded source need not have the destination's own
    // mode.
    return Image::new_image(mode == Mode::PA ? Mode::LA : mode, w, h, p->rgba);
  }
  if (const auto* i = std::get_if<SolidInt32>(&color))
    return Image::new_image(Mode::I, w, h, static_cast<std::uint32_t>(i->v));
  // The fill is a 32-bit word, so the float travels as its bit pattern: 1.0f is passed as
  // 0x3F800000, not as 1.
  if (const auto* f = std::get_if<SolidFloat32>(&color))
    return Image::new_image(Mode::F, w, h, std::bit_cast<std::uint32_t>(f->v));
  // Relies on SolidWord16 being the one alternative left; a new SolidColor form needs its own
  // branch above, or std::get throws.
  const auto word = std::get<SolidWord16>(color).v;
  auto plane = raster::Luma16Buffer::from_pixel(w, h, {{word}});
  if (!plane) return fail(std::move(plane.error()));
  return Image::from_dynamic(raster::DynamicImage(std::move(*plane)), mode);
}

// The source image in the form the Paste operation takes for this destination.
Result<Image> prepared_source(Image source, Mode dest_mode, bool has_mask) {
  auto mode = source.mode();
  if (!mode) return fail(std::move(mode.error()));
  const Mode s = *mode;
  // The pairs kept unconverted here are exceptions to the conversion at the end. RGB stays RGB for
  // an RGBA destination only without a mask; with one it is converted first.
  if (s == dest_mode) return source;
  if (dest_mode == Mode::RGB && mode_in(s, {Mode::RGBA, Mode::RGBa, Mode::LA})) return source;
  if (dest_mode == Mode::RGBA && s == Mode::RGB && !has_mask) return source;
  if (dest_mode == Mode::PA && s == Mode::P) {
    if (auto r = image::putalpha(source, 255); !r) return fail(std::move(r.error()));
    return source;
  }
  return convert::convert(source, dest_mode);
}

}  // namespace

Result<SolidColor> solid_color(const PasteSource& source, Mode mode) {
  const auto d = dest_class(mode);
  if (!d)
    return fail(ZudError::value(
        common::format("unsupported paste destination mode {}", mode_text(mode))));
  return std::visit(
      [&](const auto& s) -> Result<SolidColor> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Image>) {
          return fail(ZudError::internal("paste source is not a colour"));
        } else if constexpr (std::is_same_v<T, PasteByte>) {
          const std::uint32_t b = s.v;
          switch (*d) {
            case Dest::Grey: return SolidColor{SolidPacked{pack(b, b, b, 255)}};
            case Dest::I: return SolidColor{SolidInt32{static_cast<std::int32_t>(b)}};
            case Dest::F: return SolidColor{SolidFloat32{static_cast<float>(b)}};
            // Alpha is 0 because a plain integer up to 255 has an empty top byte, the same result
            // the PasteInt branch would give.
            case Dest::GreyAlpha: return SolidColor{SolidPacked{pack(b, b, b, 0)}};
            // Multiplying by 257 spreads a byte over the full 16-bit range: 0 stays 0 and 255
            // becomes 65535.
            case Dest::Word16: return SolidColor{SolidWord16{static_cast<std::uint16_t>(b * 257)}};
            default: return SolidColor{SolidPacked{b}};
          }
        } else if constexpr (std::is_same_v<T, PasteInt>) {
          // The low 32 bits in two's complement, so -1 reads as 0xFFFFFFFF in the packed branches.
          const auto low = static_cast<std::uint32_t>(s.v);
          switch (*d) {
            case Dest::Grey: {
              const std::uint32_t c = clamp_byte(s.v);
              return SolidColor{SolidPacked{pack(c, c, c, 255)}};
            }
            case Dest::I:
              if (INT32_MIN > s.v || s.v > INT32_MAX)
                return fail(ZudError::type("im must be Image or color"));
              return SolidColor{SolidInt32{static_cast<std::int32_t>(s.v)}};
            case Dest::F: return SolidColor{SolidFloat32{static_cast<float>(s.v)}};
            case Dest::GreyAlpha: {
              // Grey comes from the lowest byte and alpha from the highest; the middle two are
              // ignored. 0x80000040 gives grey 0x40 with alpha 0x80.
              const std::uint32_t g = low & 0xFF, a = low >> 24;
              return SolidColor{SolidPacked{pack(g, g, g, a)}};
            }
            case Dest::Rgb:
            case Dest::YCbCr: return SolidColor{SolidPacked{(low & 0x00FFFFFFu) | 0xFF000000u}};
            case Dest::Rgba: return SolidColor{SolidPacked{low}};
            case Dest::Word16: return fail(type_error(ONE_ELEMENT));
          }
          return fail(ZudError::internal("unreachable paste colour"));
        } else if constexpr (std::is_same_v<T, PasteFloat>) {
          switch (*d) {
            case Dest::F: return SolidColor{SolidFloat32{static_cast<float>(s.v)}};
            case Dest::GreyAlpha: return fail(type_error(ONE_OR_TWO));
            case Dest::Rgb:
            case Dest::Rgba:
            case Dest::YCbCr: return fail(type_error(ONE_THREE_FOUR));
            default: return fail(type_error(ONE_ELEMENT));
          }
        } else if constexpr (std::is_same_v<T, PasteInts2> || std::is_same_v<T, PasteInts3> ||
                             std::is_same_v<T, PasteInts4>) {
          // Out-of-range tuples are clamped and then share the path of the byte tuples: (300, -5,
          // 20) becomes (255, 0, 20).
          const auto c = clamped(s.v);
          return from_components(*d, c);
        } else {
          return from_components(*d, s.v);
        }
      },
      source);
}

PasteSource paste_scalar_source(std::int64_t value, Mode mode) {
  if (mode_i16(mode))
    return PasteByte{static_cast<std::uint8_t>(value)};
  // The unsigned cast lets one comparison reject negatives too, since -1 turns into the largest
  // 64-bit value.
  if (static_cast<std::uint64_t>(value) <= 255) return PasteByte{static_cast<std::uint8_t>(value)};
  return PasteInt{value};
}

Result<void> paste_impl(Image& dest, PasteSource source, const PasteBox& box, const Image* mask) {
  // Null for a colour source; the code below uses this pointer to tell the two kinds apart.
  Image* image_source = std::get_if<Image>(&source);
  // The pasted image takes the destination's form as soon as it is asked.
  Result<Image> prepared = fail(ZudError::internal("paste source not prepared"));
  const auto prepare = [&]() -> Result<void> {
    auto mode = dest.mode();
    if (!mode) return fail(std::move(mode.error()));
    // Passes a copy, not a move, because the original's size is still read through image_source
    // afterwards.
    prepared = prepared_source(*image_source, *mode, mask != nullptr);
    if (!prepared) return fail(prepared.error());
    return {};
  };
  if (auto r = ask_in_call_order({{.image = &dest, .mode = true},
                                  {.image = image_source, .size = true, .mode = true, .then = prepare},
                                  {.image = mask, .size = true, .mode = true}});
      !r)
    return r;
  auto dest_mode = dest.mode();
  if (!dest_mode) return fail(std::move(dest_mode.error()));
  ImageSize source_size{0, 0}, mask_size{0, 0};
  if (image_source) {
    auto s = image_source->size();
    if (!s) return fail(std::move(s.error()));
    source_size = *s;
  }
  if (mask) {
    auto s = mask->size();
    if (!s) return fail(std::move(s.error()));
    mask_size = *s;
  }
  const ZudError mismatch = ZudError::value("images do not match");

  std::int64_t x = 0, y = 0, w = 0, h = 0;
  if (const auto* c = std::get_if<PasteCorners>(&box)) {
    std::int32_t cw = 0, ch = 0;
    // Corners far apart can exceed 32 bits, for example left -2147483648 with right 1; such a box
    // is treated like an empty or reversed one.
    const bool bad_w = __builtin_sub_overflow(c->right, c->left, &cw) || cw <= 0;
    const bool bad_h = __builtin_sub_overflow(c->lower, c->upper, &ch) || ch <= 0;
    if (bad_w || bad_h) {
      // A colour over an empty box succeeds and leaves the destination alone, while an image
      // cannot match such a box.
      if (!image_source) return {};
      return fail(mismatch);
    }
    x = c->left, y = c->upper, w = cw, h = ch;
  } else {
    const auto& p = std::get<PastePosition>(box);
    if (!image_source && !mask)
      return fail(ZudError::value("cannot determine region size; use 4-item box"));
    // With a bare position the region takes its size from the source image, or from the mask when
    // the source is a colour.
    const ImageSize s = image_source ? source_size : mask_size;
    x = p.x, y = p.y, w = s.first, h = s.second;
  }
  if (image_source && (source_size.first != w || source_size.second != h)) return fail(mismatch);

  bool mask_has_alpha = false;
  if (mask) {
    if (mask_size.first != w || mask_size.second != h) return fail(mismatch);
    auto m = mask->mode();
    if (!m) return fail(std::move(m.error()));
    if (mode_in(*m, {Mode::LA, Mode::RGBA, Mode::RGBa}))
      mask_has_alpha = true;
    else if (!mode_in(*m, {Mode::One, Mode::L}))
      return fail(ZudError::value("bad transparency mask"));
  }

  if (!image_source) {
    auto color = solid_color(source, *dest_mode);
    if (!color) return fail(std::move(color.error()));
    // Clipping is limited to the case without a mask, because a mask is recorded whole and must
    // keep the same size as the region.
    if (!mask) {
      // Only the part over the destination is ever written: build just that,
      // so a huge box costs nothing beyond the destination's own size.
      auto dsize = dest.size();
      if (!dsize) return fail(std::move(dsize.error()));
      const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
      // The sums are 64-bit and cannot overflow. Box (-10, 0, 50, 20) on a 40 × 40 destination
      // becomes x 0..40, y 0..20, so the solid is 40 × 20.
      const std::int64_t x1 = std::min<std::int64_t>(x + w, dsize->first);
      const std::int64_t y1 = std::min<std::int64_t>(y + h, dsize->second);
      // A box wholly outside the destination has nothing to write, so it succeeds without
      // recording anything.
      if (x1 <= x0 || y1 <= y0) return {};
      x = x0, y = y0, w = x1 - x0, h = y1 - y0;
    }
    prepared = solid_image(*color, *dest_mode, static_cast<std::uint32_t>(w),
                           static_cast<std::uint32_t>(h));
  }
  if (!prepared) return fail(std::move(prepared.error()));
  // Image sizes are unsigned 32-bit and may exceed what the signed fields of Paste hold, so this
  // must come before the casts.
  if (w > INT32_MAX || h > INT32_MAX) return fail(mismatch);

  op::Paste p;
  p.source = std::make_shared<const Image>(std::move(*prepared));
  if (mask) p.mask = std::make_shared<const Image>(mask->clone());
  p.left = static_cast<std::int32_t>(x);
  p.top = static_cast<std::int32_t>(y);
  p.width = static_cast<std::int32_t>(w);
  p.height = static_cast<std::int32_t>(h);
  p.mask_from_alpha = mask_has_alpha;
  // Kept as the last step, so that each earlier return leaves the caller's image as it was.
  dest = dest.push_op(std::move(p));
  return {};
}

}  // namespace quarne::ops
