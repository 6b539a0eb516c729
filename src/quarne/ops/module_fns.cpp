/*
 * Records a blend of two images, checks merge and gradient arguments, and holds a radial gradient
 * table filled at compile time. A blend passes three gates in order: both images are asked for
 * size and mode, their modes must share one BlendClass, then their sizes must be equal. No pixels
 * are mixed here; a request that passes becomes a BlendModule on image1's chain.
 */
#include "quarne/ops/module_fns.h"

#include <cmath>
#include <memory>
#include <optional>

#include "quarne/image/call_order.h"
#include "quarne/image/image_mode.h"

namespace quarne::ops::module_fns {

namespace {

enum class BlendClass : std::uint8_t { Grey, GreyAlpha, Three, Four };

std::optional<BlendClass> blend_class(Mode m) {
  if (m == Mode::L) return BlendClass::Grey;
  if (mode_in(m, {Mode::LA, Mode::La})) return BlendClass::GreyAlpha;
  if (mode_in(m, {Mode::RGB, Mode::LAB, Mode::HSV, Mode::YCbCr})) return BlendClass::Three;
  if (mode_in(m, {Mode::RGBA, Mode::CMYK, Mode::RGBa, Mode::RGBX})) return BlendClass::Four;
  return std::nullopt;
}

constexpr std::array<std::uint8_t, 65536> make_radial() {
  std::array<std::uint8_t, 65536> t{};
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      // The centre (128, 128) gives 0 and (128, 0) gives sqrt(32768), stored as 181. Corner (0, 0)
      // gives 256, which no byte can hold, hence the cap at 255.
      const double d = std::sqrt(2.0 * ((x - 128) * (x - 128) + (y - 128) * (y - 128)));
      t[y * 256 + x] = d >= 255.0 ? 255 : static_cast<std::uint8_t>(d);
    }
  return t;
}

}  // namespace

constinit const std::array<std::uint8_t, 65536> RADIAL_GRADIENT_L_TEMPLATE = make_radial();

Result<Image> blend(const Image& image1, const Image& image2, double alpha) {
  if (auto r = ask_in_call_order({{.image = &image1, .size = true, .mode = true},
                                  {.image = &image2, .size = true, .mode = true}});
      !r)
    return fail(std::move(r.error()));
  auto m1 = image1.mode();
  if (!m1) return fail(std::move(m1.error()));
  auto m2 = image2.mode();
  if (!m2) return fail(std::move(m2.error()));
  const auto c1 = blend_class(*m1);
  if (!c1) return fail(ZudError::value("image has wrong mode"));
  if (blend_class(*m2) != c1) {
    if (mode_in(*m2, {Mode::One, Mode::P, Mode::PA})) return fail(ZudError::value("image has wrong mode"));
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
  const std::optional<Mode> m = mode_from_text(mode);
  if (!m) return fail(ZudError::make(ZudError::Kind::KeyError, std::string(mode)));
  if (mode_bands(*m) != bands) return fail(ZudError::value("wrong number of bands"));
  return {};
}

Result<std::uint8_t> parse_gradient_mode(std::string_view text) {
  const std::optional<Mode> mode = mode_from_text(text);
  if (mode_in(mode, {Mode::L, Mode::P})) return 0;
  if (mode == Mode::One) return 1;
  if (mode == Mode::I) return 2;
  if (mode == Mode::F) return 3;
  return fail(ZudError::value("image has wrong mode"));
}

}  // namespace quarne::ops::module_fns
