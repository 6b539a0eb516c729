#include "quarne/compute/pool_simd/layouts.h"

#include <array>
#include <cstddef>

namespace quarne::compute::pool_simd {
namespace {

constexpr std::uint8_t NO = 0;
constexpr AlphaClass N = AlphaClass::None;
constexpr AlphaClass A = AlphaClass::Alpha;

struct LayoutRow {
  DynamicVariant variant;
  std::string_view mode;  // "" stands for an absent mode
  std::uint8_t copy, byte;
  bool filter;
  std::uint8_t draw, rotate;
  AlphaLayout reduce, fit;
  BilinearLayout bilinear;
  std::uint8_t paste;
};

using V = DynamicVariant;
constexpr AlphaLayout R0{};
constexpr BilinearLayout B0{};

// One row per accepted (storage, mode) pair; 0 / {} is a refusal.
constexpr LayoutRow ROWS[] = {
    {V::ImageLuma8, "", 1, 1, true, 1, 1, {1, N}, {1, N}, {1, N, 0}, 1},
    {V::ImageLuma8, "1", 1, NO, true, 1, 1, R0, {1, N}, B0, 1},
    {V::ImageLuma8, "L", 1, 1, true, 1, 1, {1, N}, {1, N}, {1, N, 0}, 1},
    {V::ImageLuma8, "P", 1, NO, false, 1, 1, R0, {1, N}, B0, 1},
    {V::ImageLumaA8, "", 2, 2, true, 2, 2, {2, A}, {2, A}, {2, A, 1}, 2},
    {V::ImageLumaA8, "LA", 2, 2, true, 2, 2, {2, A}, {2, A}, {2, A, 1}, 2},
    {V::ImageLumaA8, "PA", 2, NO, true, 2, 2, R0, {2, N}, B0, 2},
    {V::ImageRgb8, "", 3, 3, true, 3, 3, {3, N}, {3, N}, {3, N, 0}, 3},
    {V::ImageRgb8, "RGB", 3, 3, true, 3, 3, {3, N}, {3, N}, {3, N, 0}, 3},
    {V::ImageRgb8, "HSV", 3, NO, true, 3, NO, {3, N}, {3, N}, {3, N, 0}, 3},
    {V::ImageRgb8, "YCbCr", 3, NO, true, 3, NO, {3, N}, R0, {3, N, 0}, 3},
    {V::ImageRgb8, "RGBA", NO, NO, false, 3, NO, R0, R0, B0, NO},
    {V::ImageRgba8, "", 4, 4, true, 4, 4, {4, A}, {4, A}, {4, A, 3}, 4},
    {V::ImageRgba8, "RGBA", 4, 4, true, 4, 4, {4, A}, {4, A}, {4, A, 3}, 4},
    {V::ImageRgba8, "RGBa", 4, 4, true, 4, 4, R0, {4, N}, B0, 4},
    {V::ImageRgba8, "RGBX", 4, 4, true, 4, 4, R0, {4, A}, B0, 4},
    {V::ImageRgba8, "CMYK", 4, NO, true, 4, 4, {4, N}, {4, N}, {4, N, 0}, 4},
    {V::ImageRgba8, "I", 4, NO, false, 4, 4, R0, R0, B0, 4},
    {V::ImageRgba8, "F", 4, NO, false, 4, 4, R0, R0, B0, 4},
    {V::ImageLuma16, "", NO, NO, false, NO, 2, R0, R0, B0, NO},
    {V::ImageLuma16, "I;16", NO, NO, false, NO, 2, R0, R0, B0, NO},
    {V::ImageLuma16, "I;16L", NO, NO, false, NO, 2, R0, R0, B0, NO},
    {V::ImageLuma16, "I;16B", NO, NO, false, NO, 2, R0, R0, B0, NO},
    {V::ImageLuma16, "I;16N", NO, NO, false, NO, 2, R0, R0, B0, NO},
};

// Every mode text some row lists, absent first; a row's place in the index
// below is its variant's number and its mode's place here.
constexpr std::string_view MODE_NAMES[] = {"",     "1",    "L",     "P",     "LA",    "PA",  "RGB",
                                           "HSV",  "YCbCr", "RGBA", "RGBa", "RGBX", "CMYK", "I",
                                           "F",    "I;16", "I;16L", "I;16B", "I;16N"};
constexpr std::size_t MODE_COUNT = std::size(MODE_NAMES);
constexpr std::size_t NOT_LISTED = MODE_COUNT;

constexpr std::size_t mode_place(std::string_view m) {
  for (std::size_t k = 0; k < MODE_COUNT; ++k)
    if (MODE_NAMES[k] == m) return k;
  return NOT_LISTED;
}

// The place of a mode text in MODE_NAMES, found through a small table keyed
// by its length and first and last bytes (no two listed names share a key:
// rows_indexed checks it) and confirmed byte for byte; NOT_LISTED for any
// other text.
constexpr std::size_t MODE_KEYS = 64;
constexpr std::size_t mode_key(std::string_view m) {
  if (m.empty()) return 0;
  const auto first = static_cast<unsigned char>(m.front()), last = static_cast<unsigned char>(m.back());
  return (2 * m.size() + 3 * std::size_t{first} + last) % MODE_KEYS;
}

constexpr std::array<std::uint8_t, MODE_KEYS> make_mode_table() {
  std::array<std::uint8_t, MODE_KEYS> table{};
  for (auto& at : table) at = static_cast<std::uint8_t>(NOT_LISTED);
  for (std::size_t k = 0; k < MODE_COUNT; ++k) table[mode_key(MODE_NAMES[k])] = static_cast<std::uint8_t>(k);
  return table;
}
constexpr std::array<std::uint8_t, MODE_KEYS> MODE_TABLE = make_mode_table();

constexpr std::size_t listed_mode(std::string_view m) {
  const std::size_t k = MODE_TABLE[mode_key(m)];
  return k != NOT_LISTED && MODE_NAMES[k] == m ? k : NOT_LISTED;
}

// ROWS by (variant, mode place): the row's position, or NO_ROW.
constexpr std::uint8_t NO_ROW = 0xFF;
using RowIndex = std::array<std::array<std::uint8_t, MODE_COUNT>, raster::DYNAMIC_VARIANT_COUNT>;

constexpr RowIndex make_row_index() {
  RowIndex index{};
  for (auto& modes : index)
    for (auto& at : modes) at = NO_ROW;
  for (std::size_t r = 0; r < std::size(ROWS); ++r)
    index[static_cast<std::size_t>(ROWS[r].variant)][mode_place(ROWS[r].mode)] =
        static_cast<std::uint8_t>(r);
  return index;
}

constexpr RowIndex ROW_INDEX = make_row_index();

// Every row is listed once, every mode name is some row's and is told apart
// by listed_mode.
constexpr bool rows_indexed() {
  for (std::size_t r = 0; r < std::size(ROWS); ++r) {
    const std::size_t m = mode_place(ROWS[r].mode);
    if (m == NOT_LISTED || ROW_INDEX[static_cast<std::size_t>(ROWS[r].variant)][m] != r)
      return false;
  }
  for (std::size_t m = 0; m < MODE_COUNT; ++m) {
    bool used = false;
    for (const LayoutRow& row : ROWS) used = used || row.mode == MODE_NAMES[m];
    if (!used || listed_mode(MODE_NAMES[m]) != m) return false;
  }
  return true;
}
static_assert(std::size(ROWS) < NO_ROW && rows_indexed());

const LayoutRow* find_row(DynamicVariant v, const ModeText& mode) {
  // An explicit empty mode text is not the absent mode.
  if (mode && mode->empty()) return nullptr;
  const auto vi = static_cast<std::size_t>(v);
  if (vi >= ROW_INDEX.size()) return nullptr;
  const std::size_t m = mode ? listed_mode(*mode) : 0;
  if (m == NOT_LISTED) return nullptr;
  const std::uint8_t r = ROW_INDEX[vi][m];
  return r == NO_ROW ? nullptr : &ROWS[r];
}

std::optional<std::uint8_t> count(std::uint8_t c) {
  if (c == NO) return std::nullopt;
  return c;
}

std::string_view own_mode_name(DynamicVariant v) {
  switch (v) {
    case V::ImageLuma8: return "L";
    case V::ImageLumaA8: return "LA";
    case V::ImageRgb8: return "RGB";
    case V::ImageRgba8: return "RGBA";
    default: return "";
  }
}

constexpr std::array<std::string_view, 12> PIXEL_MODE_NAMES = {
    "L", "LA", "RGB", "RGBA", "P", "PA", "CMYK", "1", "YCbCr", "HSV", "I", "F"};
constexpr std::array<std::uint8_t, 12> PIXEL_MODE_CHANNELS = {1, 2, 3, 4, 1, 2, 4, 1, 3, 3, 4, 4};

}  // namespace

std::optional<std::uint8_t> native_copy_layout(DynamicVariant v, const ModeText& mode) {
  const LayoutRow* r = find_row(v, mode);
  return r ? count(r->copy) : std::nullopt;
}

std::optional<std::uint8_t> native_byte_layout(DynamicVariant v, const ModeText& mode) {
  const LayoutRow* r = find_row(v, mode);
  return r ? count(r->byte) : std::nullopt;
}

bool native_filter_byte_layout(DynamicVariant v, const ModeText& mode) {
  const LayoutRow* r = find_row(v, mode);
  return r && r->filter;
}

std::optional<std::uint8_t> native_draw_layout(DynamicVariant v, const ModeText& mode) {
  const LayoutRow* r = find_row(v, mode);
  return r ? count(r->draw) : std::nullopt;
}

std::optional<std::uint8_t> native_rotate_layout(DynamicVariant v, const ModeText& mode) {
  const LayoutRow* r = find_row(v, mode);
  return r ? count(r->rotate) : std::nullopt;
}

std::optional<AlphaLayout> native_reduce_layout(DynamicVariant v, const ModeText& mode) {
  const LayoutRow* r = find_row(v, mode);
  if (!r || r->reduce.channels == NO) return std::nullopt;
  return r->reduce;
}

std::optional<AlphaLayout> native_fit_layout_for_image(DynamicVariant v, const ModeText& mode) {
  const LayoutRow* r = find_row(v, mode);
  if (!r || r->fit.channels == NO) return std::nullopt;
  return r->fit;
}

std::optional<BilinearLayout> native_affine_bilinear_layout(DynamicVariant v, const ModeText& mode) {
  const LayoutRow* r = find_row(v, mode);
  if (!r || r->bilinear.channels == NO) return std::nullopt;
  return r->bilinear;
}

std::optional<std::uint8_t> logical_byte_channels(std::string_view mode) {
  if (mode == "1" || mode == "L" || mode == "P") return 1;
  if (mode == "LA" || mode == "PA") return 2;
  if (mode == "RGB" || mode == "HSV" || mode == "YCbCr") return 3;
  if (mode == "RGBA" || mode == "CMYK" || mode == "RGBa" || mode == "RGBX") return 4;
  return std::nullopt;
}

std::optional<PasteLayout> native_paste_layout(DynamicVariant v, const ModeText& mode) {
  const LayoutRow* r = find_row(v, mode);
  if (!r || r->paste == NO) return std::nullopt;
  return PasteLayout{mode ? *mode : std::string(own_mode_name(v)), r->paste};
}

std::optional<PasteLayout> native_put_data_layout(DynamicVariant v, std::uint32_t data_kind,
                                                  const ModeText& mode) {
  if (data_kind >= PIXEL_MODE_NAMES.size()) return std::nullopt;
  auto layout = native_paste_layout(v, mode);
  if (!layout) layout = native_paste_layout(v, std::string(PIXEL_MODE_NAMES[data_kind]));
  if (!layout || layout->channels != PIXEL_MODE_CHANNELS[data_kind]) return std::nullopt;
  return layout;
}

std::uint64_t image_byte_length(const raster::DynamicImage& image) {
  return image.as_bytes().size();
}

bool native_paste_actual_layout(const raster::DynamicImage& image, const PasteLayout& layout) {
  const std::string_view name = layout.name;
  bool accepted;
  if (name.size() == 4 && name == "I;16") {
    accepted = image.variant() == V::ImageLuma16;
  } else if (name.size() == 4) {
    accepted = image.variant() == V::ImageRgba8 &&
               (name == "RGBA" || name == "CMYK" || name == "RGBa" || name == "RGBX");
  } else {
    accepted = native_paste_layout(image.variant(), layout.name).has_value();
  }
  if (!accepted) return false;
  std::uint32_t pixels, bytes;
  if (__builtin_mul_overflow(image.width(), image.height(), &pixels)) return false;
  if (__builtin_mul_overflow(pixels, std::uint32_t{layout.channels}, &bytes)) return false;
  return bytes == image_byte_length(image);
}

std::optional<PasteMaskLayout> native_paste_mask_layout(std::string_view mask_mode,
                                                        std::uint8_t alpha_mask_flag) {
  const bool flag = alpha_mask_flag != 0;
  if (!flag && mask_mode == "1") return PasteMaskLayout{1, 0, false, true};
  if (!flag && mask_mode == "L") return PasteMaskLayout{1, 0, false, false};
  if (flag && mask_mode == "LA") return PasteMaskLayout{2, 1, false, false};
  if (flag && mask_mode == "RGBA") return PasteMaskLayout{4, 3, false, false};
  if (flag && mask_mode == "RGBa") return PasteMaskLayout{4, 3, true, false};
  return std::nullopt;
}

}  // namespace quarne::compute::pool_simd
