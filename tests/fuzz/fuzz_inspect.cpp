// Runs format detection, then header inspection and structural verification
// for every format on the same bytes, whatever detection said. A file of the
// detected format that decodes must decode to the mode and size its header
// inspection reported: the image model shows those before it decodes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_util.h"
#include "kestrine/lib.h"

using namespace kestrine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto detected = detect_format(in);
  for (int f = 0; f < IMAGE_FORMAT_COUNT; ++f) {
    const auto format = static_cast<ImageFormat>(f);
    auto info = inspect_format(in, format);
    if (info) {
      FUZZ_CHECK(info->format == format);
      FUZZ_CHECK(info->width != 0 && info->height != 0);
    } else {
      (void)info.error().display();
    }
    auto ok = verify_format(in, format);
    if (!ok) (void)ok.error().display();
  }
  if (!detected) return 0;
  FUZZ_CHECK(static_cast<int>(*detected) < IMAGE_FORMAT_COUNT);
  auto info = inspect_format(in, *detected);
  // A few bytes may declare a huge image: a work budget bounds each run.
  constexpr std::uint64_t WORK_STEPS = 1 << 12;
  if (!info) return 0;
  auto out = decode_selected_after_policy_checks(in, *detected, WORK_STEPS);
  if (!out) return 0;
  FUZZ_CHECK(out->image.mode == info->mode);
  FUZZ_CHECK(out->image.width == info->width && out->image.height == info->height);
  return 0;
}
