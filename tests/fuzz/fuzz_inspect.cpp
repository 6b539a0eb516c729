// Runs format detection, then header inspection and structural verification
// for every format on the same bytes, whatever detection said.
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
  if (detected) FUZZ_CHECK(static_cast<int>(*detected) < IMAGE_FORMAT_COUNT);
  return 0;
}
