#include "quarne/compute/pool_cpu/ops/entry.h"

#include "quarne/raster/buffer.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_cpu::ops {

EntryResult wrap_bytes(std::uint32_t w, std::uint32_t h, raster::ByteSamples bytes,
                       unsigned c, bool allow_empty) {
  return image_utils::raw_bytes_to_image_with_empty(w, h, std::move(bytes), c, allow_empty);
}

}  // namespace quarne::compute::pool_cpu::ops
