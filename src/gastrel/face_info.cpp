// What a face reports about itself: flags, the summary record and its format name.
#include <algorithm>

#include "gastrel/font.h"

namespace gastrel {

namespace {

using tt::make_tag;

std::uint32_t sfnt_flags(const Font& f) {
  const FontData& d = *f.data;
  std::uint32_t flags = FACE_FLAG_SCALABLE | FACE_FLAG_SFNT | FACE_FLAG_HORIZONTAL;
  if (d.post && d.post->isFixedPitch != 0) flags |= FACE_FLAG_FIXED_WIDTH;
  if (d.cff && !d.cff->cid_info && !d.cff->top.is_cid) {
    flags |= FACE_FLAG_GLYPH_NAMES;
  } else if (d.post && (d.post->version == 0x00010000 || d.post->version == 0x00020000 || d.post->version == 0x00025000)) {
    flags |= FACE_FLAG_GLYPH_NAMES;
  }
  if (d.vhea && d.vmtx) flags |= FACE_FLAG_VERTICAL;
  if (d.kern_pairs && !d.kern_pairs->empty()) flags |= FACE_FLAG_KERNING;
  if (d.fvar && !d.fvar->axes.empty()) flags |= FACE_FLAG_MULTIPLE_MASTERS;
  if (d.is_variation_instance) flags |= FACE_FLAG_VARIATION;
  if (d.svg) flags |= FACE_FLAG_SVG;
  const bool truetype_header = d.font_bytes.size() >= 4 && be32_at(d.font_bytes, 0) == 0x00010000;
  const bool any_glyf = std::any_of(d.table_records.begin(), d.table_records.end(),
                                    [](const tt::TableRecord& r) { return r.tag == make_tag("glyf"); });
  if (truetype_header || any_glyf) flags |= FACE_FLAG_HINTER;
  if (d.sbit) {
    if (!d.sbit->strikes.empty()) flags |= FACE_FLAG_FIXED_SIZES;
    if (d.sbit->is_color) flags = (flags & ~(FACE_FLAG_SCALABLE | FACE_FLAG_FIXED_WIDTH)) | FACE_FLAG_COLOR;
  }
  if (d.sbix && !f.sbix_disabled) {
    flags = (flags & 0x3FFEu) | FACE_FLAG_COLOR;
    if (!d.glyf_bytes.empty() || d.has_cff_outlines()) flags |= FACE_FLAG_SBIX;
    if (d.sbix->flags & 2) flags |= FACE_FLAG_SBIX_OVERLAY;
    if (!d.sbix->strikes.empty()) flags |= FACE_FLAG_FIXED_SIZES;
  }
  return flags;
}

// Named instances plus one when none sits at the axis defaults.
std::uint32_t named_instance_count(const FvarTable& fvar) {
  const bool default_named = std::any_of(fvar.instances.begin(), fvar.instances.end(), [&](const tt::FvarInstance& i) {
    if (i.coordinates.size() != fvar.axes.size()) return false;
    for (std::size_t k = 0; k < fvar.axes.size(); ++k) {
      if (i.coordinates[k] != fvar.axes[k].default_value) return false;
    }
    return true;
  });
  return std::min<std::uint32_t>(fvar.instances.size() + (default_named ? 0 : 1), 0xFFFF);
}

}  // namespace

bool FaceKind::operator==(const FaceKind& other) const {
  if (variant != other.variant) return false;
  switch (variant) {
    case CidType1:
    case Type1:
    case Type42: return is_fixed_pitch == other.is_fixed_pitch;
    case WinFnt: return winfnt == other.winfnt;
    default: return true;
  }
}

std::uint32_t Font::face_flags() const {
  switch (kind.variant) {
    case FaceKind::Sfnt: return sfnt_flags(*this);
    case FaceKind::Bdf:
    case FaceKind::Pcf: return FACE_FLAG_FIXED_SIZES | FACE_FLAG_HORIZONTAL;
    case FaceKind::Pfr: {
      if (!pfr_info) return 0;
      std::uint32_t flags = FACE_FLAG_SCALABLE | (pfr_info->vertical ? FACE_FLAG_VERTICAL : FACE_FLAG_HORIZONTAL);
      if (!pfr_info->proportional) flags |= FACE_FLAG_FIXED_WIDTH;
      if (!pfr_info->kerning_pairs.empty()) flags |= FACE_FLAG_KERNING;
      return flags;
    }
    case FaceKind::CidType1: return 0x1811 | (kind.is_fixed_pitch == 1 ? FACE_FLAG_FIXED_WIDTH : 0);
    case FaceKind::Type1: {
      std::uint32_t flags = 0xA11 | (kind.is_fixed_pitch == 1 ? FACE_FLAG_FIXED_WIDTH : 0);
      if (mm) flags |= FACE_FLAG_MULTIPLE_MASTERS;
      if (variation_active) flags |= FACE_FLAG_VARIATION;
      return flags;
    }
    case FaceKind::Type42: return 0xA11 | (kind.is_fixed_pitch == 1 ? FACE_FLAG_FIXED_WIDTH : 0);
    case FaceKind::WinFnt: {
      const auto& h = kind.winfnt;
      const bool fixed = h.pix_width != 0 || h.avg_width == h.max_width;
      return FACE_FLAG_FIXED_SIZES | FACE_FLAG_HORIZONTAL | (fixed ? FACE_FLAG_FIXED_WIDTH : 0);
    }
  }
  return 0;
}

const char* Font::font_format() const {
  switch (kind.variant) {
    case FaceKind::Bdf: return "BDF";
    case FaceKind::Pcf: return "PCF";
    case FaceKind::Pfr: return "PFR";
    case FaceKind::CidType1: return "CID Type 1";
    case FaceKind::Type1: return "Type 1";
    case FaceKind::Type42: return "Type 42";
    case FaceKind::WinFnt: return "Windows FNT";
    case FaceKind::Sfnt: break;
  }
  const Bytes bytes(data->font_bytes);
  const bool otto = fits(bytes, data->face_offset, 4) && be32_at(bytes, data->face_offset) == make_tag("OTTO");
  return otto ? "CFF" : "TrueType";
}

FaceInfo Font::face_info() const {
  const FontData& d = *data;
  FaceInfo info;
  info.family_name = family_name;
  info.style_name = style_name;
  info.postscript_name = d.name.postscript_name;
  info.format = font_format();
  info.face_count = d.face_count;
  info.face_index = d.face_index;
  info.bbox[0] = d.head.x_min;
  info.bbox[1] = d.head.y_min;
  info.bbox[2] = d.head.x_max;
  info.bbox[3] = d.head.y_max;
  info.max_advance_width = d.hhea.advanceWidthMax;
  info.face_flags = face_flags();
  info.units_per_em = d.head.units_per_em;
  info.num_glyphs = d.maxp.numGlyphs;

  std::int32_t asc = d.hhea.ascender;
  std::int32_t desc = d.hhea.descender;
  std::int32_t height = asc == 0 && desc == 0 ? 0 : asc + d.hhea.lineGap - desc;
  if (d.os2) {
    const auto& o = *d.os2;
    const bool typo_first = (o.fsSelection & 0x80) != 0;
    const bool hhea_set = asc != 0 || desc != 0;
    if (typo_first || (!hhea_set && (o.sTypoAscender != 0 || o.sTypoDescender != 0))) {
      asc = o.sTypoAscender;
      desc = o.sTypoDescender;
      height = asc + o.sTypoLineGap - desc;
    } else if (!hhea_set) {
      asc = static_cast<std::int16_t>(o.usWinAscent);
      desc = -static_cast<std::int16_t>(o.usWinDescent);
      height = asc - desc;
    }
  }
  info.ascender = static_cast<std::int16_t>(asc);
  info.descender = static_cast<std::int16_t>(desc);
  info.height = static_cast<std::int16_t>(height);
  info.max_advance_height = d.vhea ? std::int32_t{d.vhea->advanceHeightMax} : height;
  const bool postscript = kind.variant == FaceKind::CidType1 || kind.variant == FaceKind::Type1 ||
                          kind.variant == FaceKind::Type42;
  if (postscript && type1_info) {
    info.underline_position = type1_info->underline_position;
    info.underline_thickness = static_cast<std::int16_t>(type1_info->underline_thickness);
  } else if (d.post) {
    info.underline_thickness = d.post->underlineThickness;
    info.underline_position =
        static_cast<std::int16_t>(d.post->underlinePosition - d.post->underlineThickness / 2);
  }
  info.style_flags = ((d.head.mac_style & 2) ? 1u : 0u) | ((d.head.mac_style & 1) ? 2u : 0u);
  if (d.fvar) info.style_flags |= named_instance_count(*d.fvar) << 16;
  info.fs_type = d.os2 ? d.os2->fsType : 0;
  return info;
}

}  // namespace gastrel
