#include "quarne/color/color_string.h"

#include <cmath>
#include <string>
#include <vector>

#include "common/checked.h"
#include "common/format.h"
#include "quarne/color/css_color.h"

namespace quarne::color {

namespace {

// UTF-8 forms of the characters with the Unicode White_Space property.
constexpr std::string_view WHITE_SPACE[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
    "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// Byte length of the white-space character s starts (or ends) with, else 0.
std::size_t space_at_start(std::string_view s) {
  for (auto w : WHITE_SPACE)
    if (s.starts_with(w)) return w.size();
  return 0;
}
std::size_t space_at_end(std::string_view s) {
  for (auto w : WHITE_SPACE)
    if (s.ends_with(w)) return w.size();
  return 0;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
bool all_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The trimmed comma-separated pieces between `prefix` and the final ")".
std::vector<std::string_view> pieces(std::string_view lower, std::size_t prefix) {
  const std::string_view inner = lower.substr(prefix, lower.size() - prefix - 1);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = inner.find(',', start);
    out.push_back(strip_white_space(inner.substr(start, comma - start)));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Digits as a signed 32-bit value; nothing when they do not fit.
std::optional<std::int32_t> digits_i32(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

ZudError unknown(std::string_view lower) {
  return ZudError::value(common::format("unknown color specifier: '{}'", lower));
}

std::array<std::int32_t, 4> widen(const std::array<std::uint8_t, 4>& c) {
  return {c[0], c[1], c[2], c[3]};
}

// "rgb(" with three digit pieces, all or none of them percentages.
Result<std::array<std::int32_t, 4>> unclamped_rgb(std::string_view lower) {
  if (!lower.ends_with(')')) return fail(unknown(lower));
  const auto p = pieces(lower, 4);
  if (p.size() != 3) return fail(unknown(lower));
  std::array<std::int32_t, 4> out{0, 0, 0, 255};
  int percents = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view s = p[i];
    const bool percent = s.ends_with('%');
    if (percent) s.remove_suffix(1);
    const auto v = digits_i32(s);
    if (!v) return fail(unknown(lower));
    out[i] = percent ? common::saturating_cast<std::int32_t>(*v * 255.0 / 100.0 + 0.5) : *v;
    percents += percent;
  }
  if (percents != 0 && percents != 3) return fail(unknown(lower));
  return out;
}

Result<std::array<std::int32_t, 4>> unclamped_rgba(std::string_view lower) {
  if (lower.size() <= 5 || !lower.ends_with(')')) return fail(unknown(lower));
  const auto p = pieces(lower, 5);
  if (p.size() != 4) return fail(unknown(lower));
  std::array<std::int32_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto v = digits_i32(p[i]);
    if (!v) return fail(unknown(lower));
    out[i] = *v;
  }
  return out;
}

}  // namespace

std::string_view strip_white_space(std::string_view s) {
  while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_end(s)) s.remove_suffix(n);
  return s;
}

bool legacy_rgb_components_valid(std::string_view lower) {
  if (!lower.starts_with("rgb(") || lower.size() == 4 || !lower.ends_with(')')) return false;
  const auto p = pieces(lower, 4);
  if (p.size() != 3) return false;
  for (std::string_view s : p) {
    if (s.ends_with('%')) s.remove_suffix(1);
    if (!all_digits(s)) return false;
  }
  return true;
}

Result<std::array<std::uint8_t, 4>> parse_color_str(std::string_view text) {
  if (text.size() > MAX_COLOR_TEXT) return fail(ZudError::value("color specifier is too long"));
  const std::string lower = ascii_lower(text);
  if (!lower.empty()) {
    if (space_at_start(lower) || space_at_end(lower)) return fail(unknown(lower));
    if (lower.starts_with("rgba(") && lower.size() > 5 && lower.ends_with(')')) {
      const auto p = pieces(lower, 5);
      bool ok = p.size() == 4;
      std::array<std::uint8_t, 4> out{};
      for (std::size_t i = 0; ok && i < 4; ++i) {
        const auto v = digits_i32(p[i]);
        ok = v && *v <= 255;
        if (ok) out[i] = static_cast<std::uint8_t>(*v);
      }
      if (ok) return out;
    }
    if (lower.starts_with("rgba(")) return fail(unknown(lower));
    if (lower.starts_with("rgb(") && !legacy_rgb_components_valid(lower))
      return fail(unknown(lower));
    const std::size_t n = lower.size();
    const bool bare_hex = lower[0] != '#' && (n == 3 || n == 4 || n == 6 || n == 8) && all_hex(lower);
    if (lower == "transparent" || lower == "currentcolor" || bare_hex) return fail(unknown(lower));
  }
  const auto c = css::parse_css_color(text);
  if (!c) return fail(unknown(lower));
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const float v = std::fmin(std::fmax((*c)[i] * 255.0f + 0.5f, 0.0f), 255.0f);
    out[i] = std::isnan(v) ? 0 : static_cast<std::uint8_t>(v);
  }
  return out;
}

Result<std::array<std::int32_t, 4>> parse_color_str_unclamped(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower.size() < 4 || (lower.size() == 4 && lower != "rgb(")) {
    auto c = parse_color_str(text);
    if (!c) return fail(std::move(c.error()));
    return widen(*c);
  }
  if (lower == "rgb(") return fail(unknown(lower));
  if (lower.starts_with("rgb(")) return unclamped_rgb(lower);
  if (lower.starts_with("rgba(")) return unclamped_rgba(lower);
  if (lower.starts_with("hsla(")) return fail(unknown(lower));
  auto c = parse_color_str(text);
  if (!c) return fail(std::move(c.error()));
  return widen(*c);
}

}  // namespace quarne::color
