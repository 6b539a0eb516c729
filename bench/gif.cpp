// Times GIF decoding of a file, or GIF encoding of raw RGB pixels, N times
// and prints the best time in seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "kestrine/lib.h"

namespace {

std::vector<std::uint8_t> read(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

double best_of(int n, const std::function<bool()>& work) {
  double best = 1e30;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!work()) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s decode FILE [N] | encode RGBFILE W H OUT [N]\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "decode") == 0) {
    const auto in = read(argv[2]);
    const int n = argc > 3 ? std::atoi(argv[3]) : 5;
    const double t = best_of(n, [&] {
      auto r = kestrine::decode(in);
      if (!r) std::fprintf(stderr, "%s\n", r.error().display().c_str());
      return r.has_value();
    });
    std::printf("%.6f\n", t);
    return t < 0;
  }
  if (argc < 6) return 2;
  kestrine::DecodedImage img;
  img.pixels = read(argv[2]);
  img.width = static_cast<std::uint32_t>(std::atoi(argv[3]));
  img.height = static_cast<std::uint32_t>(std::atoi(argv[4]));
  img.mode = kestrine::ImageMode::Rgb8;
  img.color_type = kestrine::ColorType::Rgb8;
  const int n = argc > 6 ? std::atoi(argv[6]) : 3;
  std::vector<std::uint8_t> out;
  const double t = best_of(n, [&] {
    auto r = kestrine::encode_default(img, kestrine::ImageFormat::Gif);
    if (!r) std::fprintf(stderr, "%s\n", r.error().display().c_str());
    if (r) out = std::move(*r);
    return r.has_value();
  });
  std::ofstream(argv[5], std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                 static_cast<std::streamsize>(out.size()));
  std::printf("%.6f\n", t);
  return t < 0;
}
