// The paste front: checks a paste request and records it as one Paste on the
// receiving image's chain. Colour sources become a solid image at once, so a
// recorded Paste always carries a source image.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "quarne/error.h"
#include "quarne/image/image.h"
#include "quarne/mode.h"

namespace quarne::ops {

// Colour sources; a "Bytes" form holds components 0..255, an "Ints" form at
// least one component outside that range.
struct PasteByte { std::uint8_t v; };
struct PasteBytes2 { std::array<std::uint8_t, 2> v; };
struct PasteBytes3 { std::array<std::uint8_t, 3> v; };
struct PasteBytes4 { std::array<std::uint8_t, 4> v; };
struct PasteInt { std::int64_t v; };
struct PasteFloat { double v; };
struct PasteInts2 { std::array<std::int64_t, 2> v; };
struct PasteInts3 { std::array<std::int64_t, 3> v; };
struct PasteInts4 { std::array<std::int64_t, 4> v; };

using PasteSource = std::variant<Image, PasteByte, PasteBytes2, PasteBytes3, PasteBytes4,
                                 PasteInt, PasteFloat, PasteInts2, PasteInts3, PasteInts4>;

// The top-left corner only, or the four corners (left, upper, right, lower).
struct PastePosition { std::int32_t x = 0, y = 0; };
struct PasteCorners { std::int32_t left = 0, upper = 0, right = 0, lower = 0; };
using PasteBox = std::variant<PastePosition, PasteCorners>;

// A colour resolved for the destination mode.
struct SolidPacked { std::uint32_t rgba; };  // R in bits 0..7, A in 24..31
struct SolidInt32 { std::int32_t v; };
struct SolidFloat32 { float v; };
struct SolidWord16 { std::uint16_t v; };
using SolidColor = std::variant<SolidPacked, SolidInt32, SolidFloat32, SolidWord16>;

// `source` must be a colour form.
Result<SolidColor> solid_color(const PasteSource& source, Mode mode);

// One integer colour: its low byte on the 16-bit grey modes, else a byte
// when it is 0..255, else an integer.
PasteSource paste_scalar_source(std::int64_t value, Mode mode);

// Records the paste on `dest`, which is replaced by the new node; unchanged
// on any error. `mask` may be null.
Result<void> paste_impl(Image& dest, PasteSource source, const PasteBox& box, const Image* mask);

}  // namespace quarne::ops
