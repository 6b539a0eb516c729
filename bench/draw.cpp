// Draws runs of shapes on a 4096 × 4096 RGBA image, one thread. Reads the
// shapes from the file named by argv[1]: lines "kind x0 y0 x1 y1 fill width"
// (kind line, rect or ellipse; fill 1 for a filled shape) with a blank line
// between runs; prints "run milliseconds" lines (best of runs, thread CPU
// time), the canvas copy included.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quarne/compute/pool_cpu/ops/draw/canvas.h"
#include "quarne/raster/dynamic.h"

using quarne::PipelineOp;
namespace op = quarne::op;

// This thread's CPU time: on a busy machine it tells the work apart from the wait.
double thread_ms() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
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
    } else if (kind == "rect") {
      ops.push_back(op::DrawRectangle{f, o, false, x0, y0, x1, y1, width});
    } else {
      ops.push_back(op::DrawEllipse{f, o, false, x0, y0, x1, y1, width});
    }
  }
  auto image = quarne::raster::DynamicImage::create(quarne::raster::DynamicVariant::ImageRgba8, 4096, 4096);
  if (!image) return 1;
  for (const auto& [name, ops] : runs) {
    double best = 1e30;
    for (int r = 0; r < 3; ++r) {
      const double t0 = thread_ms();
      auto out = quarne::draw::execute_draw_batch(ops, *image, std::nullopt);
      const double t1 = thread_ms();
      if (!out) return 1;
      best = std::min(best, t1 - t0);
    }
    std::printf("%s %.3f\n", name.c_str(), best);
  }
  return 0;
}
