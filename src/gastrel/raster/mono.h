// The monochrome rasterizer: scan conversion of an outline into a 1-bit
// bitmap through profiles (monotonic runs with one x per scanline), with
// drop-out control on a vertical and an optional horizontal sweep.
#pragma once
#include <cstdint>
#include <vector>

#include "gastrel/error.h"
#include "gastrel/glyph/loaded_outline.h"
#include "gastrel/raster/contour_walk.h"
#include "gastrel/raster/scratch.h"

namespace gastrel::raster {

struct MonoPrecision {
  int bits;
  std::int64_t precision, half, scale, step;
};

// 12 bits when the outline asks for high precision and the glyph is small, else 6.
MonoPrecision mono_precision(std::uint32_t flags, std::int64_t width, std::int64_t rows);

// Drop-out mode bits of a contour.
inline constexpr std::uint8_t DROPOUT_EXCLUDE_STUBS = 1, DROPOUT_NONE = 2, DROPOUT_SMART = 4;

inline constexpr std::uint8_t PROFILE_ASCENDING = 0x08, PROFILE_TOP_OVERSHOOT = 0x10,
                              PROFILE_BOTTOM_OVERSHOOT = 0x20;

// Cuts an outline into the profiles of one pass over a band of scanlines.
class MonoOutlineProfileBuilder {
 public:
  // `exchange` swaps x and y, for the sweep over columns. The lists live in
  // the scratch.
  MonoOutlineProfileBuilder(MonoScratch& scratch, MonoPrecision precision, bool exchange, std::int64_t band_top);
  // Builds again for another pass, keeping the lists' storage.
  void reset(bool exchange, std::int64_t band_top);
  FontResult<void> build(const LoadedOutline& outline);

  std::vector<MonoProfile>& profiles;  // in creation order, empty ones too
  std::vector<std::int64_t>& xs;

  // The walk's sink interface, in scaled coordinates.
  WalkPoint map(const SlotPoint& p) const;
  void begin_contour(std::size_t c);
  void end_contour();
  void move_to(WalkPoint p) { cx_ = p.x, cy_ = p.y; }
  void line_to(WalkPoint p) { line_to_scaled(p.x, p.y); }
  void conic_to(WalkPoint control, WalkPoint end) { conic_to_scaled(control, end); }
  void cubic_to(WalkPoint c1, WalkPoint c2, WalkPoint end);

  void line_to_scaled(std::int64_t x, std::int64_t y);
  void conic_to_scaled(WalkPoint control, WalkPoint end);

 private:
  enum class State : std::uint8_t { None, Ascending, Descending };
  void ensure_profile_state(State state);
  void end_profile();
  template <int Degree>
  void curve_to(const WalkPoint (&pts)[Degree + 1]);

  MonoPrecision p_;
  bool exchange_;
  std::int64_t band_top_;
  const LoadedOutline* outline_ = nullptr;
  std::uint8_t contour_mode_ = 0;
  std::uint32_t contour_ = 0;
  std::size_t contour_first_profile_ = 0;
  State state_ = State::None;
  std::int64_t cx_ = 0, cy_ = 0;
};

// x values of a rising line at the scanlines it crosses inside [lo, hi].
void line_up_into_precision(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, std::int64_t lo,
                            std::int64_t hi, std::int64_t precision, std::vector<std::int64_t>& out);

// The same for a rising conic (3 points) or cubic (4 points) piece, start first.
void bezier_up_into_precision(const WalkPoint* pts, int degree, std::int64_t lo, std::int64_t hi,
                              const MonoPrecision& p, std::vector<std::int64_t>& out);

// Fills a zeroed 1-bit bitmap (most significant bit first, rows top down).
FontResult<void> render_mono(const LoadedOutline& outline, std::int32_t width, std::int32_t rows, std::int32_t pitch,
                             std::uint8_t* buffer, RasterScratch& scratch);

}  // namespace gastrel::raster
