// Random outlines (contour ends, points, on/off and cubic flags) and option
// words through the autohinter, with DejaVu Sans' latin metrics, a small
// hand-made CJK set, the CJK set IPA Gothic measures and a hand-made indic
// set without zones: every call returns, and points stay where it wrote them.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz_util.h"
#include "gastrel/autohint/globals.h"
#include "gastrel/autohint/latin.h"
#include "gastrel/fixed.h"
#include "gastrel/font.h"
#include "gastrel/glyph/scaler.h"

using namespace gastrel;
using namespace gastrel::autohint;

namespace {

struct Fixture {
  std::vector<std::uint8_t> bytes;
  std::optional<Font> font;
  std::shared_ptr<const AfLatinMetrics> latin;
  AfLatinMetrics cjk;
  AfLatinMetrics indic;
  std::vector<std::uint8_t> ipa_bytes;
  std::optional<Font> ipa;
  std::shared_ptr<const AfLatinMetrics> ipa_cjk;
};

std::vector<std::uint8_t> read_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    x.bytes = read_bytes("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    if (auto font = Font::memory_face(x.bytes, 0, 16.0f)) {
      x.font.emplace(std::move(*font));
      FaceGlobals globals = x.font->autohint_globals;
      x.latin = globals.get_metrics_for_style(32);
    }
    x.cjk.units_per_em = 1000;
    x.cjk.cjk_class = 1;
    for (auto& a : x.cjk.axis) {
      a.scale = 0x8000;
      a.width_count = 1;
      a.widths[0] = {70, 35, 35};
    }
    x.cjk.axis[1].blues = {{880, 440, 448, 900, 450, 448, 0, 0, BLUE_ACTIVE | BLUE_TOP},
                           {-120, -60, -64, -140, -70, -64, 0, 0, BLUE_ACTIVE}};
    x.cjk.axis[1].blue_count = 2;
    x.indic = x.cjk;
    x.indic.axis[1].blues.clear();
    x.indic.axis[1].blue_count = 0;
    x.ipa_bytes = read_bytes("/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf");
    if (auto font = Font::memory_face(x.ipa_bytes, 0, 16.0f)) {
      x.ipa.emplace(std::move(*font));
      FaceGlobals globals = x.ipa->autohint_globals;
      x.ipa_cjk = globals.get_metrics_for_style(FALLBACK_STYLE);
    }
    return x;
  }();
  return f;
}

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::int16_t i16() { return static_cast<std::int16_t>(u8() | (u8() << 8)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  Fixture& f = fixture();
  Reader r{bytes, size};
  const std::uint8_t options = r.u8();
  const std::uint8_t shape = r.u8();
  const std::size_t points = r.u8() % 96;
  const std::size_t contours = r.u8() % 8;
  GlyphOutline o;
  o.is_cubic = shape & 1;
  std::uint16_t end = 0;
  for (std::size_t c = 0; c < contours; ++c) {
    // Mostly ascending ends; the bits of the shape byte sometimes break the order.
    end = static_cast<std::uint16_t>((shape & 2) ? r.u8() : end + r.u8() % 16);
    o.contour_ends.push_back(end);
  }
  for (std::size_t k = 0; k < points; ++k) {
    const std::uint8_t tag = r.u8();
    o.points.push_back({r.i16(), r.i16(), static_cast<std::uint8_t>(tag & 3), static_cast<std::uint8_t>(tag & 1)});
  }
  const std::int32_t scale = (shape & 4) ? 0 : 0x400 + (r.u8() << 8);
  std::vector<ScaledPoint> scaled;
  for (const auto& p : o.points) scaled.push_back({fix_mul(p.x, scale), fix_mul(p.y, scale), p.on_curve});
  HintOptions word = 0;
  for (int bit = 0; bit < 5; ++bit) word |= static_cast<HintOptions>((options >> bit) & 1) << (8 * bit);
  const bool mono = options & 0x20;
  const std::uint16_t glyph = static_cast<std::uint16_t>(r.u8() | (r.u8() << 8));
  FontData* data = f.font ? f.font->data.get() : nullptr;
  // Bits 6 and 7 pick the metrics: latin, hand-made CJK, measured CJK, indic.
  const AfLatinMetrics* sets[4] = {f.latin ? f.latin.get() : &f.cjk, &f.cjk, f.ipa_cjk ? f.ipa_cjk.get() : &f.cjk,
                                   &f.indic};
  const AfLatinMetrics* metrics = sets[options >> 6];
  const auto before = scaled.size();
  const auto result = scaler::autohint_glyph(scaled, o, scale, scale, glyph, metrics, word, data, mono, r.i16());
  FUZZ_CHECK(scaled.size() == before);
  (void)result;
  return 0;
}
