// Cost of the vectorised back end's admission decisions: nanoseconds per
// per-image decision and per operation of the shape walk, on small and large
// images (the cost must not grow with the image). Prints "name size ns".
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "quarne/compute/pool_simd/mod.h"
#include "quarne/compute/pool_simd/support.h"
#include "quarne/image/image.h"

namespace pool_simd = quarne::compute::pool_simd;
namespace op = quarne::op;
using quarne::PipelineOp;
using quarne::raster::DynamicImage;

namespace {

// The buffer holds exactly w × h × 3 samples, for 16 × 16 that is 768; from_raw's result is
// dereferenced unchecked, so the two must stay in step.
DynamicImage rgb(std::uint32_t w, std::uint32_t h) {
  auto b = quarne::raster::Rgb8Buffer::from_raw(
      w, h, quarne::raster::ByteSamples(std::size_t{w} * h * 3, 9));
  return DynamicImage(std::move(*b));
}

// Times five rounds of N calls and returns the lowest mean: a round of 2 ms over 200000 calls
// gives 10 ns. Single calls would be too short for the clock.
template <class F>
double ns_per_call(F&& f) {
  constexpr int N = 200000;
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    int sink = 0;
    for (int i = 0; i < N; ++i) sink += f();
    const auto t1 = std::chrono::steady_clock::now();
    // Reading sink after the clock has stopped gives the results a use, so the optimiser has a
    // reason to keep the loop.
    if (sink < 0) std::puts("");
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / N);
  }
  return best;
}

}  // namespace

int main() {
  const auto operand_of = [](std::uint32_t w, std::uint32_t h) {
    return std::make_shared<const quarne::Image>(quarne::Image::from_dynamic(rgb(w, h), quarne::Mode::RGB));
  };
  // The larger image has 256 × 256 = 65536 times the pixels, so a decision that touched them would
  // stand out.
  for (const std::uint32_t side : {16u, 4096u}) {
    const DynamicImage image = rgb(side, side);
    op::Rotate rotate;
    rotate.angle = 30;
    rotate.expand = true;
    rotate.filter = quarne::ResampleFilter::Bilinear;
    // Built outside the timing. Targets follow the side: 16 gives a resize to 8 × 5, 4096 one to
    // 2048 × 1365. The 8 × 8 paste at 3 ends at 11, inside even the small image.
    const std::vector<std::pair<const char*, PipelineOp>> ops = {
        {"resize", op::Resize{quarne::ResampleFilter::Bicubic, side / 2, side / 3}},
        {"thumbnail", op::Thumbnail{quarne::ResampleFilter::Bicubic, side / 4, side / 4}},
        {"rotate", rotate},
        {"paste", op::Paste{operand_of(8, 8), nullptr, 3, 3, 8, 8, false}},
        {"multiply", op::Multiply{operand_of(side, side)}},
        {"brightness", op::Brightness{1.5}},
    };
    for (const auto& [name, o] : ops) {
      const double image_ns =
          ns_per_call([&] {
            return int(pool_simd::simd_supports_for_image(image, o, std::nullopt));
          });
      // shape_of runs inside the timed call, so its cost is part of the shape figure.
      const double shape_ns = ns_per_call([&] {
        return int(pool_simd::simd_supports_for_shape(pool_simd::shape_of(image), o, std::nullopt));
      });
      std::printf("%s_image %u %.1f\n%s_shape %u %.1f\n", name, side, image_ns, name, side, shape_ns);
    }
  }
}
