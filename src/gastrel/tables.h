// FontData: the parsed tables of one face in sfnt shape, shared between a
// face, its copies, its glyph-loading state and its autohinter globals.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gastrel/bitmap/sbit.h"
#include "gastrel/bitmap/sbix.h"
#include "gastrel/cff/cff.h"
#include "gastrel/error.h"
#include "gastrel/tt/cmap.h"
#include "gastrel/tt/directory.h"
#include "gastrel/tt/fvar.h"
#include "gastrel/tt/glyf.h"
#include "gastrel/tt/gvar.h"
#include "gastrel/tt/metrics.h"
#include "gastrel/tt/name.h"
#include "gastrel/tt/os2.h"
#include "gastrel/tt/post.h"
#include "gastrel/tt/small_tables.h"

namespace gastrel {

namespace autohint {
struct StyleCoverage;
}

using tt::CmapTable;
using tt::HheaTable;
using tt::HmtxTable;
using tt::MaxpTable;
using tt::NameTable;
using tt::Os2Table;
using tt::PostTable;
using tt::VheaTable;

using tt::SbitTable;
using tt::SbixTable;

using tt::AvarTable;
using tt::FvarAxis;
using tt::FvarTable;
using tt::GaspTable;
using tt::GvarTable;
using tt::HdmxTable;
using tt::HeadTable;
using tt::HvarTable;
using tt::KernPair;
using tt::MvarTable;
using tt::SvgTable;
using tt::VmtxTable;

// The active size as the interpreter and the glyph loaders see it.
struct ActiveSize {
  std::int32_t x_scale = 0;
  std::int32_t y_scale = 0;
  std::int32_t fitted_x_scale = 0;
  std::int32_t fitted_y_scale = 0;
  std::int32_t cvt_scale = 0;
  std::uint32_t ppem = 0;
  std::int32_t x_ratio = 0x10000;
  std::int32_t y_ratio = 0x10000;
  std::int32_t point_size = 0;
  bool operator==(const ActiveSize&) const = default;
};

struct FontData {
  // A copy whose variation state is replaced; fresh outline cache, own self handle.
  static std::shared_ptr<FontData> clone_with_variation_coordinates(
      const FontData& data, std::uint64_t face_index, std::vector<std::int32_t> design,
      std::vector<std::int16_t> normalized, std::vector<std::int32_t> fixed, bool is_variation_instance);
  // A copy with no size, for a further face opened from the same source.
  static std::shared_ptr<FontData> clone_for_independent_face(const FontData& data);
  // Makes data shared and points its self handle at itself.
  static std::shared_ptr<FontData> make_shared(FontData data);

  std::vector<std::uint8_t> font_bytes;
  std::vector<tt::TableRecord> table_records;
  CmapTable cmap;
  std::optional<FvarTable> fvar;
  std::optional<AvarTable> avar;
  std::optional<GvarTable> gvar;
  std::optional<FontError> gvar_error;
  std::vector<std::int32_t> design_coords;
  std::vector<std::int16_t> normalized_coords;
  std::vector<std::int32_t> normalized_coords_fixed;
  std::vector<std::int32_t> normalized_coords_fixed_copy;
  std::optional<GaspTable> gasp;
  std::optional<HvarTable> hvar;
  std::optional<MvarTable> mvar;
  HmtxTable hmtx;
  NameTable name;
  std::optional<PostTable> post;
  std::optional<VmtxTable> vmtx;
  std::optional<HdmxTable> hdmx;
  std::optional<std::vector<KernPair>> kern_pairs;
  std::optional<SbitTable> sbit;
  std::optional<SbixTable> sbix;
  std::optional<SvgTable> svg;
  std::optional<CffTable> cff;
  std::optional<Cff2Table> cff2;
  std::vector<std::uint8_t> loca_bytes;
  std::vector<std::uint8_t> glyf_bytes;
  std::optional<std::vector<std::uint8_t>> fpgm;
  std::optional<std::vector<std::uint8_t>> prep;
  std::optional<std::vector<std::int16_t>> cvt;
  // Whether any normalised coordinate is non-zero.
  bool is_varied() const;
  bool has_cff_outlines() const { return cff.has_value() || cff2.has_value(); }
  // A non-empty fpgm, or a prep of at least 8 bytes.
  bool has_bytecode() const;
  std::uint16_t hmtx_advance(std::uint16_t glyph) const;
  // The ascender and descender that glyphs without vertical metrics are laid
  // out by: OS/2's typographic pair where the font has the table, else hhea's.
  std::pair<std::int32_t, std::int32_t> ascender_descender() const;
  std::int32_t ascender_minus_descender() const {
    const auto [asc, desc] = ascender_descender();
    return asc - desc;
  }
  // The glyph in font units: cached, with variations and composite instructions.
  FontResult<std::shared_ptr<const GlyphOutline>> load_glyph_outline(std::uint32_t glyph,
                                                                     ComponentBudget* budget = nullptr);
  // The same decode, uncached and without composite instructions.
  FontResult<std::shared_ptr<const GlyphOutline>> load_glyph_outline_no_hinting(
      std::uint32_t glyph, ComponentBudget* budget = nullptr) const;
  // Points scaled into 26.6 by the glyf loader itself.
  FontResult<GlyphOutline> load_glyph_scaled_no_hinting(std::uint32_t glyph, std::int32_t x_scale,
                                                        std::int32_t y_scale, ComponentBudget* budget = nullptr) const;
  // The hmtx advance corrected through HVAR or the gvar phantom points.
  FontResult<std::int32_t> hmtx_hori_advance_with_gvar_delta(std::uint32_t glyph, std::size_t point_count) const;
  std::int32_t hmtx_hori_advance_with_gvar_delta_or_hmtx(std::uint32_t glyph, std::size_t point_count) const;

  // Unscaled outlines by glyph index; a face is used from one thread at a time.
  std::unordered_map<std::uint16_t, std::shared_ptr<const GlyphOutline>> outline_cache;
  // The autohinter's style coverage of this character map, shared by every
  // globals made over this data.
  std::shared_ptr<const autohint::StyleCoverage> autohint_coverage;
  // The autohinter's accent flags by glyph, built on first use.
  std::shared_ptr<const std::vector<std::uint16_t>> autohint_accent_flags;
  // Set once, right after the data is made shared; weak so the data can be freed.
  std::weak_ptr<FontData> self_handle;
  std::optional<Os2Table> os2;
  std::uint64_t face_offset = 0;
  std::uint64_t face_index = 0;
  std::uint64_t face_count = 1;
  std::uint32_t interpreter_version = 40;
  float initial_size = 0;
  ActiveSize active_size;
  std::optional<VheaTable> vhea;
  HeadTable head;
  HheaTable hhea;
  MaxpTable maxp;
  bool is_variation_instance = false;
};

}  // namespace gastrel
