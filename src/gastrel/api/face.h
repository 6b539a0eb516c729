// The caller-facing face record of the handle API: opening a face from
// bytes (or sharing one already open), the record built from an engine
// face, its size list, and the operations callers run on an open face.
//
// Records are values. A copy is a clone: owned texts, lists and header
// records are copied, while the engine face, the size list, the font bytes,
// the palette state and the colour-glyph data are shared, so a size or
// charmap chosen through one clone is seen by every other. Dropping a record
// releases one share of each; the last share of the face releases the font.
// Everything here is confined to the thread that made the face.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gastrel/api/colr.h"
#include "gastrel/api/convert.h"
#include "gastrel/api/outline.h"
#include "gastrel/glyph/face.h"

namespace gastrel::api {

// What face creation reads of the library that opens it.
struct GT_EngineLibrary {
  struct PropertySlot {
    std::string name;
    std::uint8_t state = 2;  // 2: empty
  };
  std::vector<std::string> modules;
  std::array<PropertySlot, 32> properties{};
  std::int32_t interpreter_version = 40;
  // The first seeds CFF charstrings; 0 keeps each font's own seed.
  std::array<std::uint32_t, 3> random_seeds{123456789, 123456789, 123456789};

  // The library the text layout opens faces with: every module of the engine.
  static GT_EngineLibrary standard();
};

// The font bytes the record describes; `position` is the offset of the
// 'cvt ' table record, 0 without one.
struct GT_StreamInfo {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  std::array<std::uint64_t, 7> reserved{};
};

struct GT_CharmapEntry {
  std::uint32_t encoding = 0;  // four-letter tag, or 0
  std::uint16_t platform_id = 0;
  std::uint16_t encoding_id = 0;
  bool operator==(const GT_CharmapEntry&) const = default;
};

struct GT_StrikeSize {
  std::int16_t height = 0;
  std::int16_t width = 0;
  std::int64_t size = 0;  // 26.6
  std::int64_t x_ppem = 0;
  std::int64_t y_ppem = 0;
  bool operator==(const GT_StrikeSize&) const = default;
};

// The active size of the engine face at one moment.
struct GT_SizeSnapshot {
  autohint::FaceGlobals autohint_globals;
  BytecodeContextCache contexts;
  SizeMetrics metrics;
};

struct GT_SizeEntry {
  GT_SizeSnapshot snapshot;
  // The size's handle is this cell's address.
  std::unique_ptr<std::uint8_t> handle_cell = std::make_unique<std::uint8_t>(0);
  std::uint64_t handle() const { return reinterpret_cast<std::uintptr_t>(handle_cell.get()); }
};

struct GT_SizeList {
  std::optional<std::uint64_t> active;
  std::vector<GT_SizeEntry> entries;
};

// sfnt header records: each table's header fields in file order, 16- and
// 8-bit fields at their width, Fixed and 32-bit fields widened.
struct GT_HeadRecord {
  std::int64_t table_version = 0, font_revision = 0, checksum_adjust = 0, magic_number = 0;
  std::uint16_t flags = 0, units_per_em = 0;
  std::array<std::int64_t, 2> created{}, modified{};
  std::int16_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  std::uint16_t mac_style = 0, lowest_rec_ppem = 0;
  std::int16_t font_direction = 0, index_to_loc_format = 0, glyph_data_format = 0;
  bool operator==(const GT_HeadRecord&) const = default;
};

// hhea, and vhea in the same layout (vertical ascender, descender, ...).
struct GT_MetricsHeader {
  std::int64_t version = 0;
  std::int16_t ascender = 0, descender = 0, line_gap = 0;
  std::uint16_t advance_max = 0;
  std::int16_t min_side_bearing_1 = 0, min_side_bearing_2 = 0, max_extent = 0;
  std::int16_t caret_slope_rise = 0, caret_slope_run = 0, caret_offset = 0;
  std::array<std::int16_t, 4> reserved{};
  std::int16_t metric_data_format = 0;
  std::uint16_t number_of_metrics = 0;
  std::uint64_t long_metrics = 0, short_metrics = 0;  // always 0
  bool operator==(const GT_MetricsHeader&) const = default;
};

struct GT_MaxpRecord {
  std::int64_t version = 0;
  std::uint16_t num_glyphs = 0, max_points = 0, max_contours = 0, max_composite_points = 0,
                max_composite_contours = 0, max_zones = 0, max_twilight_points = 0, max_storage = 0,
                max_function_defs = 0, max_instruction_defs = 0, max_stack_elements = 0,
                max_size_of_instructions = 0, max_component_elements = 0, max_component_depth = 0;
  bool operator==(const GT_MaxpRecord&) const = default;
};

struct GT_PostRecord {
  std::int64_t format_type = 0, italic_angle = 0;
  std::int16_t underline_position = 0, underline_thickness = 0;
  std::int64_t is_fixed_pitch = 0, min_mem_type42 = 0, max_mem_type42 = 0, min_mem_type1 = 0,
               max_mem_type1 = 0;
  bool operator==(const GT_PostRecord&) const = default;
};

struct GT_PcltRecord {
  std::int64_t version = 0, font_number = 0;
  std::uint16_t pitch = 0, x_height = 0, style = 0, type_family = 0, cap_height = 0, symbol_set = 0;
  std::array<char, 16> type_face{};
  std::array<char, 8> character_complement{};
  std::array<char, 6> file_name{};
  std::int8_t stroke_weight = 0, width_type = 0;
  std::uint8_t serif_style = 0, reserved = 0;
  bool operator==(const GT_PcltRecord&) const = default;
};

// Type 1 glyph names by the code each maps to, built once per face, with
// the glyphs of the font's encoding vector (its own, or the predefined one
// it names) and its ".notdef" glyph. A code the name rules map no glyph to
// goes to the lowest glyph the Adobe Glyph List names for it.
struct Type1NameIndex {
  std::vector<std::pair<std::uint32_t, std::uint16_t>> codes;  // sorted; the lowest glyph per code
  std::vector<std::optional<std::uint16_t>> encoded;           // by code, from the 256-entry vector
  // Only a font's own vector answers Unicode codes its names do not: a
  // predefined one would put Latin-1 characters on other glyphs.
  bool vector_answers_unicode = false;
  std::optional<std::uint16_t> notdef;
  static Type1NameIndex build(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& glyphs,
                              const std::optional<Type1EncodingInfo>& encoding = std::nullopt);
  // The glyph whose name maps to code; absent when none does.
  std::optional<std::uint16_t> named(std::uint32_t code) const;
  // The glyph the encoding vector gives code; absent when it names none.
  std::optional<std::uint16_t> by_encoding(std::uint32_t code) const;
  // What a code draws: by name on the Unicode map (then by the font's own
  // vector), by the vector alone on the encoding map, else ".notdef". Glyph
  // 0 is a letter in some fonts, so it is never the answer for a code the
  // font lacks unless it is ".notdef" or the font has no ".notdef".
  std::uint32_t glyph(std::uint32_t code, bool unicode_map = true) const;
};

// The code a Type 1 glyph name stands for by the name rules, if any.
std::optional<std::uint32_t> type1_glyph_name_code(std::string_view name);
// The character the Adobe Glyph List gives a name (cut at its first "."), if any.
std::optional<std::uint32_t> glyph_list_code(std::string_view name);

struct GT_Face {
  GT_Face() = default;
  GT_Face(const GT_Face&) = default;
  GT_Face& operator=(const GT_Face&) = default;
  GT_Face(GT_Face&&) = default;
  GT_Face& operator=(GT_Face&&) = default;

  // Identity.
  std::int64_t num_faces = 0;
  std::int64_t face_index = 0;
  std::optional<std::string> family_name;
  std::optional<std::string> style_name;
  std::optional<std::string> postscript_name;

  std::int64_t face_flags = 0;
  std::int64_t style_flags = 0;
  std::int64_t num_glyphs = 0;

  // Metrics in font units.
  std::array<std::int64_t, 4> bbox{};
  std::uint16_t units_per_em = 0;
  std::int16_t ascender = 0, descender = 0, height = 0;
  std::uint16_t max_advance_width = 0, max_advance_height = 0;
  std::int16_t underline_position = 0, underline_thickness = 0;

  // The active size when the record was built or last synchronised.
  SizeMetrics size_metrics;
  std::array<std::int64_t, 2> size_words{};

  std::vector<GT_CharmapEntry> charmaps;
  std::int32_t charmap_index = -1;
  std::vector<GT_StrikeSize> available_sizes;

  // Links.
  std::shared_ptr<Face> face;
  std::shared_ptr<GT_SizeList> sizes;
  std::uint64_t size_handle = 0;
  GT_StreamInfo stream;
  std::shared_ptr<const std::vector<std::uint8_t>> font_bytes;

  // PostScript information.
  bool has_ps_info = false;
  std::optional<std::string> ps_version, ps_notice, ps_full_name, ps_family_name, ps_weight;
  std::vector<std::string> mm_axis_names;
  std::optional<std::string> cid_registry, cid_ordering;
  std::int32_t cid_supplement = 0;

  // sfnt header records.
  std::optional<tt::Os2Table> os2;
  std::optional<GT_HeadRecord> head;
  std::optional<GT_MaxpRecord> maxp;
  std::optional<GT_MetricsHeader> hhea;
  std::optional<GT_MetricsHeader> vhea;
  std::optional<GT_PostRecord> post;
  std::optional<GT_PcltRecord> pclt;

  // Colour-glyph data.
  std::shared_ptr<PaletteState> palettes;
  std::shared_ptr<const ColrV0Data> colr_v0;
  std::shared_ptr<const ColrV1Data> colr_v1;
  std::shared_ptr<bool> foreground_set;
  std::shared_ptr<std::uint32_t> foreground_colour;

  // Autohinter properties handed on with every glyph load.
  std::vector<std::uint16_t> glyph_styles;
  // Changes with glyph_styles (next_glyph_styles_stamp); 0 has the map
  // compared on every load.
  std::uint64_t glyph_styles_stamp = 0;
  std::uint32_t property_word = 0;

  // 16.16 matrix and 26.6 delta applied to loaded glyphs.
  std::int64_t xx = 0x10000, xy = 0, yx = 0, yy = 0x10000;
  std::int64_t delta_x = 0, delta_y = 0;

  bool has_ot_validator = false;
  bool has_gx_validator = false;

  std::shared_ptr<const Type1NameIndex> type1_names;
};

// ---- Opening ----

// Opens a face from a shared byte buffer; the record keeps the buffer.
std::expected<GT_Face, GT_Error> GT_New_Memory_Face_Owned(const GT_EngineLibrary& library,
                                                          std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                          std::uint32_t face_index, float requested_size);

// A second, independent face on the bytes of an open plain TrueType face;
// none when that does not apply (the caller then opens the bytes itself).
// The new record always holds its bytes: the source's buffer when it has
// the same contents, else a copy of its own.
std::optional<GT_Face> GT_New_Memory_Face_From_Source(const GT_EngineLibrary& library, const GT_Face& source,
                                                      Bytes bytes, std::uint32_t face_index);

// A fresh stamp for a changed glyph-style map; never 0, never repeats.
std::uint64_t next_glyph_styles_stamp();

// The record of an engine face; throws only std::bad_alloc.
GT_Face face_to_ffi(Face face);

// ---- Record parts (face_tables.cpp, style_map.cpp) ----

std::uint32_t charmap_encoding_tag(std::uint16_t platform_id, std::uint16_t encoding_id, bool bitmap_format);
std::vector<GT_StrikeSize> strike_sizes(const Font& font);
// The one strike of a Windows FNT face, from its header fields.
struct FntStrikeFields {
  std::uint16_t nominal_point_size = 0, vertical_resolution = 0, horizontal_resolution = 0;
  std::uint16_t external_leading = 0, pixel_height = 0, average_width = 0;
};
GT_StrikeSize fnt_strike(const FntStrikeFields& fields);
std::optional<GT_HeadRecord> decode_head(Bytes table);
std::optional<GT_MaxpRecord> decode_maxp(Bytes from_offset);
std::optional<GT_MetricsHeader> decode_metrics_header(Bytes table);
std::optional<GT_PostRecord> decode_post(Bytes table);
std::optional<GT_PcltRecord> decode_pclt(Bytes table);
// The vertical header at the data's current variation coordinates.
std::optional<GT_MetricsHeader> vertical_header(const Font& font);
// One autohinter style per glyph (bits 0-12; 0x1FFF unassigned), with 0x2000
// for glyphs reached through a style's own ranges, 0x4000 for combining
// glyphs and 0x8000 for digits.
std::vector<std::uint16_t> glyph_style_map(const tt::CmapTable& cmap, std::uint16_t glyph_count);
// The style number of each entry of the autohinter's script table.
std::uint16_t script_style_number(std::size_t entry);

// ---- Face operations ----

GT_SizeSnapshot active_size_state(const Face& face);
// The record's vertical metrics, maximum advances and underline from the
// engine face; a variation changes these.
void set_face_metrics(GT_Face& face, const FaceInfo& info);
void sync_active_size_state(GT_Face& face);
std::int32_t GT_Choose_Charmap(GT_Face& face, std::optional<std::string_view> encoding);
std::int32_t GT_Apply_Char_Size(GT_Face& face, float points);
void GT_Set_Foreground_Colour(GT_Face& face, std::uint32_t packed_rgb);
std::optional<std::uint32_t> GT_Count_MM_Axes(const GT_Face& face);
const char* GT_Face_Format_Name(const GT_Face& face);

// ---- Lookups ----

std::uint32_t GT_Get_Char_Index(const GT_Face& face, std::uint32_t code);
void GT_Get_Kerning(const GT_Face& face, std::uint32_t left, std::uint32_t right, GT_Vector& out);
// The scaled, small-size-corrected and pixel-rounded kerning of a value in font units.
std::int32_t scale_kerning(std::int16_t value, std::int32_t x_scale, std::uint16_t x_ppem);

// ---- Variations ----

struct GT_VarAxis {
  const char* name = nullptr;
  std::int64_t minimum = 0, def = 0, maximum = 0;
  std::uint64_t tag = 0;
  std::uint32_t strid = 0xFFFFFFFF;
};
struct GT_MM_Var {
  std::uint32_t num_axis = 0, num_designs = 0, num_namedstyles = 0;
  GT_VarAxis* axis = nullptr;
  void* namedstyle = nullptr;
};

std::int32_t GT_Get_MM_Var(const GT_Face& face, GT_MM_Var& out, GT_VarAxis* axes, std::size_t capacity);
std::int32_t GT_Set_Var_Design_Coordinates(GT_Face& face, std::uint32_t num_coords, const std::int64_t* coords,
                                           std::size_t length);
std::int32_t GT_Set_Named_Instance(GT_Face& face, std::uint32_t instance);
std::int32_t finish_variation_coordinate_update(GT_Face& face, const FontResult<int>& result);

// Multiple-master pieces, exposed for their own tests.
std::vector<std::int64_t> mm_axis_positions(std::span<const std::int32_t> weights, std::size_t axis_count);
std::int64_t mm_design_coordinate(const std::vector<std::pair<std::int32_t, std::int32_t>>& design_map,
                                  std::int64_t position);
std::uint64_t mm_axis_tag(std::string_view name);

}  // namespace gastrel::api
