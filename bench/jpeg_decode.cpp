// Decodes a JPEG file from memory N times and prints the best time in
// seconds and the decoded byte count.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "kestrine/codecs/jpeg/decode.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [N]\n", argv[0]);
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::vector<std::uint8_t> in{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  const int n = argc > 2 ? std::atoi(argv[2]) : 5;
  double best = 1e30;
  std::size_t out_size = 0;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = kestrine::codecs::jpeg::decode::decode(in, nullptr);
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().debug().c_str());
      return 1;
    }
    out_size = r->image.pixels.size();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf("%.6f %zu\n", best, out_size);
  return 0;
}
