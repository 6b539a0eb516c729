// Moving a face along its design axes: the multiple-master description,
// design coordinates, named instances, and bringing the record back in line
// with the changed engine face.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "gastrel/api/convert.h"
#include "gastrel/api/face.h"

namespace gastrel::api {

namespace {

// Refreshes the fields a variation of the same font data can change.
void refresh_in_place(GT_Face& face) {
  const Font& font = face.face->font;
  const FontData& data = *font.data;
  const FaceInfo info = font.face_info();
  // Only the variation bit comes from the new info; the other flags keep their values.
  face.face_flags = (face.face_flags & ~std::int64_t{FACE_FLAG_VARIATION}) | (info.face_flags & FACE_FLAG_VARIATION);
  set_face_metrics(face, info);
  const bool wws = data.os2 && data.os2->version != 0xFFFF && (data.os2->fsSelection & 0x100);
  // The name records only decide whether there is a name at all; the text comes from info. With no
  // match the field becomes empty, even if info carries a string.
  face.family_name = tt::selected_family_name_from_records(data.name.records, wws)
                         ? std::optional<std::string>(info.family_name)
                         : std::nullopt;
  face.style_name = tt::selected_subfamily_name_from_records(data.name.records, wws)
                        ? std::optional<std::string>(info.style_name)
                        : std::nullopt;
  face.postscript_name = info.postscript_name;
  if (face.vhea) face.vhea = vertical_header(font);
  if (face.colr_v1) {
    auto colr = font.load_sfnt_table(tt::make_tag("COLR"));
    face.colr_v1 = colr ? parse_colr_v1_table(*colr, data.fvar ? data.fvar->axis_count : 0) : nullptr;
  }
  sync_active_size_state(face);
}

// Builds a fresh record from a clone of the engine face, then carries over the transform, the font
// bytes, the stream and the validator flags. A field that must survive a variation change has to
// be copied here, or it takes whatever face_to_ffi gives it. The old record stays in place until
// the final move.
void rebuild(GT_Face& face) {
  Face copy{face.face->font.clone(), face.face->render_fonts};
  GT_Face next = face_to_ffi(std::move(copy));
  next.xx = face.xx;
  next.xy = face.xy;
  next.yx = face.yx;
  next.yy = face.yy;
  next.delta_x = face.delta_x;
  next.delta_y = face.delta_y;
  next.font_bytes = face.font_bytes;
  next.stream = face.stream;
  next.has_ot_validator = face.has_ot_validator;
  next.has_gx_validator = face.has_gx_validator;
  face = std::move(next);
}

}  // namespace

// An axis position is the sum of the weights of the masters whose index has that axis's bit set.
// With two axes and weights {10, 20, 30, 40}, axis 0 gets 20 + 40 = 60 and axis 1 gets 30 + 40 =
// 70. Missing weights count as 0, and axes past the fourth stay at 0.
std::vector<std::int64_t> mm_axis_positions(std::span<const std::int32_t> weights, std::size_t axis_count) {
  std::vector<std::int64_t> positions(axis_count, 0);
  const std::size_t axes = std::min<std::size_t>(axis_count, 4);
  const std::size_t masters = std::size_t{1} << axes;
  for (std::size_t m = 1; m < masters; ++m) {
    const std::int64_t w = m < weights.size() ? weights[m] : 0;
    for (std::size_t i = 0; i < axes; ++i) {
      if (m & (std::size_t{1} << i)) positions[i] += w;
    }
  }
  return positions;
}

// Interpolates linearly between (design, position) pairs, whose positions must ascend, and returns
// 16.16. Positions outside the map take the first or last design value. With {(200, 0), (800,
// 65536)}, position 32768 gives a step of 300, so design 500, returned as 500 * 65536.
std::int64_t mm_design_coordinate(const std::vector<std::pair<std::int32_t, std::int32_t>>& map,
                                  std::int64_t position) {
  constexpr std::int64_t SATURATED_HIGH = 0x7FFFFFFF, SATURATED_LOW = -std::int64_t{0x80000000};
  if (map.empty()) return 0;
  std::int64_t design = map.back().first;
  if (position <= map.front().second) {
    design = map.front().first;
  } else {
    for (std::size_t k = 1; k < map.size(); ++k) {
      const std::int64_t b1 = map[k].second;
      if (b1 < position) continue;
      const std::int64_t b0 = map[k - 1].second, d0 = map[k - 1].first, d1 = map[k].first;
      if (b1 == b0) return SATURATED_HIGH;
      const std::int64_t num = (position - b0) * (d1 - d0);
      const std::int64_t den = b1 - b0;
      // Dividing magnitudes rounds halves away from zero; the sign is put back on the next line.
      const std::int64_t step = (std::llabs(num) + std::llabs(den) / 2) / std::llabs(den);
      design = (num < 0) != (den < 0) ? d0 - step : d0 + step;
      break;
    }
  }
  // A design value outside the signed 16-bit range would not fit 16.16 in 32 bits, so it
  // saturates.
  if (design > 0x7FFF) return SATURATED_HIGH;
  if (design < -0x8000) return SATURATED_LOW;
  return design * 65536;
}

std::uint64_t mm_axis_tag(std::string_view name) {
  if (name == "Weight") return tt::make_tag("wght");
  if (name == "Width") return tt::make_tag("wdth");
  if (name == "OpticalSize") return tt::make_tag("opsz");
  if (name == "Italic") return tt::make_tag("ital");
  if (name == "Slant") return tt::make_tag("slnt");
  return ~std::uint64_t{0};
}

// The caller owns the axes array, and all checks run before the first write to it or to out. Each
// default among the first four axes is derived from the weights in force, so it follows the face's
// current setting; later axes report their minimum.
std::int32_t GT_Get_MM_Var(const GT_Face& face, GT_MM_Var& out, GT_VarAxis* axes, std::size_t capacity) {
  const Font& font = face.face->font;
  if (!axes || !font.mm) return INVALID_ARGUMENT;
  const auto& mm = *font.mm;
  const std::size_t count = mm.axes.size();
  if (face.mm_axis_names.size() < count || capacity < count) return INVALID_ARGUMENT;
  const auto& weights = font.mm_weights ? *font.mm_weights : mm.default_weights;
  const auto positions = mm_axis_positions(weights, count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& a = mm.axes[i];
    GT_VarAxis& e = axes[i];
    // Points into the face's own strings, so it lasts only as long as mm_axis_names is left alone;
    // rebuild replaces that list.
    e.name = face.mm_axis_names[i].c_str();
    e.minimum = std::int64_t{a.minimum} * 65536;
    e.maximum = std::int64_t{a.maximum} * 65536;
    e.def = i < 4 ? mm_design_coordinate(a.map, positions[i]) : e.minimum;
    e.tag = mm_axis_tag(a.name);
    e.strid = 0xFFFFFFFF;
  }
  out.num_axis = count <= 0xFFFFFFFF ? static_cast<std::uint32_t>(count) : 0;
  out.num_designs = mm.master_count;
  out.num_namedstyles = 0;
  out.axis = axes;
  out.namedstyle = nullptr;
  return 0;
}

std::int32_t GT_Set_Var_Design_Coordinates(GT_Face& face, std::uint32_t num_coords, const std::int64_t* coords,
                                           std::size_t length) {
  const bool has_axes = (face.face_flags & FACE_FLAG_MULTIPLE_MASTERS) != 0;
  std::vector<std::int32_t> values;
  if (num_coords == 0) {
    // Passing no coordinates to a face without axes is a successful no-op; with axes, the engine
    // receives an empty list.
    if (!has_axes) return 0;
  } else {
    if (!coords || !has_axes || length < num_coords) return INVALID_ARGUMENT;
    values.reserve(num_coords);
    // Every value is range-checked before the engine is called, so a rejected list changes
    // nothing.
    for (std::uint32_t i = 0; i < num_coords; ++i) {
      if (coords[i] < std::numeric_limits<std::int32_t>::min() || coords[i] > std::numeric_limits<std::int32_t>::max()) {
        return INVALID_ARGUMENT;
      }
      values.push_back(static_cast<std::int32_t>(coords[i]));
    }
  }
  try {
    return finish_variation_coordinate_update(face, face.face->set_var_design_coordinates(values));
  } catch (const std::bad_alloc&) {
    return OUT_OF_MEMORY;
  }
}

std::int32_t GT_Set_Named_Instance(GT_Face& face, std::uint32_t instance) {
  try {
    Face& core = *face.face;
    Font& font = core.font;
    if (font.mm) {
      font.mm_weights = font.mm->default_weights;
      font.variation_active = false;
    } else {
      const std::uint64_t base = font.data->face_index & 0xFFFF;
      // The instance number goes in the bits above the 16-bit face index: instance 2 of face 0 is
      // 0x20000. The result stays in next until it is known to be good, so a failed load leaves
      // the current font untouched.
      auto next = Font::truetype_face_with_load_mode_and_design_coords(
          font.data->font_bytes, (std::uint64_t{instance} << 16) | base, font.load_mode, std::nullopt, false,
          font.initial_size);
      if (!next) return error_to_ft(std::move(next.error()));
      const std::int64_t selected = font.default_charmap;
      const auto count = static_cast<std::int64_t>(next->charmaps().size());
      // Keeps the selected charmap index, lowered to the last one if the new font has fewer: index
      // 3 with two charmaps becomes 1. No selection or no charmaps gives -1.
      next->default_charmap = selected < 0 || count == 0 ? -1 : std::min(selected, count - 1);
      font = std::move(*next);
    }
    // Must come before rebuild, which copies render_fonts into the new record and would otherwise
    // carry the old entries along.
    core.render_fonts.clear();
    rebuild(face);
    return 0;
  } catch (const std::bad_alloc&) {
    return OUT_OF_MEMORY;
  }
}

std::int32_t finish_variation_coordinate_update(GT_Face& face, const FontResult<int>& result) {
  if (!result) return error_to_ft(result.error());
  if (*result == 0) return 0;
  const Font& font = face.face->font;
  // The cheap refresh needs result 1, an SFNT face and an unchanged face index; other non-zero
  // results replace the whole record. The sign test guards the cast to unsigned.
  if (*result == 1 && (face.face_flags & FACE_FLAG_SFNT) && face.face_index >= 0 &&
      static_cast<std::uint64_t>(face.face_index) == font.data->face_index) {
    refresh_in_place(face);
  } else {
    rebuild(face);
  }
  return 0;
}

}  // namespace gastrel::api
