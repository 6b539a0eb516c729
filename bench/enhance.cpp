// Table operations and enhancers on 4096 × 4096 images, all cores, against a
// copy of the same bytes into a new buffer. Prints "name milliseconds" lines
// (best of runs); names ending in the layout ("_rgba", "_rgb", "_l") pair
// with "copy_" of that layout.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "quarne/compute/pool_cpu/ops/autocontrast.h"
#include "quarne/compute/pool_cpu/ops/color_lut.h"
#include "quarne/compute/pool_cpu/ops/effects.h"
#include "quarne/compute/pool_cpu/ops/enhance.h"
#include "quarne/parallel.h"

namespace ops = quarne::compute::pool_cpu::ops;
namespace op = quarne::op;
using quarne::PipelineOp;
using quarne::raster::DynamicImage;

namespace {

constexpr std::uint32_t W = 4096, H = 4096;
constexpr int RUNS = 9;

void report(const std::string& name, double ms) { std::printf("%s %.3f\n", name.c_str(), ms); }

// An image whose bytes look like a photograph: smooth with a little noise,
// inside 16..239 so that stretching has work to do.
DynamicImage make(unsigned c) {
  std::mt19937 rng(c);
  quarne::raster::ByteSamples b(std::size_t{W} * H * c);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x)
      for (unsigned k = 0; k < c; ++k)
        b[(std::size_t{y} * W + x) * c + k] =
            static_cast<std::uint8_t>(16 + ((x / 16 + y / 32 + k * 40) % 200) + rng() % 24);
  return std::move(*ops::wrap_bytes(W, H, std::move(b), c, false));
}

double copy_ms(const DynamicImage& img) {
  const auto src = img.as_bytes();
  const std::size_t row = src.size() / H;
  return bench::best_ms(RUNS, [&] {
    auto out = ops::zeroed_bytes(src.size());
    quarne::parallel::for_each_row_band(H, 1, [&](std::uint32_t y0, std::uint32_t y1) {
      std::memcpy(out->data() + y0 * row, src.data() + y0 * row, (y1 - y0) * row);
    });
    return true;
  });
}

using Entry = ops::EntryResult (*)(const DynamicImage&, const PipelineOp&, const ops::ModeArg&);

double entry_ms(Entry e, const DynamicImage& img, const PipelineOp& o, const ops::ModeArg& mode) {
  return bench::best_ms(RUNS, [&] { return e(img, o, mode).has_value(); });
}

}  // namespace

int main() {
  std::printf("workers %zu\n", quarne::parallel::worker_count());
  const DynamicImage rgba = make(4), rgb = make(3), l = make(1);
  const std::pair<const char*, const DynamicImage*> layouts[] = {
      {"rgba", &rgba}, {"rgb", &rgb}, {"l", &l}};
  for (const auto& [name, img] : layouts) report(std::string("copy_") + name, copy_ms(*img));

  // Required: table operations.
  std::vector<std::uint8_t> table(1024);
  for (unsigned i = 0; i < 1024; ++i) table[i] = static_cast<std::uint8_t>((i * i) >> 5);
  const PipelineOp eval = op::Eval{std::make_shared<const std::vector<std::uint8_t>>(table)};
  report("point_rgba", entry_ms(ops::effects::eval, rgba, eval, std::nullopt));
  const PipelineOp contrast = op::Contrast{1.4};
  report("contrast_rgba", entry_ms(ops::enhance::contrast, rgba, contrast, quarne::Mode::RGBA));
  report("contrast_rgb", entry_ms(ops::enhance::contrast, rgb, contrast, quarne::Mode::RGB));
  report("contrast_l", entry_ms(ops::enhance::contrast, l, contrast, quarne::Mode::L));
  const PipelineOp stretch = op::Autocontrast{2.0, nullptr};
  report("autocontrast_rgba", entry_ms(ops::imageops::autocontrast, rgba, stretch, std::nullopt));
  report("autocontrast_rgb", entry_ms(ops::imageops::autocontrast, rgb, stretch, quarne::Mode::RGB));
  report("autocontrast_l", entry_ms(ops::imageops::autocontrast, l, op::Autocontrast{0.0, nullptr}, quarne::Mode::L));
  report("equalize_table_rgb", bench::best_ms(RUNS, [&] {
           return ops::imageops::equalize_lut(rgb, 3, nullptr).has_value();
         }));
  report("equalize_table_l", bench::best_ms(RUNS, [&] {
           return ops::imageops::equalize_lut(l, 1, nullptr).has_value();
         }));

  // For information: the arithmetic enhancers and the colour table.
  report("info_equalize_rgb", entry_ms(ops::imageops::equalize, rgb, op::Equalize{}, quarne::Mode::RGB));
  report("info_brightness_rgba", entry_ms(ops::enhance::brightness, rgba, op::Brightness{1.3}, quarne::Mode::RGBA));
  report("info_color_rgba", entry_ms(ops::enhance::color_saturation, rgba, op::ColorSaturation{1.3}, quarne::Mode::RGBA));
  report("info_sharpness_rgba", entry_ms(ops::enhance::sharpness, rgba, op::Sharpness{2.0}, quarne::Mode::RGBA));
  constexpr std::uint32_t S = 17;
  std::vector<double> cube;
  for (std::uint32_t b = 0; b < S; ++b)
    for (std::uint32_t g = 0; g < S; ++g)
      for (std::uint32_t r = 0; r < S; ++r)
        for (std::uint32_t v : {g, b, r}) cube.push_back(static_cast<double>(v) / (S - 1) * 0.9);
  const PipelineOp lut = op::Color3DLut{.size_x = S, .size_y = S, .size_z = S, .channels = 3,
                                        .source_mode = quarne::Mode::RGBA,
                                        .target_mode = quarne::Mode::RGBA,
                                        .table = std::make_shared<const std::vector<double>>(cube)};
  report("info_color3dlut_rgba", entry_ms(ops::color_lut::color3d_lut, rgba, lut, quarne::Mode::RGBA));
  return 0;
}
