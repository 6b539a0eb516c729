// Compresses a file and prints the best of N times in seconds and the size:
//   bench_deflate FILE LEVEL [N [STEP_LEN]]
// With --out it writes the stream to stdout instead (used by tests):
//   bench_deflate --out FILE LEVEL [STEP_LEN]
// STEP_LEN 0 (the default) makes the whole input one step.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "kestrine/codecs/compression/compress.h"

namespace {
kestrine::CodecResult<std::vector<std::uint8_t>> run(const std::vector<std::uint8_t>& in, int level,
                                                     std::size_t step_len) {
  std::size_t steps = 1;
  if (step_len == 0) step_len = in.size();
  if (in.empty()) steps = 0;
  else steps = in.size() / step_len;
  return kestrine::codecs::compression::compress_zlib_png_repeated(in, step_len, steps,
                                                                   static_cast<std::uint8_t>(level), nullptr);
}
}  // namespace

int main(int argc, char** argv) {
  bool dump = argc > 1 && std::strcmp(argv[1], "--out") == 0;
  int a = dump ? 2 : 1;
  if (argc < a + 2) {
    std::fprintf(stderr, "usage: %s [--out] FILE LEVEL [N] [STEP_LEN]\n", argv[0]);
    return 2;
  }
  std::ifstream f(argv[a], std::ios::binary);
  std::vector<std::uint8_t> in{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  int level = std::atoi(argv[a + 1]);
  if (dump) {
    std::size_t step_len = argc > a + 2 ? std::strtoull(argv[a + 2], nullptr, 10) : 0;
    auto r = run(in, level, step_len);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().debug().c_str());
      return 1;
    }
    std::fwrite(r->data(), 1, r->size(), stdout);
    return 0;
  }
  int n = argc > a + 2 ? std::atoi(argv[a + 2]) : 3;
  std::size_t step_len = argc > a + 3 ? std::strtoull(argv[a + 3], nullptr, 10) : 0;
  double best = 1e30;
  std::size_t size = 0;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = run(in, level, step_len);
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().debug().c_str());
      return 1;
    }
    size = r->size();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf("%.6f %zu\n", best, size);
  return 0;
}
