// Encodes raw RGB samples as BMP and decodes the file N times each and
// prints the best times in seconds: encode, then decode.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_util.h"
#include "kestrine/lib.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s RAW_RGB WIDTH HEIGHT [N]\n", argv[0]);
    return 2;
  }
  kestrine::DecodedImage img;
  img.pixels = bench::read_file(argv[1]);
  img.width = static_cast<std::uint32_t>(std::atoi(argv[2]));
  img.height = static_cast<std::uint32_t>(std::atoi(argv[3]));
  img.mode = kestrine::ImageMode::Rgb8;
  img.color_type = kestrine::ColorType::Rgb8;
  const int n = argc > 4 ? std::atoi(argv[4]) : 5;
  using clock = std::chrono::steady_clock;
  double enc = 1e30, dec = 1e30;
  kestrine::Bytes file;
  for (int i = 0; i < n; ++i) {
    auto t0 = clock::now();
    auto r = kestrine::encode_default(img, kestrine::ImageFormat::Bmp);
    auto t1 = clock::now();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      return 1;
    }
    file = std::move(*r);
    enc = std::min(enc, std::chrono::duration<double>(t1 - t0).count());
  }
  for (int i = 0; i < n; ++i) {
    auto t0 = clock::now();
    auto r = kestrine::decode(file);
    auto t1 = clock::now();
    if (!r || r->image.pixels != img.pixels) {
      std::fprintf(stderr, "decode failed or differs\n");
      return 1;
    }
    dec = std::min(dec, std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf("%.6f %.6f\n", enc, dec);
  return 0;
}
