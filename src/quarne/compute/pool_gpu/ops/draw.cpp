// The GPU rows of the drawing operations: the host draws them on a canvas
// before the batch, and the shader copies each drawn canvas. PutPixel has a
// shader of its own.
#include "quarne/compute/pool_gpu/op_table.h"

namespace quarne::compute::pool_gpu {
namespace {

using S = GpuShader;

// The pixel's place and its packed value.
void put_pixel_params(const PipelineOp& op, std::vector<std::uint32_t>& w) {
  const auto& o = *op.get_if<op::PutPixel>();
  w.insert(w.end(), {static_cast<std::uint32_t>(o.x), static_cast<std::uint32_t>(o.y), o.value});
}

constexpr GpuOp ROWS[] = {
    {.kind = OpKind::PutPixel, .shader = S::Plain, .params = put_pixel_params},
    {.kind = OpKind::DrawLine, .shader = S::Draw},
    {.kind = OpKind::DrawRectangle, .shader = S::Draw},
    {.kind = OpKind::DrawRoundedRect, .shader = S::Draw},
    {.kind = OpKind::DrawEllipse, .shader = S::Draw},
    {.kind = OpKind::DrawCircle, .shader = S::Draw},
    {.kind = OpKind::DrawPolygon, .shader = S::Draw},
    {.kind = OpKind::DrawArc, .shader = S::Draw},
    {.kind = OpKind::DrawChord, .shader = S::Draw},
    {.kind = OpKind::DrawPieslice, .shader = S::Draw},
    {.kind = OpKind::DrawPoint, .shader = S::Draw},
};

}  // namespace

std::span<const GpuOp> draw_gpu_ops() { return ROWS; }

}  // namespace quarne::compute::pool_gpu
