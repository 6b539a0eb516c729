// Encodes a binary PPM (P6) as a default 4:2:0 JPEG at quality Q, N times,
// and prints the best time in seconds and the file size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_util.h"

#include "kestrine/codecs/jpeg/encode/entry.h"

namespace {

// Width, height and the offset of the pixels of a "P6 W H 255" header
// written as the benchmark writes it (single spaces or newlines).
bool parse_ppm(const std::vector<std::uint8_t>& f, unsigned& w, unsigned& h, std::size_t& at) {
  unsigned maxval = 0;
  int used = 0;
  const std::string head(f.begin(), f.begin() + std::min<std::size_t>(f.size(), 64));
  if (std::sscanf(head.c_str(), "P6 %u %u %u%n", &w, &h, &maxval, &used) != 3 || maxval != 255) return false;
  at = static_cast<std::size_t>(used) + 1;
  return f.size() >= at + std::size_t{w} * h * 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE.ppm QUALITY [N]\n", argv[0]);
    return 2;
  }
  const std::vector<std::uint8_t> in = bench::read_file(argv[1]);
  kestrine::DecodedImage im;
  std::size_t at = 0;
  if (!parse_ppm(in, im.width, im.height, at)) {
    std::fprintf(stderr, "not a binary PPM\n");
    return 2;
  }
  im.mode = kestrine::ImageMode::Rgb8;
  im.color_type = kestrine::expected_color_type(im.mode);
  im.pixels.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                   in.begin() + static_cast<std::ptrdiff_t>(at + std::size_t{im.width} * im.height * 3));
  kestrine::JpegEncodeOptions o;
  o.quality = static_cast<std::uint8_t>(std::atoi(argv[2]));
  o.subsampling = 3;
  const int n = argc > 3 ? std::atoi(argv[3]) : 5;
  std::size_t out_size = 0;
  const double best = bench::best_ms(n, [&] {
    auto r = kestrine::codecs::jpeg::encode::encode_with_token(im, o, nullptr);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().debug().c_str());
      return false;
    }
    out_size = r->size();
    return true;
  });
  if (best < 0) return 1;
  std::printf("%.6f %zu\n", best / 1000, out_size);
  return 0;
}
