/*
 * Lends out GPU working sets and readback staging buffers, and takes them back for reuse by later
 * batches. A request takes the smallest idle entry that fits and creates a new one only when none
 * does. The borrower owns the entry until it hands it back, and the recycle functions then either
 * keep it or let it be destroyed. Each idle list is used under its own lock, and eviction drops
 * the largest entries first until both the count and byte limits hold.
 */
#include "quarne/compute/pool_gpu/pools.h"

#include <algorithm>

#include "common/checked.h"
#include "common/format.h"
#include "quarne/compute/pool_gpu/device.h"

namespace quarne::compute::pool_gpu {

namespace {

constexpr std::uint32_t PING_PONG_USAGE = USAGE_STORAGE | USAGE_COPY_DST | USAGE_COPY_SRC;
constexpr std::uint32_t BINDING_USAGE = USAGE_STORAGE | USAGE_COPY_DST;
// Sizes of img2, img3, lut and histogram as create() makes them, 5,128 bytes in all; change both
// places together.
constexpr std::uint64_t FIXED_BYTES = 4 + 4 + 1024 + 4096;


// Removes v[i] by moving the last element into its place.
template <class T>
T take_at(std::vector<T>& v, std::size_t i) {
  T out = std::move(v[i]);
  // The guard avoids moving the last element onto itself. Filling the hole from the back breaks
  // the sorted order, so lookups scan the whole list and recycling sorts again.
  if (i + 1 != v.size()) v[i] = std::move(v.back());
  v.pop_back();
  return out;
}

}  // namespace

Result<BufferPtr> make_buffer(GpuDevice& device, std::string_view label, std::uint64_t size,
                              std::uint32_t usage) {
  BufferPtr b = device.create_buffer(label, size, usage);
  if (!b)
    return fail(ZudError::value(
        common::format("GPU buffer creation failed: \"{}\" of {} bytes", label, size)));
  return b;
}

Result<void> ReusableGpuBuffer::ensure_capacity(GpuDevice& device, std::string_view label,
                                                std::uint32_t usage, std::uint64_t bytes,
                                                std::uint64_t align) {
  const std::uint64_t a = std::max<std::uint64_t>(align, 4);
  const std::uint64_t want = std::max<std::uint64_t>(bytes, 1);
  // Rounds up to a multiple of a: 10 bytes at align 4 gives 13 / 4 * 4 = 12, and 0 bytes gives 4.
  // A sum that overflows is refused instead of wrapping to a small size.
  const auto padded = common::checked_add(want, a - 1);
  if (!padded)
    return fail(ZudError::value(
        common::format("GPU buffer \"{}\" of {} bytes is too large", label, bytes)));
  const std::uint64_t need = *padded / a * a;
  // Only capacity is compared, so label and usage matter only when the buffer grows.
  if (capacity >= need) return {};
  auto b = make_buffer(device, label, need, usage);
  if (!b) return fail(b.error());
  // Reached only after creation succeeded, so a failure leaves the old buffer and capacity usable.
  // The old contents are not carried over.
  buffer = std::move(*b);
  capacity = need;
  return {};
}

Result<BufferPool> BufferPool::create(GpuDevice& device, std::uint32_t capacity,
                                      std::uint32_t extra_usage) {
  BufferPool p;
  // Four bytes per pixel, computed in 64 bits so that a large 32-bit capacity cannot wrap. Zero
  // pixels still get a 4-byte buffer.
  const std::uint64_t image_bytes = 4 * std::max<std::uint64_t>(capacity, 1);
  struct Fixed {
    BufferPtr* slot;
    std::string_view label;
    std::uint64_t size;
    std::uint32_t usage;
  };
  // The slots point into the local p, so p must stay in place until both loops have filled it.
  const Fixed fixed[] = {
      {&p.buf_a, "gpu_buf_a", image_bytes, PING_PONG_USAGE | extra_usage},
      {&p.buf_b, "gpu_buf_b", image_bytes, PING_PONG_USAGE | extra_usage},
      {&p.img2, "gpu_buf_img2", 4, BINDING_USAGE},
      {&p.img3, "gpu_buf_img3", 4, BINDING_USAGE},
      {&p.lut, "gpu_lut", 1024, BINDING_USAGE},
      {&p.histogram, "gpu_histogram", 4096, BINDING_USAGE},
  };
  for (const Fixed& f : fixed) {
    auto b = make_buffer(device, f.label, f.size, f.usage);
    if (!b) return fail(b.error());
    *f.slot = std::move(*b);
  }
  struct Reusable {
    ReusableGpuBuffer* slot;
    std::string_view label;
    std::uint64_t size;
    std::uint32_t usage;
  };
  const Reusable reusable[] = {
      {&p.params, "gpu_batch_params", 4, USAGE_PARAMS},
      {&p.batch_img2, "gpu_batch_img2", 4, BINDING_USAGE},
      {&p.batch_img3, "gpu_batch_img3", 4, BINDING_USAGE},
      {&p.batch_lut, "gpu_batch_lut", 1024, BINDING_USAGE},
  };
  for (const Reusable& r : reusable) {
    auto b = make_buffer(device, r.label, r.size, r.usage);
    if (!b) return fail(b.error());
    r.slot->buffer = std::move(*b);
    r.slot->capacity = r.size;
  }
  p.capacity = capacity;
  return p;
}

std::uint64_t BufferPool::retained_bytes() const {
  using common::saturating_add;
  // The 8 is two ping-pong buffers of 4 bytes per pixel. A fresh set of 1,000,000 pixels counts
  // 8,000,000 + 5,128, plus 1,036 for the four reusable buffers.
  std::uint64_t total = saturating_add<std::uint64_t>(8 * std::uint64_t{capacity}, FIXED_BYTES);
  for (const ReusableGpuBuffer* r : {&params, &batch_img2, &batch_img3, &batch_lut})
    total = saturating_add(total, r->capacity);
  if (mapped_upload) total = saturating_add(total, mapped_upload_size);
  return total;
}

Result<BufferPool> GpuInner::acquire_buffers(std::uint32_t n) {
  {
    auto g = working_pools.lock();
    if (!g) return fail(ZudError::internal("GPU working-buffer pool lock is poisoned"));
    auto& sets = **g;
    // Up to this limit 4 * n still fits in 32 bits; above it the product would wrap, so only the
    // lower bound is tested. Zero also skips the upper bound, which would otherwise admit only
    // sets of capacity 0.
    const bool bounded = n >= 1 && n <= 1'073'741'823;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      const std::uint32_t c = sets[i].capacity;
      // The factor of four keeps small requests from tying up huge sets. For n = 1000, idle
      // capacities 900, 3000 and 5000 yield the 3000 one.
      const bool fits = bounded ? (c >= n && c <= 4 * n) : c >= n;
      if (fits && (!best || c < sets[*best].capacity)) best = i;
    }
    if (best) return take_at(sets, *best);
  }
  // Runs after the lock's block has ended, so other threads can use the pool during allocation.
  // Map-read usage given here is what lets prepare_readback skip staging.
  return BufferPool::create(*device_, n, mappable_primary_ ? USAGE_MAP_READ : 0);
}

void GpuInner::recycle_buffers(BufferPool set) {
  if (failure_detail()) return;
  // A set too large on its own is dropped before it can push out smaller ones. A 4096 by 4096 set
  // is already over, since its ping-pong buffers alone use the full 134,217,728 bytes.
  if (set.retained_bytes() > WORKING_POOL_MAX_BYTES) return;
  auto g = working_pools.lock();
  if (!g) return;
  auto& sets = **g;
  sets.push_back(std::move(set));
  std::sort(sets.begin(), sets.end(),
            [](const BufferPool& a, const BufferPool& b) { return a.capacity < b.capacity; });
  // Ends at the latest with an empty list. The set just returned can itself be the one evicted.
  for (;;) {
    std::uint64_t total = 0;
    for (const BufferPool& s : sets) total = common::saturating_add(total, s.retained_bytes());
    if (sets.size() <= WORKING_POOL_MAX_SETS && total <= WORKING_POOL_MAX_BYTES) break;
    sets.pop_back();
  }
}

Result<ReadbackTarget> GpuInner::prepare_readback(GpuBuffer& result, std::uint64_t size) {
  ReadbackTarget t;
  if ((result.usage() & USAGE_MAP_READ) != 0) {
    // Borrowed, not owned: result must outlive the returned target.
    t.direct = &result;
    return t;
  }
  {
    auto g = staging_pools.lock();
    if (!g) return fail(ZudError::internal("GPU staging-buffer pool lock is poisoned"));
    auto& idle = **g;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < idle.size(); ++i) {
      // Unlike working sets there is no upper bound, so the buffer may be far larger than size.
      if (idle[i].size >= size && (!best || idle[i].size < idle[*best].size)) best = i;
    }
    if (best) {
      t.staging = take_at(idle, *best);
      return t;
    }
  }
  const std::uint64_t bytes = std::max<std::uint64_t>(size, 4);
  auto b = make_buffer(*device_, "gpu_readback_staging", bytes, USAGE_MAP_READ | USAGE_COPY_DST);
  if (!b) return fail(b.error());
  // Records the allocated size, not the requested one, so later lookups and byte totals match the
  // real buffer.
  t.staging = StagingBuffer{std::move(*b), bytes};
  return t;
}

void GpuInner::recycle_staging(StagingBuffer buffer) {
  if (failure_detail()) return;
  if (buffer.size > STAGING_POOL_MAX_BYTES) return;
  auto g = staging_pools.lock();
  if (!g) return;
  auto& idle = **g;
  idle.push_back(std::move(buffer));
  std::sort(idle.begin(), idle.end(),
            [](const StagingBuffer& a, const StagingBuffer& b) { return a.size < b.size; });
  for (;;) {
    std::uint64_t total = 0;
    for (const StagingBuffer& s : idle) total = common::saturating_add(total, s.size);
    // Either limit alone can evict: idle buffers of 10, 20 and 30 MiB total less than 64 MiB, yet
    // the 30 MiB one goes because only two may stay.
    if (idle.size() <= STAGING_POOL_MAX_BUFFERS && total <= STAGING_POOL_MAX_BYTES) break;
    idle.pop_back();
  }
}

}  // namespace quarne::compute::pool_gpu
