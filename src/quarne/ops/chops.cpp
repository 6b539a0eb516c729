/*
 * Decides from the modes alone whether two images may enter a channel operation together.
 */
#include "quarne/ops/chops.h"

#include <string>

namespace quarne::ops::chops {

namespace {

ZudError wrong_mode() { return ZudError::value("image has wrong mode"); }

}  // namespace

std::optional<std::uint8_t> binary_mode_class(Mode mode) {
  // These are refused before bands are counted; otherwise "I" or "F" would share class 1 with "L".
  if (mode_in(mode, {Mode::I, Mode::F, Mode::LAB}) || mode_i16(mode)) return std::nullopt;
  return mode_bands(mode);
}

Result<void> validate_binary_operands(const Image& image1, const Image& image2) {
  auto m1 = image1.mode();
  if (!m1) return fail(std::move(m1.error()));
  auto m2 = image2.mode();
  if (!m2) return fail(std::move(m2.error()));
  const auto c1 = binary_mode_class(*m1);
  if (!c1) return fail(wrong_mode());
  const auto c2 = binary_mode_class(*m2);
  // The order of the operands shows in the error: "F" with "L" is a wrong mode, while "L" with "F"
  // is a mismatch.
  if (!c2 || *c1 != *c2) return fail(ZudError::value("images do not match"));
  return {};
}

Result<void> validate_logical_operands(const Image& image1, const Image& image2) {
  auto m1 = image1.mode();
  if (!m1) return fail(std::move(m1.error()));
  if (*m1 != Mode::One) return fail(wrong_mode());
  auto m2 = image2.mode();
  if (!m2) return fail(std::move(m2.error()));
  if (*m2 != Mode::One) return fail(wrong_mode());
  return {};
}

}  // namespace quarne::ops::chops
