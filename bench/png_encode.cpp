// Encodes raw 8-bit pixels as PNG at one level and prints the median of N
// times in seconds and the file size:
//   bench_png_encode FILE WIDTH HEIGHT CHANNELS LEVEL [N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_util.h"
#include "kestrine/codecs/png/encoder.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s FILE WIDTH HEIGHT CHANNELS LEVEL [N]\n", argv[0]);
    return 2;
  }
  kestrine::DecodedImage img;
  img.pixels = bench::read_file(argv[1]);
  img.width = static_cast<std::uint32_t>(std::atoi(argv[2]));
  img.height = static_cast<std::uint32_t>(std::atoi(argv[3]));
  static constexpr kestrine::ImageMode MODES[] = {kestrine::ImageMode::L8, kestrine::ImageMode::La8,
                                                  kestrine::ImageMode::Rgb8, kestrine::ImageMode::Rgba8};
  img.mode = MODES[std::atoi(argv[4]) - 1];
  img.color_type = kestrine::expected_color_type(img.mode);
  kestrine::PngEncodeOptions options;
  options.compression = kestrine::PngCompression::Level;
  options.level = static_cast<std::uint8_t>(std::atoi(argv[5]));
  const int n = std::max(1, argc > 6 ? std::atoi(argv[6]) : 3);
  std::vector<double> times;
  std::size_t size = 0;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = kestrine::codecs::png::encode::encode(img, options);
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().debug().c_str());
      return 1;
    }
    size = r->size();
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.6f %zu\n", times[times.size() / 2], size);
  return 0;
}
