// Helpers the benchmark drivers share.
#pragma once
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string_view>
#include <vector>

namespace bench {

inline std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The best wall time of `runs` calls in milliseconds, or -1 when a call fails.
inline double best_ms(int runs, const std::function<bool()>& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!f()) return -1;
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

// With the argument "one", keeps the process on the processor it runs on, so
// the pool's workers share one core. False when that fails.
inline bool pin_if_asked(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "one") return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu(), &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The arguments of the font drivers, "FONT [N]": the font's bytes and the
// number of timed runs (5 unless given). False after printing the usage line.
struct FontArgs {
  std::vector<std::uint8_t> bytes;
  int runs = 5;
};
inline bool font_args(int argc, char** argv, FontArgs* out) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FONT [N]\n", argv[0]);
    return false;
  }
  out->bytes = read_file(argv[1]);
  if (argc > 2) out->runs = std::max(1, std::atoi(argv[2]));
  return true;
}

// Times `body` (which reports the font's glyph count) as best_ms does and
// prints "SECONDS GLYPHS", or `failure` when a run fails; main's exit status.
inline int print_font_timing(int runs, const char* failure, const std::function<bool(std::uint32_t&)>& body) {
  std::uint32_t glyphs = 0;
  const double ms = best_ms(runs, [&] { return body(glyphs); });
  if (ms < 0) {
    std::fprintf(stderr, "%s\n", failure);
    return 1;
  }
  std::printf("%.6f %u\n", ms / 1000.0, glyphs);
  return 0;
}

}  // namespace bench
