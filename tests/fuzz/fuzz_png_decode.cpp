// Decodes arbitrary bytes through the public entry point. A decoded image
// must agree with the header inspection and survive an encode and decode.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_util.h"
#include "kestrine/lib.h"

using namespace kestrine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto out = decode(in);
  if (!out) return 0;
  const DecodedImage& img = out->image;
  FUZZ_CHECK(img.validate().has_value());
  FUZZ_CHECK(out->consumed <= size);

  auto info = inspect_format(in, out->format);
  FUZZ_CHECK(info.has_value());
  FUZZ_CHECK(info->width == img.width && info->height == img.height);

  if (out->format != ImageFormat::Png) return 0;
  auto png = encode_default(img, ImageFormat::Png);
  if (!png) return 0;
  auto again = decode(*png);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->image.width == img.width && again->image.height == img.height);
  FUZZ_CHECK(again->image.mode == img.mode);
  FUZZ_CHECK(again->image.pixels == img.pixels);
  return 0;
}
