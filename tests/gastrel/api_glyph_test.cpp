// Glyph loading through the handle API: the checks of the call, the slot
// record built from the engine slot, and rendered loads over a whole font.
#include "api_support.h"
#include "gastrel/api/convert.h"
#include "gastrel/api/glyph_slot.h"
#include "raster_oracle.h"

namespace api_glyph_test {
namespace {

using namespace gastrel;
using namespace gastrel::api;
using namespace gastrel_test;

// Hinting is switched off before rendering, so a bitmap can be checked against the outline that a
// plain NO_HINTING load of the same glyph returns.
constexpr std::int32_t UNHINTED_RENDER = NO_HINTING | RENDER;

// Floors a 26.6 value to whole pixels. Plain division truncates toward zero, so a negative value
// is negated and rounded up first: -1 gives -((1 + 63) / 64) = -1 and -64 gives -1 too. The
// callers get a ceiling as -floor_px(-v), so 65 becomes 2.
std::int64_t floor_px(std::int64_t v) { return v >= 0 ? v / 64 : -((-v + 63) / 64); }

// The exact-area coverage of a slot's unrendered outline, each contour
// started at an on-curve point as the model expects.
std::vector<std::uint8_t> modelled_coverage(const GT_Outline& outline, const GT_BBox& box) {
  // The origin is rounded down to a pixel corner, so the shifted outline keeps its position within
  // the pixel grid. With x_min = -70, ox is -128 and that point lands at 58, inside the first
  // pixel column.
  const std::int64_t ox = floor_px(box.x_min) * 64, oy = floor_px(box.y_min) * 64;
  LoadedOutline o;
  std::size_t first = 0;
  for (std::uint16_t end : outline.contours) {
    // The contour list holds the index of each last point, inclusive. Ends {2, 6} therefore give
    // contours of 3 and 4 points.
    const std::size_t n = std::size_t(end) + 1 - first;
    std::size_t s = 0;
    while (s < n && (outline.tags[first + s] & 3) != 1) ++s;
    // A contour made of control points alone has no on-curve start, so it is copied in its stored
    // order.
    if (s == n) s = 0;
    // The contour is rotated, not reordered: with n = 4 and s = 2 the points go out as 2, 3, 0, 1,
    // which leaves shape and direction unchanged.
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = first + (s + k) % n;
      // Only the low two bits give the point kind, so higher bits in a tag must be masked off
      // before the comparison.
      const std::uint8_t t = outline.tags[i] & 3;
      o.points.push_back({std::int32_t(outline.points[i].x - ox), std::int32_t(outline.points[i].y - oy),
                          t == 1 ? raster_test::ON : t == 0 ? raster_test::CONIC : raster_test::CUBIC});
    }
    o.contour_ends.push_back(std::uint16_t(o.points.size() - 1));
    first = std::size_t(end) + 1;
  }
  // Width is the rounded-up right edge minus the rounded-down left edge. A box from -10 to 130
  // runs from pixel -1 to pixel 3, which makes 4 columns.
  const int width = int(-floor_px(-box.x_max) - floor_px(box.x_min));
  const int rows = int(-floor_px(-box.y_max) - floor_px(box.y_min));
  return raster_test::exact_outline_coverage(o, width, rows);
}

// Runs the index and target checks from a table on a face with an active size, then breaks the
// size list on a copy of the record.
TEST(LoadGlyph, RefusesWithoutActiveSizeOrWithBadIndexOrTarget) {
  GT_Face r = dejavu_at(16);
  const auto n = static_cast<std::uint32_t>(r.num_glyphs);
  // With more than one glyph, the cases 0 and n - 1 test two different glyphs.
  ASSERT_GT(n, 1u);

  struct Case {
    std::uint32_t glyph;
    std::int32_t flags;
    std::int32_t error;  // 0: loads
  };
  // The glyph count is an exclusive limit: n - 1 loads and n does not. 65536 would turn into glyph
  // 0 if the index were cut to 16 bits, so it has to be refused at full width. Target 5 fails only
  // together with RENDER; the same target without rendering loads.
  const Case cases[] = {
      {0, 0, 0},
      {n - 1, 0, 0},
      {n, 0, INVALID_ARGUMENT},
      {65536, 0, INVALID_ARGUMENT},
      {0xFFFFFFFF, 0, INVALID_ARGUMENT},
      {0, static_cast<std::int32_t>(RENDER | load_target(5)), CANNOT_RENDER_GLYPH},
      {0, static_cast<std::int32_t>(load_target(5)), 0},
  };
  for (const Case& c : cases) {
    auto got = GT_Load_Glyph(r, c.glyph, c.flags);
    // A successful load is mapped to 0, so one comparison serves both outcomes and error() is read
    // only after a failure.
    EXPECT_EQ(got ? 0 : got.error().number, c.error) << c.glyph << " " << c.flags;
    if (got) { EXPECT_EQ(got->glyph_index, c.glyph); }
  }

  // The copy gets a size list of its own, so clearing it leaves the list behind r as it was. An
  // empty list and a list whose active handle matches no entry have to give the same error.
  GT_Face no_size = r;
  no_size.sizes = std::make_shared<GT_SizeList>();
  EXPECT_EQ(GT_Load_Glyph(no_size, 0, 0).error().number, INVALID_SIZE_HANDLE);
  no_size.sizes->active = 12345;  // a handle no entry carries
  EXPECT_EQ(GT_Load_Glyph(no_size, 0, 0).error().number, INVALID_SIZE_HANDLE);
}

// Loads one glyph through a moved record, through the same record with the transform ignored, and
// through a scaled one, each compared with the untransformed load.
TEST(LoadGlyph, FaceTransformAndIgnoreTransform) {
  GT_Face r = dejavu_at(16);
  const std::uint32_t o = GT_Get_Char_Index(r, 'O');
  // Index 0 is the answer for a character the font does not map, so the test stops here rather
  // than run on the missing-glyph shape.
  ASSERT_NE(o, 0u);
  auto plain = GT_Load_Glyph(r, o, UNHINTED_RENDER);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->outline && plain->bitmap.buffer);

  // Only the delta differs from identity: still a transform.
  GT_Face moved = r;
  // The deltas are 26.6 values, 2 pixels right and 1 pixel up. Whole pixels are needed here: the
  // outline then meets the pixel grid in the same way, so the bitmap bytes must stay equal and
  // only the placement may move. A fraction of a pixel would change the coverage.
  moved.delta_x = 128;
  moved.delta_y = 64;
  auto shifted = GT_Load_Glyph(moved, o, UNHINTED_RENDER);
  ASSERT_TRUE(shifted);
  ASSERT_TRUE(shifted->outline);
  // The loop below indexes both point lists by the length of one, so equal lengths are asserted
  // first.
  ASSERT_EQ(shifted->outline->points.size(), plain->outline->points.size());
  for (std::size_t i = 0; i < plain->outline->points.size(); ++i) {
    EXPECT_EQ(shifted->outline->points[i].x, plain->outline->points[i].x + 128) << i;
    EXPECT_EQ(shifted->outline->points[i].y, plain->outline->points[i].y + 64) << i;
  }
  EXPECT_EQ(shifted->cbox, (GT_BBox{plain->cbox.x_min + 128, plain->cbox.y_min + 64, plain->cbox.x_max + 128,
                                    plain->cbox.y_max + 64}));
  EXPECT_EQ(shifted->bbox, shifted->cbox);
  EXPECT_EQ(shifted->bitmap_left, plain->bitmap_left + 2);
  EXPECT_EQ(shifted->bitmap_top, plain->bitmap_top + 1);
  EXPECT_EQ(shifted->bitmap.buffer, plain->bitmap.buffer);

  // The record still carries its deltas; the flag alone has to bring back the untransformed
  // points, box and placement.
  auto ignored = GT_Load_Glyph(moved, o, UNHINTED_RENDER | IGNORE_TRANSFORM);
  ASSERT_TRUE(ignored && ignored->outline);
  EXPECT_EQ(ignored->outline->points, plain->outline->points);
  EXPECT_EQ(ignored->cbox, plain->cbox);
  EXPECT_EQ(ignored->bitmap_left, plain->bitmap_left);

  // A scaling matrix scales the advance.
  GT_Face doubled = r;
  // Matrix entries are 16.16, so 0x20000 is a factor of 2. This copy comes from r rather than from
  // the moved record and has no delta.
  doubled.xx = doubled.yy = 0x20000;
  auto big = GT_Load_Glyph(doubled, o, NO_HINTING);
  auto small = GT_Load_Glyph(r, o, NO_HINTING);
  ASSERT_TRUE(big && small);
  EXPECT_EQ(big->advance.x, 2 * small->advance.x);
  EXPECT_EQ(big->advance.y, 0);
}

// Fills an engine slot by hand, so the conversion is tested without a load; the face record only
// supplies the face that the result points to.
TEST(SlotToFfi, CompositeSlotAndFieldWidening) {
  GT_Face r = dejavu_at(16);
  GlyphSlot core;
  core.format = GlyphFormat::Composite;
  core.subglyphs.resize(3);
  // The boxes are deliberately not empty: the empty ones expected below then show that a composite
  // slot drops them, not that there was nothing to copy.
  core.cbox = core.bbox = {-64, -128, 640, 704};
  core.glyph_index = 7;
  // Eight different values, two of them negative, would expose swapped fields or a sign lost when
  // the fields are widened.
  core.metrics = {1, 2, -3, 4, 5, -6, 7, 8};
  core.advance = {-640, 0};
  SlotOutline o;
  // The third member of each point is its kind, 1, 0 and 2, and reappears as the tags expected
  // below.
  o.points = {{-1, 2, 1}, {3, -4, 0}, {5, 6, 2}};
  o.contour_ends = {2};
  o.outline_flags = 0x40;
  core.outline = o;
  const GT_GlyphSlot s = slot_to_ffi(r, core, CORE_NO_HINTING);
  EXPECT_EQ(s.format, GLYPH_FORMAT_COMPOSITE);
  EXPECT_EQ(s.num_subglyphs, 3u);
  EXPECT_EQ(s.cbox, GT_BBox{});
  EXPECT_EQ(s.bbox, GT_BBox{});
  EXPECT_EQ(s.glyph_index, 7u);
  EXPECT_EQ(s.metrics, (GT_GlyphMetrics{1, 2, -3, 4, 5, -6, 7, 8}));
  EXPECT_EQ(s.advance, (GT_Vector{-640, 0}));
  EXPECT_EQ(s.load_flags, CORE_NO_HINTING);
  ASSERT_TRUE(s.outline);
  EXPECT_EQ(s.outline->points, (std::vector<GT_Vector>{{-1, 2}, {3, -4}, {5, 6}}));
  EXPECT_EQ(s.outline->tags, (std::vector<std::uint8_t>{1, 0, 2}));  // from the points without a tag list
  EXPECT_EQ(s.outline->contours, (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(s.outline->flags, 0x40u);
  EXPECT_FALSE(s.bitmap.buffer);
  EXPECT_FALSE(s.has_bitmap);
  // Pointer equality: the slot refers to the same face object as the record, not to a copy of it.
  EXPECT_EQ(s.face, r.face);

  // An outline slot keeps its boxes; a tag list, when present, stands.
  core.format = GlyphFormat::Outline;
  // 9 differs from the kinds stored in the points and also has bits above the low two, so getting
  // it back unchanged shows that the list is neither rebuilt nor masked.
  core.outline->tags = {9, 9, 9};
  const GT_GlyphSlot t = slot_to_ffi(r, core, 0);
  EXPECT_EQ(t.format, GLYPH_FORMAT_OUTLINE);
  EXPECT_EQ(t.cbox, (GT_BBox{-64, -128, 640, 704}));
  EXPECT_EQ(t.outline->tags, (std::vector<std::uint8_t>{9, 9, 9}));
}

TEST(SlotToFfi, PixelModesAndFormats) {
  // The expected numbers are written as literals, so a changed constant in the API would not slip
  // through by changing both sides at once.
  const std::pair<BitmapPixelMode, std::uint32_t> modes[] = {
      {BitmapPixelMode::Gray, 2}, {BitmapPixelMode::Mono, 1}, {BitmapPixelMode::Gray2, 3}, {BitmapPixelMode::Gray4, 4},
      {BitmapPixelMode::Lcd, 5},  {BitmapPixelMode::LcdV, 6}, {BitmapPixelMode::Bgra, 7},
  };
  for (auto [core, number] : modes) EXPECT_EQ(pixel_mode_to_ffi(core), number) << int(core);
  EXPECT_EQ(glyph_format_tag(GlyphFormat::None), 0u);
  EXPECT_EQ(glyph_format_tag(GlyphFormat::Outline), 0x6F75746Cu);
  EXPECT_EQ(glyph_format_tag(GlyphFormat::Bitmap), 0x62697473u);
  EXPECT_EQ(glyph_format_tag(GlyphFormat::Svg), 0x53564720u);
}

// Every glyph of a real font rendered in each mode: placement from the
// unrendered outline's box, mode numbers and widths.
TEST(LoadGlyph, RenderedModesOverDejaVuSans) {
  GT_Face r = dejavu_at(16);
  ASSERT_EQ(r.face->font.size_metrics.y_ppem, 16);
  // The largest difference is gathered over the whole font and checked once at the end, which
  // avoids a failure message for each differing pixel.
  int drawn = 0, worst = 0;
  for (std::uint32_t g = 0; g < static_cast<std::uint32_t>(r.num_glyphs); ++g) {
    // This load has no RENDER flag, so it keeps the outline and box that the expected placement,
    // size and coverage are worked out from. It must be unhinted like the rendered loads, or the
    // two shapes would differ.
    auto bare = GT_Load_Glyph(r, g, NO_HINTING);
    ASSERT_TRUE(bare) << g;
    auto grey = GT_Load_Glyph(r, g, UNHINTED_RENDER);
    ASSERT_TRUE(grey) << g;
    EXPECT_EQ(grey->format, GLYPH_FORMAT_BITMAP) << g;
    EXPECT_TRUE(grey->image_ready) << g;
    // A glyph without ink is still a finished bitmap slot, with zero placement and no buffer. It
    // has nothing to compare, so the other modes are skipped for it.
    if (!grey->bitmap.buffer) {
      EXPECT_FALSE(grey->has_bitmap) << g;
      EXPECT_EQ(grey->bitmap_left, 0) << g;
      EXPECT_EQ(grey->bitmap_top, 0) << g;
      continue;
    }
    ++drawn;
    EXPECT_TRUE(grey->has_bitmap) << g;
    EXPECT_EQ(grey->bitmap.pixel_mode, PIXEL_MODE_GRAY) << g;
    EXPECT_EQ(grey->bitmap.num_grays, 256) << g;
    const GT_BBox& box = bare->cbox;
    EXPECT_EQ(grey->bitmap_left, floor_px(box.x_min)) << g;
    // The top is the upper edge rounded up to a pixel: y_max = 700 is 10.9 pixels and gives 11.
    EXPECT_EQ(grey->bitmap_top, -floor_px(-box.y_max)) << g;
    EXPECT_EQ(grey->bitmap.width, static_cast<std::uint32_t>(-floor_px(-box.x_max) - floor_px(box.x_min))) << g;
    ASSERT_TRUE(bare->outline) << g;
    const auto want = modelled_coverage(*bare->outline, box);
    // Equal sizes are required before the loop reads both buffers with one index.
    ASSERT_EQ(grey->bitmap.buffer->size(), want.size()) << g;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const int d = int((*grey->bitmap.buffer)[i]) - int(want[i]);
      worst = std::max(worst, std::abs(d));
    }

    // The render target is packed into the same flags word, so it is combined with the other flags
    // by OR.
    auto mono = GT_Load_Glyph(r, g, static_cast<std::int32_t>(UNHINTED_RENDER | load_target(TARGET_MONO)));
    ASSERT_TRUE(mono) << g;
    EXPECT_EQ(mono->bitmap.pixel_mode, PIXEL_MODE_MONO) << g;
    auto lcd = GT_Load_Glyph(r, g, static_cast<std::int32_t>(UNHINTED_RENDER | load_target(TARGET_LCD)));
    ASSERT_TRUE(lcd && lcd->bitmap.buffer) << g;
    EXPECT_EQ(lcd->bitmap.pixel_mode, PIXEL_MODE_LCD) << g;
    // LCD rendering widens the box by 21 units, about a third of a pixel, on both sides before
    // rounding outward. With x_min = 10 and x_max = 120, the edges -11 and 141 give pixels -1 to
    // 3, so 4 pixels where grey needs 2.
    const std::int64_t lcd_w = -floor_px(-(box.x_max + 21)) - floor_px(box.x_min - 21);
    // The width of an LCD bitmap counts subpixels, three to a pixel, so 4 pixels are reported as
    // 12.
    EXPECT_EQ(lcd->bitmap.width, static_cast<std::uint32_t>(3 * lcd_w)) << g;
    auto lcd_v = GT_Load_Glyph(r, g, static_cast<std::int32_t>(UNHINTED_RENDER | load_target(TARGET_LCD_V)));
    ASSERT_TRUE(lcd_v && lcd_v->bitmap.buffer) << g;
    EXPECT_EQ(lcd_v->bitmap.pixel_mode, PIXEL_MODE_LCD_V) << g;
    // In the vertical mode the rows are tripled instead of the columns, so their number must
    // divide by three.
    EXPECT_EQ(lcd_v->bitmap.rows % 3, 0u) << g;
  }
  // Without this count, a font whose glyphs all came back without a buffer would pass the loop
  // unchecked.
  EXPECT_GT(drawn, 1000);
  // Rendered and modelled coverage may differ by one grey level at most in any compared pixel.
  EXPECT_LE(worst, 1);

  // A space: a bitmap slot with nothing in it.
  auto space = GT_Load_Glyph(r, GT_Get_Char_Index(r, ' '), UNHINTED_RENDER);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->format, GLYPH_FORMAT_BITMAP);
  EXPECT_FALSE(space->bitmap.buffer);
  EXPECT_FALSE(space->has_bitmap);
  EXPECT_TRUE(space->image_ready);
  EXPECT_EQ(space->bitmap_left, 0);
  EXPECT_EQ(space->bitmap_top, 0);
  // The advance has to survive even though there is no image, or text would lose its word gaps.
  EXPECT_GT(space->advance.x, 0);
}

// A CFF outline's point tags mark its cubic controls (2), as fontTools'
// reading of the charstrings places them (a closing point on the start point
// is not repeated), whether the glyph is loaded unhinted, with the default
// flags or unscaled.
TEST(LoadGlyph, CffOutlineTagsShowCubicControls) {
  const std::string path = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";
  auto r = open_record(read_file(path));
  ASSERT_TRUE(r);
  ASSERT_EQ(GT_Apply_Char_Size(*r, 24.0f), 0);
  // The script prints a glyph index and a string of point kinds for each name. A move or line adds
  // 1, a curve adds 2, 2, 1. The extra moveTo at the end flushes the last contour. A contour of
  // two curves that returns to its start collects 1221221, loses the repeated point and prints
  // 122122.
  const auto lines = command_lines(
      "python3 -c \"from fontTools.ttLib import TTFont\nfrom fontTools.pens.recordingPen import RecordingPen\n"
      "f=TTFont('" + path + "'); gs=f.getGlyphSet()\nfor n in ('o','S','a'):\n"
      " p=RecordingPen(); gs[n].draw(p); t=[]; c=[]\n"
      " for op,a in p.value+[('moveTo',[None])]:\n"
      "  if op=='moveTo' and c:\n"
      "   if len(c)>1 and c[-1]==c[0]: c.pop()\n"
      "   t+=[k for k,_ in c]; c=[]\n"
      "  c+=[(k,q) for k,q in zip({'moveTo':[1],'lineTo':[1],'curveTo':[2,2,1]}.get(op,[]),a)]\n"
      " print(f.getGlyphID(n), ''.join(map(str,t)))\"");
  // If Python, fontTools or the font gives no output, the test fails here instead of looping over
  // nothing.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    const std::uint32_t g = std::stoul(line.substr(0, line.find(' ')));
    const std::string want = line.substr(line.find(' ') + 1);
    for (std::uint32_t flags : {NO_HINTING, 0u, NO_SCALE}) {
      auto slot = GT_Load_Glyph(*r, g, static_cast<std::int32_t>(flags));
      ASSERT_TRUE(slot && slot->outline) << g;
      std::string got;
      // Only the point kind is compared; other tag bits are masked off because the script does not
      // produce them.
      for (std::uint8_t t : slot->outline->tags) got += std::to_string(t & 3);
      EXPECT_EQ(got, want) << "glyph " << g << " flags " << flags;
    }
  }
}

// Edits one entry of the style map twice over: first under the old stamp, where the engine must
// not notice, then under a new one, where it must.
TEST(LoadGlyph, GlyphStyleMapReachesTheAutohinterWhenItsStampChanges) {
  GT_Face r = dejavu_at(16);
  const std::uint32_t a = GT_Get_Char_Index(r, 'a');
  // This first load, with hinting allowed, has to come first: the coverage read below is asserted
  // to exist only after it.
  ASSERT_TRUE(GT_Load_Glyph(r, a, 0));
  // The coverage is fetched anew at each check, so no pointer from before a load is used after it.
  auto coverage = [&] { return r.face->font.autohint_globals.coverage(); };
  ASSERT_TRUE(coverage());
  const std::uint16_t before = coverage()->glyph_styles[a];

  // The same stamp: the map is taken as handed over already.
  r.glyph_styles[a] = 0x1FFF;
  ASSERT_TRUE(GT_Load_Glyph(r, a, 0));
  EXPECT_EQ(coverage()->glyph_styles[a], before);

  // Only the stamp changes here; the edited style from above is still in the record and reaches
  // the autohinter with the next load.
  r.glyph_styles_stamp = next_glyph_styles_stamp();
  ASSERT_TRUE(GT_Load_Glyph(r, a, 0));
  EXPECT_NE(coverage()->glyph_styles[a], before);
}

// ---- Colour and sbix ----

TEST(LoadGlyph, ColourStrikeGivesBgraOnlyUnderColor) {
  auto r = open_record(read_file(fixture("colour-strikes.ttf")));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(GT_Apply_Char_Size(*r, 16), 0);
  auto colour = GT_Load_Glyph(*r, 1, static_cast<std::int32_t>(COLOR));
  ASSERT_TRUE(colour) << colour.error().number;
  EXPECT_EQ(colour->format, GLYPH_FORMAT_BITMAP);
  EXPECT_EQ(colour->bitmap.pixel_mode, PIXEL_MODE_BGRA);
  EXPECT_EQ(colour->bitmap.width, 2u);
  EXPECT_EQ(colour->bitmap.rows, 2u);
  // The glyph is 2 by 2 pixels at four bytes each, so 16 bytes with no padding between the rows.
  EXPECT_EQ(colour->bitmap.buffer, (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0xff, 0x40, 0x80, 0xc0, 0xff,
                                                               0x00, 0x00, 0x00, 0x00, 0x10, 0x10, 0x10, 0x80}));
  EXPECT_TRUE(colour->has_bitmap);
  EXPECT_TRUE(colour->image_ready);
  // The same glyph without COLOR comes back as grey at one byte per pixel, hence 4 bytes for 2 by
  // 2.
  auto plain = GT_Load_Glyph(*r, 1, 0);
  ASSERT_TRUE(plain) << plain.error().number;
  EXPECT_EQ(plain->bitmap.pixel_mode, PIXEL_MODE_GRAY);
  ASSERT_TRUE(plain->bitmap.buffer);
  EXPECT_EQ(plain->bitmap.buffer->size(), 4u);
}

// The engine decodes no PNG: the emoji font itself is refused (it has no
// glyph locations), and with empty ones its glyphs with a PNG image fail
// with error 18, while those the strike holds no image for (space, as
// fontTools lists the strike) load as bitmap slots without an image,
// keeping their advances.
TEST(LoadGlyph, PngColourGlyphsFailAndImagelessOnesGiveNoImage) {
  const ByteVec bytes = read_file("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf");
  EXPECT_NE(open_record(bytes).error(), 0);
  TableList tables = tables_of(bytes);
  // The glyph count is the 16-bit big-endian field at offset 4 of "maxp".
  const std::uint16_t glyphs = be16_at(table_of(bytes, "maxp"), 4);
  // A location table has one entry more than there are glyphs, two bytes each here, so 3 glyphs
  // would need 8 bytes. With all offsets zero, each glyph has an empty outline.
  set_table(tables, "loca", ByteVec(2 * (glyphs + 1u), 0));
  set_table(tables, "glyf", {});
  auto r = open_record(sfnt_of(tables));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->available_sizes.size(), 1u);
  // The strike size is a 26.6 value while the call takes a float, so 1280 is requested as 20.
  // Asking for the exact size selects the only strike.
  ASSERT_EQ(GT_Apply_Char_Size(*r, float(r->available_sizes[0].y_ppem) / 64), 0);
  for (std::uint32_t code : {0x1F600u, 0x2764u}) {
    const std::uint32_t glyph = GT_Get_Char_Index(*r, code);
    ASSERT_NE(glyph, 0u) << code;
    for (std::uint32_t flags : {0u, COLOR}) {
      EXPECT_EQ(GT_Load_Glyph(*r, glyph, static_cast<std::int32_t>(flags)).error().number, INVALID_GLYPH_FORMAT) << code;
    }
  }
  for (std::uint32_t code : {0x20u}) {
    auto got = GT_Load_Glyph(*r, GT_Get_Char_Index(*r, code), static_cast<std::int32_t>(COLOR));
    ASSERT_TRUE(got) << code << ": " << got.error().number;
    EXPECT_EQ(got->format, GLYPH_FORMAT_BITMAP) << code;
    EXPECT_FALSE(got->bitmap.buffer) << code;
    EXPECT_FALSE(got->has_bitmap) << code;
    // Unlike the rendered space of an outline font, an image absent from the strike leaves the
    // slot marked as not ready.
    EXPECT_FALSE(got->image_ready) << code;
    EXPECT_GT(got->advance.x, 0) << code;
  }
}

TEST(LoadGlyph, SvgGlyphCarriesItsDocumentAndTheFaceTransform) {
  auto r = open_record(read_file(fixture("svg-glyphs.ttf")));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(GT_Apply_Char_Size(*r, 16), 0);
  // Glyph 4 lies inside the document's range of 3 to 5, so the two ends checked below cannot be
  // confused with the glyph's own index.
  auto svg = GT_Load_Glyph(*r, 4, static_cast<std::int32_t>(COLOR));
  ASSERT_TRUE(svg) << svg.error().number;
  EXPECT_EQ(svg->format, GLYPH_FORMAT_SVG);
  ASSERT_TRUE(svg->svg);
  EXPECT_FALSE(svg->svg->document.empty());
  EXPECT_EQ(svg->svg->start_glyph_id, 3);
  EXPECT_EQ(svg->svg->end_glyph_id, 5);
  EXPECT_EQ(svg->svg->x_ppem, 16);
  EXPECT_EQ(svg->svg->y_ppem, 16);
  EXPECT_EQ(svg->svg->units_per_em, r->units_per_em);
  EXPECT_EQ(svg->svg->x_scale, r->face->font.size_metrics.x_scale);
  EXPECT_EQ((std::array{svg->svg->xx, svg->svg->xy, svg->svg->yx, svg->svg->yy}),
            (std::array<std::int64_t, 4>{0x10000, 0, 0, 0x10000}));
  EXPECT_EQ(svg->cbox, GT_BBox{});
  EXPECT_FALSE(svg->has_bitmap);

  GT_Face turned = *r;
  // A quarter turn counter-clockwise: x' = -y and y' = x. The advance (a, 0) therefore becomes (0,
  // a), as expected below, and the delta takes no part in it.
  turned.xx = 0, turned.xy = -0x10000, turned.yx = 0x10000, turned.yy = 0;
  turned.delta_x = 64;
  auto moved = GT_Load_Glyph(turned, 4, static_cast<std::int32_t>(COLOR));
  ASSERT_TRUE(moved && moved->svg);
  EXPECT_EQ((std::array{moved->svg->xx, moved->svg->xy, moved->svg->yx, moved->svg->yy}),
            (std::array<std::int64_t, 4>{0, -0x10000, 0x10000, 0}));
  EXPECT_EQ(moved->svg->delta_x, 64);
  EXPECT_EQ(moved->advance, (GT_Vector{0, svg->advance.x}));

  // Without COLOR the outline stands.
  auto plain = GT_Load_Glyph(*r, 4, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->format, GLYPH_FORMAT_OUTLINE);
  EXPECT_FALSE(plain->svg);
}

TEST(LoadGlyph, SbixStrikeVetoesUnlessOutlinesStandIn) {
  const ByteVec with_outlines = read_file(fixture("sbix-strikes.ttf"));
  auto r = open_record(with_outlines);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(GT_Apply_Char_Size(*r, 16), 0);
  auto outline = GT_Load_Glyph(*r, 1, 0);
  ASSERT_TRUE(outline) << outline.error().number;
  EXPECT_EQ(outline->format, GLYPH_FORMAT_OUTLINE);

  // Without the outline tables, the strike is all that remains of the same font, so glyph and size
  // stay the same and only the fallback is gone.
  TableList tables = tables_of(with_outlines);
  drop_table(tables, "glyf");
  drop_table(tables, "loca");
  auto only = open_record(sfnt_of(tables));
  ASSERT_TRUE(only) << only.error();
  ASSERT_FALSE(only->face_flags & FACE_FLAG_SCALABLE);
  ASSERT_EQ(GT_Apply_Char_Size(*only, 16), 0);
  auto vetoed = GT_Load_Glyph(*only, 1, 0);
  // The failure is asserted before error() is read, since a loaded slot has no error to read.
  ASSERT_FALSE(vetoed);
  EXPECT_EQ(vetoed.error().number, UNIMPLEMENTED_FEATURE);
}

}  // namespace
}  // namespace api_glyph_test
