// Embedded bitmap strikes: the EBLC/EBDT, CBLC/CBDT and bloc/bdat table
// pairs, their strikes and the decoding of one glyph image.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "gastrel/bytes.h"
#include "gastrel/error.h"
#include "gastrel/tt/directory.h"

namespace gastrel::tt {

// width, height, hori_bearing_x, hori_bearing_y, hori_advance,
// vert_bearing_x, vert_bearing_y, vert_advance; all 26.6.
using SbitMetrics = std::array<std::int32_t, 8>;

struct BitmapLayout {
  std::uint32_t pitch = 0;
  std::uint8_t pixel_format = 0;
  std::uint16_t num_grays = 0;
};

// Row layout of a strike's images; fails for a depth other than 1, 2, 4, 8, 32.
FontResult<BitmapLayout> bitmap_layout_for_bit_depth(std::uint8_t bit_depth, std::uint32_t width);

// The eight metrics of the 5 small-metric bytes at the start of bytes.
FontResult<SbitMetrics> read_small_metrics(Bytes bytes);

struct SbitBitmap {
  std::vector<std::uint8_t> buffer;  // rows * pitch bytes, top row first
  std::uint32_t width = 0;
  std::uint32_t rows = 0;
  std::int32_t pitch = 0;
  std::uint16_t num_grays = 0;
  std::uint8_t pixel_format = 0;  // 0..2 packed bits, 3 bytes, 4 BGRA
  SbitMetrics metrics{};
  bool image_present = true;

  // BGRA pixels become 8-bit coverage; other formats stay as they are.
  FontResult<void> flatten_bgra_to_gray();
};

// Where the index subtables put one image.
struct ImageLocation {
  std::optional<SbitMetrics> index_metrics;
  std::uint32_t image_data_offset = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint16_t image_format = 0;
};

struct SbitStrike {
  std::uint32_t index_array_offset = 0;
  std::uint32_t index_table_count = 0;
  std::uint8_t ppem_x = 0;
  std::uint8_t ppem_y = 0;
  std::uint8_t bit_depth = 0;
  std::int8_t ascender = 0;
  std::int8_t descender = 0;
  std::uint8_t width_max = 0;
  std::int8_t min_origin_sb = 0;
  std::int8_t min_advance_sb = 0;
  std::int8_t max_before_bl = 0;
  std::int8_t min_after_bl = 0;
  std::int8_t vert_ascender = 0;
  std::int8_t vert_descender = 0;

  // The glyph's image in this strike. depth counts compound nesting; callers pass 0.
  FontResult<SbitBitmap> find_image(Bytes location_data, Bytes bitmap_data, std::uint16_t glyph,
                                    std::uint32_t depth = 0) const;
};

// The reason text, followed by the format number, of an image the engine
// does not decode: formats 3 and 4, the PNG formats 17 to 19 and unknown ones.
inline constexpr std::string_view UNDECODED_IMAGE_FORMAT = "unsupported embedded bitmap image format";

// Whether an image lookup failed on such a format, where the strike does
// hold an image for the glyph.
bool is_undecoded_image_format(const FontError& error);

// Compound images nest at most this deep and one glyph decodes at most this
// many component images in all.
inline constexpr std::uint32_t SBIT_MAX_COMPONENT_DEPTH = 8;
inline constexpr std::uint32_t SBIT_MAX_COMPONENT_IMAGES = 1024;

struct StrikeMetrics {
  std::int32_t ascender = 0;
  std::int32_t descender = 0;
  std::int32_t max_advance = 0;
  std::uint16_t x_ppem = 0;
  std::uint16_t y_ppem = 0;
  std::uint16_t height = 0;
  bool operator==(const StrikeMetrics&) const = default;
};

struct SbitTable {
  std::vector<std::uint8_t> location_data;
  std::vector<std::uint8_t> bitmap_data;
  std::vector<SbitStrike> strikes;
  bool is_color = false;

  FontResult<SbitBitmap> find_image(std::size_t strike, std::uint16_t glyph) const {
    return strikes[strike].find_image(location_data, bitmap_data, glyph);
  }
  // Line metrics of the first strike of exactly this size.
  std::optional<StrikeMetrics> strike_metrics_for_ppem(std::uint16_t x_ppem, std::uint16_t y_ppem) const;
};

// The face's strikes, or none when the tables are absent or unusable.
std::optional<SbitTable> parse_sbit(const std::vector<TableRecord>& records, Bytes font);

}  // namespace gastrel::tt
