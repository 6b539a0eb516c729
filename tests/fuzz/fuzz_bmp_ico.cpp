// Decodes arbitrary bytes as BMP and as ICO/CUR (also under a small work
// budget) and inspects them; a decoded image must agree with the inspection
// and survive a BMP and an ICO encode and decode.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_util.h"
#include "kestrine/lib.h"

using namespace kestrine;

namespace {

// Whether a re-encoded image must read back to exactly the pixels it had.
bool bmp_keeps_pixels(ImageMode m) {
  return m == ImageMode::L1 || m == ImageMode::L8 || m == ImageMode::P8 || m == ImageMode::Rgb8;
}

// Packed rows with the bits past the width cleared: a decoder copies them
// as stored, an encoder need not keep them.
Bytes without_padding(const DecodedImage& img) {
  Bytes px = img.pixels;
  const std::size_t row = (std::size_t{img.width} + 7) / 8;
  const std::uint8_t keep = static_cast<std::uint8_t>(0xFF00 >> (((img.width + 7) % 8) + 1));
  if (img.mode == ImageMode::L1 && row != 0)
    for (std::size_t y = 0; y < img.height; ++y) px[y * row + row - 1] &= keep;
  return px;
}

void round_trip(const DecodedImage& img, ImageFormat format) {
  auto encoded = encode_default(img, format);
  if (!encoded) return;
  auto again = decode(*encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->format == format);
  FUZZ_CHECK(again->image.width == img.width && again->image.height == img.height);
  if (format == ImageFormat::Ico || bmp_keeps_pixels(img.mode)) {
    FUZZ_CHECK(again->image.mode == img.mode);
    FUZZ_CHECK(without_padding(again->image) == without_padding(img));
  }
}

void check(std::span<const std::uint8_t> in, ImageFormat format) {
  auto out = decode_selected_after_policy_checks(in, format, std::nullopt);
  if (!in.empty()) {
    auto budgeted = decode_selected_after_policy_checks(in, format, in.back());
    if (budgeted) {
      FUZZ_CHECK(out.has_value());
      FUZZ_CHECK(budgeted->image == out->image);
    }
    auto unlimited = decode_selected_after_policy_checks(in, format, UINT64_MAX);
    FUZZ_CHECK(unlimited.has_value() == out.has_value());
  }
  auto info = inspect_format(in, format);
  if (!out) return;
  const DecodedImage& img = out->image;
  FUZZ_CHECK(img.validate().has_value());
  FUZZ_CHECK(out->diagnostics.empty());
  if (!info) {
    // Inspection alone refuses a DIB header that reaches past the input when
    // no palette is read from there.
    FUZZ_CHECK(format == ImageFormat::Bmp &&
               info.error().message.ends_with("BMP palette begins beyond the input"));
    return;
  }
  FUZZ_CHECK(info->width == img.width && info->height == img.height);
  FUZZ_CHECK(info->mode == img.mode);
  FUZZ_CHECK(info->hotspot == img.hotspot);
  round_trip(img, ImageFormat::Bmp);
  if (img.width <= 256 && img.height <= 256) round_trip(img, ImageFormat::Ico);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check(in, ImageFormat::Bmp);
  check(in, ImageFormat::Ico);
  return 0;
}
