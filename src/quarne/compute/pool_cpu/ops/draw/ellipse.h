// The integer ellipse walker, its span writer, half-plane clip trees and the
// clip-state builders of the angle-bounded shapes. All coordinates here are
// doubled and relative to the box centre.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "quarne/draw/canvas.h"

namespace quarne::draw {

// (x_from, y, x_to), inclusive, in doubled coordinates.
struct Span {
  std::int32_t x_from, y, x_to;
  bool operator==(const Span&) const = default;
};

struct QuarterWalker {
  __int128 a2 = 0, b2 = 0, a2b2 = 0;
  // The same products in 64 bits, exact while both radii are below 2^15
  // (narrow): the walk's usual case, whose rows take_row finds whole.
  std::int64_t a2_64 = 0, b2_64 = 0, a2b2_64 = 0;
  double inv_b2 = 0;  // 1 / b², for the estimate of a long row
  bool narrow = false;
  std::int32_t x = 0, y = 0, end_x = 0, end_y = 0;
  bool done = true;

  // The walk stands on the first point of a row (x, y), from its start on.
  static QuarterWalker start(std::int32_t a, std::int32_t b);
  // A walk not done: takes the row's points, the x of the last into last,
  // and stands on the next row's first point, or is done.
  void take_row(std::int32_t& last);

 private:
  // Moves the point (x, y) of this walk on, or sets done after its last.
  void advance(std::int32_t& x, std::int32_t& y, bool& done) const;
  __int128 error(std::int32_t X, std::int32_t Y) const;
  std::pair<std::int32_t, std::int32_t> wide_step(std::int32_t x, std::int32_t y) const;
};

class EllipseState {
 public:
  EllipseState(std::int32_t w, std::int32_t h, std::int32_t width);
  // The spans of a row pair: doubled rows -Y and Y (one row when Y is 0),
  // each split into columns -ox..-ix and xs..ox, or the first span alone
  // when the row is not split. next() gives them in this order: -Y's first,
  // -Y's second, Y's first, Y's second.
  struct RowSpans {
    std::int32_t Y, ox, ix, xs;
    bool split;
  };
  // The next row pair into out; false once the walk is done. Not to be mixed
  // with next() while next() still holds spans back.
  bool next_row(RowSpans& out);
  // The next span into out; false once the walk is done.
  bool next(Span& out);
  // Ends the walk before the first row whose doubled |Y| reaches limit: the
  // rows further out cannot touch the canvas.
  void stop_at_row(std::int64_t limit) { stop_row_ = limit; }

 private:
  QuarterWalker outer_, inner_;
  Span pending_[3]{};
  int pending_n_ = 0;
  std::int32_t inner_x_ = 0, leftmost_ = 0;
  bool finished_ = true;
  bool same_walk_ = false;  // the inner edge walks the outer one's points
  std::int64_t stop_row_ = INT64_MAX;
};

using Intervals = std::vector<std::pair<std::int32_t, std::int32_t>>;

struct ClipNode {
  struct HalfPlane {
    double a, b, c;
  };
  struct Intersection {
    std::unique_ptr<ClipNode> first, second;
  };
  struct Union {
    std::unique_ptr<ClipNode> first, second;
  };
  std::variant<HalfPlane, Intersection, Union> node;

  void transpose();
};

Intervals clip_intervals(const ClipNode* node, std::int32_t x_from, std::int32_t y,
                         std::int32_t x_to);
Intervals union_intervals(Intervals list);

class ClipEllipseState {
 public:
  ClipEllipseState(std::unique_ptr<ClipNode> clip, EllipseState ellipse)
      : clip_(std::move(clip)), ellipse_(std::move(ellipse)) {}
  bool next(Span& out);

  std::unique_ptr<ClipNode>& clip() { return clip_; }
  EllipseState& ellipse() { return ellipse_; }

 private:
  std::unique_ptr<ClipNode> clip_;
  std::deque<Span> queue_;
  EllipseState ellipse_;
};

// An ellipse outline of the given width over the box (a fill with a width of
// w + h or more).
void for_each_ellipse_span(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                           std::int32_t y1, std::int32_t width, Ink ink);
void for_each_clipped_ellipse_span(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0,
                                   std::int32_t w, std::int32_t h, ClipEllipseState state, Ink ink);

// Angle ranges in degrees (single precision, clockwise from +x).
enum class AngleRange { Full, Empty, Partial };
AngleRange normalize_angles(float& s, float& e);

ClipEllipseState arc_clip_state(std::int32_t w, std::int32_t h, std::int32_t width, float s,
                                float e);
ClipEllipseState chord_clip_state(std::int32_t w, std::int32_t h, std::int32_t width, float s,
                                  float e);
ClipEllipseState chord_line_clip_state(std::int32_t w, std::int32_t h, std::int32_t width,
                                       float s, float e);
ClipEllipseState pie_clip_state(std::int32_t w, std::int32_t h, std::int32_t width, float s,
                                float e);
ClipEllipseState pie_side_clip_state(std::int32_t w, std::int32_t h, std::int32_t width,
                                     float angle);

}  // namespace quarne::draw
