// Encodes a binary PPM (P6) or PGM (P5) as a JPEG at quality Q, N times,
// and prints the best time in seconds and the file size; with N "-", once
// for every line read from standard input. KIND picks the options: 420
// (the default), 422, 444, optimize or progressive (4:2:0).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.h"

#include "kestrine/codecs/jpeg/encode/entry.h"

namespace {

// Width, height, channels and the offset of the pixels of a "P6 W H 255"
// or "P5 W H 255" header written as the benchmark writes it (single spaces
// or newlines).
bool parse_pnm(const std::vector<std::uint8_t>& f, unsigned& w, unsigned& h, unsigned& channels, std::size_t& at) {
  unsigned maxval = 0, kind = 0;
  int used = 0;
  const std::string head(f.begin(), f.begin() + std::min<std::size_t>(f.size(), 64));
  if (std::sscanf(head.c_str(), "P%u %u %u %u%n", &kind, &w, &h, &maxval, &used) != 4 || maxval != 255 ||
      (kind != 5 && kind != 6))
    return false;
  channels = kind == 6 ? 3 : 1;
  at = static_cast<std::size_t>(used) + 1;
  return f.size() >= at + std::size_t{w} * h * channels;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE.ppm|FILE.pgm QUALITY [N] [KIND]\n", argv[0]);
    return 2;
  }
  const std::vector<std::uint8_t> in = bench::read_file(argv[1]);
  kestrine::DecodedImage im;
  std::size_t at = 0;
  unsigned channels = 3;
  if (!parse_pnm(in, im.width, im.height, channels, at)) {
    std::fprintf(stderr, "not a binary PPM or PGM\n");
    return 2;
  }
  im.mode = channels == 3 ? kestrine::ImageMode::Rgb8 : kestrine::ImageMode::L8;
  im.color_type = kestrine::expected_color_type(im.mode);
  im.pixels.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                   in.begin() + static_cast<std::ptrdiff_t>(at + std::size_t{im.width} * im.height * channels));
  kestrine::JpegEncodeOptions o;
  o.quality = static_cast<std::uint8_t>(std::atoi(argv[2]));
  o.subsampling = 3;
  const std::string kind = argc > 4 ? argv[4] : "420";
  if (kind == "422") o.subsampling = 1;
  if (kind == "444") o.subsampling = 0;
  if (kind == "optimize") o.optimize = true;
  if (kind == "progressive") o.progressive = true;
  std::size_t out_size = 0;
  const auto encode = [&] {
    auto r = kestrine::codecs::jpeg::encode::encode_with_token(im, o, nullptr);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().debug().c_str());
      return false;
    }
    out_size = r->size();
    return true;
  };
  const auto report = [&](int runs) {
    const double best = bench::best_ms(runs, encode);
    if (best < 0) return false;
    std::printf("%.6f %zu\n", best / 1000, out_size);
    return std::fflush(stdout) == 0;
  };
  if (argc > 3 && std::string_view(argv[3]) == "-") {
    // A caller interleaving the runs of several processes asks for each.
    for (char line[64]; std::fgets(line, sizeof line, stdin);)
      if (!report(1)) return 1;
    return 0;
  }
  return report(argc > 3 ? std::atoi(argv[3]) : 5) ? 0 : 1;
}
