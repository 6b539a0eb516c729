// Decodes a JPEG file from memory N times and prints the best time in
// seconds and the decoded byte count.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_util.h"

#include "kestrine/codecs/jpeg/decode.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [N]\n", argv[0]);
    return 2;
  }
  const std::vector<std::uint8_t> in = bench::read_file(argv[1]);
  const int n = argc > 2 ? std::atoi(argv[2]) : 5;
  std::size_t out_size = 0;
  const double best = bench::best_ms(n, [&] {
    auto r = kestrine::codecs::jpeg::decode::decode(in, nullptr);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().debug().c_str());
      return false;
    }
    out_size = r->image.pixels.size();
    return true;
  });
  if (best < 0) return 1;
  std::printf("%.6f %zu\n", best / 1000, out_size);
  return 0;
}
