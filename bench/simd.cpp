// The vectorised back end's point tables, channel operations, kernel
// filters, blurs and rank filters on 4096 × 4096 "L" and "RGBA" images
// against the CPU reference entries (with the argument "filters" after "one"
// or "all", the blurs and rank filters alone). Prints
// "name layout simd-ms cpu-ms" lines, best of runs. With the argument "one"
// the process first pins itself to the processor it runs on, so the CPU
// reference runs on a single worker. On "RGBA" it also times the batch's
// fused Multiply-Screen pair and a four-operation point run against the same
// steps one by one ("fused-ms other-ms" in the two columns). An argument
// "only=NAME" after "one" or "all" times the cases of that name alone.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_planes.h"
#include "quarne/compute/pool_cpu/ops/chops.h"
#include "quarne/compute/pool_cpu/ops/effects.h"
#include "quarne/compute/pool_cpu/ops/autocontrast.h"
#include "quarne/compute/pool_cpu/ops/color.h"
#include "quarne/compute/pool_cpu/ops/color_lut.h"
#include "quarne/compute/pool_cpu/ops/blur.h"
#include "quarne/compute/pool_cpu/ops/enhance.h"
#include "quarne/compute/pool_cpu/ops/kernel_filter.h"
#include "quarne/compute/pool_cpu/ops/rank_filter.h"
#include "quarne/compute/pool_simd/blur.h"
#include "quarne/compute/pool_simd/chops.h"
#include "quarne/compute/pool_simd/color3d.h"
#include "quarne/compute/pool_simd/convert.h"
#include "quarne/compute/pool_simd/enhance.h"
#include "quarne/compute/pool_simd/imageops.h"
#include "quarne/compute/pool_cpu/batch.h"
#include "quarne/compute/pool_simd/kernel_filter.h"
#include "quarne/compute/pool_simd/mod.h"
#include "quarne/compute/pool_simd/point_lut.h"
#include "quarne/compute/pool_simd/rank.h"

namespace ch = quarne::compute::pool_cpu::ops::chops;
namespace fx = quarne::compute::pool_cpu::ops::effects;
namespace simd = quarne::compute::pool_simd;
using quarne::PipelineOp;
using quarne::raster::DynamicImage;
namespace op = quarne::op;

namespace {

// An "RGBA" image at this size takes 4096 × 4096 × 4 bytes = 64 MiB, an "L" image a quarter of
// that.
constexpr std::uint32_t W = 4096, H = 4096;
constexpr int RUNS = 7;

using Fn = quarne::Result<DynamicImage> (*)(const DynamicImage&, const PipelineOp&,
                                            const std::optional<quarne::Mode>&);

// Best of RUNS (7) runs of f. The callers below repeat it in three rounds, so a figure taken
// through it is the lowest of 21 runs.
double timed(const std::function<bool()>& f) { return bench::best_ms(RUNS, f); }

}  // namespace

int main(int argc, char** argv) {
  // Pinning comes first, before the worker count is asked for and before an image is built.
  if (!bench::pin_if_asked(argc, argv)) return 1;
  // The selection is read from the second argument alone, so it needs a first one ("one" or "all")
  // before it. "only=median3" leaves "median3"; a bare "only=" leaves an empty name, which skips
  // nothing.
  const std::string_view only_arg = argc > 2 ? std::string_view(argv[2]) : std::string_view();
  const std::string_view only = only_arg.starts_with("only=") ? only_arg.substr(5) : std::string_view();
  auto skipped = [&](std::string_view name) { return !only.empty() && name != only; };
  std::printf("workers %zu\n", quarne::parallel::worker_count());
  for (unsigned c : {1u, 4u}) {
    const char* layout = c == 1 ? "L" : "RGBA";
    const auto first = bench::pattern(W, H, c, 31);
    const auto second = bench::operand(W, H, c, 17);
    // One 256-entry table per channel, laid end to end: 256 bytes for "L", 1024 for "RGBA".
    std::vector<std::uint8_t> table(256 * c);
    // The fixed seed gives the same tables in every process. The 3D table below draws from the
    // same generator, so an extra draw in between would change its values too.
    std::mt19937 rng(5);
    for (auto& t : table) t = static_cast<std::uint8_t>(rng());
    // Both entries share one signature and take the same op, so a single loop can time either of
    // them on identical work.
    struct Case {
      const char* name;
      Fn simd;
      Fn cpu;
      PipelineOp op;
    };
    // simd_op's result is dereferenced on the spot, so a kind listed here must have an entry in
    // the vectorised back end.
    const Case cases[] = {
        {"eval", simd::simd_eval, fx::eval, op::Eval{std::make_shared<const std::vector<std::uint8_t>>(table)}},
        {"add", simd::simd_op(quarne::OpKind::Add)->run, ch::add, op::Add{1.0, 0.0, second}},
        {"multiply", simd::simd_op(quarne::OpKind::Multiply)->run, ch::multiply, op::Multiply{second}},
        {"overlay", simd::simd_op(quarne::OpKind::Overlay)->run, ch::overlay, op::Overlay{second}},
        {"soft_light", simd::simd_op(quarne::OpKind::SoftLight)->run, ch::soft_light, op::SoftLight{second}},
        {"darker", simd::simd_op(quarne::OpKind::Darker)->run, ch::darker, op::Darker{second}},
    };
    // A 17-point lattice per axis with three values a point: 17 × 17 × 17 × 3 = 14739 doubles. The
    // sizes and channels set here have to agree with the length of the table.
    op::Color3DLut lut3;
    lut3.size_x = lut3.size_y = lut3.size_z = 17;
    lut3.channels = 3;
    lut3.source_mode = quarne::Mode::RGBA;
    lut3.target_mode = quarne::Mode::RGBA;
    std::vector<double> values(17 * 17 * 17 * 3);
    // rng() % 1000 is 0 to 999, so the division gives values from 0.0 to 1.0, both ends included.
    for (auto& v : values) v = static_cast<double>(rng() % 1000) / 999.0;
    lut3.table = std::make_shared<const std::vector<double>>(std::move(values));
    // A vector, since the cases appended below depend on the layout.
    std::vector<Case> more = {
        {"brightness", simd::simd_brightness, quarne::compute::pool_cpu::ops::enhance::brightness, op::Brightness{0.7}},
        {"contrast", simd::simd_contrast, quarne::compute::pool_cpu::ops::enhance::contrast, op::Contrast{1.5}},
        {"invert", simd::simd_invert, fx::invert, op::Invert{}},
    };
    // The weights sum to 32 - 8 × 2 = 16, the number that follows them. The two kernels below keep
    // the same balance, with sixteen ones and 16, and 8 + 5 = 13, so flat areas keep their level.
    op::Filter3x3 sharpen{{-2, -2, -2, -2, 32, -2, -2, -2, -2}, 16, 0};
    op::Filter5x5 blur{{1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1}, 16, 0};
    more.push_back({"sharpen3x3", simd::simd_filter_3x3, quarne::compute::pool_cpu::ops::filter::filter3x3, sharpen});
    op::Filter3x3 smooth{{1, 1, 1, 1, 5, 1, 1, 1, 1}, 13, 0};
    more.push_back({"smooth3x3", simd::simd_filter_3x3, quarne::compute::pool_cpu::ops::filter::filter3x3, smooth});
    more.push_back({"blur5x5", simd::simd_filter_5x5, quarne::compute::pool_cpu::ops::filter::filter5x5, blur});
    if (c == 1) more.push_back({"equalize", simd::simd_equalize, quarne::compute::pool_cpu::ops::imageops::equalize, op::Equalize{}});
    // The table declares RGBA as its source and target mode, so the case is added for the
    // four-channel layout alone.
    if (c == 4) more.push_back({"color3dlut", simd::simd_color3dlut, quarne::compute::pool_cpu::ops::color_lut::color3d_lut, lut3});
    namespace flt = quarne::compute::pool_cpu::ops::filter;
    // The filters take longer a run: fewer rounds.
    const Case filters[] = {
        {"gaussian2", simd::simd_gaussian_blur, flt::gaussian_blur, op::GaussianBlur{2.0f}},
        {"gaussian5", simd::simd_gaussian_blur, flt::gaussian_blur, op::GaussianBlur{5.0f}},
        {"box2", simd::simd_box_blur, flt::box_blur, op::BoxBlur{2}},
        {"median3", simd::simd_median_filter, flt::median_filter, op::MedianFilter{3}},
        {"median5", simd::simd_median_filter, flt::median_filter, op::MedianFilter{5}},
        {"max7", simd::simd_max_filter, flt::max_filter, op::MaxFilter{7}},
    };
    // The order of joining is the order of the printed lines.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), more.begin(), more.end());
    all.insert(all.end(), std::begin(filters), std::end(filters));
    const bool only_filters = argc > 2 && std::string_view(argv[2]) == "filters";  // blurs and rank filters
    for (const Case& k : all) {
      // A case counts as a filter by its entry point, not by the array it came from. A new blur or
      // rank filter must be named here as well, or it gets the long round count and drops out
      // under "filters".
      const bool filter = k.simd == simd::simd_gaussian_blur || k.simd == simd::simd_box_blur ||
                          k.simd == simd::simd_median_filter || k.simd == simd::simd_max_filter;
      if ((only_filters && !filter) || skipped(k.name)) continue;
      // f is captured by value because the returned closure outlives this call's parameter; k and
      // first outlive the closure. An empty result is reported to the timer as false.
      auto run = [&](Fn f) { return [&, f] { return f(first, k.op, std::nullopt).has_value(); }; };
      // Alternated, so that both see the same load.
      double s = 1e30, cpu = 1e30;
      // Filters get one round of three runs a side, other cases three rounds of seven.
      for (int r = 0; r < (filter ? 1 : 3); ++r) {
        s = std::min(s, filter ? bench::best_ms(3, run(k.simd)) : timed(run(k.simd)));
        cpu = std::min(cpu, filter ? bench::best_ms(3, run(k.cpu)) : timed(run(k.cpu)));
      }
      std::printf("%s %s %.3f %.3f\n", k.name, layout, s, cpu);
    }
    if (c == 4) {
      // Batch fusions against the same work done step by step.
      const simd::SimdPool pool;
      // Builds a closure that runs the steps one by one, each on the result of the step before.
      // The closure owns its steps, as it is kept in a Pair and run later.
      auto chain = [&](std::vector<std::pair<Fn, PipelineOp>> steps) {
        return [&, steps = std::move(steps)] {
          // Declared inside the timed closure, so each run starts again from first, and making and
          // freeing the intermediate images is part of the time.
          std::optional<DynamicImage> cur;
          for (const auto& [f, o] : steps) {
            auto r = f(cur ? *cur : first, o, std::nullopt);
            if (!r) return false;
            // Replaced only after f has returned: until then f may still be reading the image held
            // in cur.
            cur = std::move(*r);
          }
          return true;
        };
      };
      // Builds a closure that hands all the ops over in one call, to the CPU batch or to the
      // vectorised pool. It refers to pool and first, which therefore have to outlive the pairs.
      auto batch = [&](std::vector<PipelineOp> ops, bool on_cpu) {
        return [&, ops = std::move(ops), on_cpu] {
          return on_cpu ? quarne::compute::pool_cpu::execute_fused_batch(ops, first, std::nullopt).has_value()
                        : pool.execute_batch(ops, first, std::nullopt).has_value();
        };
      };
      const PipelineOp mul = op::Multiply{second}, scr = op::Screen{second};
      const PipelineOp lut = op::Eval{std::make_shared<const std::vector<std::uint8_t>>(table)};
      const PipelineOp inv = op::Invert{};
      struct Pair {
        const char* name;
        // std::function, because chain and batch return closures of different types.
        std::function<bool()> fused, other;
      };
      // Both sides of a pair must list the same operations in the same order, or the two columns
      // time different work. "fused_vs_two" and "point_run4" compare within the vectorised back
      // end; "fused_vs_cpu" gives the same batch to the CPU.
      const Pair pairs[] = {
          {"fused_vs_two", batch({mul, scr}, false),
           chain({{simd::simd_op(quarne::OpKind::Multiply)->run, mul}, {simd::simd_op(quarne::OpKind::Screen)->run, scr}})},
          {"fused_vs_cpu", batch({mul, scr}, false), batch({mul, scr}, true)},
          {"point_run4", batch({inv, lut, inv, lut}, false),
           chain({{simd::simd_invert, inv}, {simd::simd_eval, lut}, {simd::simd_invert, inv},
                  {simd::simd_eval, lut}})},
      };
      for (const Pair& p : pairs) {
        if (skipped(p.name)) continue;
        double f = 1e30, o = 1e30;
        for (int r = 0; r < 3; ++r) {
          f = std::min(f, timed(p.fused));
          o = std::min(o, timed(p.other));
        }
        std::printf("%s %s %.3f %.3f\n", p.name, layout, f, o);
      }
    }
  }
  // Mode conversions from 3- and 4-byte pixels.
  struct Conversion {
    const char* name;
    // Bytes per pixel of the source; must fit mode.
    unsigned c;
    // Passed to the entries explicitly, since four bytes a pixel could be "RGBA" as well as
    // "CMYK".
    quarne::Mode mode;
    quarne::Mode target;
  };
  const Conversion conversions[] = {
      {"rgb_l", 3, quarne::Mode::RGB, quarne::Mode::L},
      {"rgb_ycbcr", 3, quarne::Mode::RGB, quarne::Mode::YCbCr},
      {"rgb_hsv", 3, quarne::Mode::RGB, quarne::Mode::HSV},
      {"cmyk_rgb", 4, quarne::Mode::CMYK, quarne::Mode::RGB},
  };
  for (const Conversion& k : conversions) {
    if (skipped(k.name)) continue;
    // Built after the skip test, so a case left out costs no image.
    const auto image = bench::pattern(W, H, k.c, 31);
    op::Convert rec;
    rec.target = k.target;
    const PipelineOp cop = rec;
    const std::optional<quarne::Mode> mode = k.mode;
    auto run = [&](Fn f) { return [&, f] { return f(image, cop, mode).has_value(); }; };
    double s = 1e30, cpu = 1e30;
    for (int r = 0; r < 3; ++r) {
      s = std::min(s, timed(run(simd::simd_convert)));
      cpu = std::min(cpu, timed(run(quarne::compute::pool_cpu::ops::color::convert)));
    }
    // The layout column shows the source mode; the target is in the name. The std::string supplies
    // the terminator %s needs and lives until printf returns.
    std::printf("%s %s %.3f %.3f\n", k.name, std::string(quarne::mode_text(k.mode)).c_str(), s,
                cpu);
  }
  return 0;
}
