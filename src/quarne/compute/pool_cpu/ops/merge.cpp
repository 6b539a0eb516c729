#include "quarne/compute/pool_cpu/ops/merge.h"

#include <array>
#include <vector>

#include "quarne/image/image.h"
#include "quarne/image/materialize.h"

namespace quarne::compute::pool_cpu::ops::effects {

namespace {

ZudError buffer_error() { return ZudError::value("merge: buffer error"); }

// Bytes per pixel of the interleaved result by mode code; 0 for the codes
// that return the first image or keep one plane.
constexpr std::array<unsigned, 11> CODE_CHANNELS = {1, 2, 3, 4, 4, 3, 3, 0, 0, 1, 1};

// c planes of w × h bytes interleaved into out; with lab, bytes 1 and 2 of a
// pixel take the top bit flipped (a grey 128 is a signed zero).
void interleave(const std::array<const std::uint8_t*, 4>& planes, unsigned c, bool lab,
                std::uint32_t w, std::uint32_t h, std::uint8_t* out) {
  const std::size_t row = std::size_t{w} * c;
  for_rows(w, h, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::size_t p0 = std::size_t{y} * w;
      std::uint8_t* o = out + y * row;
      for (unsigned k = 0; k < c; ++k) {
        const std::uint8_t* src = planes[k] + p0;
        const std::uint8_t flip = lab && k != 0 ? 0x80 : 0;
        for (std::uint32_t x = 0; x < w; ++x) o[std::size_t{x} * c + k] = src[x] ^ flip;
      }
    }
  });
}

}  // namespace

EntryResult merge(const DynamicImage& image, const PipelineOp& op, const ModeArg&) {
  auto rec = expect_op<op::Merge>(op);
  if (!rec) return fail(rec.error());
  // The entry keeps its own handle on the band list while it runs.
  const SharedImageList bands = (*rec)->bands;
  const auto code = static_cast<unsigned>((*rec)->mode);
  if ((*rec)->mode == ModeCode::I || (*rec)->mode == ModeCode::F) return image.clone();
  if (code >= CODE_CHANNELS.size()) return fail(ZudError::value("Unsupported merge mode"));
  const unsigned c = CODE_CHANNELS[code];
  const std::size_t given = bands ? bands->size() : 0;
  const bool lab = (*rec)->mode_text == "LAB";

  // Three grey planes of "RGB" are read where they lie.
  if ((*rec)->mode == ModeCode::RGB && (*rec)->mode_text == "RGB" && given == 3 &&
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

}  // namespace quarne::compute::pool_cpu::ops::effects
