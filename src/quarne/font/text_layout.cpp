// Glyph runs, boxes, lengths, anchors and multi-line boxes.
#include "quarne/font/text_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/checked.h"
#include "gastrel/api/convert.h"
#include "gastrel/api/glyph_slot.h"

namespace quarne::font {

namespace api = gastrel::api;
using i64 = std::int64_t;

namespace {

// The limit itself is refused too: glyph_run and length_from_basic_layout_with_flags both fail on
// an advance of exactly this size, in either direction.
constexpr i64 MAX_ADVANCE = 0x200000;  // 32,768 pixels in 26.6

// Out-of-range values stick at the nearest 32-bit limit instead of wrapping, so an oversized
// layout keeps its sign.
std::int32_t clamp32(i64 v) {
  return static_cast<std::int32_t>(
      std::clamp<i64>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The arithmetic shift rounds toward minus infinity, which division would not do for negatives: -1
// gives -1, while -1 / 64 would give 0.
i64 floor64(i64 v) { return v >> 6; }
// Adding 63 first rounds up: 1 and 64 both give 1, 65 gives 2 and -1 gives 0.
i64 ceil64(i64 v) { return (v + 63) >> 6; }
// A kerning of whole pixels is added to the pen as that many 1/64 pixels.
std::int32_t kerning_step(i64 k) { return clamp32((k + 32) >> 6); }

std::int32_t trunc_i32(double v) { return common::saturating_cast<std::int32_t>(std::trunc(v)); }

// The layout here maps one character to one glyph, so a request for shaping is refused instead of
// ignored. wants_shaping tests presence only, so even an empty direction string is refused.
Result<void> no_shaping(const ImageFontTextOptions& o) {
  if (o.wants_shaping()) return fail(ZudError::unsupported_libraqm());
  return {};
}

std::array<float, 4> as_floats(const PixelBox& b) {
  return {static_cast<float>(b[0]), static_cast<float>(b[1]), static_cast<float>(b[2]), static_cast<float>(b[3])};
}

}  // namespace

// The sum is formed in 64 bits, so two 32-bit operands cannot overflow before the clamp.
std::int32_t sat_add(std::int32_t a, std::int64_t b) { return clamp32(i64{a} + b); }

namespace imagingfont {

// Walks the text once, placing one glyph per code point at the running pen. The first glyph that
// fails to load or has too large an advance fails the whole call; no partial run is returned.
Result<GlyphRun> glyph_run(const ScalableFont& font, std::string_view text, std::int32_t load_flags) {
  GlyphRun run;
  std::int32_t pen = 0;
  std::uint32_t previous = 0;
  bool first = true;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::uint32_t c = next_code_point(text, pos);
    const std::uint32_t g = api::GT_Get_Char_Index(font.face, c);
    auto slot = api::GT_Load_Glyph(font.face, g, load_flags);
    if (!slot) return fail(gt_error_to_zud(slot.error()));
    const i64 ax = slot->advance.x;
    if (ax >= MAX_ADVANCE || ax <= -MAX_ADVANCE) return fail(gt_error_to_zud(api::INVALID_ARGUMENT));
    GlyphPlacement p;
    // Bitmap placement is in whole pixels with bitmap_top measured upward, so it is scaled by 64
    // to match the 26.6 outline box. Left 1, top 10, width 8 and 12 rows give x from 64 to 576 and
    // y from -128 to 640.
    if (slot->has_bitmap) {
      const i64 l = slot->bitmap_left, t = slot->bitmap_top;
      p.x_min = l * 64;
      p.y_min = (t - i64{slot->bitmap.rows}) * 64;
      p.x_max = (l + i64{slot->bitmap.width}) * 64;
      p.y_max = t * 64;
    } else {
      p.x_min = slot->cbox.x_min, p.y_min = slot->cbox.y_min;
      p.x_max = slot->cbox.x_max, p.y_max = slot->cbox.y_max;
    }
    // Glyph index 0 takes no kerning on either side. The kerning is added before pen_x is
    // recorded, so it moves this glyph and those after it.
    if (!first && previous != 0 && g != 0) {
      api::GT_Vector k;
      api::GT_Get_Kerning(font.face, previous, g, k);
      pen = sat_add(pen, kerning_step(k.x));
    }
    p.glyph_index = g;
    p.pen_x = pen;
    p.advance = static_cast<std::int32_t>(slot->metrics.hori_advance);
    run.glyphs.push_back(p);
    pen = sat_add(pen, p.advance);
    // A negative advance can move the pen back, so the furthest point is kept apart from the end:
    // advances of 640 and then -128 leave pen_x at 512 and max_pen_x at 640.
    run.max_pen_x = std::max(run.max_pen_x, pen);
    previous = g;
    first = false;
  }
  run.pen_x = pen;
  return run;
}

// The extents start at 0, so the box of a non-empty run takes in the pen origin and the baseline
// even when the ink lies away from them. An empty run gives all zeros, without the ascender
// offset.
PixelBox run_box(const ScalableFont& font, const GlyphRun& run) {
  if (run.glyphs.empty()) return {0, 0, 0, 0};
  i64 left = 0, right = 0, top = 0, bottom = 0;
  for (const GlyphPlacement& g : run.glyphs) {
    // Each pen position is rounded to the nearest whole pixel before the glyph box is added: 95
    // becomes 1 and 96 becomes 2.
    const i64 px = (i64{g.pen_x} + 32) >> 6;
    const i64 end = (i64{sat_add(g.pen_x, g.advance)} + 32) >> 6;
    // Low edges round down and high edges round up, so a partly covered pixel counts as covered.
    // The vertical edges need no pen offset, since the glyphs share one baseline.
    left = std::min(left, px + floor64(g.x_min));
    right = std::max({right, px, end, px + ceil64(g.x_max)});
    bottom = std::min(bottom, floor64(g.y_min));
    top = std::max(top, ceil64(g.y_max));
  }
  right = std::max(right, (i64{run.max_pen_x} + 32) >> 6);
  const i64 a = font.ascender_px();
  // Flips y from upward off the baseline to downward off the ascender line. With an ascender of
  // 12, a top of 10 and a bottom of -3 become 2 and 15.
  return {clamp32(left), clamp32(a - top), clamp32(right), clamp32(a - bottom)};
}

// Does not check the text length; getbbox and getbbox_with_options do that before they call it.
Result<PixelBox> bbox_from_run_with_flags(const ScalableFont& font, std::string_view text, std::int32_t load_flags) {
  auto run = glyph_run(font, text, load_flags);
  if (!run) return fail(run.error());
  return run_box(font, *run);
}

Result<PixelBox> getbbox(const ScalableFont& font, std::string_view text) {
  if (auto ok = check_text_length(text); !ok) return fail(ok.error());
  return bbox_from_run_with_flags(font, text, 0);
}

// Adds up kerning and advances in the same order as glyph_run, but asks the engine only for values
// the cache lacks. The font is taken non-const because each miss fills the cache.
Result<std::int32_t> length_from_basic_layout_with_flags(ScalableFont& font, std::string_view text,
                                                         std::int32_t load_flags) {
  BasicLayoutCache& cache = font.layout_cache;
  std::int32_t total = 0;
  std::uint32_t previous = 0;
  bool first = true;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::uint32_t c = next_code_point(text, pos);
    std::uint32_t g;
    if (auto it = cache.glyph_indices.find(c); it != cache.glyph_indices.end()) {
      g = it->second;
    } else {
      g = api::GT_Get_Char_Index(font.face, c);
      BasicLayoutCache::store(cache.glyph_indices, c, g);
    }
    // Glyph index in the high half, load flags in the low half, so one glyph can have a different
    // advance per flag set. The unsigned cast keeps a negative flag value from spreading into the
    // glyph bits. Glyph 5 with flags 0x20000 gives 0x500020000.
    const std::uint64_t advance_key = std::uint64_t{g} << 32 | static_cast<std::uint32_t>(load_flags);
    std::int32_t a;
    if (auto it = cache.advances.find(advance_key); it != cache.advances.end()) {
      a = it->second;
    } else {
      auto q = api::query_glyph_advance(font.face, g, load_flags);
      if (!q) return fail(gt_error_to_zud(q.error()));
      // Checked before the store, so a refused advance never enters the cache.
      if (*q >= MAX_ADVANCE || *q <= -MAX_ADVANCE) return fail(gt_error_to_zud(api::INVALID_ARGUMENT));
      a = static_cast<std::int32_t>(*q);
      BasicLayoutCache::store(cache.advances, advance_key, a);
    }
    if (!first && previous != 0 && g != 0) {
      // The order of the pair matters, so the left glyph takes the high half. Load flags are left
      // out because the kerning call does not take them.
      const std::uint64_t pair = std::uint64_t{previous} << 32 | g;
      std::int32_t s;
      if (auto it = cache.kernings.find(pair); it != cache.kernings.end()) {
        s = it->second;
      } else {
        api::GT_Vector k;
        api::GT_Get_Kerning(font.face, previous, g, k);
        s = kerning_step(k.x);
        BasicLayoutCache::store(cache.kernings, pair, s);
      }
      total = sat_add(total, s);
    }
    total = sat_add(total, a);
    previous = g;
    first = false;
  }
  return total;
}

// Turns the 26.6 total into pixels, so 672 gives 10.5. The float is exact while the total stays
// within 2^24, which is 262,144 pixels.
Result<float> getlength(ScalableFont& font, std::string_view text) {
  if (auto ok = check_text_length(text); !ok) return fail(ok.error());
  auto total = length_from_basic_layout_with_flags(font, text, 0);
  if (!total) return fail(total.error());
  return static_cast<float>(*total) * (1.0f / 64.0f);
}

// Moves the box so that the anchor point lands on the origin; the size does not change. The first
// letter picks the horizontal shift and the second the vertical one.
Result<std::array<float, 4>> anchored_bbox(const ScalableFont& font, const PixelBox& box,
                                           const std::optional<std::string>& anchor, bool multiline) {
  if (!anchor) return as_floats(box);
  const std::string& an = *anchor;
  const auto bad = [&] { return fail(ZudError::value("bad anchor specified: " + an)); };
  // The size is in bytes, so a single two-byte character passes here and is refused by the switch
  // below. multiline changes the wording only for a wrong size.
  if (an.size() != 2) {
    if (multiline) return fail(ZudError::value("anchor must be a 2 character string"));
    return bad();
  }
  const i64 x0 = box[0], y0 = box[1], x1 = box[2], y1 = box[3];
  const i64 a = font.ascender_px(), d = font.descender_px();
  const i64 w = static_cast<std::int32_t>(x1 - x0);
  i64 dx = 0, dy = 0;
  switch (an[0]) {
    case 'l': dx = 0; break;
    // An odd width rounds the shift up: width 5 moves the box by -3, width 4 by -2.
    case 'm': dx = -((w + 1) / 2); break;
    case 'r': dx = -w; break;
    default: return bad();
  }
  // y is 0 at the ascender line on entry. With a = 12 and d = -3, 's' shifts by -12, 'd' by -15
  // and 'm' by -7, while 't' and 'b' bring the box's own top or bottom to 0.
  switch (an[1]) {
    case 'a': dy = 0; break;
    case 's': dy = -a; break;
    case 'd': dy = d - a; break;
    case 'm': dy = -((a - d) / 2); break;
    case 't': dy = -y0; break;
    case 'b': dy = -y1; break;
    default: return bad();
  }
  // 32-bit arithmetic, wrapping.
  const auto at = [](i64 v) { return static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v))); };
  return std::array<float, 4>{at(x0 + dx), at(y0 + dy), at(x1 + dx), at(y1 + dy)};
}

}  // namespace imagingfont

// Plain options go straight to getbbox. Otherwise the anchor is examined only after layout, so
// text that cannot be laid out reports that error first.
Result<std::array<float, 4>> ScalableFont::getbbox_with_options(std::string_view text, const ImageFontTextOptions& o) {
  if (o.is_plain()) {
    auto box = imagingfont::getbbox(*this, text);
    if (!box) return fail(box.error());
    return as_floats(*box);
  }
  if (auto ok = check_text_length(text); !ok) return fail(ok.error());
  if (auto ok = no_shaping(o); !ok) return fail(ok.error());
  auto box = imagingfont::bbox_from_run_with_flags(*this, text, o.mode_load_flags());
  if (!box) return fail(box.error());
  auto a = imagingfont::anchored_bbox(*this, *box, o.anchor, o.multiline);
  if (!a) return fail(a.error());
  // The stroke widens the box after anchoring, so the anchor refers to the unstroked box. With a
  // stroke of 2, {0, 3, 10, 15} becomes {-2, 1, 12, 17}.
  const float s = o.stroke_width;
  return std::array<float, 4>{(*a)[0] - s, (*a)[1] - s, (*a)[2] + s, (*a)[3] + s};
}

Result<std::array<float, 4>> ScalableFont::getbbox_bytes_with_options(std::span<const std::uint8_t> text,
                                                                      const ImageFontTextOptions& o) {
  return getbbox_with_options(latin1_to_utf8(text), o);
}

Result<float> ScalableFont::getlength_with_options(std::string_view text, const ImageFontTextOptions& o) {
  if (o.is_plain()) return imagingfont::getlength(*this, text);
  if (auto ok = check_text_length(text); !ok) return fail(ok.error());
  if (auto ok = no_shaping(o); !ok) return fail(ok.error());
  // Only mode "1" is measured with its own load flags; other modes share the plain length and its
  // cache entries.
  if (!(o.mode && *o.mode == "1")) return imagingfont::getlength(*this, text);
  // The same values mode_load_flags gives for mode "1"; the two must change together or lengths
  // and boxes will be measured differently.
  const std::int32_t flags = o.stroke_width == 0.0f && o.embedded_color ? 0x120000 : 0x20000;
  auto total = imagingfont::length_from_basic_layout_with_flags(*this, text, flags);
  if (!total) return fail(total.error());
  return static_cast<float>(*total) / 64.0f;
}

Result<float> ScalableFont::getlength_bytes_with_options(std::span<const std::uint8_t> text,
                                                         const ImageFontTextOptions& o) {
  return getlength_with_options(latin1_to_utf8(text), o);
}

Result<std::array<std::int32_t, 4>> ScalableFont::multiline_textbbox(std::int32_t x, std::int32_t y,
                                                                     std::string_view text, std::int32_t spacing,
                                                                     std::string_view align,
                                                                     const ImageFontTextOptions& o) {
  std::vector<std::string_view> lines;
  // A trailing newline yields a last empty line, and empty text yields one empty line, so lines is
  // never empty.
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Goes through unsigned because signed overflow is undefined.
  const auto wrap_add = [](std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
  };
  // One line ignores spacing and align. Its edges are truncated before x and y are added, unlike
  // below: an edge of -0.5 at x = 10 gives 10 here but 9 in the multi-line path.
  if (lines.size() == 1) {
    auto b = getbbox_with_options(text, o);
    if (!b) return fail(b.error());
    return std::array<std::int32_t, 4>{wrap_add(trunc_i32((*b)[0]), x), wrap_add(trunc_i32((*b)[1]), y),
                                       wrap_add(trunc_i32((*b)[2]), x), wrap_add(trunc_i32((*b)[3]), y)};
  }
  // The line step is the bottom edge of an "A" box under the same options, plus spacing. A bottom
  // of 12 and a spacing of 4 put the lines at y, y + 16 and y + 32.
  auto a_box = getbbox_with_options("A", o);
  if (!a_box) return fail(a_box.error());
  const std::int32_t step = wrap_add(trunc_i32((*a_box)[3]), spacing);

  std::vector<float> widths;
  std::vector<std::array<float, 4>> boxes;
  widths.reserve(lines.size());
  boxes.reserve(lines.size());
  const bool plain = o.is_plain() && !o.embedded_color;
  for (std::string_view line : lines) {
    // One run supplies both width and box here; the other branch lays each line out twice.
    if (plain) {
      if (auto ok = check_text_length(line); !ok) return fail(ok.error());
      auto run = imagingfont::glyph_run(*this, line, 0);
      if (!run) return fail(run.error());
      widths.push_back(static_cast<float>(run->pen_x) / 64.0f);
      boxes.push_back(as_floats(imagingfont::run_box(*this, *run)));
    } else {
      auto w = getlength_with_options(line, o);
      if (!w) return fail(w.error());
      auto b = getbbox_with_options(line, o);
      if (!b) return fail(b.error());
      widths.push_back(*w);
      boxes.push_back(*b);
    }
  }
  double width = 0;
  for (float w : widths) {
    if (!std::isnan(w)) width = std::max(width, double{w});
  }
  // Starting at the opposite extremes lets the first real edge win. NaN edges, such as a NaN
  // stroke produces, are skipped and leave these values in place.
  constexpr double BIG = std::numeric_limits<double>::max();
  double left = BIG, top = BIG, right = -BIG, bottom = -BIG;
  const auto lower = [](double& acc, double v) {
    if (!std::isnan(v)) acc = std::min(acc, v);
  };
  const auto raise = [](double& acc, double v) {
    if (!std::isnan(v)) acc = std::max(acc, v);
  };
  for (std::size_t j = 0; j < lines.size(); ++j) {
    // Lines align within the widest line, which starts at x. With width 100, a line of 60 and x =
    // 10, "right" starts at 50 and "center" at 30; any other align value stays at x without an
    // error.
    double xj = x;
    if (align == "right") {
      xj = (width + x) - widths[j];
    } else if (align == "center") {
      xj = (width - widths[j]) * 0.5 + x;
    }
    // Computed in double, so many lines times a large step cannot overflow an integer.
    const double yj = static_cast<double>(j) * step + y;
    const auto& b = boxes[j];
    lower(left, b[0] + xj);
    lower(top, b[1] + yj);
    raise(right, b[2] + xj);
    raise(bottom, b[3] + yj);
  }
  return std::array<std::int32_t, 4>{trunc_i32(left), trunc_i32(top), trunc_i32(right), trunc_i32(bottom)};
}

}  // namespace quarne::font
