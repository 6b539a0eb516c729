// Decodes arbitrary bytes through the public entry point (also under a small
// work budget), once as given and once with every chunk CRC repaired so that
// mutations reach the chunk handling. A decoded image must agree with the
// header inspection and survive an encode and decode.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_util.h"
#include "kestrine/codecs/png/chunks.h"
#include "kestrine/lib.h"

using namespace kestrine;
namespace png = kestrine::codecs::png;

namespace {

// Rewrites the CRC of every complete chunk; false when nothing changed.
bool repair_crcs(std::vector<std::uint8_t>& b) {
  if (!png::has_signature(b)) return false;
  bool changed = false;
  std::size_t p = 8;
  while (b.size() - p >= 12) {
    const std::uint32_t len = codecs::be32(&b[p]);
    if (len > b.size() - p - 12) break;
    png::ChunkType t{b[p + 4], b[p + 5], b[p + 6], b[p + 7]};
    const std::uint32_t crc = png::chunk_crc(t, std::span(b).subspan(p + 8, len));
    std::uint8_t* c = &b[p + 8 + len];
    if (codecs::be32(c) != crc) {
      changed = true;
      for (int k = 0; k < 4; ++k) c[k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
    }
    p += 12 + std::size_t{len};
  }
  return changed;
}

void check_decode(std::span<const std::uint8_t> in) {
  auto out = decode(in);
  // A work budget either stops the decode or changes nothing.
  if (in.size() > 8) {
    auto budgeted = decode_selected_after_policy_checks(in, ImageFormat::Png, in.back());
    if (budgeted) {
      FUZZ_CHECK(out.has_value());
      FUZZ_CHECK(budgeted->image == out->image);
    }
  }
  if (!out) return;
  const DecodedImage& img = out->image;
  FUZZ_CHECK(img.validate().has_value());
  FUZZ_CHECK(out->consumed <= in.size());

  auto info = inspect_format(in, out->format);
  FUZZ_CHECK(info.has_value());
  FUZZ_CHECK(info->width == img.width && info->height == img.height);

  if (out->format != ImageFormat::Png) return;
  auto encoded = encode_default(img, ImageFormat::Png);
  if (!encoded) return;
  auto again = decode(*encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->image.width == img.width && again->image.height == img.height);
  FUZZ_CHECK(again->image.mode == img.mode);
  FUZZ_CHECK(again->image.pixels == img.pixels);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_decode(std::span(data, size));
  std::vector<std::uint8_t> repaired(data, data + size);
  if (repair_crcs(repaired)) check_decode(repaired);
  return 0;
}
