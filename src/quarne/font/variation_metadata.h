// Variable fonts: the axes and named instances of a font file, computed once
// per font (and once per thread for small fonts), and the operations that
// list them and move the face to other coordinates.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarne/error.h"

namespace gastrel::tt {
struct NameRecord;
}

namespace quarne::font {

class ScalableFont;

struct VariationAxis {
  std::string name;
  std::int32_t minimum = 0, default_value = 0, maximum = 0;  // whole design units
  bool operator==(const VariationAxis&) const = default;
};

struct VariationMetadata {
  // Distinct instance names (zero bytes removed) in order of first appearance.
  std::vector<std::string> names;
  std::vector<VariationAxis> axes;
  // Per named instance, in the font's order: its 16.16 coordinates, its
  // English name decoded to UTF-8, and its name as `names` holds it.
  std::vector<std::vector<std::int64_t>> instance_coordinates;
  std::vector<std::string> instance_names;
  std::vector<std::string> instance_keys;
  bool operator==(const VariationMetadata&) const = default;
};

namespace imagingfont {

// A 16.16 value in whole units, truncated toward zero.
constexpr std::int32_t design_units(std::int64_t fixed) { return static_cast<std::int32_t>(fixed / 65536); }
// A caller's axis value as a 16.16 design coordinate: saturating, NaN 0.
std::int64_t design_coordinate(double value);

std::string decode_utf16be_to_utf8(std::span<const std::uint8_t> bytes);
std::optional<std::string> name_bytes(std::span<const gastrel::tt::NameRecord> records, std::uint16_t name_id);
std::optional<std::string> raw_name_bytes(std::span<const gastrel::tt::NameRecord> records, std::uint16_t name_id);

Result<void> ensure_variation_metadata(ScalableFont& font);
std::optional<std::uint32_t> type1_mm_axis_count(const ScalableFont& font);
Result<std::optional<std::vector<VariationAxis>>> type1_mm_axes(const ScalableFont& font);

Result<std::vector<std::string>> get_variation_names(ScalableFont& font);
Result<std::vector<VariationAxis>> get_variation_axes(ScalableFont& font);
Result<std::vector<std::string>> getvarnames(const ScalableFont& font);
Result<std::vector<VariationAxis>> getvaraxes(const ScalableFont& font);
bool has_variations(const ScalableFont& font);

Result<void> set_variation_by_name(ScalableFont& font, std::string_view name);
Result<void> setvarname(ScalableFont& font, std::int64_t instance);
Result<void> set_variation_by_axes(ScalableFont& font, std::span<const float> values);
void refresh_engine_metadata(ScalableFont& font);

// The thread's cached metadata for these bytes and face index, if any.
std::optional<VariationMetadata> cached_variation_metadata(const std::vector<std::uint8_t>& bytes,
                                                           std::uint64_t source_index);

}  // namespace imagingfont

}  // namespace quarne::font
