// The autohinter's records: the per-glyph style coverage, the measured style
// metrics (stem widths and blue zones per axis) and the per-glyph working
// record of points, segments and edges.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace gastrel::autohint {

// Saturates instead of wrapping, so a 64-bit product that is too large ends at the nearest 32-bit
// limit.
inline std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

// Which style every glyph belongs to, and which glyphs are combining marks or digits.
struct StyleCoverage {
  std::vector<std::size_t> glyph_styles;
  std::vector<std::uint8_t> nonbase;
  std::vector<std::uint8_t> digits;
  bool operator==(const StyleCoverage&) const = default;
};

// The values 0 and 1 fit the two-element axis arrays below; a third dimension would need both
// arrays to grow.
enum class Dimension : std::uint8_t { Horz = 0, Vert = 1 };
inline const char* dimension_name(Dimension d) { return d == Dimension::Horz ? "Horz" : "Vert"; }

struct AfWidth {
  // In 26.6 a pixel is 64 units, so 96 is one and a half pixels; org must be scaled before it is
  // compared with the other two.
  std::int32_t org = 0;  // font units
  std::int32_t cur = 0;  // 26.6
  std::int32_t fit = 0;  // 26.6
  bool operator==(const AfWidth&) const = default;
};

// These bits are not numbered like the BLUE_STRING flags of the style table: 0x4 is SUB_TOP here
// but NEUTRAL there. Flags have to be translated one by one, not copied across.
inline constexpr std::uint32_t BLUE_ACTIVE = 0x1;
inline constexpr std::uint32_t BLUE_TOP = 0x2;
inline constexpr std::uint32_t BLUE_SUB_TOP = 0x4;
inline constexpr std::uint32_t BLUE_NEUTRAL = 0x8;
inline constexpr std::uint32_t BLUE_ADJUSTMENT = 0x10;
inline constexpr std::uint32_t BLUE_CAPITAL_BOTTOM = 0x20;
inline constexpr std::uint32_t BLUE_SMALL_BOTTOM = 0x40;

struct AfLatinBlue {
  std::int32_t ref_org = 0, ref_cur = 0, ref_fit = 0;
  std::int32_t shoot_org = 0, shoot_cur = 0, shoot_fit = 0;
  std::int32_t ascender = 0, descender = 0;
  std::uint32_t flags = 0;
  bool operator==(const AfLatinBlue&) const = default;
};

inline constexpr std::size_t MAX_WIDTHS = 16;

struct AfLatinAxis {
  std::vector<AfLatinBlue> blues;
  // The array has a fixed size, so this count must not pass MAX_WIDTHS.
  std::size_t width_count = 0;
  std::array<AfWidth, MAX_WIDTHS> widths{};
  // Nothing in the record ties this to blues.size(); code that changes one has to look after the
  // other.
  std::size_t blue_count = 0;
  std::int32_t scale = 0;
  std::int32_t delta = 0;
  std::int32_t edge_distance_threshold = 0;
  std::int32_t standard_width = 0;
  // The scale and delta the CJK rules measured the zones with.
  std::int32_t org_scale = 0;
  std::int32_t org_delta = 0;
  std::uint8_t extra_light = 0;
};

struct AfLatinMetrics {
  std::array<AfLatinAxis, 2> axis;
  std::vector<std::uint8_t> nonbase;
  std::vector<std::uint8_t> digits;
  std::int32_t units_per_em = 0;
  std::uint8_t digits_have_same_width = 0;
  std::uint8_t fixed_pitch = 0;
  std::uint8_t top_to_bottom = 0;
  std::uint8_t cjk_class = 0;
  std::size_t style = 0;
};

// Hint point flags.
inline constexpr std::uint16_t POINT_CONIC = 0x1;
inline constexpr std::uint16_t POINT_CUBIC = 0x2;
// A mask for testing either bit; reload sets just one of the two on a point.
inline constexpr std::uint16_t POINT_OFF_CURVE = POINT_CONIC | POINT_CUBIC;
inline constexpr std::uint16_t POINT_TOUCH_X = 0x4;
inline constexpr std::uint16_t POINT_TOUCH_Y = 0x8;
inline constexpr std::uint16_t POINT_WEAK = 0x10;
inline constexpr std::uint16_t POINT_NEAR = 0x20;
inline constexpr std::uint16_t POINT_NO_SEGMENT = 0x40;

// Point directions.
inline constexpr std::int8_t DIR_NONE = 0;
// Negating a direction reverses it, which reload relies on, and the magnitude tells the axis: 1 is
// horizontal, 2 vertical.
inline constexpr std::int8_t DIR_RIGHT = 1;
inline constexpr std::int8_t DIR_LEFT = -1;
inline constexpr std::int8_t DIR_UP = 2;
inline constexpr std::int8_t DIR_DOWN = -2;

struct HintPoint {
  // Indices into the whole points list, not into the contour. They form a closed ring, so a
  // contour of one point links to itself.
  std::size_t next = 0, prev = 0;
  std::int32_t ox = 0, oy = 0;
  std::int32_t x = 0, y = 0;
  // Scratch space: after reload these hold the far neighbours' point indices, not coordinates.
  std::int32_t u = 0, v = 0;
  std::uint16_t flags = 0;
  // Two of these can lie up to 65535 apart, so a difference needs 32 bits.
  std::int16_t fx = 0, fy = 0;
  std::int8_t in_dir = 0, out_dir = 0;
};

inline constexpr std::uint8_t EDGE_ROUND = 0x1;
inline constexpr std::uint8_t EDGE_SERIF = 0x2;
inline constexpr std::uint8_t EDGE_DONE = 0x4;
inline constexpr std::uint8_t EDGE_NEUTRAL = 0x8;
inline constexpr std::uint8_t EDGE_NO_BLUE = 0x10;

struct Segment {
  std::size_t first = 0, last = 0;
  // Signed so that -1, which is no valid index, can mark an unset value; check before using one as
  // a subscript.
  std::ptrdiff_t edge = -1, edge_next = -1;
  std::ptrdiff_t link = -1, serif = -1;
  std::int32_t score = 32000;
  std::int16_t pos = 0, delta = 0;
  std::int16_t min_coord = 0, max_coord = 0;
  std::int16_t height = 0;
  std::uint8_t flags = 0;
  std::int8_t dir = 0;
};

struct BlueEdge {
  std::int32_t org = 0, cur = 0, fit = 0;
};

struct Edge {
  // Being optional, this tells an edge without a blue position from one whose position is 0.
  std::optional<BlueEdge> blue_edge;
  std::ptrdiff_t link = -1, serif = -1;
  std::size_t first = 0, last = 0;
  std::int32_t opos = 0, pos = 0;
  std::int16_t fpos = 0;
  std::int8_t dir = 0;
  std::uint8_t flags = 0;
};

struct AxisHints {
  std::vector<Segment> segments;
  std::vector<Edge> edges;
  std::int8_t major_dir = 0;
};

inline constexpr std::uint32_t HINTS_HORZ_SNAP = 0x1;
inline constexpr std::uint32_t HINTS_VERT_SNAP = 0x2;
inline constexpr std::uint32_t HINTS_STEM_ADJUST = 0x4;
inline constexpr std::uint32_t HINTS_MONO = 0x8;
// Has the same value as HINTS_HORZ_SNAP, so it cannot share a flag word with the HINTS bits.
inline constexpr std::uint32_t SCALER_NO_HORIZONTAL = 0x1;

// When the record is reused, reload replaces the points, the contour lists and reversed only. The
// axes, metrics, scales and flags keep their earlier contents until something else resets them.
struct GlyphHints {
  std::vector<HintPoint> points;
  // The index of each contour's first point. For an empty contour at the end this equals
  // points.size(), so check before reading there.
  std::vector<std::size_t> contours;
  std::vector<std::int32_t> contour_y_min, contour_y_max;
  std::array<AxisHints, 2> axis;
  // Held by value: assigning metrics copies their vectors unless they are moved in.
  std::optional<AfLatinMetrics> metrics;
  std::int32_t x_scale = 0, y_scale = 0;
  std::int32_t x_delta = 0, y_delta = 0;
  std::uint32_t other_flags = 0;
  std::uint32_t scaler_flags = 0;
  std::uint8_t reversed = 0;
};

}  // namespace gastrel::autohint
