/*
 * Overwrites the leading bytes of an image with supplied ones and keeps its size and storage.
 * simd_put_data settles the layout first, then fills an uninitialised buffer either wholly from
 * the data or from the source with the data laid over its start. The image rule asks the same two
 * layout questions as the kernel; the shape rule has no buffer to measure and asks only the first.
 */
#include "quarne/compute/pool_simd/put_data.h"

#include <cstring>

#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/op_table.h"
#include "quarne/compute/pool_simd/paste_admission.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/buffer.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_simd {

Result<raster::DynamicImage> simd_put_data(const raster::DynamicImage& image, const PipelineOp& op,
                                           const ModeText& mode) {
  auto rec = pool_cpu::ops::expect_op<op::PutData>(op);
  if (!rec) return fail(rec.error());
  const op::PutData& p = **rec;
  const auto layout = native_put_data_layout(image.variant(), p.mode, mode);
  if (!layout || !native_paste_actual_layout(image, *layout)) return fail(refusal("PutData"));
  // The layout check made width × height × channels the byte length, in 32 bits.
  const auto bytes = image.as_bytes();
  const std::size_t size = bytes.size();
  // Absent data counts as empty, so the result is then a plain copy of the source.
  const std::span<const std::uint8_t> data =
      p.data ? std::span<const std::uint8_t>(*p.data) : std::span<const std::uint8_t>();
  auto out = raster::uninit_bytes(size);
  if (!out) return fail(out.error());
  record_pipeline_allocation(size);
  std::uint64_t blocks = 0, tail = 0;
  // Surplus data is ignored: for a 12-byte image and 20 bytes of data, the first 12 are copied and
  // the source is not read. Both counters stay 0 on this branch.
  if (data.size() >= size) {
    if (size != 0) std::memcpy(out->data(), data.data(), size);
  } else {
    // The source goes in first because the data would not cover the uninitialised buffer. With 12
    // bytes and 5 of data, bytes 0 to 4 end up from the data and 5 to 11 from the source. The
    // counters add up both copies.
    const auto whole = copy_native_bytes(bytes, *out);
    if (!whole) return fail(ZudError::internal("SIMD PutData buffer shape mismatch"));
    blocks = whole->vector_blocks, tail = whole->tail_bytes;
    if (!data.empty()) {
      const auto prefix = copy_native_bytes(data, std::span(out->data(), data.size()));
      if (!prefix) return fail(ZudError::internal("SIMD PutData prefix shape mismatch"));
      blocks += prefix->vector_blocks, tail += prefix->tail_bytes;
    }
  }
  record_pipeline_operation_path(PATH_NATIVE_COPY);
  record_pipeline_operation_vector_blocks(blocks);
  record_pipeline_operation_scalar_tail(tail);
  auto img = image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(),
                                                        std::move(*out), layout->channels, true);
  if (!img) return fail(img.error());
  return image::preserve_mode(image.variant(), std::move(*img));
}

namespace {

bool put_data_image_rule(const raster::DynamicImage& image, const PipelineOp& op,
                         const ModeText& mode) {
  const auto layout =
      native_put_data_layout(image.variant(), op.get_if<op::PutData>()->mode, mode);
  return layout && native_paste_actual_layout(image, *layout);
}

bool put_data_shape_rule(const SimdShape& s, const PipelineOp& op, const ModeText& mode) {
  return native_put_data_layout(shape_variant(s.kind), op.get_if<op::PutData>()->mode, mode)
      .has_value();
}

constexpr SimdOp ROWS[] = {
    {OpKind::PutData, simd_put_data, put_data_image_rule, put_data_shape_rule},
};

}  // namespace

std::span<const SimdOp> put_data_simd_ops() { return ROWS; }

}  // namespace quarne::compute::pool_simd
