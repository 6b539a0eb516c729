/*
 * Narrows integer paste arguments to bytes and 32-bit coordinates, failing instead of wrapping,
 * and picks the error text for a bad colour component from the destination mode.
 */
#include "quarne/ops/paste_args.h"

#include <limits>

namespace quarne::ops::paste {

ZudError invalid_component_error(Mode mode) {
  // F has to be tested before the band count, since it is a single-band mode too and would get the
  // other text.
  if (mode == Mode::F) return ZudError::type("must be real number, not tuple");
  if (mode_bands(mode) == 1) return ZudError::type("color must be int or single-element tuple");
  if (mode_in(mode, {Mode::LA, Mode::PA}))
    return ZudError::type("color must be int, or tuple of one or two elements");
  return ZudError::type("color must be int, or tuple of one, three or four elements");
}

Result<std::uint8_t> byte_color(std::int64_t value) {
  if (value < 0 || value > 255) return fail(ZudError::type("im must be Image or color"));
  return static_cast<std::uint8_t>(value);
}

Result<std::int32_t> coordinate(std::int64_t value) {
  // Checked before the cast, which would turn 2147483648 into -2147483648.
  if (value > std::numeric_limits<std::int32_t>::max()) return fail(coordinate_overflow());
  if (value < std::numeric_limits<std::int32_t>::min())
    return fail(ZudError::overflow("signed integer is less than minimum"));
  return static_cast<std::int32_t>(value);
}

ZudError coordinate_overflow() {
  return ZudError::overflow("signed integer is greater than maximum");
}

}  // namespace quarne::ops::paste
