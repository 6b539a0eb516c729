// Decodes arbitrary bytes as WebP through the public entry point (also under
// a small work budget) and reads them as an alpha chunk of a small plane. A
// decoded image must validate and agree with a successful inspection.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_util.h"
#include "kestrine/codecs/webp/alpha.h"
#include "kestrine/lib.h"

using namespace kestrine;
namespace webp = kestrine::codecs::webp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto out = decode_selected_after_policy_checks(in, ImageFormat::WebP, std::nullopt);
  if (size > 8) {
    auto budgeted = decode_selected_after_policy_checks(in, ImageFormat::WebP, in.back() % 4);
    if (budgeted) {
      FUZZ_CHECK(out.has_value());
      FUZZ_CHECK(budgeted->image == out->image);
    }
  }
  if (out) {
    FUZZ_CHECK(out->image.validate().has_value());
    auto info = inspect_format(in, ImageFormat::WebP);
    if (info) {
      FUZZ_CHECK(info->width == out->image.width && info->height == out->image.height);
      FUZZ_CHECK(info->mode == out->image.mode);
    }
  } else {
    (void)out.error().display();
  }

  if (size > 2) {
    const std::uint32_t w = data[0] % 64 + 1;
    const std::uint32_t h = data[1] % 64 + 1;
    const std::span<const std::uint8_t> payload = in.subspan(2);
    auto alpha = webp::read_alpha_chunk(webp::BoundedReader::over(payload, {0, payload.size()}), w, h);
    if (alpha) {
      FUZZ_CHECK(alpha->data.size() == std::size_t{w} * h);
      std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
      webp::apply_alpha_chunk(*alpha, w, h, rgba);
    }
  }
  return 0;
}
