// Draws a 2,000-character paragraph (25 lines of 80) in a font at 16 px onto
// an 800 x 600 "RGB" image through Draw::multiline_text_with_options, N
// times from a fresh image each. Prints "MEDIAN_MS CHARACTERS".
// Usage: bench_text_draw FONT [N]
#include <algorithm>

#include "bench_util.h"
#include "quarne/draw/context.h"
#include "quarne/font/scalable_font.h"

using namespace quarne;

int main(int argc, char** argv) {
  bench::FontArgs args;
  if (!bench::font_args(argc, argv, &args)) return 2;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(args.bytes));
  auto font = font::load_truetype_with_index(bytes, 0, std::nullopt, std::nullopt, nullptr, 16.0f);
  if (!font) {
    std::fprintf(stderr, "the font failed to load: %s\n", font.error().message.c_str());
    return 1;
  }
  const std::string words = "The quick brown fox jumps over the lazy dog; sphinx of black quartz, judge my vow! ";
  std::string text;
  for (int line = 0; line < 25; ++line) {
    if (line) text += '\n';
    for (int i = 0; i < 80; ++i) text += words[(line * 7 + i) % words.size()];
  }
  std::vector<double> times;
  for (int run = 0; run < args.runs; ++run) {
    auto image = Image::new_image("RGB", 800, 600, 0xFFFFFF);
    auto draw = draw::Draw::create(*image);
    if (!draw) return 1;
    const double ms = bench::best_ms(1, [&] {
      return draw->multiline_text_with_options(text, *font, 0xFF000000, 10, 10, 4, {}).has_value();
    });
    if (ms < 0) {
      std::fprintf(stderr, "drawing failed\n");
      return 1;
    }
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("%.4f %d\n", times[times.size() / 2], 2000);
  return 0;
}
