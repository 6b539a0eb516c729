// Inflates a zlib file N times and prints the median time in seconds.
// With --out it writes the inflated bytes to stdout instead (used by tests).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "kestrine/codecs/compression/inflate.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [N] | --out FILE\n", argv[0]);
    return 2;
  }
  bool dump = std::strcmp(argv[1], "--out") == 0;
  const char* path = dump ? argv[2] : argv[1];
  std::ifstream f(path, std::ios::binary);
  std::vector<std::uint8_t> in{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  const std::size_t limit = std::numeric_limits<std::size_t>::max();
  using kestrine::codecs::compression::decompress_zlib_with_limit_and_token;
  if (dump) {
    auto r = decompress_zlib_with_limit_and_token(in, limit, nullptr);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().debug().c_str());
      return 1;
    }
    std::fwrite(r->bytes.data(), 1, r->bytes.size(), stdout);
    return 0;
  }
  int n = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  std::vector<double> times;
  std::size_t out_size = 0;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = decompress_zlib_with_limit_and_token(in, limit, nullptr);
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().debug().c_str());
      return 1;
    }
    out_size = r->bytes.size();
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.6f %zu\n", times[times.size() / 2], out_size);
  return 0;
}
