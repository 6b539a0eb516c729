// The vectorised resize against the CPU reference entry: 4096 × 4096
// "RGBA" and "RGB" images to 1024² and 6000² (bilinear, bicubic, Lanczos),
// "F" and "I;16" images to 1024² (bilinear, Lanczos) and a fractional box of
// the "RGBA" image to 1024². Prints "name layout simd-ms cpu-ms" lines, best of runs. With the
// argument "one" the process first pins itself to the processor it runs on,
// so the CPU reference runs on a single worker.

#include <algorithm>
#include <cstdio>
#include <string>

#include <cstring>

#include "bench_planes.h"
#include "quarne/raster/buffer.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/compute/pool_simd/resize.h"

namespace simd = quarne::compute::pool_simd;
namespace cpu = quarne::compute::pool_cpu;
using quarne::PipelineOp;
using quarne::ResampleFilter;
using quarne::raster::DynamicImage;
namespace op = quarne::op;

int main(int argc, char** argv) {
  if (!bench::pin_if_asked(argc, argv)) return 1;
  std::printf("workers %zu\n", quarne::parallel::worker_count());
  const std::pair<const char*, ResampleFilter> filters[] = {{"bilinear", ResampleFilter::Bilinear},
                                                            {"bicubic", ResampleFilter::Bicubic},
                                                            {"lanczos", ResampleFilter::Lanczos}};
  for (unsigned c : {4u, 3u}) {
    const char* layout = c == 4 ? "RGBA" : "RGB";
    const std::optional<quarne::Mode> mode = quarne::mode_from_text(layout);
    const auto image = bench::pattern(4096, 4096, c, 31);
    for (std::uint32_t side : {1024u, 6000u})
      for (const auto& [fname, f] : filters) {
        const PipelineOp o = op::Resize{f, side, side};
        auto s_run = [&] { return simd::simd_resize(image, o, mode).has_value(); };
        auto c_run = [&] { return cpu::ops::resize::resize(image, o, mode).has_value(); };
        // Alternated, so that both see the same load.
        double s = 1e30, ref = 1e30;
        for (int r = 0; r < 2; ++r) {
          s = std::min(s, bench::best_ms(1, s_run));
          ref = std::min(ref, bench::best_ms(1, c_run));
        }
        std::printf("%s_%u %s %.3f %.3f\n", fname, side, layout, s, ref);
      }
  }
  // "F" and "I;16": smooth values with some texture.
  const std::size_t n = std::size_t{4096} * 4096;
  quarne::raster::ByteSamples fb(n * 4);
  quarne::raster::Samples<std::uint16_t> gb(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float v = static_cast<float>((i * 31 + (i >> 13)) % 1000) * 0.37f - 50.0f;
    std::memcpy(fb.data() + 4 * i, &v, 4);
    gb[i] = static_cast<std::uint16_t>(i * 131 + (i >> 12));
  }
  const DynamicImage floats =
      std::move(*cpu::ops::wrap_bytes(4096, 4096, std::move(fb), 4, false));
  const DynamicImage grey16(*quarne::raster::Luma16Buffer::from_raw(4096, 4096, std::move(gb)));
  const auto rgba = bench::pattern(4096, 4096, 4, 31);
  struct Case {
    const char* name;
    const char* layout;
    const DynamicImage* image;
    PipelineOp op;
  };
  const Case cases[] = {
      {"bilinear_1024", "F", &floats, op::Resize{ResampleFilter::Bilinear, 1024, 1024}},
      {"lanczos_1024", "F", &floats, op::Resize{ResampleFilter::Lanczos, 1024, 1024}},
      {"bilinear_1024", "I;16", &grey16, op::Resize{ResampleFilter::Bilinear, 1024, 1024}},
      {"lanczos_1024", "I;16", &grey16, op::Resize{ResampleFilter::Lanczos, 1024, 1024}},
      {"boxbicubic_1024", "RGBA", &rgba,
       op::ResizeBox{ResampleFilter::Bicubic, 1024, 1024, {10.5, 20.25, 4000.75, 4050.5}}},
  };
  for (const Case& k : cases) {
    const std::optional<quarne::Mode> mode = quarne::mode_from_text(k.layout);
    auto s_run = [&] { return simd::simd_resize(*k.image, k.op, mode).has_value(); };
    auto c_run = [&] { return cpu::ops::resize::resize(*k.image, k.op, mode).has_value(); };
    double s = 1e30, ref = 1e30;
    for (int r = 0; r < 2; ++r) {
      s = std::min(s, bench::best_ms(1, s_run));
      ref = std::min(ref, bench::best_ms(1, c_run));
    }
    std::printf("%s %s %.3f %.3f\n", k.name, k.layout, s, ref);
  }
  return 0;
}
