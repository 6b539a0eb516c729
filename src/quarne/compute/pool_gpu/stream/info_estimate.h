// Host bytes that the metadata of a header record can take once copied
// into a streamed result.
#pragma once
#include <cstdint>
#include <optional>

#include "kestrine/types/outcome.h"

namespace quarne::compute::pool_gpu::stream {

// 0 without a record; else 4096 plus the in-memory size of every optional
// list and byte buffer the record carries.
std::uint64_t info_byte_estimate(const std::optional<kestrine::ImageInfo>& info);

}  // namespace quarne::compute::pool_gpu::stream
