// EXIF orientation on bare TIFF structures: reading, byte orders and rebuilding.
#include <gtest/gtest.h>

#include <vector>

#include "quarne/ops/exif_orientation.h"

namespace io = quarne::ops::imageops;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A little- or big-endian structure whose first directory holds ImageWidth
// (SHORT 640), Orientation (of the given type) and a 12-byte description.
Bytes structure(bool big, std::uint16_t orientation_type, std::uint32_t orientation) {
  Bytes b;
  auto u16 = [&](std::uint32_t v) {
    if (big) b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    else b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  };
  auto u32 = [&](std::uint32_t v) {
    if (big) b.insert(b.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
    else b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
  };
  b.assign(2, big ? 'M' : 'I');
  u16(42), u32(8), u16(3);
  u16(256), u16(3), u32(1), u16(640), u16(0);
  u16(274), u16(orientation_type), u32(1);
  if (orientation_type == 4) u32(orientation);
  else u16(orientation), u16(0);
  u16(270), u16(2), u32(12), u32(8 + 2 + 36 + 4);
  u32(0);
  for (char c : std::string("hello world")) b.push_back(static_cast<std::uint8_t>(c));
  b.push_back(0);
  return b;
}

}  // namespace

TEST(ExifOrientation, ReadsEitherOrderAndType) {
  for (bool big : {false, true}) {
    EXPECT_EQ(io::exif_orientation(structure(big, 3, 6)), 6u);
    EXPECT_EQ(io::exif_orientation(structure(big, 4, 6)), 6u);  // LONG read as its value
    Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
    const Bytes s = structure(big, 3, 8);
    prefixed.insert(prefixed.end(), s.begin(), s.end());
    EXPECT_EQ(io::exif_orientation(prefixed), 8u);
  }
  EXPECT_FALSE(io::exif_orientation(Bytes{'I', 'I', 42, 0}).has_value());
}

TEST(ExifOrientation, RebuildDropsTheEntryAndRelaysValues) {
  for (bool big : {false, true}) {
    const Bytes s = structure(big, 3, 6);
    const Bytes out = io::strip_exif_orientation(s);
    EXPECT_FALSE(io::exif_orientation(out).has_value());
    ASSERT_EQ(out.size(), s.size() - 12);
    // The description moved 12 bytes forward and its offset with it.
    const std::size_t text = 8 + 2 + 24 + 4;
    EXPECT_EQ(std::string(out.begin() + text, out.begin() + text + 11), "hello world");
    EXPECT_EQ(out[8 + 2 + 12 + 8 + (big ? 3 : 0)], text);
    // ImageWidth is now a LONG.
    EXPECT_EQ(out[8 + 2 + (big ? 3 : 2)], 4);
    EXPECT_EQ(io::strip_exif_orientation(structure(big, 3, 1)).size(), s.size() - 12);
  }
  const Bytes none = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
  EXPECT_EQ(io::strip_exif_orientation(none), none);
}
