// Building a face from TrueType or OpenType bytes: every table the engine
// uses is read once, in a fixed order; the required ones fail the build,
// malformed optional ones are dropped.
#include <cmath>

#include "common/checked.h"
#include "gastrel/font.h"
#include "gastrel/variations.h"

namespace gastrel {

namespace {

using tt::make_tag;

FontError missing(const char* tag) {
  return FontError::invalid_truetype(std::string("missing '") + tag + "' table");
}

// Table lookups over one face's directory; a table counts only when it fits.
struct Directory {
  Bytes data;
  const std::vector<tt::TableRecord>& records;

  const tt::TableRecord* entry(std::uint32_t tag) const { return tt::find_table(records, tag); }
  std::optional<Bytes> table(std::uint32_t tag) const {
    const auto* r = entry(tag);
    if (!r || !fits(data, r->offset, r->length)) return std::nullopt;
    return data.subspan(r->offset, r->length);
  }
  // Tables read from their offset to the end of the data, their length ignored.
  std::optional<Bytes> from_offset(std::uint32_t tag) const {
    const auto* r = entry(tag);
    if (!r || r->offset > data.size()) return std::nullopt;
    return data.subspan(r->offset);
  }
};

std::uint64_t face_count_of(Bytes data) {
  return data.size() >= 12 && be32_at(data, 0) == make_tag("ttcf") ? be32_at(data, 8) : 1;
}

std::optional<std::vector<std::uint8_t>> copy_of(const std::optional<Bytes>& t) {
  if (!t) return std::nullopt;
  return std::vector<std::uint8_t>(t->begin(), t->end());
}

}  // namespace

FontResult<Font> Font::truetype_face_with_load_mode_and_design_coords(
    Bytes bytes, std::uint64_t face_index, std::uint8_t load_mode,
    const std::optional<std::vector<std::int32_t>>& design_coords, bool is_variation_instance, float initial_size) {
  auto position = tt::resolve_face_index(bytes, face_index & 0xFFFF);
  if (!position) return std::unexpected(std::move(position.error()));
  auto records = tt::parse_table_directory_at(bytes, *position);
  if (!records) return std::unexpected(std::move(records.error()));
  const Directory dir{bytes, *records};

  FontData d;
  if (auto t = dir.table(make_tag("fvar"))) {
    if (auto f = tt::parse_fvar(*t)) d.fvar = std::move(*f);
  }
  if (d.fvar) {
    if (auto t = dir.table(make_tag("avar"))) {
      if (auto a = tt::parse_avar(*t, d.fvar->axis_count)) d.avar = std::move(*a);
    }
  }
  const std::size_t instance = (face_index >> 16) & 0x7FFF;
  if (instance != 0 && (!d.fvar || instance > d.fvar->instances.size())) {
    return std::unexpected(
        FontError::invalid_truetype("named instance " + std::to_string(instance) + " is unavailable"));
  }

  const auto head = dir.table(make_tag("head"));
  if (!head) return std::unexpected(missing("head"));
  auto parsed_head = tt::parse_head(*head);
  if (!parsed_head) return std::unexpected(std::move(parsed_head.error()));
  d.head = *parsed_head;

  if (!dir.entry(make_tag("maxp"))) return std::unexpected(missing("maxp"));
  const auto maxp = dir.from_offset(make_tag("maxp"));
  if (!maxp) return std::unexpected(FontError::invalid_truetype("invalid 'maxp' table offset"));
  d.maxp = tt::parse_maxp(*maxp).value_or(tt::MaxpTable{});

  const auto cmap = dir.table(make_tag("cmap"));
  if (!cmap) return std::unexpected(missing("cmap"));
  d.cmap = tt::parse_cmap(*cmap).value_or(tt::CmapTable{});

  const auto hhea = dir.table(make_tag("hhea"));
  if (!hhea) return std::unexpected(missing("hhea"));
  auto parsed_hhea = tt::parse_hhea(*hhea);
  if (!parsed_hhea) return std::unexpected(std::move(parsed_hhea.error()));
  d.hhea = *parsed_hhea;

  const auto hmtx = dir.table(make_tag("hmtx"));
  if (!hmtx) return std::unexpected(missing("hmtx"));
  d.hmtx = tt::parse_hmtx(*hmtx, d.hhea.numberOfHMetrics, d.maxp.numGlyphs).value_or(tt::HmtxTable{});

  if (auto t = dir.table(make_tag("name"))) {
    if (auto n = tt::parse_name(*t)) d.name = std::move(*n);
  }
  if (instance != 0) {
    if (auto ps = named_instance_postscript_name(d.name.records, &*d.fvar, instance)) d.name.postscript_name = ps;
  }
  if (auto t = dir.table(make_tag("OS/2"))) d.os2 = tt::parse_os2(*t);
  const bool wws = d.os2 && d.os2->version != 0xFFFF && (d.os2->fsSelection & 0x100);
  d.name.family = tt::family_name(d.name.records, wws);
  d.name.style = tt::subfamily_name(d.name.records, wws);
  if (auto t = dir.table(make_tag("post"))) d.post = tt::parse_post(*t);
  if (auto t = dir.from_offset(make_tag("gasp"))) d.gasp = tt::parse_gasp(*t);
  if (auto t = dir.table(make_tag("vhea"))) {
    auto vhea = tt::parse_vhea(*t);
    if (!vhea) return std::unexpected(std::move(vhea.error()));
    d.vhea = *vhea;
    if (auto v = dir.table(make_tag("vmtx"))) d.vmtx = tt::parse_vmtx(*v, vhea->numOfLongVerMetrics, d.maxp.numGlyphs);
  }
  if (auto t = dir.table(make_tag("hdmx"))) d.hdmx = tt::parse_hdmx(*t, d.maxp.numGlyphs);
  if (auto t = dir.table(make_tag("gvar"))) {
    if (auto g = tt::parse_gvar(*t, d.maxp.numGlyphs)) {
      if (d.fvar && d.fvar->axis_count != g->axis_count) {
        d.gvar_error = FontError::invalid_table("gvar axis count mismatch");
      }
      d.gvar = std::move(*g);
    } else {
      d.gvar_error = std::move(g.error());
    }
  }

  const FvarTable* fvar = d.fvar ? &*d.fvar : nullptr;
  const AvarTable* avar = d.avar ? &*d.avar : nullptr;
  if (design_coords) {
    d.design_coords = design_variation_coords_for_design_coords(fvar, *design_coords);
    d.normalized_coords = normalized_variation_coords_for_design_coords(fvar, avar, d.design_coords);
  } else {
    d.design_coords = design_variation_coords_for_named_instance(fvar, instance);
    d.normalized_coords = normalized_variation_coords_for_named_instance(fvar, avar, instance);
  }
  d.normalized_coords_fixed = normalized_variation_coords_16_16_for_design_coords(fvar, avar, d.design_coords);
  d.normalized_coords_fixed_copy = d.normalized_coords_fixed;

  if (fvar) {
    if (auto t = dir.table(make_tag("HVAR"))) d.hvar = tt::parse_hvar(*t, fvar->axis_count);
    if (auto t = dir.table(make_tag("MVAR"))) d.mvar = tt::parse_mvar(*t, fvar->axis_count);
  }
  if (auto t = dir.table(make_tag("kern"))) d.kern_pairs = tt::parse_kern(*t);
  // A face with embedded bitmap strikes never reads sbix as well.
  d.sbit = tt::parse_sbit(*records, bytes);
  if (!d.sbit) d.sbix = tt::parse_sbix(*records, bytes);
  std::optional<SfntBdfTable> sfnt_bdf;
  if (auto t = dir.table(make_tag("BDF "))) sfnt_bdf = parse_sfnt_bdf_table(*t);
  if (auto t = dir.table(make_tag("SVG "))) d.svg = tt::parse_svg(*t);
  if (auto t = dir.table(make_tag("CFF "))) {
    auto cff = parse_cff(*t);
    if (!cff) return std::unexpected(std::move(cff.error()));
    cff->table_offset = dir.entry(make_tag("CFF "))->offset;
    d.cff = std::move(*cff);
  } else if (auto t2 = dir.table(make_tag("CFF2"))) {
    auto cff2 = parse_cff2(*t2, fvar ? fvar->axis_count : 0);
    if (!cff2) return std::unexpected(std::move(cff2.error()));
    cff2->table_offset = dir.entry(make_tag("CFF2"))->offset;
    d.cff2 = std::move(*cff2);
  }
  const bool has_other_outlines = d.cff || d.cff2 || d.sbix;
  if (auto t = dir.table(make_tag("loca"))) {
    d.loca_bytes.assign(t->begin(), t->end());
  } else if (!has_other_outlines) {
    return std::unexpected(FontError(FontError::Kind::MissingLocations));
  }
  if (auto t = dir.table(make_tag("glyf"))) {
    d.glyf_bytes.assign(t->begin(), t->end());
  } else if (!has_other_outlines) {
    return std::unexpected(missing("glyf"));
  }
  d.fpgm = copy_of(dir.table(make_tag("fpgm")));
  d.prep = copy_of(dir.table(make_tag("prep")));
  if (auto t = dir.table(make_tag("cvt "))) d.cvt = tt::parse_cvt(*t);

  d.font_bytes.assign(bytes.begin(), bytes.end());
  d.table_records = std::move(*records);
  d.face_offset = *position;
  d.face_index = face_index;
  d.face_count = face_count_of(bytes);
  d.initial_size = initial_size;
  d.is_variation_instance = is_variation_instance;
  auto shared = FontData::make_shared(std::move(d));

  Font font(shared, FaceKind::Sfnt);
  const std::int32_t char_size = common::saturating_cast<std::int32_t>(std::round(initial_size * 64.0f));
  font.size_metrics = SizeMetrics::from_char_size(char_size, char_size, *shared);
  sync_active_size_metrics(*shared, font.size_metrics);
  const auto charmap = tt::default_unicode_charmap_index(shared->cmap.records);
  font.default_charmap = charmap ? static_cast<std::int64_t>(*charmap) : -1;
  font.family_name = shared->name.family;
  font.style_name = shared->name.style;
  font.initial_size = initial_size;
  font.italic = (shared->head.mac_style & 2) != 0;
  font.autohint_globals = FaceGlobals(shared, font.italic ? 1 : 0);
  font.load_mode = load_mode;
  if (shared->cff) font.type1_info = shared->cff->font_info;
  font.sfnt_bdf = std::move(sfnt_bdf);
  return font;
}

}  // namespace gastrel
