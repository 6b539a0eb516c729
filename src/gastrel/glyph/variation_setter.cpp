// Changing the design coordinates of an open face: glyf faces are varied in
// place over a copy of their data, every other sfnt face is rebuilt.
#include <algorithm>

#include "gastrel/glyph/face.h"
#include "gastrel/variations.h"

namespace gastrel {

// Returns 0 when the face already has these coordinates, 1 when its glyf data was varied in place,
// and 2 when the whole face was replaced or the Type 1 blend was set. An error on the sfnt paths
// leaves the face as it was.
FontResult<int> Face::set_var_design_coordinates(std::span<const std::int32_t> coords) {
  if (font.mm || font.kind.variant == FaceKind::Type1) {
    // Type 1 masters take whole design units.
    std::vector<std::int64_t> design;
    design.reserve(coords.size());
    // The shift drops the 16.16 fraction and rounds down, so 2.5 gives 2 and -0.5 gives -1.
    for (const std::int32_t c : coords) design.push_back(c >> 16);
    if (auto r = font.set_type1_mm_design_coordinates_long(design, coords.empty() ? 0 : 1); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return 2;
  }
  const FontData& d = *font.data;
  const SizeMetrics& sm = font.size_metrics;
  // Remembers that no size was set, since both paths below bring fresh size metrics and must then
  // put the undefined state back.
  const bool no_size = sm.x_ppem == 0 && sm.y_ppem == 0 && sm.x_scale == 0 && sm.y_scale == 0;
  const std::uint64_t base = d.face_index & 0xFFFF;
  const FvarTable* fvar = d.fvar ? &*d.fvar : nullptr;
  const AvarTable* avar = d.avar ? &*d.avar : nullptr;
  const std::vector<std::int32_t> caller(coords.begin(), coords.end());
  auto design = design_variation_coords_for_design_coords(fvar, caller);
  auto normalized = normalized_variation_coords_for_design_coords(fvar, avar, design);
  // Coordinates that all normalize to zero count as the unvaried face, like an empty list.
  const bool varied = !coords.empty() && std::any_of(normalized.begin(), normalized.end(), [](auto v) { return v != 0; });

  if (fvar && fvar->axis_count != 0 && fvar->axis_count == d.normalized_coords.size() && d.design_coords == design &&
      d.is_variation_instance == varied) {
    return 0;
  }

  // The in-place path needs an index with no bits above the low 16; CFF outlines, disabled sbix or
  // missing glyf bytes lead to the rebuild.
  if (fvar && font.kind.variant == FaceKind::Sfnt && d.face_index == base && !font.sbix_disabled &&
      !d.glyf_bytes.empty() && !d.has_cff_outlines()) {
    if (d.gvar_error) return std::unexpected(*d.gvar_error);
    // Must run before design is moved into the clone.
    auto fixed = normalized_variation_coords_16_16_for_design_coords(fvar, avar, design);
    auto data = FontData::clone_with_variation_coordinates(d, base, std::move(design), std::move(normalized),
                                                           std::move(fixed), varied);
    Font next = font.clone();
    next.data = data;
    next.size_metrics = sm.with_face_metrics(*data);
    sync_active_size_metrics(*data, next.size_metrics);
    next.autohint_globals = FaceGlobals(data, next.italic ? 1 : 0);
    next.bytecode_contexts = BytecodeContextCache{};
    if (no_size) next.reset_size_to_undefined();
    // d and sm refer into the old font, so nothing may read them past this assignment.
    font = std::move(next);
    render_fonts.clear();
    return 1;
  }

  auto rebuilt = Font::truetype_face_with_load_mode_and_design_coords(d.font_bytes, base, font.load_mode, caller,
                                                                      varied, font.initial_size);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  if (rebuilt->data->gvar_error) return std::unexpected(*rebuilt->data->gvar_error);
  if (font.default_charmap != -1) {
    const auto records = static_cast<std::int64_t>(rebuilt->data->cmap.records.size());
    // Keeps the chosen charmap index within the new table: index 5 with 3 records becomes 2.
    rebuilt->default_charmap = records == 0 ? -1 : std::min(font.default_charmap, records - 1);
  } else {
    rebuilt->default_charmap = -1;
  }
  if (no_size) rebuilt->reset_size_to_undefined();
  font = std::move(*rebuilt);
  render_fonts.clear();
  return 2;
}

}  // namespace gastrel
