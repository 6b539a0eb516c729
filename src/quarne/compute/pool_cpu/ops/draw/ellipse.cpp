#include "quarne/compute/pool_cpu/ops/draw/ellipse.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "common/checked.h"
#include "common/format.h"

namespace quarne::draw {

namespace {

using i64 = std::int64_t;
using i128 = __int128;

constexpr double PI = 3.141592653589793;
constexpr double DEG = 0.017453292519943295;

std::int32_t round_i32(double v) { return common::saturating_cast<std::int32_t>(std::round(v)); }

std::unique_ptr<ClipNode> half_plane(double a, double b, double c) {
  return std::make_unique<ClipNode>(ClipNode{ClipNode::HalfPlane{a, b, c}});
}
std::unique_ptr<ClipNode> intersection(std::unique_ptr<ClipNode> l, std::unique_ptr<ClipNode> r) {
  return std::make_unique<ClipNode>(ClipNode{ClipNode::Intersection{std::move(l), std::move(r)}});
}
std::unique_ptr<ClipNode> union_of(std::unique_ptr<ClipNode> l, std::unique_ptr<ClipNode> r) {
  return std::make_unique<ClipNode>(ClipNode{ClipNode::Union{std::move(l), std::move(r)}});
}

}  // namespace

// ---- quarter walk --------------------------------------------------------------

QuarterWalker QuarterWalker::start(std::int32_t a, std::int32_t b) {
  QuarterWalker q;
  q.a2 = i128{a} * a;
  q.b2 = i128{b} * b;
  q.a2b2 = q.a2 * q.b2;
  q.narrow = q.a2 < (i128{1} << 30) && q.b2 < (i128{1} << 30);
  if (q.narrow) {
    q.a2_64 = static_cast<i64>(q.a2);
    q.b2_64 = static_cast<i64>(q.b2);
    q.a2b2_64 = static_cast<i64>(q.a2b2);
    q.inv_b2 = q.b2_64 != 0 ? 1.0 / static_cast<double>(q.b2_64) : 0.0;
  }
  q.x = a;
  q.y = b % 2;
  q.end_x = a % 2;
  q.end_y = b;
  q.done = false;
  return q;
}

i128 QuarterWalker::error(std::int32_t X, std::int32_t Y) const {
  const i128 v = a2 * (i128{Y} * Y) + b2 * (i128{X} * X) - a2b2;
  return v < 0 ? -v : v;
}

// A step by the rule itself, for walks of radii too large for 64 bits (a
// narrow walk takes whole rows): the nearest to the curve of the points
// below, diagonally below-left and left, in that order on ties. Out of
// line; it takes and gives the point by value, so that the point of a walk
// in progress stays in registers.
[[gnu::noinline]] std::pair<std::int32_t, std::int32_t> QuarterWalker::wide_step(
    std::int32_t x, std::int32_t y) const {
  const std::int32_t ny = sat_add(y, 2);
  std::int32_t bx = x, by = ny;
  i128 best = error(x, ny);
  if (const i128 d = error(x - 2, ny); d < best) {
    bx = x - 2;
    best = d;
  }
  if (error(x - 2, y) < best) {
    bx = x - 2;
    by = y;
  }
  return {bx, by};
}

// Used only by take_row: moves the point (x, y) of this walk on, or sets
// done after its last point.
[[gnu::always_inline]] inline void QuarterWalker::advance(std::int32_t& x, std::int32_t& y,
                                                          bool& done) const {
  // The walk only moves down or left, so it cannot pass its last point; the
  // row test also ends it on any arithmetic surprise.
  if ((x == end_x && y == end_y) || y > end_y) done = true;
  else if (x <= 1) y = sat_add(y, 2);  // down the last column
  else std::tie(x, y) = wide_step(x, y);
}

// With f(X, Y) = a²Y² + b²X² − a²b² and the walk at (x, y), x >= 2 and y
// below its last row, let u = f(x − 2, y) and K = a²(4y + 4) > 0, so that
// the step's three errors are |u| (left), |u + K| (diagonal) and |u + K + D|
// (down), D = b²(4x − 4) >= 0. Left wins exactly when 2u + K > 0, that is
// b²(x − 2)² > T = a²(b² − (y + 1)² − 1); otherwise the diagonal wins exactly
// when f(x − 2, y + 2) + f(x, y + 2) > 0. The first condition weakens as x
// falls, so along a row the walk steps left down to the greatest column of
// its parity where it fails (or to its last column), and the row ends at
// that column or where it entered, whichever is less.
// A walk of wider radii takes the row point by point, its point kept in
// locals meanwhile, which stay in registers.
[[gnu::always_inline]] inline void QuarterWalker::take_row(std::int32_t& last) {
  if (!narrow) [[unlikely]] {
    const std::int32_t row = y;
    std::int32_t px = x, py = y;
    bool ended = done;
    while (!ended && py <= row) {
      last = px;
      advance(px, py, ended);
    }
    x = px;
    y = py;
    done = ended;
    return;
  }
  if (y >= end_y) {
    // The last row: f(x − 2, y) >= 0, so the walk runs left to its end.
    last = end_x;
    done = true;
    return;
  }
  const i64 A = a2_64, B = b2_64;  // B > 0: there is a row below this one
  const i64 y1 = i64{y} + 1, T = A * (B - y1 * y1 - 1);
  // Whether the walk steps left from column c.
  auto left = [&](i64 c) { return c >= 2 && B * (c - 2) * (c - 2) > T; };
  // Most rows take fewer than three steps left: those are counted without
  // a branch; a longer run is found from the square root.
  const i64 x0 = x;
  i64 xl = x0 - 2 * (i64{left(x0)} + i64{left(x0 - 2)});
  if (left(x0 - 4)) [[unlikely]] {
    i64 stop = end_x;  // the walk's last column, of its parity
    if (T >= 0) {
      // The greatest m with b²m² <= T, from the square root, made exact.
      i64 m = static_cast<i64>(std::sqrt(static_cast<double>(T) * inv_b2));
      while (m > 0 && B * m * m > T) --m;
      while (B * (m + 1) * (m + 1) <= T) ++m;
      m -= (m & 1) != end_x;  // x − 2 = m has the walk's parity
      if (m >= 0) stop = m + 2;
    }
    xl = std::min<i64>(x0, stop);
  }
  const i64 ny = i64{y} + 2;
  last = static_cast<std::int32_t>(xl);
  // Then one step down (always from the first two columns), or diagonally.
  const bool diag =
      xl > 1 && 2 * A * ny * ny + B * ((xl - 2) * (xl - 2) + xl * xl) - 2 * a2b2_64 > 0;
  x = static_cast<std::int32_t>(xl - 2 * static_cast<i64>(diag));
  y = static_cast<std::int32_t>(ny);
}

// ---- ellipse spans -------------------------------------------------------------

EllipseState::EllipseState(std::int32_t w, std::int32_t h, std::int32_t width) {
  if (w < 0 || h < 0 || width <= 0) return;
  outer_ = QuarterWalker::start(w, h);
  const std::int32_t d = width > (1 << 30) ? I32_MAX : 2 * width - 2;
  // A one-pixel outline's inner edge is the outer walk itself: its points
  // are read off that walk instead of walking it twice.
  same_walk_ = d == 0;
  if (!same_walk_ && !(w < d || h < d)) inner_ = QuarterWalker::start(w - d, h - d);
  inner_x_ = leftmost_ = w % 2;
  finished_ = false;
}

bool EllipseState::next_row(RowSpans& out) {
  if (finished_) return false;
  // The outer walk stands on the row's first point.
  const std::int32_t Y = outer_.y, ox = outer_.x;
  if (Y >= stop_row_) {
    finished_ = true;
    return false;
  }
  std::int32_t last_x = ox;
  outer_.take_row(last_x);
  finished_ = outer_.done;
  // The inner edge ends the row where its walk last stood on it; both
  // walks are on row Y.
  std::int32_t ix = inner_x_;
  if (same_walk_) {
    ix = last_x;
  } else {
    if (!inner_.done) inner_.take_row(ix);
    inner_x_ = inner_.done ? leftmost_ : inner_.x;
  }
  out = RowSpans{Y, ox, ix, ix == 0 ? 2 : ix, ix > 0 || ix < ox};
  return true;
}

bool EllipseState::next(Span& out) {
  if (pending_n_ > 0) {
    out = pending_[--pending_n_];
    return true;
  }
  RowSpans r;
  if (!next_row(r)) return false;
  // Held back in reverse, so that they come in next_row's order.
  if (r.Y > 0) {
    if (r.split) pending_[pending_n_++] = {r.xs, r.Y, r.ox};
    pending_[pending_n_++] = {-r.ox, r.Y, -r.ix};
  }
  if (r.split) pending_[pending_n_++] = {r.xs, -r.Y, r.ox};
  out = Span{-r.ox, -r.Y, -r.ix};
  return true;
}

namespace {

// Maps doubled spans of a w × h box at (x0, y0) onto the canvas, clips
// them, and hands them to the canvas a batch at a time, in the order given;
// finish() hands over the last.
class SpanBatch {
 public:
  SpanBatch(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t w, std::int32_t h,
            Ink ink)
      : canvas_(canvas), W_(canvas.width()), H_(canvas.height()), x0_(x0), y0_(y0), w_(w), h_(h),
        ink_(ink) {}
  SpanBatch(const SpanBatch&) = delete;
  SpanBatch& operator=(const SpanBatch&) = delete;

  // The canvas row of doubled row y, or -1 when it lies off the canvas. A
  // doubled coordinate within the box's half-sides maps into the box, so
  // the sums stay in 32 bits; beyond them, 64 bits hold any of them, and
  // the clip to the canvas gives what clamping to 32 bits first would.
  i64 row(std::int32_t y) const {
    const i64 r = y0_ + (i64{h_} + y) / 2;
    return r >= 0 && r < H_ ? r : -1;
  }
  // Doubled columns x_from..x_to of canvas row r (from row()).
  void add(i64 r, std::int32_t x_from, std::int32_t x_to) {
    const i64 xs = std::max<i64>(x0_ + (i64{w_} + x_from) / 2, 0);
    const i64 xe = std::min<i64>(x0_ + (i64{w_} + x_to) / 2, W_ - 1);
    if (xs > xe) return;
    batch_[held_++] = SpanRow{static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(xs),
                              static_cast<std::uint32_t>(xe)};
    if (held_ == BATCH) finish();
  }
  void add(const Span& s) {
    if (const i64 r = row(s.y); r >= 0) add(r, s.x_from, s.x_to);
  }
  void finish() {
    if (held_ != 0) canvas_.put_spans(batch_, held_, ink_);
    held_ = 0;
  }

 private:
  static constexpr std::size_t BATCH = 64;
  DrawCanvas& canvas_;
  const i64 W_, H_;
  const std::int32_t x0_, y0_, w_, h_;
  const Ink ink_;
  SpanRow batch_[BATCH];
  std::size_t held_ = 0;
};

// The doubled row from which on neither the upper nor the lower row of a
// mirrored pair lies on the canvas.
i64 first_unseen_row(const DrawCanvas& canvas, std::int32_t y0, std::int32_t h) {
  const i64 H = canvas.height();
  return std::max<i64>(i64{h} + 2 * i64{y0} + 1, 2 * H - 2 * i64{y0} - h);
}

bool refuse_large(DrawCanvas& canvas, std::int32_t w, std::int32_t h) {
  if (w <= MAX_CURVE_SIDE && h <= MAX_CURVE_SIDE) return false;
  canvas.refuse(ZudError::value(common::format(
      "curved shape too large to draw: a box side may not exceed {} pixels", MAX_CURVE_SIDE)));
  return true;
}

}  // namespace

// Flattened, so that the walk's state stays in registers between spans.
[[gnu::flatten]] void for_each_ellipse_span(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0,
                                            std::int32_t x1, std::int32_t y1, std::int32_t width,
                                            Ink ink) {
  const auto w = checked_sub(x1, x0), h = checked_sub(y1, y0);
  if (!w || !h || *w < 0 || *h < 0) return;
  if (canvas.width() == 0 || canvas.height() == 0) return;
  if (x1 < 0 || y1 < 0 || x0 >= i64{canvas.width()} || y0 >= i64{canvas.height()}) return;
  if (refuse_large(canvas, *w, *h)) return;
  EllipseState e(*w, *h, width);
  e.stop_at_row(first_unseen_row(canvas, y0, *h));
  // A row pair at a time: its rows and columns are mapped once for the
  // spans that share them, in the order next() gives the spans.
  SpanBatch out(canvas, x0, y0, *w, *h, ink);
  EllipseState::RowSpans r;
  while (e.next_row(r)) {
    if (const i64 up = out.row(-r.Y); up >= 0) {
      out.add(up, -r.ox, -r.ix);
      if (r.split) out.add(up, r.xs, r.ox);
    }
    if (r.Y == 0) continue;
    if (const i64 down = out.row(r.Y); down >= 0) {
      out.add(down, -r.ox, -r.ix);
      if (r.split) out.add(down, r.xs, r.ox);
    }
  }
  out.finish();
}

void for_each_clipped_ellipse_span(DrawCanvas& canvas, std::int32_t x0, std::int32_t y0,
                                   std::int32_t w, std::int32_t h, ClipEllipseState state,
                                   Ink ink) {
  if (w < 0 || h < 0 || canvas.width() == 0 || canvas.height() == 0) return;
  if (sat_add(x0, w) < 0 || sat_add(y0, h) < 0 || x0 >= i64{canvas.width()} ||
      y0 >= i64{canvas.height()})
    return;
  if (refuse_large(canvas, w, h)) return;
  state.ellipse().stop_at_row(first_unseen_row(canvas, y0, h));
  SpanBatch out(canvas, x0, y0, w, h, ink);
  Span s;
  while (state.next(s)) out.add(s);
  out.finish();
}

// ---- clip trees ------------------------------------------------------------------

void ClipNode::transpose() {
  std::visit(
      [](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, HalfPlane>) {
          std::swap(n.a, n.b);
        } else {
          n.first->transpose();
          n.second->transpose();
        }
      },
      node);
}

Intervals union_intervals(Intervals list) {
  std::sort(list.begin(), list.end());
  Intervals out;
  for (const auto& iv : list) {
    if (!out.empty() && iv.first <= sat_add(out.back().second, 1)) {
      out.back().second = std::max(out.back().second, iv.second);
    } else {
      out.push_back(iv);
    }
  }
  return out;
}

Intervals clip_intervals(const ClipNode* node, std::int32_t x_from, std::int32_t y,
                         std::int32_t x_to) {
  if (!node) return {{x_from, x_to}};
  constexpr double EPS = 1e-9;
  if (const auto* p = std::get_if<ClipNode::HalfPlane>(&node->node)) {
    const double t = p->b * static_cast<double>(y);
    auto f = [&](std::int32_t x) { return (p->a * x + t) + p->c; };
    if (std::fabs(p->a) < EPS) {
      if (t + p->c >= -EPS) return {{x_from, x_to}};
      return {};
    }
    const double r = -(t + p->c) / p->a;
    std::int32_t lo = x_from, hi = x_to;
    if (f(x_from) < EPS) lo = round_i32(std::fmax(static_cast<double>(x_from), r));
    if (f(x_to) < EPS) hi = round_i32(std::fmin(static_cast<double>(x_to), r));
    if (lo <= hi) return {{lo, hi}};
    return {};
  }
  if (const auto* n = std::get_if<ClipNode::Intersection>(&node->node)) {
    const Intervals l = clip_intervals(n->first.get(), x_from, y, x_to);
    const Intervals r = clip_intervals(n->second.get(), x_from, y, x_to);
    Intervals out;
    for (const auto& a : l)
      for (const auto& b : r) {
        const std::int32_t s = std::max(a.first, b.first), e = std::min(a.second, b.second);
        if (s <= e) out.emplace_back(s, e);
      }
    return union_intervals(std::move(out));
  }
  const auto& u = std::get<ClipNode::Union>(node->node);
  Intervals out = clip_intervals(u.first.get(), x_from, y, x_to);
  const Intervals r = clip_intervals(u.second.get(), x_from, y, x_to);
  out.insert(out.end(), r.begin(), r.end());
  return union_intervals(std::move(out));
}

bool ClipEllipseState::next(Span& out) {
  while (queue_.empty()) {
    Span s;
    if (!ellipse_.next(s)) return false;
    for (const auto& [a, b] : clip_intervals(clip_.get(), s.x_from, s.y, s.x_to))
      queue_.push_back({a, s.y, b});
  }
  out = queue_.front();
  queue_.pop_front();
  return true;
}

// ---- angles and builders -----------------------------------------------------------

AngleRange normalize_angles(float& s, float& e) {
  if (e - s >= 360.0f) return AngleRange::Full;
  if (s < 0) s = 360.0f - std::fmod(-s, 360.0f);
  s = std::fmod(s, 360.0f);
  const float ep = e < s ? 360.0f - std::fmod(s - e, 360.0f) : std::fmod(e - s, 360.0f);
  e = s + ep;
  if (e == s + 360.0f) return AngleRange::Full;
  if (e == s) return AngleRange::Empty;
  return AngleRange::Partial;
}

namespace {

std::int32_t sat_sum(std::int32_t w, std::int32_t h, int extra) {
  return sat_add(sat_add(w, h), extra);
}

}  // namespace

ClipEllipseState arc_clip_state(std::int32_t w, std::int32_t h, std::int32_t width, float s,
                                float e) {
  if (w < h) {
    ClipEllipseState t = arc_clip_state(h, w, width, 90.0f - e, 90.0f - s);
    t.ellipse() = EllipseState(w, h, width);
    if (t.clip()) t.clip()->transpose();
    return t;
  }
  EllipseState ellipse(w, h, width);
  if (e - s >= 360.0f) return {nullptr, std::move(ellipse)};
  normalize_angles(s, e);
  if (e == s + 360.0f) return {nullptr, std::move(ellipse)};
  const double sw = w, sh = h;
  const auto D = static_cast<double>((i64{w} + h) * (i64{w} - h));
  const double rs = static_cast<double>(s) * DEG, re = static_cast<double>(e) * DEG;
  auto S = [&] {
    return half_plane(-sw * std::sin(rs), sh * std::cos(rs),
                      std::sin(static_cast<double>(s) * PI / 90) * D * 0.5);
  };
  auto E = [&] {
    return half_plane(sw * std::sin(re), -sh * std::cos(re),
                      std::sin(static_cast<double>(e) * PI / 90) * (-D) * 0.5);
  };
  const float span = e - s;
  auto op = [&](std::unique_ptr<ClipNode> a, std::unique_ptr<ClipNode> b) {
    return span < 180.0f ? intersection(std::move(a), std::move(b)) : union_of(std::move(a), std::move(b));
  };
  std::unique_ptr<ClipNode> root;
  if (std::fmod(e, 180.0f) == 0.0f || std::fmod(s, 180.0f) == 0.0f) {
    root = op(S(), E());
  } else {
    const auto K = common::saturating_cast<std::int32_t>(std::trunc(s / 180.0f));
    const auto L = common::saturating_cast<std::int32_t>(std::trunc(e / 180.0f));
    auto Yp = [](std::int32_t n) { return half_plane(0, n % 2 == 0 ? 1 : -1, 0); };
    if ((i64{K} + L) % 2 != 0) {
      root = union_of(intersection(Yp(K), S()), intersection(Yp(L), E()));
    } else {
      const double g = (e < 180.0f || e > 540.0f) ? 1 : -1;
      root = op(op(S(), E()), half_plane(0, g, 0));
    }
  }
  return {std::move(root), std::move(ellipse)};
}

namespace {

struct Chord {
  double a, b, c;
};

Chord chord_plane(std::int32_t w, std::int32_t h, float s, float e) {
  const double sw = w, sh = h;
  const double rs = static_cast<double>(s) * DEG, re = static_cast<double>(e) * DEG;
  const double a = sh * std::sin(re) - sh * std::sin(rs);
  const double b = sw * std::cos(rs) - sw * std::cos(re);
  const double c = -(b * (sh * std::sin(rs)) + (sw * std::cos(rs)) * a);
  return {a, b, c};
}

}  // namespace

ClipEllipseState chord_clip_state(std::int32_t w, std::int32_t h, std::int32_t width, float s,
                                  float e) {
  const Chord k = chord_plane(w, h, s, e);
  return {half_plane(k.a, k.b, k.c), EllipseState(w, h, width)};
}

ClipEllipseState chord_line_clip_state(std::int32_t w, std::int32_t h, std::int32_t width,
                                       float s, float e) {
  const Chord k = chord_plane(w, h, s, e);
  const double far = -k.c + 2.0 * width * std::sqrt(k.a * k.a + k.b * k.b);
  return {intersection(half_plane(k.a, k.b, k.c), half_plane(-k.a, -k.b, far)),
          EllipseState(w, h, sat_sum(w, h, 1))};
}

ClipEllipseState pie_clip_state(std::int32_t w, std::int32_t h, std::int32_t width, float s,
                                float e) {
  const double sw = w, sh = h;
  const double rs = static_cast<double>(s) * DEG, re = static_cast<double>(e) * DEG;
  auto S = half_plane(-sh * std::sin(rs), sw * std::cos(rs), 0);
  auto T = half_plane(sh * std::sin(re), -sw * std::cos(re), 0);
  const float span = e - s;
  std::unique_ptr<ClipNode> root;
  if (span < 90.0f) {
    root = intersection(intersection(std::move(S), std::move(T)),
                        half_plane((sw * std::cos(rs) + sw * std::cos(re)) * 0.5,
                                   (sh * std::sin(rs) + sh * std::sin(re)) * 0.5, 0));
  } else if (span < 180.0f) {
    root = intersection(std::move(S), std::move(T));
  } else {
    root = union_of(std::move(S), std::move(T));
  }
  return {std::move(root), EllipseState(w, h, width)};
}

ClipEllipseState pie_side_clip_state(std::int32_t w, std::int32_t h, std::int32_t width,
                                     float angle) {
  const double r = static_cast<double>(angle) * DEG;
  const double u = static_cast<double>(w) * std::cos(r), v = static_cast<double>(h) * std::sin(r);
  const double d = std::sqrt(u * u + v * v) * width;
  return {intersection(intersection(half_plane(-v, u, d), half_plane(v, -u, d)), half_plane(u, v, 0)),
          EllipseState(w, h, sat_sum(w, h, 1))};
}

}  // namespace quarne::draw
