/*
 * Prices an input key against the host budget and turns an error kind into text.
 */
#include "quarne/compute/pool_gpu/stream/batch_error.h"

#include <array>

namespace quarne::compute::pool_gpu::stream {

std::uint64_t key_host_cost(const InputKey& key) {
  if (const auto* text = std::get_if<std::string>(&key)) return text->size();
  return 8;
}

std::string_view batch_error_kind_name(BatchErrorKind kind) {
  // Indexed by the enumerator's value, so the names must keep BatchErrorKind's order.
  static constexpr std::array<std::string_view, 6> names = {
      "QueueFull", "ResultBackpressure", "Unsupported", "Limit", "State", "Execution"};
  return names[static_cast<std::size_t>(kind)];
}

}  // namespace quarne::compute::pool_gpu::stream
