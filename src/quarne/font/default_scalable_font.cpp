// The built-in scalable font: a subset of DejaVu Sans written by
// scripts/gen_default_font.py, compiled in as one constant byte string.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quarne/font/scalable_font.h"

namespace quarne::font {

namespace {

#include "quarne/font/data/default_font_data.inc"

static_assert(DEFAULT_FONT_SIZE <= CACHED_FONT_MAX_BYTES, "the default font must fit the face cache");

}  // namespace

std::span<const std::uint8_t> default_font_bytes() { return DEFAULT_FONT; }

}  // namespace quarne::font
