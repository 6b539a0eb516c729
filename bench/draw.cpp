// Draws runs of shapes on a 4096 × 4096 RGBA image, one thread, on the CPU
// reference and on the SIMD back end. Reads the shapes from the file named by
// argv[1]: lines "kind x0 y0 x1 y1 fill width" (kind line, rect, ellipse or
// poly, the polygon's points derived from the box as draw.py derives them;
// fill 1 for a filled shape) with a blank line between runs; prints "run
// cpu_ms simd_ms" lines (best of runs, thread CPU time), the canvas copy
// included.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "quarne/compute/pool_cpu/ops/draw/canvas.h"
#include "quarne/compute/pool_simd/mod.h"
#include "quarne/raster/dynamic.h"

using quarne::PipelineOp;
namespace op = quarne::op;

// This thread's CPU time: on a busy machine it tells the work apart from the wait.
double thread_ms() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

std::uint64_t fnv(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 1469598103934665603u;
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211u;
  return h;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ifstream in(argv[1]);
  std::vector<std::pair<std::string, std::vector<PipelineOp>>> runs;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream s(line);
    std::string kind;
    std::string name;
    s >> kind;
    if (kind == "run") {
      s >> name;
      runs.push_back({name, {}});
      continue;
    }
    std::int32_t x0, y0, x1, y1;
    int fill;
    std::uint32_t width;
    s >> x0 >> y0 >> x1 >> y1 >> fill >> width;
    const quarne::draw::Ink ink = 0xFF3060C0u;
    const quarne::draw::OptInk f = fill ? quarne::draw::OptInk{ink} : std::nullopt;
    const quarne::draw::OptInk o = fill ? std::nullopt : quarne::draw::OptInk{ink};
    auto& ops = runs.back().second;
    if (kind == "line") {
      op::DrawLine l;
      l.ink = ink;
      l.x0 = x0, l.y0 = y0, l.x1 = x1, l.y1 = y1, l.width = width;
      ops.push_back(l);
    } else if (kind == "poly") {
      const std::int32_t w = x1 - x0, h = y1 - y0;
      auto pts = std::make_shared<const std::vector<quarne::IntPoint>>(std::vector<quarne::IntPoint>{
          {x0, y0}, {x1, y0 + h / 3}, {x0 + w / 2, y1}, {x0 + w / 4, y0 + h / 2}, {x0, y1}});
      ops.push_back(op::DrawPolygon{f, o, false, width, pts});
    } else if (kind == "rect") {
      ops.push_back(op::DrawRectangle{f, o, false, x0, y0, x1, y1, width});
    } else {
      ops.push_back(op::DrawEllipse{f, o, false, x0, y0, x1, y1, width});
    }
  }
  auto image = quarne::raster::DynamicImage::create(quarne::raster::DynamicVariant::ImageRgba8, 4096, 4096);
  if (!image) return 1;
  const quarne::compute::pool_simd::SimdPool simd;
  for (const auto& [name, ops] : runs) {
    double cpu = 1e30, vec = 1e30;
    for (int r = 0; r < 3; ++r) {
      // Each result is dropped before the other is drawn, so both meet the
      // same free memory; their bytes are compared by a digest.
      std::uint64_t digest = 0;
      {
        const double t0 = thread_ms();
        auto out = quarne::draw::execute_draw_batch(ops, *image, std::nullopt);
        const double t1 = thread_ms();
        if (!out) return 1;
        cpu = std::min(cpu, t1 - t0);
        digest = fnv(out->as_bytes());
      }
      {
        const double t0 = thread_ms();
        auto out = simd.execute_batch(ops, *image, std::nullopt);
        const double t1 = thread_ms();
        if (!out || fnv(out->as_bytes()) != digest) return 1;
        vec = std::min(vec, t1 - t0);
      }
    }
    std::printf("%s %.3f %.3f\n", name.c_str(), cpu, vec);
  }
  return 0;
}
