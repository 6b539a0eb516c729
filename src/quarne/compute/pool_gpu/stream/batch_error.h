// The error record of every streaming-executor call, and the caller's key of
// a submitted image, which every result and every per-job error carries.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarne::compute::pool_gpu::stream {

// Absent, an unsigned integer or a text.
using InputKey = std::variant<std::monostate, std::uint64_t, std::string>;

// Host bytes a key costs: 8 when absent or an integer, else its UTF-8 length.
std::uint64_t key_host_cost(const InputKey& key);

enum class BatchErrorKind : std::uint8_t {
  QueueFull,
  ResultBackpressure,
  Unsupported,
  Limit,
  State,
  Execution,
};

// The kind's name as the binding exposes it ("QueueFull").
std::string_view batch_error_kind_name(BatchErrorKind kind);

struct BatchError {
  std::optional<std::uint64_t> job_id;
  std::string message;
  InputKey input_key;
  std::string stage;  // "setup", "admission", "driver", ...
  BatchErrorKind kind = BatchErrorKind::Execution;
};

}  // namespace quarne::compute::pool_gpu::stream
