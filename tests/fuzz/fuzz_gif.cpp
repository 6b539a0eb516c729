// GIF bytes through decoding (also under a small work budget), inspection
// and the metadata measure; a decoded image is written again and must read
// back to the same colours. The same bytes also serve as raw pixels for the
// writer's palette builders.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_util.h"
#include "kestrine/lib.h"

using namespace kestrine;

namespace {

std::vector<std::uint8_t> colours(const DecodedImage& img) {
  std::vector<std::uint8_t> out;
  for (std::uint8_t i : img.pixels) {
    if (img.palette) {
      for (int c = 0; c < 3; ++c) out.push_back(img.palette->rgb[3 * i + c]);
    } else {
      out.insert(out.end(), 3, i);
    }
  }
  return out;
}

void check_file(std::span<const std::uint8_t> in) {
  auto out = decode(in);
  if (in.size() > 8) {
    auto budgeted = decode_selected_after_policy_checks(in, ImageFormat::Gif, in.back());
    if (budgeted) {
      FUZZ_CHECK(out.has_value());
      FUZZ_CHECK(budgeted->image == out->image);
    }
  }
  auto measured = DecodePolicy::check_metadata_bytes(0, in, ImageFormat::Gif, CodecOperation::StillDecode);
  if (!measured) FUZZ_CHECK(measured.error().kind != ImageError::Kind::UnknownFormat);
  if (!out || out->format != ImageFormat::Gif) return;
  const DecodedImage& img = out->image;
  FUZZ_CHECK(img.validate().has_value());
  FUZZ_CHECK(out->consumed <= in.size());

  auto info = inspect_format(in, ImageFormat::Gif);
  FUZZ_CHECK(info.has_value());
  FUZZ_CHECK(info->mode == img.mode);
  FUZZ_CHECK(info->width >= img.width && info->height >= img.height);

  DecodedImage plain = img;
  plain.metadata.clear();
  plain.opaque_blocks.clear();
  auto encoded = encode_default(plain, ImageFormat::Gif);
  FUZZ_CHECK(encoded.has_value());
  auto again = decode(*encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->image.width == img.width && again->image.height == img.height);
  FUZZ_CHECK(colours(again->image) == colours(img));
}

// First byte: mode and width; the rest: pixels.
void check_pixels(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return;
  static constexpr ImageMode MODES[] = {ImageMode::Rgb8, ImageMode::Rgba8, ImageMode::L8, ImageMode::L1};
  const ImageMode mode = MODES[in[0] & 3];
  const std::uint32_t width = 1 + (in[0] >> 2);
  const std::span<const std::uint8_t> px = in.subspan(1);
  const std::size_t row = mode == ImageMode::L1 ? (width + 7) / 8 : width * bytes_per_pixel(mode);
  const std::uint32_t height = static_cast<std::uint32_t>(px.size() / row);
  if (height == 0) return;
  DecodedImage img;
  img.mode = mode;
  img.color_type = expected_color_type(mode);
  img.width = width;
  img.height = height;
  img.pixels.assign(px.begin(), px.begin() + static_cast<std::ptrdiff_t>(row * height));
  auto encoded = encode_default(img, ImageFormat::Gif);
  FUZZ_CHECK(encoded.has_value());
  auto back = decode(*encoded);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->image.width == width && back->image.height == height);
  if (mode == ImageMode::L8) FUZZ_CHECK(colours(back->image) == colours(img));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_file(in);
  check_pixels(in);
  return 0;
}
