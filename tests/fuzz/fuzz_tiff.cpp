// TIFF bytes through decoding (also under a small work budget), inspection
// and the metadata measure; a decoded image is written again in every
// compression and must read back to the same pixels.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_util.h"
#include "kestrine/codecs/tiff/decode.h"
#include "kestrine/codecs/tiff/encode.h"
#include "kestrine/lib.h"

using namespace kestrine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto out = decode_selected_after_policy_checks(in, ImageFormat::Tiff, std::nullopt);
  if (in.size() > 8) {
    auto budgeted = decode_selected_after_policy_checks(in, ImageFormat::Tiff, in.back() * 16u);
    if (budgeted) {
      FUZZ_CHECK(out.has_value());
      FUZZ_CHECK(budgeted->image == out->image);
    }
  }
  auto measured = DecodePolicy::check_metadata_bytes(0, in, ImageFormat::Tiff, CodecOperation::StillDecode);
  (void)measured;
  auto info = inspect_format(in, ImageFormat::Tiff);
  if (!out) return 0;
  const DecodedImage& img = out->image;
  FUZZ_CHECK(img.validate().has_value());
  FUZZ_CHECK(info.has_value());
  FUZZ_CHECK(info->mode == img.mode);
  FUZZ_CHECK(info->width == img.width && info->height == img.height);

  // Small files may declare large images; re-encoding those only costs time.
  if (img.pixels.size() > (std::size_t{1} << 20)) return 0;
  DecodedImage plain = img;
  plain.metadata.clear();
  plain.opaque_blocks.clear();
  plain.palette.reset();
  for (std::uint8_t compression : {0, 1, 2, 3}) {
    const std::uint8_t predictor = img.mode == ImageMode::L1 ? 0 : 1;
    auto encoded = codecs::tiff::encode::encode(plain, {predictor, compression});
    if (!encoded) {
      // Only modes outside the writer's table and oversized compressed images.
      FUZZ_CHECK(img.mode == ImageMode::P8 || img.width > 65535 || img.height > 65535);
      continue;
    }
    auto again = codecs::tiff::decode_ifd(*encoded, nullptr);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->image.pixels == img.pixels);
  }
  return 0;
}
