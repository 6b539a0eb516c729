/*
 * Finds where non-background pixels lie by running one small per-pixel test over raw sample bytes.
 * getbbox and getprojection fetch the materialized pixels, choose from the mode and storage
 * variant a PixelView (where the pixels are) and a set test (what counts as content), and pass
 * both to a template scanner. The scanners split the rows into chunks through map_row_chunks and
 * merge the partial results. Storage that no test fits directly is converted to an 8-bit buffer
 * first. A PixelView owns nothing, so the buffer behind it has to outlive the scan.
 */
#include "quarne/image/pixel_extent.h"

#include <algorithm>
#include <cstring>

#include "common/alloc.h"
#include "quarne/image/row_chunks.h"
#include "quarne/mode.h"

namespace quarne::image {

using raster::DynamicImage;
using raster::DynamicVariant;

namespace {

// Pixels of `stride` bytes, rows of `width` pixels without gaps; the last
// row may be partial (`tail` pixels) for images read as 32-bit words.
struct PixelView {
  const std::uint8_t* base = nullptr;
  std::size_t stride = 1;
  std::uint32_t width = 0;
  std::size_t rows = 0;  // full rows
  std::size_t tail = 0;  // pixels of a partial row after them
  // Widened to size_t before multiplying, so a wide row cannot wrap in 32 bits.
  std::size_t row_bytes() const { return std::size_t{width} * stride; }
};

// The storage's samples, each pixel `stride` bytes.
PixelView view_of(std::span<const std::uint8_t> s, std::size_t stride, std::uint32_t width,
                  std::uint32_t height) {
  return {s.data(), stride, width, height, 0};
}

// The storage's bytes taken four at a time, pixel i at (i mod width, i div width).
PixelView word_view(std::span<const std::uint8_t> s, std::uint32_t width) {
  // Integer division drops up to three trailing bytes. With 10 words and width 4 the view has 2
  // full rows and a tail of 2 pixels.
  const std::size_t words = s.size() / 4;
  // Guards the division and remainder by width below; the view is then empty.
  if (width == 0) return {s.data(), 4, width, 0, 0};
  return {s.data(), 4, width, words / width, words % width};
}

// Box in inclusive coordinates, meaningful only while any is true. The row numbers are those of
// the whole view, not of a chunk, so boxes from different chunks can be merged directly.
struct RowBox {
  bool any = false;
  std::uint32_t l = 0, t = 0, r = 0, b = 0;  // r and b inclusive
};

// The box of the set pixels of rows [y0, y1): the first set row with its
// extreme columns, then the last set row searched from the bottom, then only
// the parts of the middle rows that lie outside the columns found so far.
template <class Set>
RowBox box_of_rows(const PixelView& v, std::size_t y0, std::size_t y1, const Set& set) {
  const std::uint32_t w = v.width;
  const auto row = [&](std::size_t y) { return v.base + y * v.row_bytes(); };
  // Leftmost set column in [a, b), or -1. The signed 64-bit result keeps -1 apart from every
  // 32-bit column number.
  const auto first_in = [&](const std::uint8_t* p, std::uint32_t a, std::uint32_t b) -> std::int64_t {
    for (std::uint32_t x = a; x < b; ++x)
      if (set(p + std::size_t{x} * v.stride)) return x;
    return -1;
  };
  // Rightmost set column in [a, b), or -1. The decrement inside the condition lets the unsigned
  // counter reach column 0 without wrapping in the body, and an empty range (a == b) returns -1 at
  // once.
  const auto last_in = [&](const std::uint8_t* p, std::uint32_t a, std::uint32_t b) -> std::int64_t {
    for (std::uint32_t x = b; x-- > a;)
      if (set(p + std::size_t{x} * v.stride)) return x;
    return -1;
  };
  RowBox box;
  std::size_t y = y0;
  for (; y < y1; ++y) {
    const auto f = first_in(row(y), 0, w);
    if (f < 0) continue;
    // The row is known to hold a set pixel at f, so last_in starting from f finds at least that
    // one and the cast never sees -1.
    box = {true, static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(y),
           static_cast<std::uint32_t>(last_in(row(y), static_cast<std::uint32_t>(f), w)),
           static_cast<std::uint32_t>(y)};
    break;
  }
  if (!box.any) return box;
  // Stops above row y, which is already in the box. If no lower row is set, b stays at y and the
  // loop over the middle rows does nothing.
  for (std::size_t yb = y1; yb-- > y + 1;) {
    const auto f = first_in(row(yb), 0, w);
    if (f < 0) continue;
    box.b = static_cast<std::uint32_t>(yb);
    box.l = std::min(box.l, static_cast<std::uint32_t>(f));
    box.r = std::max(box.r, static_cast<std::uint32_t>(last_in(row(yb), static_cast<std::uint32_t>(f), w)));
    break;
  }
  // These rows can no longer move t or b, only widen l and r. If the box spans columns 4 to 8 of a
  // width of 10, only columns 0 to 3 and column 9 of each row are tested.
  for (std::size_t ym = y + 1; ym < box.b; ++ym) {
    // The box already has the full width, so no remaining row can change it.
    if (box.l == 0 && box.r + 1 == w) break;
    const std::uint8_t* p = row(ym);
    const auto f = first_in(p, 0, box.l);
    if (f >= 0) box.l = static_cast<std::uint32_t>(f);
    const auto last = last_in(p, box.r + 1, w);
    if (last >= 0) box.r = static_cast<std::uint32_t>(last);
  }
  return box;
}

// Merges the chunk boxes, adds the partial row that word views may have, and turns the inclusive
// box into the exclusive right and lower edges of BBox. Gives nullopt when no pixel is set.
template <class Set>
std::optional<BBox> bbox_of(const PixelView& v, const Set& set) {
  auto parts = map_row_chunks<RowBox>(v.rows, v.row_bytes(), [&](std::size_t y0, std::size_t y1) {
    return box_of_rows(v, y0, y1, set);
  });
  RowBox box;
  const auto add = [&](const RowBox& p) {
    if (!p.any) return;
    // The first box found is copied whole: merging with the zeros of an empty RowBox would pull l
    // and t to 0.
    if (!box.any) {
      box = p;
      return;
    }
    box.l = std::min(box.l, p.l);
    box.t = std::min(box.t, p.t);
    box.r = std::max(box.r, p.r);
    box.b = std::max(box.b, p.b);
  };
  for (const RowBox& p : parts) add(p);
  // The partial row follows the full rows directly, so its row number is v.rows. Each set pixel in
  // it is added as a box of one pixel.
  const std::uint8_t* tail = v.base + v.rows * v.row_bytes();
  for (std::size_t x = 0; x < v.tail; ++x)
    if (set(tail + x * v.stride))
      add({true, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(v.rows),
           static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(v.rows)});
  if (!box.any) return std::nullopt;
  // A single set pixel at column 3, row 5 becomes {3, 5, 4, 6}.
  return BBox{box.l, box.t, box.r + 1, box.b + 1};
}

// Set tests of one pixel at p.
const auto float_set = [](const std::uint8_t* p) {
  // memcpy reads the word without requiring p to be aligned. The mask drops the sign bit, so -0.0
  // counts as zero like 0.0, while NaN counts as set.
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return (w & 0x7fffffffu) != 0;
};
const auto word_set = [](const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w != 0;
};
const auto byte0_set = [](const std::uint8_t* p) { return p[0] != 0; };
const auto grey_alpha_set = [](const std::uint8_t* p) { return (p[0] | p[1]) != 0; };
const auto alpha2_set = [](const std::uint8_t* p) { return p[1] != 0; };
const auto rgb_set = [](const std::uint8_t* p) { return (p[0] | p[1] | p[2]) != 0; };
const auto rgba_set = [](const std::uint8_t* p) { return (p[0] | p[1] | p[2] | p[3]) != 0; };
const auto alpha4_set = [](const std::uint8_t* p) { return p[3] != 0; };
// Testing both bytes makes the result independent of byte order: 256 has one zero byte but is
// still set.
const auto sample16_set = [](const std::uint8_t* p) { return (p[0] | p[1]) != 0; };
// The second and third channels are stored with an offset of 128, so 128 is their zero.
const auto lab_set = [](const std::uint8_t* p) { return p[0] != 0 || p[1] != 128 || p[2] != 128; };


}  // namespace

Result<std::optional<BBox>> getbbox(const Image& image, bool alpha_only) {
  auto px = image.materialized_shared();
  if (!px) return fail(std::move(px.error()));
  // pixels and bytes refer to storage reached through px, which therefore stays in scope until the
  // scan has returned.
  const DynamicImage& pixels = **px;
  const auto [w, h] = pixels.dimensions();
  if (w == 0 || h == 0) return std::optional<BBox>();
  const Mode mode = image.mode_from_materialized(pixels.variant());
  const auto bytes = pixels.as_bytes();
  if (mode == Mode::F) return bbox_of(word_view(bytes, w), float_set);
  if (mode == Mode::I) return bbox_of(word_view(bytes, w), word_set);
  const auto own = [&](std::size_t stride) { return view_of(bytes, stride, w, h); };
  switch (pixels.variant()) {
    case DynamicVariant::ImageLuma8: return bbox_of(own(1), byte0_set);
    case DynamicVariant::ImageLumaA8:
      return alpha_only ? bbox_of(own(2), alpha2_set) : bbox_of(own(2), grey_alpha_set);
    case DynamicVariant::ImageRgb8: return bbox_of(own(3), rgb_set);
    case DynamicVariant::ImageRgba8:
      // Other modes kept in four-byte storage, such as CMYK, have no alpha in the fourth byte. For
      // them alpha_only is ignored and all four bytes are tested.
      if (alpha_only && (mode == Mode::RGBA || mode == Mode::RGBa)) return bbox_of(own(4), alpha4_set);
      return bbox_of(own(4), rgba_set);
    case DynamicVariant::ImageLuma16:
      if (mode_i16(mode)) return bbox_of(own(2), sample16_set);
      break;
    default: break;
  }
  // Reached by storage without a direct test above; from here on the set tests see the 8-bit
  // values of the conversion.
  auto rgba = pixels.to_rgba8();
  if (!rgba) return fail(std::move(rgba.error()));
  const PixelView v = view_of(rgba->samples(), 4, w, h);
  // The switch looks at the original storage, not at the converted buffer. Storage without alpha
  // of its own is tested on R, G and B alone, so the fourth byte of the converted pixels has no
  // say.
  switch (pixels.variant()) {
    case DynamicVariant::ImageLumaA16:
    case DynamicVariant::ImageRgba16:
    case DynamicVariant::ImageRgba32F:
      return alpha_only ? bbox_of(v, alpha4_set) : bbox_of(v, rgba_set);
    default: return bbox_of(v, rgb_set);
  }
}

namespace {

// Marks columns and rows in a single pass. Unlike the box search it cannot stop at the first set
// pixel of a row, since every column has to be looked at.
template <class Set>
Result<Projection> project(const PixelView& v, std::uint32_t width, std::uint32_t height,
                           const Set& set) {
  auto cols = common::try_zeroed(width);
  auto rows = common::try_zeroed(height);
  if (!cols || !rows) return fail(ZudError::memory("memory allocation failed"));
  Projection out{std::move(*cols), std::move(*rows)};
  // A word view may hold more rows than the image is high; the limit keeps writes to out.rows in
  // range.
  const std::size_t scan_rows = std::min<std::size_t>(v.rows, height);
  // Each chunk marks its own rows and a column list of its own; the column
  // lists are merged afterwards.
  auto parts = map_row_chunks<std::vector<std::uint8_t>>(
      scan_rows, v.row_bytes(), [&](std::size_t y0, std::size_t y1) {
        std::vector<std::uint8_t> c(v.width, 0);
        for (std::size_t y = y0; y < y1; ++y) {
          const std::uint8_t* p = v.base + y * v.row_bytes();
          std::uint8_t any = 0;
          for (std::uint32_t x = 0; x < v.width; ++x)
            if (set(p + std::size_t{x} * v.stride)) c[x] = any = 1;
          // Chunks write to the shared list without a lock because each row index belongs to one
          // chunk. Columns are shared by all rows, hence the list per chunk.
          out.rows[y] = any;
        }
        return c;
      });
  for (const auto& c : parts)
    for (std::size_t x = 0; x < c.size(); ++x) out.columns[x] |= c[x];
  // The partial row is row v.rows, which is a valid index only below height.
  if (v.rows < height) {
    const std::uint8_t* p = v.base + v.rows * v.row_bytes();
    for (std::size_t x = 0; x < v.tail; ++x)
      if (set(p + x * v.stride)) out.columns[x] = out.rows[v.rows] = 1;
  }
  return out;
}

}  // namespace

// Alpha counts as content here: an opaque black RGBA pixel marks its column and row.
Result<Projection> getprojection(const Image& image) {
  auto px = image.materialized_shared();
  if (!px) return fail(std::move(px.error()));
  const DynamicImage& pixels = **px;
  const auto [w, h] = pixels.dimensions();
  const Mode mode = image.mode_from_materialized(pixels.variant());
  const auto variant = pixels.variant();
  const auto bytes = pixels.as_bytes();
  if (mode == Mode::F) return project(word_view(bytes, w), w, h, float_set);
  if (mode == Mode::I) return project(word_view(bytes, w), w, h, word_set);
  const auto own = [&](std::size_t stride) { return view_of(bytes, stride, w, h); };
  // The mode decides which channels are tested; storage of another layout is first converted to
  // the matching 8-bit one.
  if (mode == Mode::One || mode == Mode::L || mode == Mode::P) {
    if (variant == DynamicVariant::ImageLuma8) return project(own(1), w, h, byte0_set);
    auto l = pixels.to_luma8();
    if (!l) return fail(std::move(l.error()));
    return project(view_of(l->samples(), 1, w, h), w, h, byte0_set);
  }
  if (mode == Mode::LA || mode == Mode::PA) {
    if (variant == DynamicVariant::ImageLumaA8) return project(own(2), w, h, grey_alpha_set);
    auto la = pixels.to_luma_alpha8();
    if (!la) return fail(std::move(la.error()));
    return project(view_of(la->samples(), 2, w, h), w, h, grey_alpha_set);
  }
  if (mode == Mode::RGB || mode == Mode::HSV || mode == Mode::YCbCr) {
    if (variant == DynamicVariant::ImageRgb8) return project(own(3), w, h, rgb_set);
    auto rgb = pixels.to_rgb8();
    if (!rgb) return fail(std::move(rgb.error()));
    return project(view_of(rgb->samples(), 3, w, h), w, h, rgb_set);
  }
  if (mode == Mode::LAB && variant == DynamicVariant::ImageRgb8) return project(own(3), w, h, lab_set);
  if ((mode == Mode::RGBA || mode == Mode::RGBa || mode == Mode::RGBX || mode == Mode::CMYK) &&
      variant == DynamicVariant::ImageRgba8)
    return project(own(4), w, h, rgba_set);
  auto rgba = pixels.to_rgba8();
  if (!rgba) return fail(std::move(rgba.error()));
  return project(view_of(rgba->samples(), 4, w, h), w, h, rgba_set);
}

}  // namespace quarne::image
