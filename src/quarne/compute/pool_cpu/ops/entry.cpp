#include "quarne/compute/pool_cpu/ops/entry.h"

#include <sys/mman.h>

#include <cstdint>

#include "common/alloc.h"
#include "quarne/parallel.h"
#include "quarne/raster/buffer.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_cpu::ops {

namespace {

// Below this the serial zero-fill costs little next to the work on the buffer.
constexpr std::size_t PREFAULT_MIN_BYTES = std::size_t{4} << 20;
constexpr std::uintptr_t PAGE = 4096;
constexpr std::size_t PAGES_PER_ITEM = 256;

// A large fresh buffer comes straight from the kernel, and one thread faulting
// in every page of it costs far more than the operation that fills it. Ask for
// huge pages and fault the pages in on the pool; both are hints, so a kernel
// that refuses them only costs the serial faults again. Contents are kept.
void prefault(std::uint8_t* p, std::size_t n) {
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + PAGE - 1) & ~(PAGE - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(PAGE - 1);
  if (end <= begin) return;
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  const std::size_t pages = (end - begin) / PAGE;
  parallel::for_each_band(pages, PAGES_PER_ITEM, [&](std::size_t a, std::size_t b) {
    (void)madvise(reinterpret_cast<void*>(begin + a * PAGE), (b - a) * PAGE, MADV_POPULATE_WRITE);
  });
}

}  // namespace

EntryResult wrap_bytes(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> bytes,
                       unsigned c, bool allow_empty) {
  return image_utils::raw_bytes_to_image_with_empty(w, h, std::move(bytes), c, allow_empty);
}

Result<std::vector<std::uint8_t>> zeroed_bytes(std::size_t n) {
  if (n < PREFAULT_MIN_BYTES) return raster::zeroed_samples<std::uint8_t>(n);
  std::vector<std::uint8_t> v;
  if (!common::try_reserve(v, n)) return fail(raster::allocation_error(n));
  prefault(v.data(), n);
  v.resize(n);  // within the reserved capacity: no reallocation, zero-fill on warm pages
  return v;
}

}  // namespace quarne::compute::pool_cpu::ops
