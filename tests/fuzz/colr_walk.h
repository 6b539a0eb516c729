// Shared by the colour-table tests and the fuzz harness: a walk of a paint
// graph that describes every record as one line, without recursion.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "gastrel/api/colr.h"

namespace colr_walk {

using gastrel::api::ColorLine;
using gastrel::api::ColrV1Paint;
namespace paint = gastrel::api::paint;

inline std::string line_text(const gastrel::api::ColorLineRef& l) {
  if (!l) return "line(none)";
  std::string s = "line(" + std::to_string(l->extend) + (l->variable ? ",var" : "");
  for (const auto& st : l->stops) {
    s += ";" + std::to_string(st.stop_offset) + "," + std::to_string(st.palette_index) + "," +
         std::to_string(st.alpha);
    if (st.has_variation) s += ",v" + std::to_string(st.var_index_base);
  }
  return s + ")";
}

template <class... T>
std::string nums(T... v) {
  std::string s;
  ((s += " " + std::to_string(v)), ...);
  return s;
}

// One record's own fields as text; its children, in order, go to `kids`.
inline std::string describe(const ColrV1Paint& p, std::vector<const ColrV1Paint*>& kids) {
  auto kid = [&](const gastrel::api::PaintRef& r) { kids.push_back(r.get()); };
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, paint::Unsupported>) return "Unsupported" + nums(v.format);
        else if constexpr (std::is_same_v<V, paint::IncompleteComposite>) {
          kid(v.source);
          return "IncompleteComposite" + nums(v.mode);
        } else if constexpr (std::is_same_v<V, paint::IncompleteWithChild>) {
          kid(v.child);
          return "IncompleteWithChild" + nums(v.format);
        } else if constexpr (std::is_same_v<V, paint::IncompleteGradient>) {
          return "IncompleteGradient" + nums(v.format) + " " + line_text(v.line);
        } else if constexpr (std::is_same_v<V, paint::IncompleteSkew>) {
          kid(v.child);
          return "IncompleteSkew" + nums(v.format);
        } else if constexpr (std::is_same_v<V, paint::ColrLayers>) {
          for (const auto& l : v.layers()) kid(l);
          return "ColrLayers" + nums(v.count);
        } else if constexpr (std::is_same_v<V, paint::Solid>) return "Solid" + nums(v.palette_index, v.alpha);
        else if constexpr (std::is_same_v<V, paint::Glyph>) {
          kid(v.child);
          return "Glyph" + nums(v.glyph);
        } else if constexpr (std::is_same_v<V, paint::ColrGlyph>) return "ColrGlyph" + nums(v.glyph);
        else if constexpr (std::is_same_v<V, paint::LinearGradient>) {
          return "LinearGradient" + nums(v.x0, v.y0, v.x1, v.y1, v.x2, v.y2) +
                 (v.var_index_base ? " v" + std::to_string(*v.var_index_base) : "") + " " + line_text(v.line);
        } else if constexpr (std::is_same_v<V, paint::RadialGradient>) {
          return "RadialGradient" + nums(v.x0, v.y0, v.r0, v.x1, v.y1, v.r1) + " " + line_text(v.line);
        } else if constexpr (std::is_same_v<V, paint::SweepGradient>) {
          return "SweepGradient" + nums(v.center_x, v.center_y, v.start_angle, v.end_angle) + " " +
                 line_text(v.line);
        } else if constexpr (std::is_same_v<V, paint::Transform>) {
          kid(v.child);
          return "Transform" + nums(v.xx, v.yx, v.xy, v.yy, v.dx, v.dy);
        } else if constexpr (std::is_same_v<V, paint::Translate>) {
          kid(v.child);
          return "Translate" + nums(v.dx, v.dy);
        } else if constexpr (std::is_same_v<V, paint::Scale>) {
          kid(v.child);
          return "Scale" + nums(v.scale_x, v.scale_y, v.center_x, v.center_y);
        } else if constexpr (std::is_same_v<V, paint::Rotate>) {
          kid(v.child);
          return "Rotate" + nums(v.angle, v.center_x, v.center_y);
        } else if constexpr (std::is_same_v<V, paint::Skew>) {
          kid(v.child);
          return "Skew" + nums(v.x_angle, v.y_angle, v.center_x, v.center_y);
        } else {
          kid(v.source);
          kid(v.backdrop);
          return "Composite" + nums(v.mode);
        }
      },
      p.value);
}

// Depth-first lines "indent + description"; visit sees each record once
// per path, so only use it on graphs without heavy sharing.
inline std::vector<std::string> expand(const ColrV1Paint& root) {
  std::vector<std::string> out;
  std::vector<std::pair<const ColrV1Paint*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [p, depth] = stack.back();
    stack.pop_back();
    std::vector<const ColrV1Paint*> kids;
    out.push_back(std::string(2 * depth, ' ') + describe(*p, kids));
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, depth + 1});
  }
  return out;
}

// Whether two graphs are equal record by record, walking pairs of records
// and skipping pairs already compared (shared structure stays linear).
inline bool same_graph(const ColrV1Paint& a, const ColrV1Paint& b) {
  std::vector<std::pair<const ColrV1Paint*, const ColrV1Paint*>> stack{{&a, &b}};
  std::set<std::pair<const ColrV1Paint*, const ColrV1Paint*>> done;
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (x == y) continue;
    if (!x || !y) return false;
    if (!done.insert({x, y}).second) continue;
    std::vector<const ColrV1Paint*> kx, ky;
    if (describe(*x, kx) != describe(*y, ky) || kx.size() != ky.size()) return false;
    for (std::size_t i = 0; i < kx.size(); ++i) stack.push_back({kx[i], ky[i]});
  }
  return true;
}

}  // namespace colr_walk
