// Reads the orientation of an arbitrary EXIF block and rebuilds the block
// without it: never a read outside the block, and a rebuilt block keeps no
// orientation entry and reads back the same way.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>

#include "fuzz_util.h"
#include "quarne/ops/exif_block.h"

namespace io = quarne::ops::imageops;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::uint8_t> block(bytes, size);
  (void)io::exif_orientation(block);
  const auto stripped = io::strip_exif_orientation(block);
  const bool same = stripped.size() == size && std::equal(stripped.begin(), stripped.end(), bytes);
  if (!same) {
    FUZZ_CHECK(!io::exif_orientation(stripped).has_value());
    // A rebuilt block is already in its own layout: rebuilding changes nothing.
    FUZZ_CHECK(io::strip_exif_orientation(stripped) == stripped);
  }
  return 0;
}
