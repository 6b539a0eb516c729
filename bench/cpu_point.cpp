// Per-pixel table operations on a 4096 × 4096 RGBA image against memory copies
// of the same bytes, all cores. Prints "name milliseconds" lines (best of runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "quarne/compute/pool_cpu/ops/effects.h"
#include "quarne/compute/pool_cpu/ops/point_kernels.h"
#include "quarne/compute/pool_cpu/ops/rows.h"
#include "quarne/parallel.h"

namespace ops = quarne::compute::pool_cpu::ops;
namespace fx = quarne::compute::pool_cpu::ops::effects;
using quarne::PipelineOp;
namespace op = quarne::op;

namespace {

constexpr std::uint32_t W = 4096, H = 4096, C = 4;
constexpr int RUNS = 15;

double best_ms(const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < RUNS; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

void report(const char* name, double ms) { std::printf("%s %.3f\n", name, ms); }

}  // namespace

int main() {
  const std::size_t n = std::size_t{W} * H * C;
  std::vector<std::uint8_t> src(n), dst(n);
  for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  auto img = ops::wrap_bytes(W, H, quarne::raster::ByteSamples(src.begin(), src.end()), C, false);
  if (!img) return 1;
  const std::size_t row = std::size_t{W} * C;
  auto rows = [&](auto kernel) {
    quarne::parallel::for_each_row_band(H, 1, [&](std::uint32_t y0, std::uint32_t y1) {
      kernel(src.data() + y0 * row, dst.data() + y0 * row, (y1 - y0) * row);
    });
  };

  std::printf("workers %zu\n", quarne::parallel::worker_count());
  std::vector<std::uint8_t> table(1024);
  for (unsigned i = 0; i < 1024; ++i) table[i] = static_cast<std::uint8_t>((i * i) >> 5);
  const auto inv_table = [] {
    std::vector<std::uint8_t> t(1024);
    for (unsigned i = 0; i < 1024; ++i) t[i] = static_cast<std::uint8_t>(255 - i % 256);
    return t;
  }();
  const auto affine = fx::affine_bands(inv_table, C);

  using Kernel = std::function<void(const std::uint8_t*, std::uint8_t*, std::size_t)>;
  const std::pair<const char*, Kernel> kernels[] = {
      {"copy", [](auto* s, auto* d, std::size_t k) { std::memcpy(d, s, k); }},
      {"invert", fx::invert_bytes},
      {"affine", [&](auto* s, auto* d, std::size_t k) { fx::affine_bytes(s, d, k, C, *affine); }},
      {"table", [&](auto* s, auto* d, std::size_t k) { fx::lut_bytes(s, d, k, C, table.data()); }},
      {"solarize", [](auto* s, auto* d, std::size_t k) { fx::solarize_bytes(s, d, k, 128); }},
      {"posterize", [](auto* s, auto* d, std::size_t k) { fx::and_bytes(s, d, k, 0xE0); }},
  };
  // Kernels into a warm buffer: on all workers, and on this thread alone.
  for (const auto& [name, k] : kernels) {
    report((std::string("all_") + name).c_str(), best_ms([&] { rows(k); }));
    report((std::string("one_") + name).c_str(), best_ms([&] { k(src.data(), dst.data(), n); }));
  }
  // What Eval runs on large images: two bytes per lookup, tables built per call.
  report("all_table_pairs", best_ms([&] {
           const auto pairs = fx::PairTables::build(table.data(), C);
           rows([&](auto* s, auto* d, std::size_t k) { pairs->apply(s, d, k); });
         }));
  const auto pairs = fx::PairTables::build(table.data(), C);
  report("one_table_pairs", best_ms([&] { pairs->apply(src.data(), dst.data(), n); }));
  // One 256-entry table replicated over the bands, as a single-table point() gives.
  std::vector<std::uint8_t> replicated(1024);
  for (unsigned i = 0; i < 1024; ++i) replicated[i] = table[i % 256];
  report("all_table_replicated", best_ms([&] {
           const auto p = fx::PairTables::build(replicated.data(), C);
           rows([&](auto* s, auto* d, std::size_t k) { p->apply(s, d, k); });
         }));
  // A copy into a new buffer, as an operation that makes a new image must.
  report("new_copy", best_ms([&] {
           auto out = ops::zeroed_bytes(n);
           quarne::parallel::for_each_row_band(H, 1, [&](std::uint32_t y0, std::uint32_t y1) {
             std::memcpy(out->data() + y0 * row, src.data() + y0 * row, (y1 - y0) * row);
           });
         }));

  // Setting up an output buffer alone: what every entry pays before its kernel runs.
  report("setup_output", best_ms([&] { (void)ops::zeroed_bytes(n); }));

  // Whole entries: a new image each time.
  const auto shared_table = std::make_shared<const std::vector<std::uint8_t>>(table);
  const PipelineOp eval = op::Eval{shared_table};
  report("new_invert", best_ms([&] { (void)fx::invert(*img, op::Invert{}, std::nullopt); }));
  report("new_eval", best_ms([&] { (void)fx::eval(*img, eval, std::nullopt); }));
  report("new_solarize", best_ms([&] { (void)fx::solarize(*img, op::Solarize{128}, std::nullopt); }));
  report("new_posterize", best_ms([&] { (void)fx::posterize(*img, op::Posterize{3}, std::nullopt); }));
  return 0;
}
