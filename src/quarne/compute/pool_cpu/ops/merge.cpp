#include "quarne/compute/pool_cpu/ops/merge.h"

#include <array>
#include <vector>

#include <hwy/highway.h>

#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/image/image.h"
#include "quarne/image/materialize.h"

namespace quarne::compute::pool_cpu::ops::effects {

namespace hn = hwy::HWY_NAMESPACE;

namespace {

// One run: c planes interleaved, 16 pixels per vector step, the tail lane by
// lane; `flip` is xor-ed into every sample of planes 1 and up.
template <unsigned C>
void interleave_run(const std::array<const std::uint8_t*, 4>& src, std::uint8_t flip,
                    std::size_t w, std::uint8_t* o) {
  const hn::Full128<std::uint8_t> d;
  const auto f = hn::Set(d, flip);
  constexpr std::size_t L = 16;
  std::size_t x = 0;
  for (; x + L <= w; x += L) {
    const auto v0 = hn::LoadU(d, src[0] + x);
    const auto v1 = hn::Xor(hn::LoadU(d, src[1] + x), f);
    if constexpr (C == 2) {
      hn::StoreInterleaved2(v0, v1, d, o + x * 2);
    } else {
      const auto v2 = hn::Xor(hn::LoadU(d, src[2] + x), f);
      if constexpr (C == 3) {
        hn::StoreInterleaved3(v0, v1, v2, d, o + x * 3);
      } else {
        const auto v3 = hn::Xor(hn::LoadU(d, src[3] + x), f);
        hn::StoreInterleaved4(v0, v1, v2, v3, d, o + x * 4);
      }
    }
  }
  for (; x < w; ++x)
    for (unsigned k = 0; k < C; ++k)
      o[x * C + k] = src[k][x] ^ (k != 0 ? flip : 0);
}

}  // namespace

void interleave_planes(const std::array<const std::uint8_t*, 4>& src, unsigned c, std::uint8_t flip,
                       std::size_t n, std::uint8_t* out) {
  switch (c) {
    case 2: return interleave_run<2>(src, flip, n, out);
    case 3: return interleave_run<3>(src, flip, n, out);
    default: return interleave_run<4>(src, flip, n, out);
  }
}

namespace {

ZudError buffer_error() { return ZudError::value("merge: buffer error"); }

// c (2 to 4) planes of w × h bytes interleaved into out; with lab, bytes 1
// and 2 of a pixel take the top bit flipped (a grey 128 is a signed zero).
void interleave(const std::array<const std::uint8_t*, 4>& planes, unsigned c, bool lab,
                std::uint32_t w, std::uint32_t h, std::uint8_t* out) {
  const std::size_t row = std::size_t{w} * c;
  const std::uint8_t flip = lab ? 0x80 : 0;
  for_rows(w, h, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::size_t p0 = std::size_t{y} * w;
      std::array<const std::uint8_t*, 4> src{};
      for (unsigned k = 0; k < c; ++k) src[k] = planes[k] + p0;
      std::uint8_t* o = out + y * row;
      interleave_planes(src, c, flip, w, o);
    }
  });
}

}  // namespace

EntryResult merge(const DynamicImage& image, const PipelineOp& op, const ModeArg&) {
  auto rec = expect_op<op::Merge>(op);
  if (!rec) return fail(rec.error());
  // The entry keeps its own handle on the band list while it runs.
  const SharedImageList bands = (*rec)->bands;
  const Mode layout = (*rec)->mode;
  if (layout == Mode::I || layout == Mode::F) return image.clone();
  if (!traits(layout).record_target) return fail(ZudError::value("Unsupported merge mode"));
  // Bytes per pixel of the interleaved result; one band keeps its plane.
  const unsigned c = mode_bands(layout);
  const std::size_t given = bands ? bands->size() : 0;
  const std::optional<Mode> target = mode_from_text((*rec)->mode_text);
  const bool lab = target == Mode::LAB;

  // Three grey planes of "RGB" are read where they lie.
  if (layout == Mode::RGB && target == Mode::RGB && given == 3 &&
      image.variant() == DynamicVariant::ImageLuma8) {
    auto b1 = materialized_shared_for_ops((*bands)[1]);
    if (!b1) return fail(b1.error());
    auto b2 = materialized_shared_for_ops((*bands)[2]);
    if (!b2) return fail(b2.error());
    const auto [w, h] = image.dimensions();
    const std::uint64_t px = std::uint64_t{w} * h;
    if ((*b1)->variant() == DynamicVariant::ImageLuma8 &&
        (*b2)->variant() == DynamicVariant::ImageLuma8 && image.as_bytes().size() == px &&
        (*b1)->as_bytes().size() == px && (*b2)->as_bytes().size() == px) {
      std::uint64_t n = 0;
      if (__builtin_mul_overflow(px, std::uint64_t{3}, &n))
        return fail(ZudError::value("merge: output length overflow"));
      auto out = raster::uninit_bytes(n);
      if (!out) return fail(out.error());
      if (n != 0)
        interleave({image.as_bytes().data(), (*b1)->as_bytes().data(),
                    (*b2)->as_bytes().data(), nullptr},
                   3, false, w, h, out->data());
      if (out->size() < n) return fail(buffer_error());
      return wrap_bytes(w, h, std::move(*out), 3, true);
    }
  }

  // Planes: the pipeline's own image first, then bands 1 … c − 1 of the list.
  std::vector<raster::Luma8Buffer> planes;
  auto p0 = image.to_luma8();
  if (!p0) return fail(p0.error());
  planes.push_back(std::move(*p0));
  const unsigned wanted = c;
  if (given < wanted) return fail(buffer_error());
  for (unsigned k = 1; k < wanted; ++k) {
    auto band = materialize_for_ops((*bands)[k]);
    if (!band) return fail(band.error());
    auto plane = band->to_luma8();
    if (!plane) return fail(plane.error());
    planes.push_back(std::move(*plane));
  }
  const std::uint32_t w = planes[0].width(), h = planes[0].height();
  const std::size_t px = std::size_t{w} * h;
  // A band smaller than the first is refused rather than read past.
  for (const auto& p : planes)
    if (p.samples().size() < px) return fail(buffer_error());
  if (c == 1) return DynamicImage(std::move(planes[0]));

  auto out = raster::uninit_bytes(px * c);
  if (!out) return fail(out.error());
  std::array<const std::uint8_t*, 4> ptrs{};
  for (unsigned k = 0; k < c; ++k) ptrs[k] = planes[k].samples().data();
  if (px != 0) interleave(ptrs, c, lab && c == 3, w, h, out->data());
  return wrap_bytes(w, h, std::move(*out), c, true);
}

namespace {

std::optional<Mode> merge_target(const PipelineOp& op) {
  return mode_from_text(op.get_if<op::Merge>()->mode_text);
}

}  // namespace

}  // namespace quarne::compute::pool_cpu::ops::effects

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(merge,
    core_row(OpKind::Merge, "merge.wgsl", ops::effects::merge, sets_mode(ops::effects::merge_target)))
