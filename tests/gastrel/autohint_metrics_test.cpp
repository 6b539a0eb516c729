// Autohinter style metrics: stem widths, blue zones and their scaling.
#include "autohint_support.h"
#include "gastrel/autohint/coverage.h"
#include "gastrel/autohint/latin.h"
#include "gastrel/autohint/styles.h"
#include "gastrel/font.h"

namespace autohint_metrics_test {
namespace {

using namespace gastrel;
using namespace gastrel::autohint;
using namespace gastrel_test;

TEST(AutohintWidths, SortAndQuantize) {
  struct Case {
    std::vector<std::int32_t> in, out;
  };
  // The threshold passed below is 20. In the first row 100 and 104 join as their mean, 102, while
  // 180 stands apart. In the second, 150 ends the cluster of 100 and 104 and keeps its value, and
  // 154 starts the next cluster, so those two stay separate although they are only 4 apart.
  const Case cases[] = {
      {{180, 100, 104}, {102, 180}},
      {{100, 104, 150, 154, 200}, {102, 150, 154, 200}},
      {{100, 150, 152}, {100, 150, 152}},  // the closing entry is never merged
      {{100, 110}, {105}},
      {{77}, {77}},
  };
  for (const auto& c : cases) {
    std::array<AfWidth, MAX_WIDTHS> w{};
    for (std::size_t i = 0; i < c.in.size(); ++i) w[i].org = c.in[i];
    std::size_t n = c.in.size();
    // n goes in as the number of filled slots and comes back as the number of widths left after
    // merging, so the loop below has to run to n and not to the input size.
    latin::sort_and_quantize_widths(n, w, 20);
    std::vector<std::int32_t> got;
    for (std::size_t i = 0; i < n; ++i) got.push_back(w[i].org);
    EXPECT_EQ(got, c.out) << c.in.front();
  }
}

TEST(AutohintWidths, DefaultsWithoutReferenceGlyph) {
  // With no character map there is no reference glyph, and the width falls back to 50 units per
  // 2048 of em, cut to a whole number: 50 * 1000 / 2048 gives 24. The threshold is a fifth of the
  // width, so 50 gives 10 and 24 gives 4.
  for (auto [upem, width, threshold] : {std::array{2048, 50, 10}, std::array{1000, 24, 4}}) {
    FontData d;
    d.head.units_per_em = static_cast<std::uint16_t>(upem);
    d.maxp.numGlyphs = 4;
    const auto m = compute_style_metrics(d, StyleCoverage{}, 32, 0);
    for (const auto& a : m.axis) {
      EXPECT_EQ(a.width_count, 0u);
      EXPECT_EQ(a.standard_width, width);
      EXPECT_EQ(a.edge_distance_threshold, threshold);
    }
  }
  // 'o' maps to a glyph that cannot be loaded: nothing is measured.
  FontData d;
  d.head.units_per_em = 2048;
  d.maxp.numGlyphs = 10;
  d.cmap.format4.push_back(format4_of({{'o', 5}}));
  const auto m = compute_style_metrics(d, StyleCoverage{}, 32, 0);
  for (const auto& a : m.axis) {
    EXPECT_EQ(a.width_count, 0u);
    // A mapped glyph that fails to load leaves zeros here, not the em-scaled default of the
    // unmapped case above.
    EXPECT_EQ(a.standard_width, 0);
    EXPECT_EQ(a.edge_distance_threshold, 0);
  }
}

TEST(AutohintWidths, StemsOfReferenceGlyph) {
  // An 'o' drawn as a square ring: stems 100 wide across, 80 high.
  FontData d;
  d.head.units_per_em = 1000;
  // The two contours run in opposite directions, so the ink lies between them. Across, the stems
  // span 0 to 100 and 300 to 400; upwards, 0 to 80 and 420 to 500.
  set_glyphs(d, {outline_of({{{0, 0}, {0, 500}, {400, 500}, {400, 0}},
                             {{100, 80}, {300, 80}, {300, 420}, {100, 420}}})});
  d.cmap.format4.push_back(format4_of({{'o', 1}}));
  const auto m = compute_style_metrics(d, StyleCoverage{}, 32, 0);
  // Both vertical stems measure 100 and collapse into one entry. The thresholds are a fifth of the
  // widths: 100 / 5 = 20 and 80 / 5 = 16.
  EXPECT_EQ(m.axis[0].width_count, 1u);
  EXPECT_EQ(m.axis[0].standard_width, 100);
  EXPECT_EQ(m.axis[0].edge_distance_threshold, 20);
  EXPECT_EQ(m.axis[1].standard_width, 80);
  EXPECT_EQ(m.axis[1].edge_distance_threshold, 16);
}

// Flat characters are boxes; round ones peak at an off-curve point.
GlyphOutline flat_top(std::int32_t h) { return outline_of({{{0, 0}, {0, h}, {200, h}, {200, 0}}}); }
GlyphOutline round_top(std::int32_t h) { return outline_of({{{0, 0}, {100, h, false}, {200, 0}}}); }
// The top is fixed at 500, so b must be lower than that for the bottom edge to lie at b.
GlyphOutline flat_bottom(std::int32_t b) { return outline_of({{{0, b}, {0, 500}, {200, 500}, {200, b}}}); }
GlyphOutline round_bottom(std::int32_t b) { return outline_of({{{0, 500}, {100, b, false}, {200, 500}}}); }

TEST(AutohintBlues, HandBuiltZones) {
  FontData d;
  d.head.units_per_em = 1000;
  // Glyph ids follow the list order starting at 1, and the character map below depends on that
  // order.
  set_glyphs(d, {round_top(700), round_top(720), round_top(710), flat_top(701), round_top(690), flat_top(700),
                 round_top(750), flat_bottom(-31), round_bottom(-2)});
  d.cmap.format4.push_back(format4_of({{'a', 1}, {'b', 2}, {'c', 3}, {'d', 4}, {'e', 5}, {'f', 6}, {'g', 7},
                                        {'h', 8}, {'i', 9}}));
  const char32_t rounds_only[] = {U'a', U'b', U'c'};
  const char32_t wrong_side[] = {U'd', U'e'};
  const char32_t neutral[] = {U'f', U'g'};
  const char32_t bottom[] = {U'h', U'i', U'z'};  // 'z' is unmapped
  const BlueStringDef strings[] = {{rounds_only, BLUE_STRING_TOP},
                                   {wrong_side, BLUE_STRING_TOP | BLUE_STRING_X_HEIGHT},
                                   {neutral, BLUE_STRING_TOP | BLUE_STRING_NEUTRAL},
                                   {bottom, BLUE_STRING_SMALL_BOTTOM | BLUE_STRING_LONG}};
  AfLatinMetrics m;
  m.units_per_em = 1000;
  latin::compute_blues(d, m, strings);
  const auto& z = m.axis[1].blues;
  ASSERT_EQ(z.size(), 4u);
  EXPECT_EQ(m.axis[1].blue_count, 4u);
  // Flat heights give the reference and round ones the overshoot. Zone 0 has only rounds, so their
  // median, 710, serves as both. In zone 1 the round 690 lies under the flat 701, the wrong side
  // for a top zone, so both become the mean, 1391 / 2 = 695. The neutral zone takes nothing from
  // the round 750. The bottom zone has its round at -2 above its flat at -31, and -33 / 2 is cut
  // towards zero to -16.
  const std::int32_t expected[4][2] = {{710, 710}, {695, 695}, {700, 700}, {-16, -16}};
  const std::uint32_t flags[4] = {BLUE_TOP, BLUE_TOP | BLUE_ADJUSTMENT, BLUE_TOP | BLUE_NEUTRAL, BLUE_SMALL_BOTTOM};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(z[i].ref_org, expected[i][0]) << i;
    EXPECT_EQ(z[i].shoot_org, expected[i][1]) << i;
    EXPECT_EQ(z[i].flags, flags[i]) << i;
  }
  // The extents are the extremes over the string's characters, not medians: 720 here although the
  // zone itself sits at 710.
  EXPECT_EQ(z[0].ascender, 720);
  EXPECT_EQ(z[3].descender, -31);
}

// A long string looks past a short peak for the long flat run beside it.
TEST(AutohintBlues, LongStringFindsTheFlatRun) {
  FontData d;
  d.head.units_per_em = 1000;
  // The peak at 600 is only 20 wide at its foot, while the flat run at 590 goes from x = 20 to x =
  // 300.
  set_glyphs(d, {outline_of({{{0, 0}, {0, 590}, {10, 600}, {20, 590}, {300, 590}, {300, 0}}})});
  d.cmap.format4.push_back(format4_of({{'a', 1}}));
  const char32_t chars[] = {U'a'};
  for (auto [flags, height] : {std::pair{BLUE_STRING_TOP | BLUE_STRING_LONG, 590}, std::pair{BLUE_STRING_TOP, 600}}) {
    const BlueStringDef strings[] = {{chars, flags}};
    AfLatinMetrics m;
    m.units_per_em = 1000;
    latin::compute_blues(d, m, strings);
    ASSERT_EQ(m.axis[1].blues.size(), 1u);
    EXPECT_EQ(m.axis[1].blues[0].ref_org, height) << flags;
    EXPECT_EQ(m.axis[1].blues[0].shoot_org, height) << flags;
  }
}

TEST(AutohintBlues, DejaVuSansLatin) {
  const ByteVec bytes = read_file(DEJAVU_SANS);
  auto font = Font::memory_face(bytes, 0, 16);
  ASSERT_TRUE(font) << error_text(font);
  ASSERT_EQ(font->data->active_size.y_scale, 0x8000);
  std::shared_ptr<const AfLatinMetrics> m;
  // The capture must exist before the metrics are first requested, because a later request returns
  // the same stored object, as the last check of this test shows.
  TraceCapture trace;
  m = font->autohint_globals.get_metrics_for_style(32);
  ASSERT_TRUE(m);
  const auto& z = m->axis[1].blues;
  const std::vector<std::pair<std::int32_t, std::int32_t>> expected = {{1493, 1520}, {-29, -29}, {1556, 1556},
                                                                       {1120, 1147}, {0, -29},   {-426, -426}};
  std::vector<std::pair<std::int32_t, std::int32_t>> got;
  for (const auto& b : z) got.emplace_back(b.ref_org, b.shoot_org);
  EXPECT_EQ(got, expected);
  std::vector<std::int32_t> fits;
  for (const auto& b : z) fits.push_back(b.ref_fit);
  // These are heights at the corrected scale, rounded to whole pixels of 64: 1493 scales to about
  // 749 and fits to 768, 1120 to about 562 and 576, and -426 to about -214 and -192.
  EXPECT_EQ(fits, (std::vector<std::int32_t>{768, 0, 768, 576, 0, -192}));
  EXPECT_TRUE(trace.has("[BLUE_FINAL] entry=T flats=4 rounds=4 ref_idx=2 shoot_idx=2 ref=1493 shoot=1520"));
  // The x-height overshoot 1147 at half scale is 573.5, rounded to 574. Nine pixels are 576, so
  // the vertical scale becomes 32768 * 576 / 574 = 32882. The horizontal scale is not touched.
  EXPECT_TRUE(trace.has("[XHT] ai=3 shoot_org=1147 scaled=574 fitted=576 v_in=32768"));
  EXPECT_TRUE(trace.has("[XHT] adjusted v_scale=32882 dist=4"));
  EXPECT_TRUE(trace.has("[XHT] VERT v_out=32882 base=32768"));
  EXPECT_EQ(m->axis[1].scale, 32882);
  EXPECT_EQ(m->axis[0].scale, 0x8000);
  EXPECT_GT(m->axis[0].standard_width, 0);
  EXPECT_EQ(m->digits_have_same_width, 1);
  EXPECT_EQ(m->fixed_pitch, 0);
  EXPECT_EQ(font->autohint_globals.get_metrics_for_style(32), m);
}

AfLatinMetrics one_zone(std::int32_t ref, std::int32_t shoot, std::uint32_t flags) {
  AfLatinMetrics m;
  m.units_per_em = 2048;
  m.axis[1].blues.push_back({.ref_org = ref, .shoot_org = shoot, .flags = flags});
  return m;
}

TEST(AutohintScaling, XHeightRule) {
  struct Case {
    const char* name;
    std::int32_t upem, shoot, ascender;
    std::uint32_t limit;
    std::int32_t ppem, v_out;
  };
  // At scale 0x10000 one font unit is 1/64 px. 672 is 10.5 px and grows to 704, giving 65536 * 704
  // / 672 = 68657. With an ascender of 3000 that growth would shift the top by about 143/64 px, so
  // the scale stays. 716 is 12/64 above 11 px: it goes up to 768 when ppem is within the limit,
  // otherwise down to 704.
  const Case cases[] = {
      {"10.5 px grows to 11", 2048, 672, 0, 0, 0, 68657},
      {"growth moving the tallest point too far is refused", 2048, 672, 3000, 0, 0, 0x10000},
      {"within the limit 0.19 px rounds up", 1000, 716, 0, 12, 10, 70296},
      {"above the limit 0.19 px rounds down", 1000, 716, 0, 12, 13, 64438},
      {"without a limit 0.19 px rounds down", 1000, 716, 0, 0, 10, 64438},
      {"already on the grid", 2048, 640, 0, 0, 0, 0x10000},
  };
  for (const auto& c : cases) {
    auto m = one_zone(c.shoot, c.shoot, BLUE_TOP | BLUE_ADJUSTMENT);
    m.units_per_em = c.upem;
    m.axis[1].blues[0].ascender = c.ascender;
    const auto [x, v] = latin::metrics_scale_dim_with_increase_x_height(m, 0x10000, 0x10000, c.limit, c.ppem);
    EXPECT_EQ(x, 0x10000) << c.name;
    EXPECT_EQ(v, c.v_out) << c.name;
    EXPECT_EQ(m.axis[1].scale, c.v_out) << c.name;
  }
}

TEST(AutohintScaling, ZoneActivation) {
  // An overshoot of 49/64 px leaves the zone inactive, while the 48/64 px cases below are still
  // active, so the boundary is three quarters of a pixel, inclusive.
  auto tall = one_zone(0, -49, 0);
  latin::metrics_scale_dim_with_increase_x_height(tall, 0x10000, 0x10000, 0, 0);
  EXPECT_FALSE(tall.axis[1].blues[0].flags & BLUE_ACTIVE);

  // The first column is the distance from the reference, not a height. The reference of 10 rounds
  // to 0, so shoot_fit shows the fitted distance alone: 20 vanishes, 40 becomes half a pixel and
  // 48 a full one, with the sign kept.
  const std::int32_t cases[][3] = {{-48, 0, -64}, {-40, 0, -32}, {-20, 0, 0}, {48, 0, 64}};  // shoot, ref_fit, shoot_fit
  for (auto [shoot, ref_fit, shoot_fit] : cases) {
    auto m = one_zone(10, shoot + 10, 0);
    latin::metrics_scale_dim_with_increase_x_height(m, 0x10000, 0x10000, 0, 0);
    const auto& z = m.axis[1].blues[0];
    EXPECT_TRUE(z.flags & BLUE_ACTIVE) << shoot;
    EXPECT_EQ(z.ref_fit, ref_fit) << shoot;
    EXPECT_EQ(z.shoot_fit, shoot_fit) << shoot;
  }

  // An active sub-top zone overlapped by an ordinary active zone gives way.
  AfLatinMetrics m = one_zone(640, 650, BLUE_TOP | BLUE_SUB_TOP);
  // This zone meets the sub-top one at 640, and both references round to 640. The sub-top zone at
  // 1280 has no ordinary zone near it and stays active.
  m.axis[1].blues.push_back({.ref_org = 630, .shoot_org = 640, .flags = BLUE_TOP});
  m.axis[1].blues.push_back({.ref_org = 1280, .shoot_org = 1290, .flags = BLUE_TOP | BLUE_SUB_TOP});
  latin::metrics_scale_dim_with_increase_x_height(m, 0x10000, 0x10000, 0, 0);
  EXPECT_FALSE(m.axis[1].blues[0].flags & BLUE_ACTIVE);
  EXPECT_TRUE(m.axis[1].blues[1].flags & BLUE_ACTIVE);
  EXPECT_TRUE(m.axis[1].blues[2].flags & BLUE_ACTIVE);
}

// Every style measures on real glyf and CFF faces, zones on their proper side.
TEST(AutohintBlues, EveryStyleOfRealFonts) {
  struct Face {
    std::string path;
    std::size_t latin_zones;
  };
  const Face faces[] = {{DEJAVU_SANS, 6},
                        {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 6},
                        {"/usr/share/texmf/fonts/opentype/public/tex-gyre/texgyreheros-regular.otf", 6}};
  for (const auto& f : faces) {
    const ByteVec bytes = read_file(f.path);
    auto font = Font::memory_face(bytes, 0, 24);
    ASSERT_TRUE(font) << f.path;
    // Styles for scripts the font does not cover are requested too, and they must still return a
    // metrics object.
    for (std::size_t s = 0; s < STYLE_COUNT; ++s) {
      auto m = font->autohint_globals.get_metrics_for_style(s);
      ASSERT_TRUE(m) << f.path << " " << s;
      // A blue string yields at most one zone, and may yield none, so this is an upper bound.
      EXPECT_LE(m->axis[1].blues.size(), STYLE_CLASSES[s].blue_strings.size());
      EXPECT_EQ(m->cjk_class, s == 58 || (s >= 54 && s <= 57)) << s;
      for (const auto& z : m->axis[1].blues) {
        const bool top = z.flags & (BLUE_TOP | BLUE_SUB_TOP);
        // Equal reference and overshoot pass on either side, which is what zones built from only
        // flats or only rounds produce.
        EXPECT_TRUE(top ? z.shoot_org >= z.ref_org : z.shoot_org <= z.ref_org) << f.path << " " << s;
      }
    }
    EXPECT_EQ(font->autohint_globals.get_metrics_for_style(32)->axis[1].blues.size(), f.latin_zones) << f.path;
  }
}

}  // namespace
}  // namespace autohint_metrics_test
