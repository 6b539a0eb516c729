/*
 * Decides whether an image's storage variant and mode text have a layout that copying, filtering,
 * drawing, rotating, resampling or pasting can use, and with how many channels. The answers come
 * from one constant table of accepted pairs, indexed at compile time by variant and mode. A query
 * turns the mode text into a mode, finds the row and reads one column, and a missing row and a
 * refusing column both come back as no layout. The paste and put-data queries build on the same
 * rows, adding a fallback mode and checks on sizes. Nothing here changes at run time, so calls
 * need no order.
 */
#include "quarne/compute/pool_simd/layouts.h"

#include <array>
#include <cstddef>

#include "quarne/compute/pool_cpu/ops/pixel_writes.h"
#include "quarne/mode.h"

namespace quarne::compute::pool_simd {
namespace {

constexpr std::uint8_t NO = 0;
constexpr AlphaClass N = AlphaClass::None;
constexpr AlphaClass A = AlphaClass::Alpha;

// Each column accepts or refuses by itself, so a row's presence alone promises nothing: ImageRgb8
// with RGBA has a row, yet only draw accepts it. Rows are filled by position, so a field added in
// the middle shifts the values after it.
struct LayoutRow {
  DynamicVariant variant;
  std::optional<Mode> mode;  // none: no tracked mode
  std::uint8_t copy, byte;
  // Wider than byte: ImageLuma8 with Mode::One is true here while its byte column refuses.
  bool filter;
  std::uint8_t draw, rotate;
  AlphaLayout reduce, fit;
  BilinearLayout bilinear;
  std::uint8_t paste;
};

using V = DynamicVariant;
constexpr AlphaLayout R0{};
constexpr std::nullopt_t NONE = std::nullopt;
constexpr BilinearLayout B0{};

// One row per accepted (storage, mode) pair; 0 / {} is a refusal.
constexpr LayoutRow ROWS[] = {
    {V::ImageLuma8, NONE, 1, 1, true, 1, 1, {1, N}, {1, N}, {1, N, 0}, 1},
    {V::ImageLuma8, Mode::One, 1, NO, true, 1, 1, R0, {1, N}, B0, 1},
    {V::ImageLuma8, Mode::L, 1, 1, true, 1, 1, {1, N}, {1, N}, {1, N, 0}, 1},
    {V::ImageLuma8, Mode::P, 1, NO, false, 1, 1, R0, {1, N}, B0, 1},
    {V::ImageLumaA8, NONE, 2, 2, true, 2, 2, {2, A}, {2, A}, {2, A, 1}, 2},
    {V::ImageLumaA8, Mode::LA, 2, 2, true, 2, 2, {2, A}, {2, A}, {2, A, 1}, 2},
    {V::ImageLumaA8, Mode::PA, 2, NO, true, 2, 2, R0, {2, N}, B0, 2},
    {V::ImageRgb8, NONE, 3, 3, true, 3, 3, {3, N}, {3, N}, {3, N, 0}, 3},
    {V::ImageRgb8, Mode::RGB, 3, 3, true, 3, 3, {3, N}, {3, N}, {3, N, 0}, 3},
    {V::ImageRgb8, Mode::HSV, 3, NO, true, 3, NO, {3, N}, {3, N}, {3, N, 0}, 3},
    {V::ImageRgb8, Mode::YCbCr, 3, NO, true, 3, NO, {3, N}, R0, {3, N, 0}, 3},
    {V::ImageRgb8, Mode::RGBA, NO, NO, false, 3, NO, R0, R0, B0, NO},
    {V::ImageRgba8, NONE, 4, 4, true, 4, 4, {4, A}, {4, A}, {4, A, 3}, 4},
    {V::ImageRgba8, Mode::RGBA, 4, 4, true, 4, 4, {4, A}, {4, A}, {4, A, 3}, 4},
    {V::ImageRgba8, Mode::RGBa, 4, 4, true, 4, 4, R0, {4, N}, B0, 4},
    {V::ImageRgba8, Mode::RGBX, 4, 4, true, 4, 4, R0, {4, A}, B0, 4},
    {V::ImageRgba8, Mode::CMYK, 4, NO, true, 4, 4, {4, N}, {4, N}, {4, N, 0}, 4},
    {V::ImageRgba8, Mode::I, 4, NO, false, 4, 4, R0, R0, B0, 4},
    {V::ImageRgba8, Mode::F, 4, NO, false, 4, 4, R0, R0, B0, 4},
    {V::ImageLuma16, NONE, NO, NO, false, NO, 2, R0, R0, B0, NO},
    {V::ImageLuma16, Mode::I16, NO, NO, false, NO, 2, R0, R0, B0, NO},
    {V::ImageLuma16, Mode::I16L, NO, NO, false, NO, 2, R0, R0, B0, NO},
    {V::ImageLuma16, Mode::I16B, NO, NO, false, NO, 2, R0, R0, B0, NO},
    {V::ImageLuma16, Mode::I16N, NO, NO, false, NO, 2, R0, R0, B0, NO},
};

// A row's place in the index below is its variant's number and its mode's
// place: 0 for none, else one past the mode's own number.
constexpr std::size_t MODE_PLACES = MODE_COUNT + 1;
constexpr std::size_t mode_place(std::optional<Mode> m) {
  return m ? 1 + static_cast<std::size_t>(*m) : 0;
}

// ROWS by (variant, mode place): the row's position, or NO_ROW.
constexpr std::uint8_t NO_ROW = 0xFF;
using RowIndex = std::array<std::array<std::uint8_t, MODE_PLACES>, raster::DYNAMIC_VARIANT_COUNT>;

constexpr RowIndex make_row_index() {
  RowIndex index{};
  // The array starts as zeros, and 0 is a valid position, so without this fill every unlisted pair
  // would resolve to the first row.
  for (auto& modes : index)
    for (auto& at : modes) at = NO_ROW;
  for (std::size_t r = 0; r < std::size(ROWS); ++r)
    index[static_cast<std::size_t>(ROWS[r].variant)][mode_place(ROWS[r].mode)] =
        static_cast<std::uint8_t>(r);
  return index;
}

constexpr RowIndex ROW_INDEX = make_row_index();

// No (variant, mode) pair is listed twice.
constexpr bool rows_indexed() {
  // A repeated pair overwrites the earlier position in the index, so the earlier row no longer
  // finds itself and the check fails.
  for (std::size_t r = 0; r < std::size(ROWS); ++r)
    if (ROW_INDEX[static_cast<std::size_t>(ROWS[r].variant)][mode_place(ROWS[r].mode)] != r)
      return false;
  return true;
}
// The size bound keeps every position within a byte and distinct from NO_ROW; the 24 rows use 0 to
// 23.
static_assert(std::size(ROWS) < NO_ROW && rows_indexed());

// The pointer refers to the constant table, so callers may keep it. Only the variant is
// range-checked; the mode must be one of the table's numbered modes.
const LayoutRow* find_typed_row(DynamicVariant v, std::optional<Mode> m) {
  const auto vi = static_cast<std::size_t>(v);
  if (vi >= ROW_INDEX.size()) return nullptr;
  const std::uint8_t r = ROW_INDEX[vi][mode_place(m)];
  return r == NO_ROW ? nullptr : &ROWS[r];
}

const LayoutRow* find_row(DynamicVariant v, const ModeText& mode) {
  const std::optional<Mode> m = mode;
  // A text outside the mode table (the empty one too) is not the absent mode.
  if (mode && !m) return nullptr;
  // Only a truly absent mode reaches place 0 here; an unknown text let through would borrow the
  // layout of the untracked image.
  return find_typed_row(v, m);
}

// These overloads let column() apply one refusal test, zero channels, to plain counts and to both
// layout structs.
std::uint8_t channels_of(std::uint8_t c) { return c; }
std::uint8_t channels_of(const AlphaLayout& l) { return l.channels; }
std::uint8_t channels_of(const BilinearLayout& l) { return l.channels; }

// One column of the row for (v, mode): none without a row or where it refuses.
template <class T>
std::optional<T> column(DynamicVariant v, const ModeText& mode, T LayoutRow::*field) {
  const LayoutRow* r = find_row(v, mode);
  if (!r || channels_of(r->*field) == NO) return std::nullopt;
  return r->*field;
}

// Names the mode that a paste layout reports for an image with no tracked mode: ImageLuma8 without
// a mode gives L with 1 channel.
std::optional<Mode> own_mode(DynamicVariant v) {
  switch (v) {
    case V::ImageLuma8: return Mode::L;
    case V::ImageLumaA8: return Mode::LA;
    case V::ImageRgb8: return Mode::RGB;
    case V::ImageRgba8: return Mode::RGBA;
    default: return std::nullopt;
  }
}

std::optional<PasteLayout> paste_layout_of(const LayoutRow* r, DynamicVariant v) {
  if (!r || r->paste == NO) return std::nullopt;
  return PasteLayout{r->mode ? r->mode : own_mode(v), r->paste};
}

}  // namespace

std::optional<std::uint8_t> native_copy_layout(DynamicVariant v, const ModeText& mode) {
  return column(v, mode, &LayoutRow::copy);
}

std::optional<std::uint8_t> native_byte_layout(DynamicVariant v, const ModeText& mode) {
  return column(v, mode, &LayoutRow::byte);
}

bool native_filter_byte_layout(DynamicVariant v, const ModeText& mode) {
  const LayoutRow* r = find_row(v, mode);
  return r && r->filter;
}

std::optional<std::uint8_t> native_draw_layout(DynamicVariant v, const ModeText& mode) {
  return column(v, mode, &LayoutRow::draw);
}

// The one column that accepts ImageLuma16, with the value 2.
std::optional<std::uint8_t> native_rotate_layout(DynamicVariant v, const ModeText& mode) {
  return column(v, mode, &LayoutRow::rotate);
}

std::optional<AlphaLayout> native_reduce_layout(DynamicVariant v, const ModeText& mode) {
  return column(v, mode, &LayoutRow::reduce);
}

// Not interchangeable with the reduce layout: RGBa is accepted here and refused there, while YCbCr
// is the reverse.
std::optional<AlphaLayout> native_fit_layout_for_image(DynamicVariant v, const ModeText& mode) {
  return column(v, mode, &LayoutRow::fit);
}

std::optional<BilinearLayout> native_affine_bilinear_layout(DynamicVariant v, const ModeText& mode) {
  return column(v, mode, &LayoutRow::bilinear);
}

std::optional<std::uint8_t> logical_byte_channels(Mode m) {
  if (mode_in(m, {Mode::One, Mode::L, Mode::P})) return 1;
  if (mode_in(m, {Mode::LA, Mode::PA})) return 2;
  if (mode_in(m, {Mode::RGB, Mode::HSV, Mode::YCbCr})) return 3;
  if (mode_in(m, {Mode::RGBA, Mode::CMYK, Mode::RGBa, Mode::RGBX})) return 4;
  return std::nullopt;
}

std::optional<PasteLayout> native_paste_layout(DynamicVariant v, const ModeText& mode) {
  return paste_layout_of(find_row(v, mode), v);
}

std::optional<PasteLayout> native_put_data_layout(DynamicVariant v, Mode data_mode,
                                                  const ModeText& mode) {
  // A data mode whose traits name a different pixel mode is refused before any lookup.
  if (traits(data_mode).pixel_mode != data_mode) return std::nullopt;
  auto layout = native_paste_layout(v, mode);
  // The data's mode stands in only when the image's own mode has no paste layout. ImageRgb8
  // tracked as RGBA refuses paste, so RGB data falls back to the RGB row with 3 channels.
  if (!layout) layout = paste_layout_of(find_typed_row(v, data_mode), v);
  // The layout may come from the image's mode rather than the data's, so the channel count must
  // still equal the data's bytes per pixel.
  if (!layout || layout->channels != pool_cpu::ops::effects::put_data_bytes_per_pixel(data_mode))
    return std::nullopt;
  return layout;
}

std::uint64_t image_byte_length(const raster::DynamicImage& image) {
  return image.as_bytes().size();
}

bool native_paste_actual_layout(const raster::DynamicImage& image, const PasteLayout& layout) {
  bool accepted;
  // I16 is matched by storage alone, because the table refuses paste for every ImageLuma16 row.
  if (layout.mode == Mode::I16) {
    accepted = image.variant() == V::ImageLuma16;
  } else if (mode_in(layout.mode, {Mode::RGBA, Mode::CMYK, Mode::RGBa, Mode::RGBX})) {
    accepted = image.variant() == V::ImageRgba8;
  } else {
    // A layout without a mode is refused here; otherwise the image's variant must have a pasting
    // row for that mode.
    accepted = layout.mode && paste_layout_of(find_typed_row(image.variant(), layout.mode),
                                              image.variant());
  }
  if (!accepted) return false;
  std::uint32_t pixels, bytes;
  // Sizes must fit 32 bits: 32768 by 32768 pixels pass this step as 2^30, but 4 channels make 2^32
  // and the next step refuses.
  if (__builtin_mul_overflow(image.width(), image.height(), &pixels)) return false;
  if (__builtin_mul_overflow(pixels, std::uint32_t{layout.channels}, &bytes)) return false;
  return bytes == image_byte_length(image);
}

// The flag, set by any non-zero value, selects which modes qualify: One and L only without it, LA,
// RGBA and RGBa only with it. L with the flag, or an absent mode, gives none.
std::optional<PasteMaskLayout> native_paste_mask_layout(std::optional<Mode> m,
                                                        std::uint8_t alpha_mask_flag) {
  const bool flag = alpha_mask_flag != 0;
  if (!flag && m == Mode::One) return PasteMaskLayout{1, 0, false, true};
  if (!flag && m == Mode::L) return PasteMaskLayout{1, 0, false, false};
  if (flag && m == Mode::LA) return PasteMaskLayout{2, 1, false, false};
  if (flag && m == Mode::RGBA) return PasteMaskLayout{4, 3, false, false};
  if (flag && m == Mode::RGBa) return PasteMaskLayout{4, 3, true, false};
  return std::nullopt;
}

}  // namespace quarne::compute::pool_simd
