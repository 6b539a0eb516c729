#include "gastrel/autohint/coverage.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "gastrel/autohint/styles.h"

namespace gastrel::autohint {

namespace {

constexpr std::size_t UNASSIGNED = std::numeric_limits<std::size_t>::max();

// A run of code points that one group or segment answers.
struct CodeRun {
  std::uint32_t first, last;
  std::size_t sub, index;
};

// The code points each format-12 group answers: a lookup walks the groups in
// order and stops at the first one starting above the code point, so group i
// answers from the largest start up to i, and only what no earlier group
// answered already. The runs come out ascending and disjoint.
std::vector<CodeRun> group_runs(const tt::GroupSubtable& f, std::size_t sub) {
  std::vector<CodeRun> out;
  std::uint64_t max_start = 0, covered_to = 0;  // covered_to: one past the largest end so far
  for (std::size_t i = 0; i < f.startCharCode.size(); ++i) {
    max_start = std::max<std::uint64_t>(max_start, f.startCharCode[i]);
    const std::uint64_t from = std::max(max_start, covered_to), to = f.endCharCode[i];
    if (from <= to) out.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), sub, i});
    covered_to = std::max(covered_to, to + 1);
  }
  return out;
}

// The code points each format-4 segment answers: the first segment ending at
// or above a code point is searched, the last one past every end.
std::vector<CodeRun> segment_runs(const tt::Format4Subtable& f, std::size_t sub) {
  std::vector<CodeRun> out;
  std::uint64_t past_ends = 0;
  const std::size_t n = f.endCode.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t from = std::max<std::uint64_t>(past_ends, f.startCode[i]), to = f.endCode[i];
    if (from <= to) out.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), sub, i});
    past_ends = std::max(past_ends, to + 1);
  }
  if (n > 0 && past_ends <= 0xFFFF) {
    const std::uint64_t from = std::max<std::uint64_t>(past_ends, f.startCode[n - 1]);
    if (from <= 0xFFFF) out.push_back({static_cast<std::uint32_t>(from), 0xFFFF, sub, n - 1});
  }
  return out;
}

// The runs of `later` that no run of `taken` overlaps; both ascending and disjoint.
std::vector<CodeRun> uncovered(const std::vector<CodeRun>& taken, const std::vector<CodeRun>& later) {
  std::vector<CodeRun> out;
  std::size_t t = 0;
  for (CodeRun p : later) {
    std::uint64_t from = p.first;
    while (t < taken.size() && taken[t].last < from) ++t;
    for (std::size_t k = t; k < taken.size() && taken[k].first <= p.last && from <= p.last; ++k) {
      if (taken[k].first > from) out.push_back({static_cast<std::uint32_t>(from), taken[k].first - 1, p.sub, p.index});
      from = std::uint64_t{taken[k].last} + 1;
    }
    if (from <= p.last) out.push_back({static_cast<std::uint32_t>(from), p.last, p.sub, p.index});
  }
  return out;
}

// The first run ending at or after c.
std::size_t first_run_ending_at(const std::vector<CodeRun>& runs, std::uint32_t c) {
  return static_cast<std::size_t>(
      std::partition_point(runs.begin(), runs.end(), [c](const CodeRun& p) { return p.last < c; }) -
      runs.begin());
}

// The character map resolved into runs, so that a range of code points is
// mapped in time proportional to what it holds rather than to its length.
class CharMapWalker {
 public:
  explicit CharMapWalker(const tt::CmapTable& cmap) : cmap_(cmap) {
    for (std::size_t s = 0; s < cmap.format12.size(); ++s) {
      auto runs = group_runs(cmap.format12[s], s);
      auto fresh = uncovered(groups_, runs);
      groups_.insert(groups_.end(), fresh.begin(), fresh.end());
      std::sort(groups_.begin(), groups_.end(), [](const CodeRun& a, const CodeRun& b) { return a.first < b.first; });
    }
    for (std::size_t s = 0; s < cmap.format4.size(); ++s) segments_.push_back(segment_runs(cmap.format4[s], s));
  }

  // Calls fn(c, glyph) for every code point of [first, last] that maps, in ascending order.
  template <class Fn>
  void for_each(std::uint32_t first, std::uint32_t last, Fn&& fn) const {
    std::uint64_t c = first;
    for (std::size_t i = first_run_ending_at(groups_, first); i < groups_.size() && groups_[i].first <= last; ++i) {
      const CodeRun& p = groups_[i];
      if (p.first > c) format4_gap(static_cast<std::uint32_t>(c), p.first - 1, fn);
      const auto& f = cmap_.format12[p.sub];
      const std::uint32_t to = std::min(p.last, last);
      for (std::uint64_t k = std::max<std::uint64_t>(c, p.first); k <= to; ++k) {
        fn(static_cast<std::uint32_t>(k),
           static_cast<std::uint16_t>(f.glyphID[p.index] + (static_cast<std::uint32_t>(k) - f.startCharCode[p.index])));
      }
      c = std::uint64_t{to} + 1;
    }
    if (c <= last) format4_gap(static_cast<std::uint32_t>(c), last, fn);
  }

 private:
  // Whether format-4 subtable s answers c at all (a zero from its glyph array does not).
  std::optional<std::uint16_t> answer(std::size_t s, std::uint32_t c) const {
    const auto& runs = segments_[s];
    const std::size_t i = first_run_ending_at(runs, c);
    if (i == runs.size() || runs[i].first > c) return std::nullopt;
    return cmap_.format4[s].char_index_in_segment(runs[i].index, c);
  }

  template <class Fn>
  void format4_gap(std::uint32_t first, std::uint32_t last, Fn& fn) const {
    if (first > 0xFFFF) return;
    last = std::min<std::uint32_t>(last, 0xFFFF);
    for (std::size_t s = 0; s < segments_.size(); ++s) {
      const auto& runs = segments_[s];
      for (std::size_t i = first_run_ending_at(runs, first); i < runs.size() && runs[i].first <= last; ++i) {
        const std::uint32_t to = std::min(runs[i].last, last);
        for (std::uint32_t c = std::max(runs[i].first, first); c <= to; ++c) {
          bool earlier = false;
          for (std::size_t e = 0; e < s && !earlier; ++e) earlier = answer(e, c).has_value();
          if (earlier) continue;
          if (auto g = cmap_.format4[s].char_index_in_segment(runs[i].index, c)) fn(c, *g);
        }
      }
    }
  }

  const tt::CmapTable& cmap_;
  std::vector<CodeRun> groups_;                  // every format-12 subtable, the first answering
  std::vector<std::vector<CodeRun>> segments_;  // per format-4 subtable
};

}  // namespace

std::uint16_t char_glyph(const tt::CmapTable& cmap, std::uint32_t c) {
  return static_cast<std::uint16_t>(cmap.char_index(c).value_or(0));
}

StyleCoverage compute_coverage(const tt::CmapTable& cmap, std::uint16_t glyph_count) {
  StyleCoverage cov;
  std::vector<std::size_t> styles(glyph_count, UNASSIGNED);
  cov.nonbase.assign(glyph_count, 0);
  cov.digits.assign(glyph_count, 0);
  const CharMapWalker walker(cmap);
  for (std::size_t s = 0; s < STYLE_COUNT; ++s) {
    for (const CodeRange& r : STYLE_CLASSES[s].ranges) {
      walker.for_each(r.first, r.last, [&](std::uint32_t, std::uint16_t g) {
        if (g != 0 && g < glyph_count && styles[g] == UNASSIGNED) styles[g] = s;
      });
    }
  }
  for (auto& s : styles) {
    if (s == UNASSIGNED) s = FALLBACK_STYLE;
  }
  for (char32_t d = U'0'; d <= U'9'; ++d) {
    const std::uint16_t g = char_glyph(cmap, d);
    if (g != 0 && g < glyph_count) cov.digits[g] = 1;
  }
  for (std::size_t s = 0; s < STYLE_COUNT; ++s) {
    for (const CodeRange& r : STYLE_CLASSES[s].nonbase_ranges) {
      walker.for_each(r.first, r.last, [&](std::uint32_t, std::uint16_t g) {
        if (g != 0 && g < glyph_count && styles[g] == s) cov.nonbase[g] = 1;
      });
    }
  }
  cov.glyph_styles = std::move(styles);
  return cov;
}

StyleCoverage coverage_from_properties(std::span<const std::uint16_t> properties, std::uint16_t glyph_count) {
  StyleCoverage cov;
  cov.glyph_styles.assign(glyph_count, FALLBACK_STYLE);
  cov.nonbase.assign(glyph_count, 0);
  cov.digits.assign(glyph_count, 0);
  const std::size_t n = std::min<std::size_t>(glyph_count, properties.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t v = properties[i];
    const std::uint16_t number = v & 0x1FFF;
    cov.glyph_styles[i] = number < PROPERTY_STYLE_MAP.size() ? PROPERTY_STYLE_MAP[number] : FALLBACK_STYLE;
    cov.nonbase[i] = (v >> 14) & 1;
    cov.digits[i] = (v >> 15) & 1;
  }
  return cov;
}

}  // namespace gastrel::autohint
