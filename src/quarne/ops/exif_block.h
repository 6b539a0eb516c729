// The EXIF orientation of a metadata block, and the block rebuilt without
// it. The block comes from a file: every offset and count is checked before
// use, and nothing outside the block is ever read. Depends on nothing else
// of the library.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarne::ops::imageops {

// The orientation value of the first directory (a LONG entry read as its
// 32-bit value, any other type as its first 16-bit unit); none when the
// block is short or malformed or has no orientation entry.
std::optional<std::uint32_t> exif_orientation(std::span<const std::uint8_t> block);

// The block rebuilt without the first directory's orientation entries: every
// directory and value that can be read is laid out afresh, so every offset of
// the result points at its own data. ImageWidth SHORT entries become LONG.
// The same bytes when there was no orientation entry to remove.
std::vector<std::uint8_t> strip_exif_orientation(std::span<const std::uint8_t> block);

}  // namespace quarne::ops::imageops
