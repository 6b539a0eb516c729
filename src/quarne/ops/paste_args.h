// Small conversions the paste and alpha-composite callers share: colour
// components, coordinates and the texts of their errors.
#pragma once
#include <cstdint>
#include <string_view>

#include "quarne/error.h"
#include "quarne/mode.h"

namespace quarne::ops::paste {

// The TypeError for a colour of the wrong shape for the destination mode.
ZudError invalid_component_error(Mode mode);
// A component as a byte, else TypeError "im must be Image or color".
Result<std::uint8_t> byte_color(std::int64_t value);
// A coordinate as signed 32 bits, else the OverflowError of its side.
Result<std::int32_t> coordinate(std::int64_t value);
// OverflowError "signed integer is greater than maximum".
ZudError coordinate_overflow();

}  // namespace quarne::ops::paste
