// Feeds arbitrary bytes, behind a JPEG signature, to the JPEG decoder (also
// under a small work budget), the header inspector and the metadata
// measure. A decoded image must be valid and end inside the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_util.h"
#include "kestrine/codecs/jpeg/decode/parser.h"
#include "kestrine/lib.h"

using namespace kestrine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> in;
  // Mutations of the seeds keep their signature; bare inputs get one.
  if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) in = {0xFF, 0xD8};
  in.insert(in.end(), data, data + size);
  const std::span<const std::uint8_t> bytes(in);

  (void)inspect_format(bytes, ImageFormat::Jpeg);
  (void)verify_format(bytes, ImageFormat::Jpeg);
  (void)DecodePolicy::check_metadata_bytes(0, bytes, ImageFormat::Jpeg, CodecOperation::StillDecode);

  // A few bytes may declare up to the pixel limit, all of it decoded to
  // grey; keep each run small enough for the fuzzer's memory and time.
  auto info = kestrine::codecs::jpeg::parse_jpeg(bytes);
  if (info && std::uint64_t{info->width} * info->height * info->component_count > (1u << 22)) return 0;

  auto out = decode_selected_after_policy_checks(bytes, ImageFormat::Jpeg, std::nullopt);
  if (out) {
    FUZZ_CHECK(out->image.validate().has_value());
    FUZZ_CHECK(out->consumed <= bytes.size());
    FUZZ_CHECK(out->image.pixels.size() ==
               std::size_t{out->image.width} * out->image.height * bytes_per_pixel(out->image.mode));
  }
  // A work budget either stops the decode or changes nothing.
  auto budgeted = decode_selected_after_policy_checks(bytes, ImageFormat::Jpeg, size ? data[size - 1] % 16 : 0);
  if (budgeted) {
    FUZZ_CHECK(out.has_value());
    FUZZ_CHECK(budgeted->image == out->image);
  }
  return 0;
}
