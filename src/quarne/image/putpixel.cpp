// Single pixel writes and the palette colour resolution they need.
#include <algorithm>
#include <array>
#include <cmath>

#include "quarne/image/materialize.h"
#include "quarne/image/palette.h"
#include "quarne/image/pixel_writes.h"
#include "quarne/image/raw_bytes_io.h"
#include "quarne/image/writable.h"
#include "quarne/raster/buffer.h"

namespace quarne::image {

namespace {

using raster::DynamicImage;

// Compares the explicit mode, not the result of mode(). The two are asked separately, and
// putpixel_value relies on the difference.
bool explicit_is(const Image& img, Mode m) { return img.explicit_mode() == m; }

// A palette image for the writers; "PA" counts only where asked.
bool is_palette_target(const Image& img, bool with_pa) {
  return explicit_is(img, Mode::P) || (with_pa && explicit_is(img, Mode::PA));
}

// Coordinates are unsigned, so only the upper limits need a test. An image with a zero side
// refuses every position.
Result<void> check_bounds(const Image& img, std::uint32_t x, std::uint32_t y) {
  auto size = img.size();
  if (!size) return fail(std::move(size.error()));
  if (x >= size->first || y >= size->second)
    return fail(ZudError::index("image index out of range"));
  return {};
}

// Red sits in the lowest byte: 1, 2, 3, 255 packs to 0xFF030201. The channels are widened first,
// since shifting a promoted byte by 24 could run into the sign bit of an int.
std::uint32_t pack(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return r | std::uint32_t{g} << 8 | std::uint32_t{b} << 16 | std::uint32_t{a} << 24;
}

std::uint8_t clamp_byte(std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255)); }

// Kind 0 carries a packed colour and kind 1 a palette index. Nothing is checked here, so callers
// run check_bounds first. The image is replaced by the one push_op returns.
void record(Image& img, std::uint8_t kind, std::uint32_t x, std::uint32_t y,
            std::uint32_t value) {
  img = img.push_op(op::PutPixel{.kind = kind,
                                 .x = static_cast<std::int32_t>(x),
                                 .y = static_cast<std::int32_t>(y),
                                 .value = value});
}

// The index is repeated in the three low bytes under a top byte of 255, so index 7 is recorded as
// 0xFF070707. putpixel builds the same value for a resolved colour.
void record_index(Image& img, std::uint32_t x, std::uint32_t y, std::uint8_t index) {
  record(img, 1, x, y, pack(index, index, index, 255));
}

// An empty list reserves nothing.
bool is_reserved(std::span<const std::uint32_t> reserved, std::uint32_t i) {
  return std::find(reserved.begin(), reserved.end(), i) != reserved.end();
}

// The smallest index from `count` up to 255 that is not reserved.
std::optional<std::uint32_t> first_free_after(std::size_t count,
                                              std::span<const std::uint32_t> reserved) {
  // With count 10 and indices 10 and 11 reserved the result is 12, so it can lie past the
  // palette's end; place_entry fills such a gap. A count of 256 or more gives no index.
  for (std::uint32_t i = static_cast<std::uint32_t>(count); i < 256; ++i)
    if (!is_reserved(reserved, i)) return i;
  return std::nullopt;
}

// Marks of the indices the image's pixels use.
Result<std::array<bool, 256>> indices_in_use(const Image& img) {
  // This goes over all pixel bytes, so the callers turn to it only when no index after the
  // palette's end can be had. With 256 marks, every byte value is a valid subscript.
  auto bytes = tobytes(img);
  if (!bytes) return fail(std::move(bytes.error()));
  std::array<bool, 256> used{};
  for (std::uint8_t b : *bytes) used[b] = true;
  return used;
}

// Puts an entry of `entry.size()` bytes at `index`: over an existing entry,
// or at the end. Entries between the old end and the index are filled with
// black, so the index never points past the palette.
void place_entry(Bytes& palette, std::uint32_t index, std::span<const std::uint8_t> entry) {
  // The entry must not be empty, since its size is the divisor below. With three-byte entries, two
  // present and index 4, at is 12: entries 2 and 3 are filled, then the new one is appended, for
  // 15 bytes in all.
  const std::size_t n = entry.size();
  const std::size_t at = std::size_t{index} * n;
  if (palette.size() < at) {
    const std::size_t count = palette.size() / n;
    // Cuts off an incomplete last entry, so that the filler starts on an entry boundary.
    palette.resize(count * n);
    for (std::size_t i = count; i < index; ++i) {
      palette.insert(palette.end(), n, 0);
      // In a four-byte palette the filler is opaque black, not transparent.
      if (n == 4) palette.back() = 255;
    }
  }
  if (at + n <= palette.size()) {
    std::copy(entry.begin(), entry.end(), palette.begin() + static_cast<std::ptrdiff_t>(at));
  } else {
    // The palette may end inside the entry to be written: with 7 bytes and index 2 of three-byte
    // entries, at is 6 and one stray byte is cut before the append.
    palette.resize(at);
    palette.insert(palette.end(), entry.begin(), entry.end());
  }
}

// A PA pixel needs its own alpha beside the index, so it becomes a pair, which putpixel_value
// treats as a two-sample sequence. Otherwise the bare index is enough.
PutPixelValue index_value(bool pa, std::uint32_t index, std::int64_t alpha) {
  if (pa) return std::vector<std::int64_t>{index, alpha};
  return std::int64_t{index};
}

// The integer colour branch of prepare_putpixel_palette.
Result<PutPixelValue> prepare_integer_colour(Image& img, const std::vector<std::int64_t>& c,
                                             std::span<const std::uint32_t> reserved) {
  // The colour has three or four samples; prepare_putpixel_palette sends no other length here, and
  // c[0] to c[2] are read on that promise. A missing alpha counts as opaque.
  const bool pa = explicit_is(img, Mode::PA);
  const bool rgba_palette = palette_mode(img) == "RGBA";
  const std::int64_t alpha = c.size() == 4 ? c[3] : 255;
  // An alpha other than 255 needs a place to be kept: the pixel itself in PA, or a four-byte
  // palette entry.
  if (alpha != 255 && !pa && !rgba_palette)
    return fail(ZudError::value("cannot add non-opaque RGBA color to RGB palette"));
  const std::size_t entry_bytes = rgba_palette ? 4 : 3;
  if (pa) {
    const Bytes palette =
        rgba_palette ? getpalette_rgba(img).value_or(Bytes{}) : img.extract_palette().value_or(Bytes{});
    // A full PA palette can only be matched, not extended. This runs before the range check, so a
    // sample such as 300 matches nothing and gets the allocation error instead of the range error.
    // Four-byte entries must be opaque to match, because the alpha travels with the pixel.
    if (palette.size() / entry_bytes >= 256) {
      for (std::size_t i = 0; i < 256; ++i) {
        const std::uint8_t* e = palette.data() + i * entry_bytes;
        if (e[0] == c[0] && e[1] == c[1] && e[2] == c[2] && (!rgba_palette || e[3] == 255))
          return index_value(true, static_cast<std::uint32_t>(i), alpha);
      }
      return fail(ZudError::value("cannot allocate more than 256 colors"));
    }
  }
  // The casts and shifts below rely on samples of 0 to 255; without this test they would wrap or
  // spill into the neighbouring channel.
  for (int i = 0; i < 3; ++i)
    if (c[i] < 0 || c[i] > 255) return fail(ZudError::value("bytes must be in range(0, 256)"));

  std::uint32_t index = 0;
  if (rgba_palette) {
    // In PA the requested alpha goes into the pixel, so the palette entry itself stays opaque.
    const std::int64_t a = pa ? 255 : alpha;
    if (a < 0 || a > 255) return fail(ZudError::value("bytes must be in range(0, 256)"));
    const std::array<std::uint8_t, 4> entry{static_cast<std::uint8_t>(c[0]),
                                            static_cast<std::uint8_t>(c[1]),
                                            static_cast<std::uint8_t>(c[2]),
                                            static_cast<std::uint8_t>(a)};
    Bytes palette = getpalette_rgba(img).value_or(Bytes{});
    const std::size_t count = palette.size() / 4;
    std::optional<std::uint32_t> found;
    // The first equal entry wins, reserved or not: the reserved list only limits where new entries
    // may go.
    for (std::size_t i = 0; i < count && !found; ++i)
      if (std::equal(entry.begin(), entry.end(), palette.begin() + static_cast<std::ptrdiff_t>(i * 4)))
        found = static_cast<std::uint32_t>(i);
    if (found) {
      index = *found;
    } else {
      std::optional<std::uint32_t> chosen;
      // Growing the palette comes first. Only when that yields nothing is an index reused that no
      // pixel refers to, so existing pixels keep their colours.
      if (count < 256) chosen = first_free_after(count, reserved);
      if (!chosen) {
        if (pa) return fail(ZudError::value("cannot allocate more than 256 colors"));
        auto used = indices_in_use(img);
        if (!used) return fail(std::move(used.error()));
        // Counts from 255 down to 0; the test uses the old value, so index 0 is still visited
        // although i is unsigned. The search stops at the first index found.
        for (std::uint32_t i = 256; i-- > 0 && !chosen;)
          if (!(*used)[i] && !is_reserved(reserved, i)) chosen = i;
        if (!chosen) return fail(ZudError::value("cannot allocate more than 256 colors"));
      }
      index = *chosen;
      place_entry(palette, index, entry);
      if (auto r = putpalette(img, palette, "RGBA"); !r) return fail(std::move(r.error()));
    }
  } else {
    // Same byte order as resolve_palette_color_with_reserved unpacks, with red lowest.
    const auto colour = static_cast<std::uint32_t>(c[0] | c[1] << 8 | c[2] << 16);
    auto resolved = resolve_palette_color_with_reserved(img, colour, reserved);
    if (!resolved) return fail(std::move(resolved.error()));
    index = resolved->index;
    // A palette comes back only if an entry was added or replaced, so a match leaves the image's
    // palette alone.
    if (resolved->palette)
      if (auto r = putpalette(img, *resolved->palette, "RGB"); !r) return fail(std::move(r.error()));
  }
  return index_value(pa, index, alpha);
}

// Float colours can only pick an entry that already exists; none is ever added. The vector is
// taken by value because an alpha may be appended to it.
Result<PutPixelValue> prepare_float_colour(Image& img, std::vector<double> c) {
  const bool pa = explicit_is(img, Mode::PA);
  const bool rgba_palette = palette_mode(img) == "RGBA";
  Bytes palette;
  std::size_t entry_bytes = 3;
  if (rgba_palette) {
    palette = getpalette_rgba(img).value_or(Bytes{});
    entry_bytes = 4;
    // Without an alpha the colour counts as opaque, so it can be compared with four-byte entries.
    if (c.size() == 3) c.push_back(255.0);
  } else {
    palette = img.extract_palette().value_or(Bytes{});
  }
  const std::size_t count = palette.size() / entry_bytes;
  // Equality is exact: 10.0 matches a palette byte of 10, while 10.5 matches none. A colour whose
  // length differs from the entry size is not compared at all and falls through to the errors.
  if (c.size() == entry_bytes) {
    for (std::size_t i = 0; i < count; ++i) {
      bool equal = true;
      for (std::size_t k = 0; k < entry_bytes && equal; ++k)
        equal = static_cast<double>(palette[i * entry_bytes + k]) == c[k];
      if (equal) return index_value(pa, static_cast<std::uint32_t>(i), 255);
    }
  }
  // A PA palette with no room reports that; in all other cases the complaint is about the float
  // itself.
  if (pa && count >= 256) return fail(ZudError::value("cannot allocate more than 256 colors"));
  return fail(ZudError::type("'float' object cannot be interpreted as an integer"));
}

// The sequence path: two, three or four samples clamped to bytes.
Result<void> put_sequence(Image& img, std::uint32_t x, std::uint32_t y,
                          const std::vector<std::int64_t>& s) {
  // Samples saturate here, so 300 becomes 255, whereas put_integer cuts a packed number into its
  // bytes. Callers must pass two to four samples.
  switch (s.size()) {
    // Two samples go into the first and fourth bytes, the same places item_bytes reads them from
    // in a packed integer.
    case 2: return putpixel(img, x, y, clamp_byte(s[0]), 0, 0, clamp_byte(s[1]));
    case 3: return putpixel(img, x, y, clamp_byte(s[0]), clamp_byte(s[1]), clamp_byte(s[2]), 255);
    case 4:
      return putpixel(img, x, y, clamp_byte(s[0]), clamp_byte(s[1]), clamp_byte(s[2]),
                      clamp_byte(s[3]));
    default: return fail(ZudError::internal("validated putpixel arity changed"));
  }
}

Result<void> put_integer(Image& img, std::uint32_t x, std::uint32_t y, Mode mode,
                         std::int64_t n) {
  if (mode_in(mode, {Mode::One, Mode::L, Mode::P}))
    return putpixel_mode(img, x, y, clamp_byte(n), mode);
  if (mode == Mode::F) return putpixel_mode_scalar(img, x, y, mode, static_cast<double>(n));
  // Narrowing to 32 bits wraps, so 4294967295 becomes -1. Every 32-bit integer is exact in a
  // double, so the detour through the scalar writer loses nothing.
  if (mode == Mode::I)
    return putpixel_mode_scalar(img, x, y, mode,
                                static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(n))));
  if (mode_i16(mode)) return putpixel_l16(img, x, y, n);
  // The other modes read a packed pixel with the first channel lowest: 0xFF030201 gives 1, 2, 3,
  // 255.
  const auto u = static_cast<std::uint64_t>(n);
  return putpixel(img, x, y, static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                  static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24));
}

}  // namespace

Result<void> putpixel(Image& img, std::uint32_t x, std::uint32_t y, std::uint8_t r,
                      std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (auto c = check_bounds(img, x, y); !c) return c;
  // The second and third LAB channels are moved by 128 and wrap within a byte: 0 becomes 128 and
  // 200 becomes 72.
  if (explicit_is(img, Mode::LAB)) {
    g = static_cast<std::uint8_t>(g + 128);
    b = static_cast<std::uint8_t>(b + 128);
  }
  // PA is left out on purpose by the false argument: its pixel already holds an index and an alpha
  // and is recorded like a colour.
  if (!is_palette_target(img, false)) {
    record(img, 0, x, y, pack(r, g, b, a));
    return {};
  }
  if (a != 255) return fail(ZudError::value("cannot add non-opaque RGBA color to RGB palette"));
  auto resolved = resolve_palette_color_with_reserved(img, pack(r, g, b, 0), {});
  if (!resolved) return fail(std::move(resolved.error()));
  // The work is done on next and img is replaced last, so a failure on the way leaves the caller's
  // image as it was. The push must come first, because a new palette is attached to the pipeline
  // node it creates.
  Image next = img.push_op(op::PutPixel{.kind = 1,
                                        .x = static_cast<std::int32_t>(x),
                                        .y = static_cast<std::int32_t>(y),
                                        .value = pack(resolved->index, resolved->index,
                                                      resolved->index, 255)});
  if (resolved->palette) {
    PipelineData* node = next.pipeline_mut();
    if (!node) return fail(ZudError::internal("putpixel did not create an operation pipeline"));
    node->palette = std::move(resolved->palette);
  }
  img = std::move(next);
  return {};
}

// The mode argument decides, not the image: for a palette mode v is the index itself and no colour
// is looked up, for others it is an opaque grey.
Result<void> putpixel_mode(Image& img, std::uint32_t x, std::uint32_t y, std::uint8_t v,
                           Mode mode) {
  if (mode_palette(mode)) {
    if (auto c = check_bounds(img, x, y); !c) return c;
    record_index(img, x, y, v);
    return {};
  }
  return putpixel(img, x, y, v, v, v, 255);
}

Result<void> putpixel_mode_scalar(Image& img, std::uint32_t x, std::uint32_t y, Mode mode,
                                  double f) {
  // These samples do not fit the byte-based PutPixel value, so they are written through
  // putdata_value_at.
  if (mode_in(mode, {Mode::F, Mode::I}) || mode_i16(mode)) {
    // An x past the width would still give a valid index, but in a later row, so both coordinates
    // are checked first. For x 3, y 2 and width 10 the index is 23.
    if (auto c = check_bounds(img, x, y); !c) return c;
    auto size = img.size();
    if (!size) return fail(std::move(size.error()));
    return putdata_value_at(img, std::size_t{y} * size->first + x, PutDataValue(f), 1.0, 0.0);
  }
  // NaN becomes 0 here, while scaled_byte in putdata.cpp turns it into 255. Fractions are dropped
  // after clamping.
  const double v = std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 255.0);
  return putpixel_mode(img, x, y, static_cast<std::uint8_t>(v), mode);
}

// Keeps the low 16 bits, so 65536 is stored as 0 and -1 as 65535. The scalar route through
// putpixel_mode_scalar clamps instead.
Result<void> putpixel_l16(Image& img, std::uint32_t x, std::uint32_t y, std::int64_t n) {
  if (auto c = check_bounds(img, x, y); !c) return c;
  if (auto l = load(img); !l) return l;
  auto storage = writable_storage(img);
  if (!storage) return fail(ZudError::internal("putpixel I;16 did not materialize writable storage"));
  auto* buf = (*storage)->get_if_mut<raster::Luma16Buffer>();
  if (!buf) return fail(ZudError::internal("putpixel I;16 storage mismatch"));
  // Rows are counted with the buffer's own width, not the image's. check_bounds only knew the
  // image size, so the position is tested again against the buffer.
  const std::size_t at = std::size_t{y} * buf->width() + x;
  auto samples = buf->inner_pixels_mut();
  if (x >= buf->width() || at >= samples.size())
    return fail(ZudError::internal("putpixel I;16 offset out of bounds"));
  samples[at] = static_cast<std::uint16_t>(n);
  return {};
}

// Colours for palette images are turned into an index first, which may give img a new palette.
// Everything after that works on the prepared value, not on the argument.
Result<void> putpixel_value(Image& img, std::uint32_t x, std::uint32_t y,
                            const PutPixelValue& value) {
  auto prepared = prepare_putpixel_palette(img, value, {});
  if (!prepared) return fail(std::move(prepared.error()));
  auto mode_r = img.mode();
  if (!mode_r) return fail(std::move(mode_r.error()));
  const Mode mode = *mode_r;
  // Only selects the wording of the errors.
  const bool one_letter = mode_text(mode).size() == 1;
  const std::size_t bands = mode_bands(mode);

  if (const auto* n = std::get_if<std::int64_t>(&*prepared)) return put_integer(img, x, y, mode, *n);
  if (const auto* f = std::get_if<double>(&*prepared)) {
    if (mode == Mode::F) return putpixel_mode_scalar(img, x, y, mode, *f);
    return fail(ZudError::type(one_letter ? "color must be int or single-element tuple"
                                          : "color must be int or tuple"));
  }
  if (const auto* s = std::get_if<std::vector<std::int64_t>>(&*prepared)) {
    // A sequence of one is the same as the bare number.
    if (s->size() == 1) return put_integer(img, x, y, mode, (*s)[0]);
    // prepare_putpixel_palette resolves colours only if the explicit mode is P or PA, so a palette
    // mode can still arrive here with a full colour. This has to stand before the single-band
    // test, which would refuse it.
    if ((s->size() == 3 || s->size() == 4) && mode_palette(mode))
      return put_sequence(img, x, y, *s);
    if (bands == 1) return fail(ZudError::type("color must be int or single-element tuple"));
    if (bands == 2) {
      if (s->size() == 2) return put_sequence(img, x, y, *s);
      return fail(ZudError::type("color must be int, or tuple of one or two elements"));
    }
    if (s->size() == 3 || s->size() == 4) return put_sequence(img, x, y, *s);
    return fail(ZudError::type("color must be int, or tuple of one, three or four elements"));
  }
  if (const auto* s = std::get_if<std::vector<double>>(&*prepared)) {
    // Floats are accepted for mode F alone, bare or as a sequence of one.
    if (s->size() == 1 && mode == Mode::F) return putpixel_mode_scalar(img, x, y, mode, (*s)[0]);
    return fail(ZudError::type(one_letter
                                   ? "color must be int or single-element tuple"
                                   : "color must be int, or tuple of one, three or four elements"));
  }
  return fail(ZudError::type(one_letter
                                 ? "color must be int or single-element tuple"
                                 : "color must be int, or tuple of one, three or four elements"));
}

// Only sequences of three or four samples are looked up as colours. Bare numbers and other lengths
// come back unchanged and are judged by putpixel_value. New entries avoid the reserved indices,
// but a colour already in the palette may resolve to one.
Result<PutPixelValue> prepare_putpixel_palette(Image& img, const PutPixelValue& value,
                                               std::span<const std::uint32_t> reserved) {
  if (!is_palette_target(img, true)) return value;
  if (const auto* s = std::get_if<std::vector<std::int64_t>>(&value)) {
    if (s->size() != 3 && s->size() != 4) return value;
    return prepare_integer_colour(img, *s, reserved);
  }
  if (const auto* s = std::get_if<std::vector<double>>(&value)) return prepare_float_colour(img, *s);
  return value;
}

// The image is not changed: a needed palette change is returned, and the caller must install it
// before or together with the index. No palette in the result means the colour was already
// present. The top byte of the colour is ignored.
Result<ResolvedColor> resolve_palette_color_with_reserved(
    const Image& img, std::uint32_t color, std::span<const std::uint32_t> reserved) {
  Bytes palette = img.extract_palette().value_or(Bytes{});
  const std::array<std::uint8_t, 3> entry{static_cast<std::uint8_t>(color),
                                          static_cast<std::uint8_t>(color >> 8),
                                          static_cast<std::uint8_t>(color >> 16)};
  const std::size_t count = palette.size() / 3;
  for (std::size_t i = 0; i < count; ++i)
    if (std::equal(entry.begin(), entry.end(), palette.begin() + static_cast<std::ptrdiff_t>(i * 3)))
      return ResolvedColor{static_cast<std::uint8_t>(i), std::nullopt};

  std::optional<std::uint32_t> chosen;
  // With 16 entries and nothing reserved, the new colour gets index 16.
  if (count < 256) chosen = first_free_after(count, reserved);
  if (!chosen) {
    auto used = indices_in_use(img);
    if (!used) return fail(std::move(used.error()));
    const auto alpha = img.palette_alpha();
    // If the palette alpha is a single zero byte, index 0 is not given to a new colour, even when
    // no pixel uses it.
    const bool zero_protected = alpha && alpha->size() == 1 && (*alpha)[0] == 0;
    for (std::uint32_t i = 256; i-- > 0 && !chosen;)
      if (!(*used)[i] && !(zero_protected && i == 0) && !is_reserved(reserved, i)) chosen = i;
    if (!chosen) return fail(ZudError::value("cannot allocate more than 256 colors"));
  }
  place_entry(palette, *chosen, entry);
  return ResolvedColor{static_cast<std::uint8_t>(*chosen), std::move(palette)};
}

}  // namespace quarne::image
