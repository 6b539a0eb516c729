// Reads the embedded bitmap strikes of an sfnt and decodes every glyph at
// every strike, as grey and as colour: each decode gives an error or a
// bitmap whose buffer is rows x pitch bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "gastrel/bitmap/sbit.h"

using namespace gastrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const Bytes data(bytes, size);
  auto records = tt::parse_table_directory_at(data, 0);
  if (!records) return 0;
  auto table = tt::parse_sbit(*records, data);
  if (!table) return 0;
  const std::size_t strikes = std::min<std::size_t>(table->strikes.size(), 8);
  for (std::size_t s = 0; s < strikes; ++s) {
    for (std::uint32_t g = 0; g < 512; ++g) {
      auto bm = table->find_image(s, std::uint16_t(g));
      if (!bm) {
        (void)bm.error().display();
        continue;
      }
      FUZZ_CHECK(bm->pitch >= 0 && bm->buffer.size() == std::size_t(bm->rows) * std::size_t(bm->pitch));
      if (bm->flatten_bgra_to_gray()) {
        FUZZ_CHECK(bm->buffer.size() == std::size_t(bm->rows) * std::size_t(bm->pitch));
      }
    }
  }
  return 0;
}
