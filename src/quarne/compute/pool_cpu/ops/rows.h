// Row schedules of the CPU entries: serial for small images, rows (or bands of
// rows) as work items on the shared pool for large ones. The result never
// depends on the schedule, only the spread of the work does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace quarne::compute::pool_cpu::ops {

// Pixel count (width × height) from which per-row work goes to the pool.
inline constexpr std::uint64_t ROW_PARALLEL_PIXELS = 262144;
// Output bytes from which the band schedule goes to the pool, and its band height.
inline constexpr std::uint64_t BAND_PARALLEL_BYTES = 4194304;
inline constexpr std::uint32_t BAND_ROWS = 32;

// Row schedule: body(first_row, last_row) over [0, height). Serial (one call, rows
// in order) below ROW_PARALLEL_PIXELS, otherwise one row per pool item, split
// adaptively.
void for_rows(std::uint32_t width, std::uint32_t height,
              const std::function<void(std::uint32_t, std::uint32_t)>& body);

// Band schedule: serial below BAND_PARALLEL_BYTES output bytes, otherwise bands
// of min(height, 32) rows, one band per pool item.
void for_bands(std::uint64_t output_bytes, std::uint32_t height,
               const std::function<void(std::uint32_t, std::uint32_t)>& body);

namespace effects {

using RowFn = std::function<void(std::uint32_t, std::span<std::uint8_t>)>;

// Calls row(i, bytes of row i) once for every row of a buffer of height rows of
// width × channels bytes, on the row schedule above.
void apply_effect_rows(std::span<std::uint8_t> buffer, std::uint32_t width,
                       std::uint32_t height, std::uint32_t channels, const RowFn& row);

}  // namespace effects

}  // namespace quarne::compute::pool_cpu::ops
