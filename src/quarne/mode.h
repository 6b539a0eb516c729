// The image modes of the core as one enum with one table of facts. Mode
// texts appear only where a caller sees them (Python, messages); the rest of
// the core asks the table. The enum itself sits with the parameter types of
// operation records (ops/params.h), which name modes by it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne {

enum class SampleType : std::uint8_t { UInt, Int, Float };

inline constexpr std::int8_t NO_ALPHA = -1;

struct ModeTraits {
  Mode mode;
  std::string_view text;
  std::uint8_t bands;
  SampleType sample;
  std::uint8_t sample_bits;   // what a sample means; storage may be wider ("1")
  std::int8_t alpha_band;     // NO_ALPHA when the mode has none
  bool premultiplied;
  bool palette;
  raster::DynamicVariant storage;  // the layout new images of the mode get
  bool explicit_text;              // the storage alone does not name the mode
  std::array<std::string_view, 4> band_names;
  std::optional<Mode> pixel_mode;  // what pixel writes record for it (RGBa, RGBX as RGBA)
  bool record_target;  // conversion and merge records may name it as a target
};

namespace mode_table {
using V = raster::DynamicVariant;
using S = SampleType;
inline constexpr std::nullopt_t NONE = std::nullopt;

// In enum order.
inline constexpr std::array<ModeTraits, MODE_COUNT> ROWS = {{
    {Mode::One, "1", 1, S::UInt, 1, NO_ALPHA, false, false, V::ImageLuma8, true, {"1"}, Mode::One, true},
    {Mode::L, "L", 1, S::UInt, 8, NO_ALPHA, false, false, V::ImageLuma8, false, {"L"}, Mode::L, true},
    {Mode::LA, "LA", 2, S::UInt, 8, 1, false, false, V::ImageLumaA8, false, {"L", "A"}, Mode::LA, true},
    {Mode::La, "La", 2, S::UInt, 8, 1, true, false, V::ImageLumaA8, true, {"L", "a"}, NONE, false},
    {Mode::P, "P", 1, S::UInt, 8, NO_ALPHA, false, true, V::ImageLuma8, true, {"P"}, Mode::P, true},
    {Mode::PA, "PA", 2, S::UInt, 8, 1, false, true, V::ImageLumaA8, true, {"P", "A"}, Mode::PA, false},
    {Mode::RGB, "RGB", 3, S::UInt, 8, NO_ALPHA, false, false, V::ImageRgb8, false, {"R", "G", "B"}, Mode::RGB, true},
    {Mode::RGBA, "RGBA", 4, S::UInt, 8, 3, false, false, V::ImageRgba8, false, {"R", "G", "B", "A"}, Mode::RGBA, true},
    {Mode::RGBa, "RGBa", 4, S::UInt, 8, 3, true, false, V::ImageRgba8, true, {"R", "G", "B", "a"}, Mode::RGBA, false},
    {Mode::RGBX, "RGBX", 4, S::UInt, 8, NO_ALPHA, false, false, V::ImageRgba8, true, {"R", "G", "B", "X"}, Mode::RGBA, false},
    {Mode::CMYK, "CMYK", 4, S::UInt, 8, NO_ALPHA, false, false, V::ImageRgba8, true, {"C", "M", "Y", "K"}, Mode::CMYK, true},
    {Mode::YCbCr, "YCbCr", 3, S::UInt, 8, NO_ALPHA, false, false, V::ImageRgb8, true, {"Y", "Cb", "Cr"}, Mode::YCbCr, true},
    {Mode::HSV, "HSV", 3, S::UInt, 8, NO_ALPHA, false, false, V::ImageRgb8, true, {"H", "S", "V"}, Mode::HSV, true},
    {Mode::LAB, "LAB", 3, S::UInt, 8, NO_ALPHA, false, false, V::ImageRgb8, true, {"L", "A", "B"}, NONE, false},
    {Mode::I, "I", 1, S::Int, 32, NO_ALPHA, false, false, V::ImageRgba8, true, {"I"}, Mode::I, true},
    {Mode::F, "F", 1, S::Float, 32, NO_ALPHA, false, false, V::ImageRgba8, true, {"F"}, Mode::F, true},
    {Mode::I16, "I;16", 1, S::UInt, 16, NO_ALPHA, false, false, V::ImageLuma16, true, {"I"}, NONE, false},
    {Mode::I16L, "I;16L", 1, S::UInt, 16, NO_ALPHA, false, false, V::ImageLuma16, true, {"I"}, NONE, false},
    {Mode::I16B, "I;16B", 1, S::UInt, 16, NO_ALPHA, false, false, V::ImageLuma16, true, {"I"}, NONE, false},
    {Mode::I16N, "I;16N", 1, S::UInt, 16, NO_ALPHA, false, false, V::ImageLuma16, true, {"I"}, NONE, false},
}};

constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < MODE_COUNT; ++i)
    if (static_cast<std::size_t>(ROWS[i].mode) != i) return false;
  return true;
}
static_assert(rows_in_enum_order());
}  // namespace mode_table

constexpr const ModeTraits& traits(Mode m) { return mode_table::ROWS[static_cast<std::size_t>(m)]; }
// The most bands any mode has.
inline constexpr std::uint8_t MAX_MODE_BANDS = [] {
  std::uint8_t most = 0;
  for (const ModeTraits& t : mode_table::ROWS) most = t.bands > most ? t.bands : most;
  return most;
}();
constexpr std::string_view mode_text(Mode m) { return traits(m).text; }
constexpr std::uint8_t mode_bands(Mode m) { return traits(m).bands; }
constexpr bool mode_has_alpha(Mode m) { return traits(m).alpha_band != NO_ALPHA; }
constexpr bool mode_premultiplied(Mode m) { return traits(m).premultiplied; }
constexpr bool mode_palette(Mode m) { return traits(m).palette; }
constexpr raster::DynamicVariant mode_storage(Mode m) { return traits(m).storage; }
// "I;16", "I;16L", "I;16B" and "I;16N".
constexpr bool mode_i16(Mode m) { return traits(m).sample_bits == 16; }
constexpr bool mode_i16(std::optional<Mode> m) { return m && mode_i16(*m); }

// Exact, case-sensitive match of the whole text.
constexpr std::optional<Mode> mode_from_text(std::string_view text) {
  for (const ModeTraits& t : mode_table::ROWS)
    if (t.text == text) return t.mode;
  return std::nullopt;
}

constexpr bool mode_in(Mode m, std::initializer_list<Mode> modes) {
  for (Mode x : modes)
    if (x == m) return true;
  return false;
}
constexpr bool mode_in(std::optional<Mode> m, std::initializer_list<Mode> modes) {
  return m && mode_in(*m, modes);
}

// The mode a storage layout names when no explicit mode is kept.
constexpr Mode storage_mode(raster::DynamicVariant v) {
  using V = raster::DynamicVariant;
  switch (v) {
    case V::ImageLuma8: return Mode::L;
    case V::ImageLuma16: return Mode::I16;
    case V::ImageLumaA8:
    case V::ImageLumaA16: return Mode::LA;
    case V::ImageRgb8:
    case V::ImageRgb16:
    case V::ImageRgb32F: return Mode::RGB;
    case V::ImageRgba8:
    case V::ImageRgba16:
    case V::ImageRgba32F: return Mode::RGBA;
  }
  return Mode::L;
}

// The mode of 8-bit storage that names its mode by itself ("L", "LA",
// "RGB", "RGBA"); none for other layouts.
constexpr std::optional<Mode> natural_storage_mode(raster::DynamicVariant v) {
  const Mode m = storage_mode(v);
  if (traits(m).storage != v || traits(m).explicit_text) return std::nullopt;
  return m;
}

}  // namespace quarne
