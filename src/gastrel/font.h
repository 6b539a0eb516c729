// Font: one opened face over shared parsed data, with the records only some
// formats have, its names, its active size and its hinting state.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gastrel/autohint/globals.h"
#include "gastrel/bitmap/bitmap_face.h"
#include "gastrel/bitmap/sfnt_bdf.h"
#include "gastrel/bytes.h"
#include "gastrel/error.h"
#include "gastrel/glyph/slot.h"
#include "gastrel/raster/scratch.h"
#include "gastrel/size.h"
#include "gastrel/tables.h"
#include "gastrel/tt/hinter/context.h"
#include "gastrel/type1/metadata.h"
#include "gastrel/type1/records.h"
#include "gastrel/bitmap/winfnt.h"
#include "gastrel/pfr.h"

namespace gastrel {

struct ScaledGlyph;
using autohint::FaceGlobals;

struct FaceKind {
  enum Variant : std::uint8_t { Sfnt, Bdf, Pcf, Pfr, CidType1, Type1, Type42, WinFnt };
  FaceKind(Variant variant = Sfnt, std::uint8_t is_fixed_pitch = 0)
      : variant(variant), is_fixed_pitch(is_fixed_pitch) {}
  Variant variant = Sfnt;
  std::uint8_t is_fixed_pitch = 0;  // CidType1, Type1 and Type42
  WinFntHeader winfnt;              // WinFnt
  // Same variant; the PostScript kinds also compare their fixed-pitch byte
  // and Windows FNT kinds their whole header.
  bool operator==(const FaceKind& other) const;
};

// Face flag bits, passed on unchanged by the handle API.
inline constexpr std::uint32_t FACE_FLAG_SCALABLE = 0x1;
inline constexpr std::uint32_t FACE_FLAG_FIXED_SIZES = 0x2;
inline constexpr std::uint32_t FACE_FLAG_FIXED_WIDTH = 0x4;
inline constexpr std::uint32_t FACE_FLAG_SFNT = 0x8;
inline constexpr std::uint32_t FACE_FLAG_HORIZONTAL = 0x10;
inline constexpr std::uint32_t FACE_FLAG_VERTICAL = 0x20;
inline constexpr std::uint32_t FACE_FLAG_KERNING = 0x40;
inline constexpr std::uint32_t FACE_FLAG_MULTIPLE_MASTERS = 0x100;
inline constexpr std::uint32_t FACE_FLAG_GLYPH_NAMES = 0x200;
inline constexpr std::uint32_t FACE_FLAG_HINTER = 0x800;
inline constexpr std::uint32_t FACE_FLAG_CID_KEYED = 0x1000;
inline constexpr std::uint32_t FACE_FLAG_COLOR = 0x4000;
inline constexpr std::uint32_t FACE_FLAG_VARIATION = 0x8000;
inline constexpr std::uint32_t FACE_FLAG_SVG = 0x10000;
inline constexpr std::uint32_t FACE_FLAG_SBIX = 0x20000;
inline constexpr std::uint32_t FACE_FLAG_SBIX_OVERLAY = 0x40000;

struct FaceInfo {
  std::string family_name;
  std::string style_name;
  std::optional<std::string> postscript_name;
  std::string format;
  std::uint64_t face_count = 0;
  std::uint64_t face_index = 0;
  std::int32_t bbox[4] = {0, 0, 0, 0};
  std::uint32_t max_advance_width = 0;
  std::int32_t max_advance_height = 0;
  std::uint32_t face_flags = 0;
  std::uint32_t style_flags = 0;
  std::uint16_t units_per_em = 0;
  std::uint16_t num_glyphs = 0;
  std::int16_t ascender = 0;
  std::int16_t descender = 0;
  std::int16_t height = 0;
  std::int16_t underline_position = 0;
  std::int16_t underline_thickness = 0;
  std::uint16_t fs_type = 0;
};

struct Type1EncodingInfo {
  enum Kind : std::uint8_t { Other = 0, Custom = 1, Standard = 2, IsoLatin1 = 3, Expert = 4 };
  Kind kind = Other;
  std::vector<std::optional<std::string>> codes;  // Custom: 256 glyph names by code
};

struct CharmapEntry {
  std::uint64_t index;
  std::uint32_t language;
  std::uint16_t platformID;
  std::uint16_t encodingID;
  std::uint16_t format;
  bool operator==(const CharmapEntry&) const = default;
};

// Formats with one face per file refuse every other index this way.
FontError single_face_index_error(std::uint64_t face_index);

class Font {
 public:
  Font(std::shared_ptr<FontData> data, FaceKind kind) : data(std::move(data)), kind(kind) {}

  // Opens one face from font bytes held in memory, detecting the format by content.
  static FontResult<Font> memory_face(Bytes bytes, std::uint64_t face_index, float initial_size);

  // Builds the one face of a PCF or BDF file from what its reader found.
  static FontResult<Font> bitmap_face(Bytes bytes, std::uint64_t face_index, BitmapFaceSummary summary,
                                      FaceKind kind, float initial_size);

  // Builds a TrueType or OpenType face; bits 16-30 of the index pick a named
  // instance, and design coordinates, when given, take precedence over it.
  static FontResult<Font> truetype_face_with_load_mode_and_design_coords(
      Bytes bytes, std::uint64_t face_index, std::uint8_t load_mode,
      const std::optional<std::vector<std::int32_t>>& design_coords, bool is_variation_instance,
      float initial_size);

  // The builders of the formats without sfnt tables; memory_face picks one.
  static FontResult<Font> type1_face(Bytes bytes, std::uint64_t face_index, float initial_size);
  static FontResult<Font> cid_type1_face(Bytes bytes, std::uint64_t face_index, float initial_size);
  static FontResult<Font> type42_face(Bytes bytes, std::uint64_t face_index, float initial_size);
  static FontResult<Font> winfnt_face(Bytes bytes, std::uint64_t face_index, float initial_size);
  static FontResult<Font> pfr_face(Bytes bytes, std::uint64_t face_index, float initial_size);

  std::uint32_t face_flags() const;
  FaceInfo face_info() const;
  const char* font_format() const;

  // Changes the active size; a failed request leaves the face unchanged.
  std::expected<void, SizeRequestError> request_size(const SizeRequest& request);
  void reset_size_to_undefined();

  // An independent face over the same shared data.
  Font clone() const { return *this; }

  // A copy of one sfnt table's bytes, by tag.
  FontResult<std::vector<std::uint8_t>> load_sfnt_table(std::uint32_t tag) const;

  // The face's character maps as callers see them.
  std::vector<CharmapEntry> charmaps() const;

  // Glyph loaders: each scales and hints one way and rounds its metrics to match.
  FontResult<GlyphSlotLoad> glyph_slot_load_no_scale_with_layout(std::uint32_t glyph, bool vertical) const;
  FontResult<GlyphSlotLoad> glyph_slot_load_no_hinting(std::uint32_t glyph) const;
  // The style metrics the autohinter uses for a glyph, or none; an index at
  // or beyond the glyph count is refused.
  FontResult<std::shared_ptr<const autohint::AfLatinMetrics>> autohint_metrics_for_glyph_checked(
      std::uint32_t glyph) const;
  FontResult<GlyphSlotLoad> glyph_slot_load_force_autohint_with_layout_and_mode(std::uint32_t glyph, bool vertical,
                                                                                std::uint8_t mode) const;
  FontResult<GlyphSlotLoad> glyph_slot_load_force_autohint_light_with_layout(std::uint32_t glyph, bool vertical) const;
  FontResult<GlyphSlotLoad> glyph_slot_load_target_light(std::uint32_t glyph, bool vertical) const;
  FontResult<GlyphSlotLoad> glyph_slot_load_no_autohint_with_layout_and_mode_and_pedantic(std::uint32_t glyph,
                                                                                          bool vertical,
                                                                                          std::uint8_t mode,
                                                                                          bool pedantic) const;
  FontResult<GlyphSlotLoad> glyph_slot_load_default_with_layout_and_mode_and_hdmx_and_pedantic(
      std::uint32_t glyph, bool vertical, std::uint8_t mode, bool use_hdmx, bool pedantic) const;
  // The prepared context of a hinting mode: cached per size, or fresh and
  // uncached when pedantic; null when the face lacks 'fpgm' or 'cvt '.
  FontResult<std::shared_ptr<const ExecContext>> bytecode_context_for_mode_with_pedantic(std::uint8_t mode,
                                                                                        bool pedantic) const;
  // The glyph's advance in 26.6, without loading the whole glyph.
  std::int32_t glyph_index_hori_advance_26dot6(std::uint32_t glyph) const;
  // The advance in font units, corrected for variations.
  FontResult<std::int32_t> glyph_index_hori_advance_font_units_for_advance(std::uint32_t glyph) const;
  // Type 1 glyphs: the charstring's outline in font units, and its loads
  // scaled (optionally with grid-fitted scales) or autohinted.
  FontResult<Type1Outline> type1_glyph_program(std::uint16_t glyph) const;
  FontResult<GlyphSlotLoad> glyph_slot_load_type1_scaled(std::uint32_t glyph, bool grid) const;
  FontResult<GlyphSlotLoad> glyph_slot_load_type1_autohinted(std::uint32_t glyph, std::uint8_t layout,
                                                             std::uint8_t mode) const;
  // New master weights from design coordinates of a multiple-master face.
  FontResult<void> set_type1_mm_design_coordinates_long(std::span<const std::int64_t> coords, std::uint8_t flag);
  // Slot metrics from a scaled glyph; rounding kind 0 exact, 1 horizontal grid, 2 vertical grid.
  GlyphSlotLoad slot_load_from_scaled(std::uint32_t glyph, ScaledGlyph scaled, std::uint8_t rounding) const;

  std::shared_ptr<FontData> data;
  std::optional<Type1FontInfo> type1_info;
  std::optional<Type1EncodingInfo> type1_encoding;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> type1_glyphs;
  // The Private dictionary's Subrs, decrypted; an index the font leaves out is empty.
  std::vector<std::vector<std::uint8_t>> type1_subrs;
  std::shared_ptr<const Type1MmInfo> mm;
  std::optional<std::vector<std::int32_t>> mm_weights;
  FaceGlobals autohint_globals;
  std::string family_name;
  std::string style_name;
  std::vector<BdfPropertyEntry> properties;
  std::optional<SfntBdfTable> sfnt_bdf;
  std::optional<CidType1Info> cid_info;
  std::optional<PfrFont> pfr_info;
  BytecodeContextCache bytecode_contexts;
  RasterScratch raster_scratch;
  FaceKind kind;
  std::optional<Type1PrivateDict> type1_private;
  std::int64_t default_charmap = 0;
  float initial_size = 0;
  SizeMetrics size_metrics;
  bool sbix_disabled = false;
  bool variation_active = false;
  bool italic = false;
  std::uint8_t load_mode = 0;
};

}  // namespace gastrel
