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

void round_trip(const DecodedImage& img, ImageFormat format) {
  auto encoded = encode_default(img, format);
  if (!encoded) return;
  auto again = decode(*encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->format == format);
  FUZZ_CHECK(again->image.width == img.width && again->image.height == img.height);
  if (format == ImageFormat::Ico || bmp_keeps_pixels(img.mode)) {
    FUZZ_CHECK(again->image.mode == img.mode);
    FUZZ_CHECK(again->image.pixels == img.pixels);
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
  FUZZ_CHECK(info.has_value());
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
