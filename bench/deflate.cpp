// Compresses a file and prints the best of N times in seconds and the size:
//   bench_deflate FILE LEVEL [N [STEP_LEN]]
// With --out it writes the stream to stdout instead (used by tests):
//   bench_deflate --out FILE LEVEL [STEP_LEN]
// STEP_LEN 0 (the default) makes the whole input one step. With --tokens
// (levels 2 to 9) it writes the matcher's tokens instead, 4 bytes each:
// length (0 for a literal) and distance or byte, both 16-bit little-endian.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "kestrine/codecs/compression/compress.h"
#include "kestrine/codecs/compression/matchers.h"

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
std::vector<kestrine::codecs::compression::LzToken> tokens(const std::vector<std::uint8_t>& data, int level,
                                                           std::size_t step_len) {
  using namespace kestrine::codecs::compression;
  if (step_len == 0) step_len = data.size();
  std::size_t steps = data.empty() ? 0 : data.size() / step_len;
  BitWriter w;
  Checkpoint ck;
  BlockSink sink(data, 32767, w, ck);
  std::vector<LzToken> rec;
  sink.record = &rec;
  Input in{data.data(), data.size()};
  static const Level3Params early[3] = {{4, 8, 4, true}, {6, 16, 6, false}, {24, 32, 12, false}};
  if (level >= 2 && level <= 4) tokenize_early_matcher_with(in, step_len, steps, early[level - 2], sink, ck);
  else if (level == 5) tokenize_level6_matcher_with(in, step_len, steps, 32, 32, sink, ck);
  else if (level == 6) tokenize_level6_matcher_with(in, step_len, steps, 128, 128, sink, ck);
  else if (level == 7) tokenize_slow_matcher_with(in, step_len, steps, {32, 8, 128, 256}, sink, ck);
  else if (level == 8) tokenize_slow_matcher_with(in, step_len, steps, {128, 32, 258, 1024}, sink, ck);
  else if (level == 9) tokenize_level9_matcher_with(in, step_len, steps, sink, ck);
  return rec;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::strcmp(argv[1], "--tokens") == 0) {
    std::ifstream f(argv[2], std::ios::binary);
    std::vector<std::uint8_t> in{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    for (auto t : tokens(in, std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10))) {
      std::uint8_t b[4] = {std::uint8_t(t.length), std::uint8_t(t.length >> 8), std::uint8_t(t.distance),
                           std::uint8_t(t.distance >> 8)};
      std::fwrite(b, 1, 4, stdout);
    }
    return 0;
  }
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
