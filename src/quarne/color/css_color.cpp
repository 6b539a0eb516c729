#include "quarne/color/css_color.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace quarne::color::css {

namespace {

constexpr NamedColor NAMES[] = {
    {"aliceblue", 240, 248, 255},
    {"antiquewhite", 250, 235, 215},
    {"aqua", 0, 255, 255},
    {"aquamarine", 127, 255, 212},
    {"azure", 240, 255, 255},
    {"beige", 245, 245, 220},
    {"bisque", 255, 228, 196},
    {"black", 0, 0, 0},
    {"blanchedalmond", 255, 235, 205},
    {"blue", 0, 0, 255},
    {"blueviolet", 138, 43, 226},
    {"brown", 165, 42, 42},
    {"burlywood", 222, 184, 135},
    {"cadetblue", 95, 158, 160},
    {"chartreuse", 127, 255, 0},
    {"chocolate", 210, 105, 30},
    {"coral", 255, 127, 80},
    {"cornflowerblue", 100, 149, 237},
    {"cornsilk", 255, 248, 220},
    {"crimson", 220, 20, 60},
    {"cyan", 0, 255, 255},
    {"darkblue", 0, 0, 139},
    {"darkcyan", 0, 139, 139},
    {"darkgoldenrod", 184, 134, 11},
    {"darkgray", 169, 169, 169},
    {"darkgreen", 0, 100, 0},
    {"darkgrey", 169, 169, 169},
    {"darkkhaki", 189, 183, 107},
    {"darkmagenta", 139, 0, 139},
    {"darkolivegreen", 85, 107, 47},
    {"darkorange", 255, 140, 0},
    {"darkorchid", 153, 50, 204},
    {"darkred", 139, 0, 0},
    {"darksalmon", 233, 150, 122},
    {"darkseagreen", 143, 188, 143},
    {"darkslateblue", 72, 61, 139},
    {"darkslategray", 47, 79, 79},
    {"darkslategrey", 47, 79, 79},
    {"darkturquoise", 0, 206, 209},
    {"darkviolet", 148, 0, 211},
    {"deeppink", 255, 20, 147},
    {"deepskyblue", 0, 191, 255},
    {"dimgray", 105, 105, 105},
    {"dimgrey", 105, 105, 105},
    {"dodgerblue", 30, 144, 255},
    {"firebrick", 178, 34, 34},
    {"floralwhite", 255, 250, 240},
    {"forestgreen", 34, 139, 34},
    {"fuchsia", 255, 0, 255},
    {"gainsboro", 220, 220, 220},
    {"ghostwhite", 248, 248, 255},
    {"gold", 255, 215, 0},
    {"goldenrod", 218, 165, 32},
    {"gray", 128, 128, 128},
    {"green", 0, 128, 0},
    {"greenyellow", 173, 255, 47},
    {"grey", 128, 128, 128},
    {"honeydew", 240, 255, 240},
    {"hotpink", 255, 105, 180},
    {"indianred", 205, 92, 92},
    {"indigo", 75, 0, 130},
    {"ivory", 255, 255, 240},
    {"khaki", 240, 230, 140},
    {"lavender", 230, 230, 250},
    {"lavenderblush", 255, 240, 245},
    {"lawngreen", 124, 252, 0},
    {"lemonchiffon", 255, 250, 205},
    {"lightblue", 173, 216, 230},
    {"lightcoral", 240, 128, 128},
    {"lightcyan", 224, 255, 255},
    {"lightgoldenrodyellow", 250, 250, 210},
    {"lightgray", 211, 211, 211},
    {"lightgreen", 144, 238, 144},
    {"lightgrey", 211, 211, 211},
    {"lightpink", 255, 182, 193},
    {"lightsalmon", 255, 160, 122},
    {"lightseagreen", 32, 178, 170},
    {"lightskyblue", 135, 206, 250},
    {"lightslategray", 119, 136, 153},
    {"lightslategrey", 119, 136, 153},
    {"lightsteelblue", 176, 196, 222},
    {"lightyellow", 255, 255, 224},
    {"lime", 0, 255, 0},
    {"limegreen", 50, 205, 50},
    {"linen", 250, 240, 230},
    {"magenta", 255, 0, 255},
    {"maroon", 128, 0, 0},
    {"mediumaquamarine", 102, 205, 170},
    {"mediumblue", 0, 0, 205},
    {"mediumorchid", 186, 85, 211},
    {"mediumpurple", 147, 112, 219},
    {"mediumseagreen", 60, 179, 113},
    {"mediumslateblue", 123, 104, 238},
    {"mediumspringgreen", 0, 250, 154},
    {"mediumturquoise", 72, 209, 204},
    {"mediumvioletred", 199, 21, 133},
    {"midnightblue", 25, 25, 112},
    {"mintcream", 245, 255, 250},
    {"mistyrose", 255, 228, 225},
    {"moccasin", 255, 228, 181},
    {"navajowhite", 255, 222, 173},
    {"navy", 0, 0, 128},
    {"oldlace", 253, 245, 230},
    {"olive", 128, 128, 0},
    {"olivedrab", 107, 142, 35},
    {"orange", 255, 165, 0},
    {"orangered", 255, 69, 0},
    {"orchid", 218, 112, 214},
    {"palegoldenrod", 238, 232, 170},
    {"palegreen", 152, 251, 152},
    {"paleturquoise", 175, 238, 238},
    {"palevioletred", 219, 112, 147},
    {"papayawhip", 255, 239, 213},
    {"peachpuff", 255, 218, 185},
    {"peru", 205, 133, 63},
    {"pink", 255, 192, 203},
    {"plum", 221, 160, 221},
    {"powderblue", 176, 224, 230},
    {"purple", 128, 0, 128},
    {"rebeccapurple", 102, 51, 153},
    {"red", 255, 0, 0},
    {"rosybrown", 188, 143, 143},
    {"royalblue", 65, 105, 225},
    {"saddlebrown", 139, 69, 19},
    {"salmon", 250, 128, 114},
    {"sandybrown", 244, 164, 96},
    {"seagreen", 46, 139, 87},
    {"seashell", 255, 245, 238},
    {"sienna", 160, 82, 45},
    {"silver", 192, 192, 192},
    {"skyblue", 135, 206, 235},
    {"slateblue", 106, 90, 205},
    {"slategray", 112, 128, 144},
    {"slategrey", 112, 128, 144},
    {"snow", 255, 250, 250},
    {"springgreen", 0, 255, 127},
    {"steelblue", 70, 130, 180},
    {"tan", 210, 180, 140},
    {"teal", 0, 128, 128},
    {"thistle", 216, 191, 216},
    {"tomato", 255, 99, 71},
    {"turquoise", 64, 224, 208},
    {"violet", 238, 130, 238},
    {"wheat", 245, 222, 179},
    {"white", 255, 255, 255},
    {"whitesmoke", 245, 245, 245},
    {"yellow", 255, 255, 0},
    {"yellowgreen", 154, 205, 50},
};
static_assert(std::size(NAMES) == 148);

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A CSS number: [+-]? (digits [. digits] | . digits) ([eE] [+-]? digits)?,
// then its unit (possibly empty). Nothing when s does not start with one.
struct Dimension {
  double value;
  std::string_view unit;
};
std::optional<Dimension> dimension(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t int_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  bool digits = i > int_start;
  if (i < s.size() && s[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == frac_start) return std::nullopt;
    digits = true;
  }
  if (!digits) return std::nullopt;
  if (i < s.size() && s[i] == 'e') {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t exp_start = j;
    while (j < s.size() && is_digit(s[j])) ++j;
    if (j > exp_start) i = j;
  }
  // from_chars takes no leading '+'.
  const std::size_t skip = s[0] == '+' ? 1 : 0;
  double v = 0;
  const auto r = std::from_chars(s.data() + skip, s.data() + i, v);
  if (r.ec == std::errc::result_out_of_range) v = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  else if (r.ec != std::errc() || r.ptr != s.data() + i) return std::nullopt;
  return Dimension{v, s.substr(i)};
}

double clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

// A colour channel or alpha: a number over `scale` or a percentage.
std::optional<double> unit_value(std::string_view tok, double scale) {
  auto d = dimension(tok);
  if (!d) return std::nullopt;
  if (d->unit.empty()) return clamp01(d->value / scale);
  if (d->unit == "%") return clamp01(d->value / 100);
  return std::nullopt;
}

// Degrees of a hue: a number or an angle.
std::optional<double> hue_degrees(std::string_view tok) {
  auto d = dimension(tok);
  if (!d) return std::nullopt;
  if (d->unit.empty() || d->unit == "deg") return d->value;
  if (d->unit == "rad") return d->value * 180 / 3.14159265358979323846;
  if (d->unit == "grad") return d->value * 0.9;
  if (d->unit == "turn") return d->value * 360;
  return std::nullopt;
}

std::optional<double> percentage(std::string_view tok) {
  auto d = dimension(tok);
  if (!d || d->unit != "%") return std::nullopt;
  return clamp01(d->value / 100);
}

// The arguments of a function: three or four comma-separated, or three
// space-separated with an optional "/ alpha".
std::optional<std::vector<std::string_view>> arguments(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.find(',') != std::string_view::npos) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = s.find(',', start);
      out.push_back(trim(s.substr(start, comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (out.size() < 3 || out.size() > 4) return std::nullopt;
  } else {
    bool slash = false;
    std::size_t i = 0;
    while (i < s.size()) {
      if (is_space(s[i])) { ++i; continue; }
      if (s[i] == '/') {
        if (slash || out.size() != 3) return std::nullopt;
        slash = true;
        ++i;
        continue;
      }
      const std::size_t start = i;
      while (i < s.size() && !is_space(s[i]) && s[i] != '/') ++i;
      out.push_back(s.substr(start, i - start));
    }
    if (out.size() != (slash ? 4u : 3u)) return std::nullopt;
  }
  for (auto a : out)
    if (a.empty()) return std::nullopt;
  return out;
}

// CSS hsl to rgb, every value in 0..1 except the hue in degrees.
std::array<double, 3> hsl_to_rgb(double hue, double s, double l) {
  hue = std::fmod(hue, 360.0);
  if (hue < 0) hue += 360;
  const double a = s * std::min(l, 1 - l);
  std::array<double, 3> out{};
  const double ns[3] = {0, 8, 4};
  for (int c = 0; c < 3; ++c) {
    const double k = std::fmod(ns[c] + hue / 30, 12.0);
    out[c] = l - a * std::max(-1.0, std::min({k - 3, 9 - k, 1.0}));
  }
  return out;
}

std::optional<std::array<float, 4>> functional(std::string_view name, std::string_view body) {
  auto args = arguments(body);
  if (!args) return std::nullopt;
  const auto& a = *args;
  double alpha = 1;
  if (a.size() == 4) {
    auto v = unit_value(a[3], 1);
    if (!v) return std::nullopt;
    alpha = *v;
  }
  std::array<double, 3> rgb{};
  if (name == "rgb" || name == "rgba") {
    for (int c = 0; c < 3; ++c) {
      auto v = unit_value(a[c], 255);
      if (!v) return std::nullopt;
      rgb[c] = *v;
    }
  } else {
    auto h = hue_degrees(a[0]);
    auto s = percentage(a[1]);
    auto l = percentage(a[2]);
    if (!h || !s || !l || !std::isfinite(*h)) return std::nullopt;
    rgb = hsl_to_rgb(*h, *s, *l);
  }
  return std::array<float, 4>{static_cast<float>(rgb[0]), static_cast<float>(rgb[1]),
                              static_cast<float>(rgb[2]), static_cast<float>(alpha)};
}

std::optional<std::array<float, 4>> hex(std::string_view digits) {
  const std::size_t n = digits.size();
  if (n != 3 && n != 4 && n != 6 && n != 8) return std::nullopt;
  const std::size_t width = n <= 4 ? 1 : 2;
  std::array<float, 4> out{0, 0, 0, 1};
  for (std::size_t c = 0; c < n / width; ++c) {
    int v = 0;
    for (std::size_t k = 0; k < width; ++k) {
      const int d = hex_value(digits[c * width + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    if (width == 1) v *= 17;
    out[c] = static_cast<float>(v / 255.0);
  }
  return out;
}

}  // namespace

std::span<const NamedColor> named_colors() { return NAMES; }

std::optional<std::array<float, 4>> parse_css_color(std::string_view text) {
  std::string s(trim(text));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s.empty()) return std::nullopt;
  if (s[0] == '#') return hex(std::string_view(s).substr(1));
  if (const std::size_t open = s.find('('); open != std::string::npos) {
    if (s.back() != ')') return std::nullopt;
    const std::string_view name = std::string_view(s).substr(0, open);
    if (name != "rgb" && name != "rgba" && name != "hsl" && name != "hsla") return std::nullopt;
    return functional(name, std::string_view(s).substr(open + 1, s.size() - open - 2));
  }
  const auto by_name = [](const NamedColor& n, const std::string& v) { return n.name < v; };
  const auto it = std::lower_bound(std::begin(NAMES), std::end(NAMES), s, by_name);
  if (it == std::end(NAMES) || it->name != s) return std::nullopt;
  return std::array<float, 4>{static_cast<float>(it->r / 255.0), static_cast<float>(it->g / 255.0),
                              static_cast<float>(it->b / 255.0), 1.0f};
}

}  // namespace quarne::color::css
