#include "quarne/compute/pool_cpu/ops/color_lut.h"
#include "quarne/compute/pool_cpu/core_rows.h"

#include <algorithm>
#include <cmath>

namespace quarne::compute::pool_cpu::ops::color_lut {

std::uint32_t axis_scale(std::uint32_t size) {
  double s = (static_cast<double>(size) - 1.0) / 255.0 * 262144.0;
  s = std::clamp(s, 0.0, 4294967295.0);
  return static_cast<std::uint32_t>(s);
}

PreparedLut prepare_lut(const op::Color3DLut& o) {
  PreparedLut l;
  l.table = prepare_table(*o.table);
  l.scale_r = axis_scale(o.size_x);
  l.scale_g = axis_scale(o.size_y);
  l.scale_b = axis_scale(o.size_z);
  l.channels = o.channels;
  l.stride_g = std::size_t{o.size_x} * o.channels;
  l.stride_b = l.stride_g * o.size_y;
  return l;
}

void interpolate_pixel(const PreparedLut& lut, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                       std::uint8_t* out) {
  const std::size_t ch = lut.channels, dy = lut.stride_g, dz = lut.stride_b;
  const std::uint32_t tr = r * lut.scale_r, tg = g * lut.scale_g, tb = b * lut.scale_b;
  const std::int32_t wr = (tr & 0x3FFFF) >> 3, wg = (tg & 0x3FFFF) >> 3, wb = (tb & 0x3FFFF) >> 3;
  const std::size_t base = (tr >> 18) * ch + (tg >> 18) * dy + (tb >> 18) * dz;
  for (std::size_t c = 0; c < ch; ++c) {
    const std::int16_t* q = lut.table.data() + base + c;
    const std::int32_t ll = lerp(q[0], q[ch], wr);
    const std::int32_t lr = lerp(q[dy], q[dy + ch], wr);
    const std::int32_t rl = lerp(q[dz], q[dz + ch], wr);
    const std::int32_t rr = lerp(q[dz + dy], q[dz + dy + ch], wr);
    const std::int32_t v = lerp(lerp(ll, lr, wg), lerp(rl, rr, wg), wb);
    out[c] = static_cast<std::uint8_t>(std::clamp((v + 32) >> 6, 0, 255));
  }
}

std::int16_t prepare_value(double v) {
  const float vf = static_cast<float>(v);
  const float s = vf * 16320.0f;
  if (std::isnan(s)) return 0;
  if (s >= 32766.5f) return 32767;
  if (s <= -32767.5f) return -32768;
  const float t = vf < 0.0f ? s - 0.5f : s + 0.5f;
  return static_cast<std::int16_t>(std::clamp(t, -32768.0f, 32767.0f));
}

std::vector<std::int16_t> prepare_table(std::span<const double> table) {
  std::vector<std::int16_t> out(table.size());
  std::transform(table.begin(), table.end(), out.begin(), prepare_value);
  return out;
}

EntryResult color3d_lut(const DynamicImage& image, const PipelineOp& op, const ModeArg&) {
  auto r = expect_op<op::Color3DLut>(op);
  if (!r) return fail(r.error());
  const op::Color3DLut& o = **r;
  // The recording front validates the payload; a payload that bypassed it is
  // refused here rather than read out of bounds.
  const auto in_range = [](std::uint32_t s) { return s >= 2 && s <= 65; };
  if (!in_range(o.size_x) || !in_range(o.size_y) || !in_range(o.size_z) ||
      (o.channels != 3 && o.channels != 4) || !o.table ||
      o.table->size() != std::size_t{o.size_x} * o.size_y * o.size_z * o.channels)
    return fail(ZudError::internal("color3dlut table does not match its sizes"));
  const Mode target = o.target_mode;
  if (target != Mode::RGB && target != Mode::RGBA && target != Mode::CMYK)
    return fail(ZudError::internal("validated color3dlut target mode was not RGB, RGBA, or CMYK"));
  if (target == Mode::RGB && o.channels == 4)
    return fail(ZudError::internal("color3dlut table has more channels than its target"));

  const auto [w, h] = image.dimensions();
  std::size_t n = 0;
  if (__builtin_mul_overflow(std::size_t{w} * h, std::size_t{4}, &n))
    return fail(ZudError::internal("color3dlut output size mismatch"));
  auto out = zeroed_bytes(n);
  if (!out) return fail(out.error());
  if (out->size() < n) return fail(ZudError::internal("color3dlut output size mismatch"));

  const PreparedLut lut = prepare_lut(o);
  // Sources with a fourth band of their own keep it past a three-channel table.
  const Mode source = o.source_mode;
  const bool keep_p3 =
      source == Mode::RGBA || source == Mode::CMYK || source == Mode::I || source == Mode::F;

  std::uint8_t* d = out->data();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x, d += 4) {
      const auto p = image.get_pixel(x, y);
      interpolate_pixel(lut, p[0], p[1], p[2], d);
      if (lut.channels == 3) d[3] = keep_p3 ? p[3] : 255;
    }
  }
  if (target == Mode::RGB) {
    const std::size_t px = std::size_t{w} * h;
    raster::ByteSamples rgb(px * 3);
    for (std::size_t i = 0; i < px; ++i)
      for (int k = 0; k < 3; ++k) rgb[i * 3 + k] = (*out)[i * 4 + k];
    return wrap_bytes(w, h, std::move(rgb), 3, true);
  }
  return wrap_bytes(w, h, std::move(*out), 4, true);
}

namespace {

std::optional<Mode> lut_target(const PipelineOp& op) {
  return op.get_if<op::Color3DLut>()->target_mode;
}

}  // namespace

}  // namespace quarne::compute::pool_cpu::ops::color_lut

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(color_lut,
    core_row(OpKind::Color3DLut, "color_3dlut.wgsl", ops::color_lut::color3d_lut, sets_mode(ops::color_lut::lut_target)))
