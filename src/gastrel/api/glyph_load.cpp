// Loading a glyph of a face's active size into a caller-facing slot.
#include <new>

#include "gastrel/api/convert.h"
#include "gastrel/api/glyph_slot.h"

namespace gastrel::api {

namespace {

// Loads a glyph, or finds just its advance, at a face's active size. Both entry points first
// require an active handle that is nonzero and listed, then check the glyph index and the core
// face, and convert the caller's flags. A full load passes the face's autohint properties to the
// shared `Font` before calling `Face::load_glyph_from_font`. `GT_Load_Glyph` adds the face's
// transform and builds a slot, while `query_glyph_advance` can answer some requests without
// loading the glyph.
bool has_active_size(const GT_Face& face) {
  if (!face.sizes || !face.sizes->active) return false;
  const std::uint64_t active = *face.sizes->active;
  for (const auto& e : face.sizes->entries) {
    if (e.handle() == active) return active != 0;
  }
  return false;
}

// Matrix entries are 16.16, so 0x10000 is 1.0. The offset must be zero as well.
bool is_identity(const GT_Face& f) {
  return f.xx == 0x10000 && f.xy == 0 && f.yx == 0 && f.yy == 0x10000 && f.delta_x == 0 && f.delta_y == 0;
}

// Keeps the low 32 bits and discards the rest without clamping.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

std::expected<GT_GlyphSlot, GT_Error> GT_Load_Glyph(const GT_Face& face, std::uint32_t glyph_index,
                                                    std::int32_t load_flags) try {
  if (!has_active_size(face)) return std::unexpected(INVALID_SIZE_HANDLE);
  // Also makes the 16-bit cast in the sbix check lossless.
  if (glyph_index >= 65536) return std::unexpected(INVALID_ARGUMENT);
  // The record's glyph count was read from the font when the record was built.
  if (face.num_glyphs < 0 || glyph_index >= static_cast<std::uint64_t>(face.num_glyphs)) {
    return std::unexpected(INVALID_ARGUMENT);
  }
  if (!face.face) return std::unexpected(INVALID_FACE_HANDLE);
  Font& font = face.face->font;
  const FontData& data = *font.data;

  // An sbix strike at the active ppem that cannot show the glyph ends the
  // load unless an outline can stand in for it. An sbix face never counts as
  // scalable; its sbix flag says that it has outlines besides the strikes.
  const std::uint16_t y_ppem = font.size_metrics.y_ppem;
  if (data.sbix && !font.sbix_disabled && data.sbix->has_strike(y_ppem)) {
    const FontError veto =
        data.sbix->load_glyph_error(static_cast<std::uint16_t>(glyph_index), data.maxp.numGlyphs, y_ppem);
    // A missing bitmap alone does not stop the load here; other kinds do when the face has neither
    // flag.
    if (veto.kind() != FontError::Kind::MissingBitmap && !(face.face_flags & (FACE_FLAG_SCALABLE | FACE_FLAG_SBIX))) {
      return std::unexpected(error_with_reason(veto));
    }
  }

  const auto caller_flags = static_cast<std::uint32_t>(load_flags);
  const auto core_bits = load_flags_to_core(caller_flags);
  if (!core_bits) return std::unexpected(core_bits.error());

  GlyphTransform transform;
  if (!(caller_flags & IGNORE_TRANSFORM) && !is_identity(face)) {
    transform = {1, low32(face.xx), low32(face.xy), low32(face.yx), low32(face.yy), low32(face.delta_x),
                 low32(face.delta_y)};
  }

  // Changes state on the `Font` behind a const face, so it has to run before the load that uses
  // it.
  font.autohint_globals.set_property_state(face.glyph_styles, static_cast<std::int32_t>(face.property_word),
                                           face.glyph_styles_stamp);

  auto loaded = Face::load_glyph_from_font(font, glyph_index, *core_bits, transform);
  if (!loaded) return std::unexpected(error_with_reason(loaded.error()));
  return slot_to_ffi(face, std::move(*loaded), *core_bits);
} catch (const std::bad_alloc&) {
  return std::unexpected(OUT_OF_MEMORY);
}

}  // namespace gastrel::api

namespace gastrel::api {

// The unit of the result depends on the flags: font units under NO_SCALE for a horizontal sfnt
// query, 26.6 from the metrics shortcut, otherwise whatever the loaded glyph holds. A bad index is
// INVALID_GLYPH_INDEX here, not INVALID_ARGUMENT as in `GT_Load_Glyph`.
std::expected<std::int64_t, GT_Error> query_glyph_advance(const GT_Face& face, std::uint32_t glyph_index,
                                                          std::int32_t load_flags) try {
  if (!has_active_size(face)) return std::unexpected(INVALID_SIZE_HANDLE);
  if (glyph_index > 0xFFFF || face.num_glyphs < 0 || glyph_index >= static_cast<std::uint64_t>(face.num_glyphs)) {
    return std::unexpected(INVALID_GLYPH_INDEX);
  }
  if (!face.face) return std::unexpected(INVALID_FACE_HANDLE);
  const auto caller_flags = static_cast<std::uint32_t>(load_flags);
  const auto core_bits = load_flags_to_core(caller_flags);
  if (!core_bits) return std::unexpected(core_bits.error());
  Font& font = face.face->font;
  const bool vertical = caller_flags & VERTICAL_LAYOUT;
  if ((caller_flags & NO_SCALE) && !vertical && font.kind.variant == FaceKind::Sfnt) {
    auto units = font.glyph_index_hori_advance_font_units_for_advance(glyph_index);
    if (!units) return std::unexpected(error_with_reason(units.error()));
    return *units;
  }
  // The hinting target sits in bits 16 to 19 of the flags.
  const std::uint32_t target = (caller_flags >> 16) & 15;
  if (!(caller_flags & NO_SCALE) && ((caller_flags & NO_HINTING) || target == TARGET_LIGHT)) {
    // Going from 16.16 to 26.6 drops ten bits: 12.5 pixels, 0xC8000, becomes 800.
    return Face::glyph_hori_advance_16dot16(font, glyph_index) >> 10;
  }
  font.autohint_globals.set_property_state(face.glyph_styles, static_cast<std::int32_t>(face.property_word),
                                           face.glyph_styles_stamp);
  // Left at its default so that the face's own transform does not affect the advance.
  GlyphTransform none;
  auto loaded = Face::load_glyph_from_font(font, glyph_index, *core_bits, none);
  if (!loaded) return std::unexpected(error_with_reason(loaded.error()));
  return vertical ? loaded->advance[1] : loaded->advance[0];
} catch (const std::bad_alloc&) {
  return std::unexpected(OUT_OF_MEMORY);
}

}  // namespace gastrel::api
