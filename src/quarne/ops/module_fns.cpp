#include "quarne/ops/module_fns.h"

#include <cmath>
#include <memory>
#include <optional>

namespace quarne::ops::module_fns {

namespace {

enum class BlendClass : std::uint8_t { Grey, GreyAlpha, Three, Four };

std::optional<BlendClass> blend_class(std::string_view m) {
  if (m == "L") return BlendClass::Grey;
  if (m == "LA" || m == "La") return BlendClass::GreyAlpha;
  if (m == "RGB" || m == "LAB" || m == "HSV" || m == "YCbCr") return BlendClass::Three;
  if (m == "RGBA" || m == "CMYK" || m == "RGBa" || m == "RGBX") return BlendClass::Four;
  return std::nullopt;
}

struct MergeShape {
  std::string_view mode;
  std::uint32_t bands;
};
constexpr MergeShape MERGE_SHAPES[] = {
    {"1", 1},   {"F", 1},    {"I", 1},    {"L", 1},     {"P", 1},     {"I;16", 1},
    {"I;16L", 1}, {"I;16B", 1}, {"I;16N", 1}, {"LA", 2},  {"La", 2},    {"PA", 2},
    {"RGB", 3}, {"HSV", 3},  {"LAB", 3},  {"YCbCr", 3}, {"RGBA", 4},  {"RGBX", 4},
    {"RGBa", 4}, {"CMYK", 4},
};

constexpr std::array<std::uint8_t, 65536> make_radial() {
  std::array<std::uint8_t, 65536> t{};
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      const double d = std::sqrt(2.0 * ((x - 128) * (x - 128) + (y - 128) * (y - 128)));
      t[y * 256 + x] = d >= 255.0 ? 255 : static_cast<std::uint8_t>(d);
    }
  return t;
}

}  // namespace

constinit const std::array<std::uint8_t, 65536> RADIAL_GRADIENT_L_TEMPLATE = make_radial();

Result<Image> blend(const Image& image1, const Image& image2, double alpha) {
  auto m1 = image1.mode();
  if (!m1) return fail(std::move(m1.error()));
  auto m2 = image2.mode();
  if (!m2) return fail(std::move(m2.error()));
  const auto c1 = blend_class(*m1);
  if (!c1) return fail(ZudError::value("image has wrong mode"));
  if (blend_class(*m2) != c1) {
    if (*m2 == "1" || *m2 == "P" || *m2 == "PA") return fail(ZudError::value("image has wrong mode"));
    return fail(ZudError::value("images do not match"));
  }
  auto s1 = image1.size();
  if (!s1) return fail(std::move(s1.error()));
  auto s2 = image2.size();
  if (!s2) return fail(std::move(s2.error()));
  if (*s1 != *s2) return fail(ZudError::value("images do not match"));
  return image1.push_op(
      op::BlendModule{.alpha = alpha, .image = std::make_shared<const Image>(image2.clone())});
}

Result<void> validate_merge_shape(std::string_view mode, std::uint32_t bands) {
  for (const MergeShape& s : MERGE_SHAPES)
    if (s.mode == mode) {
      if (s.bands != bands) return fail(ZudError::value("wrong number of bands"));
      return {};
    }
  return fail(ZudError::make(ZudError::Kind::KeyError, std::string(mode)));
}

Result<std::uint8_t> parse_gradient_mode(std::string_view mode) {
  if (mode == "L" || mode == "P") return 0;
  if (mode == "1") return 1;
  if (mode == "I") return 2;
  if (mode == "F") return 3;
  return fail(ZudError::value("image has wrong mode"));
}

}  // namespace quarne::ops::module_fns
