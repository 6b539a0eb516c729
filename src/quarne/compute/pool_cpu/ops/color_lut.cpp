#include "quarne/compute/pool_cpu/ops/color_lut.h"

#include <algorithm>
#include <cmath>

namespace quarne::compute::pool_cpu::ops::color_lut {

namespace {

std::uint32_t axis_scale(std::uint32_t size) {
  double s = (static_cast<double>(size) - 1.0) / 255.0 * 262144.0;
  s = std::clamp(s, 0.0, 4294967295.0);
  return static_cast<std::uint32_t>(s);
}

inline std::int16_t lerp(std::int32_t a, std::int32_t b, std::int32_t w) {
  return static_cast<std::int16_t>((a * (32768 - w) + b * w) >> 15);
}

}  // namespace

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
  const std::uint32_t target = o.target_mode.code();
  if (target != PixelMode::RGB && target != PixelMode::RGBA && target != PixelMode::CMYK)
    return fail(ZudError::internal("validated color3dlut target mode was not RGB, RGBA, or CMYK"));
  if (target == PixelMode::RGB && o.channels == 4)
    return fail(ZudError::internal("color3dlut table has more channels than its target"));

  const auto [w, h] = image.dimensions();
  std::size_t n = 0;
  if (__builtin_mul_overflow(std::size_t{w} * h, std::size_t{4}, &n))
    return fail(ZudError::internal("color3dlut output size mismatch"));
  auto out = zeroed_bytes(n);
  if (!out) return fail(out.error());
  if (out->size() < n) return fail(ZudError::internal("color3dlut output size mismatch"));

  const std::vector<std::int16_t> t = prepare_table(*o.table);
  const std::uint32_t sx = axis_scale(o.size_x), sy = axis_scale(o.size_y), sz = axis_scale(o.size_z);
  const std::size_t ch = o.channels;
  const std::size_t dy = std::size_t{o.size_x} * ch, dz = dy * o.size_y;
  const bool keep_p3 = ((0x3B7u >> o.source_mode.code()) & 1u) == 0;

  std::uint8_t* d = out->data();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x, d += 4) {
      const auto p = image.get_pixel(x, y);
      const std::uint32_t tr = p[0] * sx, tg = p[1] * sy, tb = p[2] * sz;
      const std::int32_t wr = (tr & 0x3FFFF) >> 3, wg = (tg & 0x3FFFF) >> 3, wb = (tb & 0x3FFFF) >> 3;
      const std::size_t base = (tr >> 18) * ch + (tg >> 18) * dy + (tb >> 18) * dz;
      for (std::size_t c = 0; c < ch; ++c) {
        const std::int16_t* q = t.data() + base + c;
        const std::int16_t ll = lerp(q[0], q[ch], wr);
        const std::int16_t lr = lerp(q[dy], q[dy + ch], wr);
        const std::int16_t rl = lerp(q[dz], q[dz + ch], wr);
        const std::int16_t rr = lerp(q[dz + dy], q[dz + dy + ch], wr);
        const std::int16_t l = lerp(ll, lr, wg);
        const std::int16_t rv = lerp(rl, rr, wg);
        const std::int32_t v = lerp(l, rv, wb);
        d[c] = static_cast<std::uint8_t>(std::clamp((v + 32) >> 6, 0, 255));
      }
      if (ch == 3) d[3] = keep_p3 ? p[3] : 255;
    }
  }
  if (target == PixelMode::RGB) {
    const std::size_t px = std::size_t{w} * h;
    raster::ByteSamples rgb(px * 3);
    for (std::size_t i = 0; i < px; ++i)
      for (int k = 0; k < 3; ++k) rgb[i * 3 + k] = (*out)[i * 4 + k];
    return wrap_bytes(w, h, std::move(rgb), 3, true);
  }
  return wrap_bytes(w, h, std::move(*out), 4, true);
}

}  // namespace quarne::compute::pool_cpu::ops::color_lut
