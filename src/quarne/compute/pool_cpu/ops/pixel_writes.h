// CPU entries of the two operations that write caller values into an image:
// PutPixel (one pixel) and PutData (sample bytes in the recorded mode's
// layout), and the in-place forms the batch uses for runs of them.
#pragma once
#include <cstdint>
#include <span>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::effects {

EntryResult put_pixel(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult put_data(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

// A copy of the storage with pixel (x, y) replaced by the value word (bytes
// lowest first). Coordinates outside the image give IndexError; the GPU back
// end calls this directly.
EntryResult op_put_pixel(const DynamicImage& image, std::uint32_t x, std::uint32_t y,
                         std::uint32_t value);

// The same write on storage the caller owns.
Result<void> put_pixel_in_place(DynamicImage& image, std::uint32_t x, std::uint32_t y,
                                std::uint32_t value);

// The 8-bit variant a PutData kind writes into, and its bytes per pixel.
DynamicVariant put_data_variant(Mode kind);
unsigned put_data_bytes_per_pixel(Mode kind);

// PutData on storage the caller owns: when the storage already has the kind's
// layout the data is copied over its first bytes and nothing else changes;
// otherwise the storage is replaced by its conversion to that layout first.
Result<void> put_data_in_place(DynamicImage& image, Mode kind,
                               std::span<const std::uint8_t> data);

}  // namespace quarne::compute::pool_cpu::ops::effects
