/*
 * Turns the styles' character ranges into per-glyph data. A sweep at load cuts the ranges into
 * disjoint pieces and merged code lists; compute_coverage then walks the character map over those
 * lists and records a style, a digit flag and a combining-mark flag by glyph number.
 * coverage_from_properties fills the same three arrays from numbers the caller packs, without a
 * character map.
 */
#include "gastrel/autohint/coverage.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "common/no_destructor.h"
#include "gastrel/autohint/styles.h"

namespace gastrel::autohint {

namespace {

// The largest value, so std::min in compute_coverage lets a real style replace it.
constexpr std::size_t UNASSIGNED = std::numeric_limits<std::size_t>::max();

// Cuts the styles' ranges at every edge and keeps, per piece, the first
// style whose ranges are open there.
std::vector<StylePiece> build_style_pieces() {
  struct Edge {
    // 64 bits, because a range ending at 0xFFFFFFFF closes at 0x100000000.
    std::uint64_t at;
    std::uint8_t style;
    bool open;
  };
  std::vector<Edge> edges;
  for (std::size_t s = 0; s < STYLE_COUNT; ++s) {
    for (const auto& r : STYLE_CLASSES[s].ranges) {
      edges.push_back({r.first, static_cast<std::uint8_t>(s), true});
      edges.push_back({std::uint64_t{r.last} + 1, static_cast<std::uint8_t>(s), false});
    }
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
  std::array<int, STYLE_COUNT> open{};
  std::vector<StylePiece> out;
  for (std::size_t i = 0; i < edges.size();) {
    const std::uint64_t at = edges[i].at;
    // All changes at one position are applied before looking at the result, so the sort need not
    // order equal positions. Counts rather than flags let a style's own ranges overlap.
    for (; i < edges.size() && edges[i].at == at; ++i) open[edges[i].style] += edges[i].open ? 1 : -1;
    if (i == edges.size()) break;
    const auto first_open = std::find_if(open.begin(), open.end(), [](int n) { return n > 0; });
    if (first_open == open.end()) continue;
    const auto style = static_cast<std::uint8_t>(first_open - open.begin());
    const auto last = static_cast<std::uint32_t>(edges[i].at - 1);
    // Ranges of other styles can split one style's run; adjoining pieces with the same winner are
    // joined again.
    if (!out.empty() && out.back().style == style && out.back().last + 1 == at) {
      out.back().last = last;
    } else {
      out.push_back({static_cast<std::uint32_t>(at), last, style});
    }
  }
  return out;
}

// Sorts ranges and joins those that touch or overlap.
std::vector<tt::UnicodeRange> merged(std::vector<tt::UnicodeRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<tt::UnicodeRange> out;
  for (const auto& r : ranges) {
    // Widened before adding 1 so that a last of 0xFFFFFFFF does not wrap. For example {10,20},
    // {21,30}, {25,28} becomes {10,30}; the max keeps the longer end of nested ranges.
    if (!out.empty() && std::uint64_t{out.back().last} + 1 >= r.first) {
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Built at load, before any thread can fork: a few hundred ranges sorted
// and merged.
const common::NoDestructor<std::vector<StylePiece>> STYLE_PIECES(build_style_pieces());

// Reads STYLE_PIECES, so it must stay below it: objects in one source file are initialised in the
// order they are defined.
const common::NoDestructor<std::vector<tt::UnicodeRange>> STYLED_CODES([] {
  std::vector<tt::UnicodeRange> all;
  for (const auto& p : *STYLE_PIECES) all.push_back({p.first, p.last});
  return merged(std::move(all));
}());

const common::NoDestructor<std::vector<tt::UnicodeRange>> NONBASE_CODES([] {
  std::vector<tt::UnicodeRange> all;
  for (std::size_t s = 0; s < STYLE_COUNT; ++s) {
    for (const auto& r : STYLE_CLASSES[s].nonbase_ranges) all.push_back({r.first, r.last});
  }
  return merged(std::move(all));
}());

}  // namespace

const std::vector<tt::UnicodeRange>& styled_codes() { return *STYLED_CODES; }

const std::vector<tt::UnicodeRange>& nonbase_codes() { return *NONBASE_CODES; }


std::uint16_t char_glyph(const tt::CmapTable& cmap, std::uint32_t c) {
  return static_cast<std::uint16_t>(cmap.char_index(c).value_or(0));
}

const std::vector<StylePiece>& style_pieces() { return *STYLE_PIECES; }

bool in_nonbase_ranges(std::size_t style, std::uint32_t c) {
  for (const auto& r : STYLE_CLASSES[style].nonbase_ranges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

StyleCoverage compute_coverage(const tt::CmapTable& cmap, std::uint16_t glyph_count) {
  StyleCoverage cov;
  std::vector<std::size_t> styles(glyph_count, UNASSIGNED);
  cov.nonbase.assign(glyph_count, 0);
  cov.digits.assign(glyph_count, 0);
  // Glyph numbers are 16 bits wide here, as `char_glyph` gives them.
  for_each_styled_mapping(cmap, [&](std::uint32_t, std::uint32_t glyph, std::uint8_t style) {
    const auto g = static_cast<std::uint16_t>(glyph);
    // When several characters map to one glyph, the lowest style number wins whatever the order of
    // the walk.
    if (g != 0 && g < glyph_count) styles[g] = std::min<std::size_t>(styles[g], style);
  });
  // Must come before the combining-mark walk, which uses styles[g] to index STYLE_CLASSES.
  for (auto& s : styles) {
    if (s == UNASSIGNED) s = FALLBACK_STYLE;
  }
  for (char32_t d = U'0'; d <= U'9'; ++d) {
    const std::uint16_t g = char_glyph(cmap, d);
    if (g != 0 && g < glyph_count) cov.digits[g] = 1;
  }
  cmap.for_each_mapping_in(nonbase_codes(), [&](std::uint32_t c, std::uint32_t glyph) {
    const auto g = static_cast<std::uint16_t>(glyph);
    // The merged list has lost which style a code came from, so the code is tested again against
    // the ranges of the glyph's own style.
    if (g != 0 && g < glyph_count && in_nonbase_ranges(styles[g], c)) cov.nonbase[g] = 1;
  });
  cov.glyph_styles = std::move(styles);
  return cov;
}

StyleCoverage coverage_from_properties(std::span<const std::uint16_t> properties, std::uint16_t glyph_count) {
  StyleCoverage cov;
  cov.glyph_styles.assign(glyph_count, FALLBACK_STYLE);
  cov.nonbase.assign(glyph_count, 0);
  cov.digits.assign(glyph_count, 0);
  // Glyphs past the end of a short property array keep the fallback style and clear flags.
  const std::size_t n = std::min<std::size_t>(glyph_count, properties.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t v = properties[i];
    // The low 13 bits are the style number: 0xC005 gives number 5 with both the combining and the
    // digit flag set.
    const std::uint16_t number = v & 0x1FFF;
    cov.glyph_styles[i] = number < PROPERTY_STYLE_MAP.size() ? PROPERTY_STYLE_MAP[number] : FALLBACK_STYLE;
    cov.nonbase[i] = (v >> 14) & 1;
    cov.digits[i] = (v >> 15) & 1;
  }
  return cov;
}

}  // namespace gastrel::autohint
