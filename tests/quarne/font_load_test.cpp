// Loading scalable fonts: size and index checks, charmap choice, the size
// request, engine error texts and the per-thread source-face cache.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "font_test_util.h"

namespace quarne::font {
namespace {

using test::font_fixture;
using test::read_font;

// Puts size before encoding and index so that most tests name only bytes and size, and passes
// nullopt and nullptr for the two arguments no test here varies. The bytes arrive as a shared
// pointer by value, so the move gives up only this function's reference and the caller's buffer
// stays alive.
Result<ScalableFont> open(FontBytes bytes, float size, std::optional<std::string> encoding = std::nullopt,
                          std::uint64_t index = 0) {
  return load_truetype_with_index(std::move(bytes), index, std::move(encoding), std::nullopt, nullptr, size);
}

TEST(FontLoad, RefusedArgumentsAndEngineErrors) {
  const FontBytes dejavu = read_font(font_fixture("dejavu-subset.ttf"));
  const FontBytes empty = std::make_shared<const std::vector<std::uint8_t>>();
  const FontBytes junk = std::make_shared<const std::vector<std::uint8_t>>(64, 0x41);
  // Each row gives the exact error expected, so wording and number format count: -2.5f prints as
  // -2.5 but -3.0f as -3, without a trailing zero.
  const struct {
    FontBytes bytes;
    float size;
    std::uint64_t index;
    std::optional<std::string> encoding;
    ZudError::Kind kind;
    const char* message;
  } cases[] = {
      {dejavu, 0.0f, 0, {}, ZudError::Kind::ValueError, "font size must be greater than 0, not 0"},
      {dejavu, -2.5f, 0, {}, ZudError::Kind::ValueError, "font size must be greater than 0, not -2.5"},
      {dejavu, -3.0f, 0, {}, ZudError::Kind::ValueError, "font size must be greater than 0, not -3"},
      {dejavu, std::nanf(""), 0, {}, ZudError::Kind::ValueError, "font size must be greater than 0, not NaN"},
      {dejavu, -INFINITY, 0, {}, ZudError::Kind::ValueError, "font size must be greater than 0, not -inf"},
      // The size is judged before anything else.
      {empty, 0.0f, std::uint64_t{1} << 63, {}, ZudError::Kind::ValueError, "font size must be greater than 0, not 0"},
      {dejavu, 12.0f, std::uint64_t{1} << 63, {}, ZudError::Kind::OsError, "invalid argument"},
      {empty, 12.0f, 0, {}, ZudError::Kind::OsError, "cannot open resource"},
      {junk, 12.0f, 0, {}, ZudError::Kind::OsError, "broken file"},
      {dejavu, 12.0f, 0, "symb", ZudError::Kind::OsError, "invalid argument"},
      {read_font(font_fixture("mac-roman-only.ttf")), 12.0f, 0, "unic", ZudError::Kind::OsError,
       "invalid charmap handle"},
  };
  for (const auto& c : cases) {
    auto f = open(c.bytes, c.size, c.encoding, c.index);
    // The assertion ends the test here because error() may be read only on a failed result.
    ASSERT_FALSE(f) << c.message;
    EXPECT_EQ(f.error().kind, c.kind) << c.message;
    EXPECT_EQ(f.error().message, c.message);
  }
}

TEST(FontLoad, TruncatedBytesFailWithEngineTexts) {
  const FontBytes dejavu = read_font(font_fixture("dejavu-subset.ttf"));
  // Each length must not exceed the font's size, since begin() + n below would otherwise run past
  // the end.
  for (std::size_t n : {std::size_t{1}, std::size_t{12}, std::size_t{100}, dejavu->size() / 2}) {
    auto cut = std::make_shared<const std::vector<std::uint8_t>>(dejavu->begin(), dejavu->begin() + n);
    auto f = open(cut, 12.0f);
    if (f) continue;  // a cut that keeps every table the face needs still opens
    EXPECT_EQ(f.error().kind, ZudError::Kind::OsError) << n;
    // That text is what gt_error_to_zud gives for a code it has no message for, so a refused cut
    // has to end in a numbered error with its own wording.
    EXPECT_NE(f.error().message, "unknown font engine error") << n;
  }
}

TEST(FontLoad, DamagedFontsGiveErrorValues) {
  // Cuts and byte flips of two small fonts through loading, measuring and
  // masks: failures are error values of the expected kinds, masks hold
  // their pixels.
  std::uint32_t seed = 12345;
  int opened = 0;
  // The unsigned product wraps modulo 2^32, and the fixed seed makes each run damage the same
  // bytes, so a failure can be repeated from the font name and round printed with it.
  const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (const char* name : {"text-kern.ttf", "dejavu-subset.ttf"}) {
    const FontBytes good = read_font(font_fixture(name));
    for (int round = 0; round < 150; ++round) {
      // A fresh mutable copy for each round keeps the good bytes intact and stops damage from
      // piling up.
      auto bad = std::make_shared<std::vector<std::uint8_t>>(*good);
      // Rounds 0, 3, 6 and so on, 50 of the 150 for each font, are also cut. The remainder is
      // below the full size, so the cut always shortens and may leave nothing.
      if (round % 3 == 0) bad->resize(next() % good->size());
      // The empty check guards the modulo against a zero size. In an assignment the right side is
      // evaluated first, so the bit number is drawn before the byte index; swapping the draws
      // would change the whole sequence of damage.
      for (int flips = 0; flips < 4 && !bad->empty(); ++flips) (*bad)[next() % bad->size()] ^= 1u << (next() % 8);
      auto f = open(bad, 9.0f);
      if (!f) {
        EXPECT_EQ(f.error().kind, ZudError::Kind::OsError) << name << " " << round;
        continue;
      }
      ++opened;
      ImageFontTextOptions o;
      // Odd rounds measure and draw with a stroke, so damaged outlines reach the stroking path as
      // well as the plain one.
      o.stroke_width = round % 2 ? 1.0f : 0.0f;
      for (const char* text : {"AVg", "A\nB"}) {
        (void)f->getbbox_with_options(text, o);
        (void)f->getlength_with_options(text, o);
        auto m = f->getmask2_with_options(text, o);
        // No mode or embedded colour is set, so a mask holds one byte per pixel; the factors are
        // widened first so that the product is not formed in 32 bits.
        if (m) EXPECT_TRUE(m->bytes.empty() || m->bytes.size() == std::size_t(m->width) * std::size_t(m->height));
        else EXPECT_TRUE(m.error().kind == ZudError::Kind::OsError || m.error().kind == ZudError::Kind::ValueError)
            << m.error().message;
      }
    }
  }
  // Of 300 attempts more than 100 must open, or the loop could pass by refusing nearly everything
  // at load.
  EXPECT_GT(opened, 100);  // most flips leave a font that opens
}

TEST(FontLoad, EncodingsThatKeepTheDefaultCharmap) {
  const FontBytes bytes = read_font(font_fixture("dejavu-subset.ttf"));
  const auto base = open(bytes, 12.0f);
  ASSERT_TRUE(base);
  for (const char* enc : {"", "unicode", "UNIC", "unic"}) {
    auto f = open(bytes, 12.0f, std::string(enc));
    ASSERT_TRUE(f) << enc;
    EXPECT_EQ(f->face.charmap_index, base->face.charmap_index) << enc;
    // The encoding is recorded as given, even when it selects no other charmap, so a later variant
    // can pass it on.
    EXPECT_EQ(f->encoding, std::optional<std::string>(enc));
    EXPECT_EQ(gastrel::api::GT_Get_Char_Index(f->face, 'A'), gastrel::api::GT_Get_Char_Index(base->face, 'A'));
  }
  // A face's only map is chosen by its tag.
  auto mac = open(read_font(font_fixture("mac-roman-only.ttf")), 12.0f, "armn");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->face.charmap_index, 0);
  EXPECT_EQ(gastrel::api::GT_Get_Char_Index(mac->face, 'V'), 2u);
}

TEST(FontLoad, SizeRequestAndRecord) {
  const FontBytes bytes = read_font(font_fixture("text-kern.ttf"));
  auto f = open(bytes, 10.5f, std::nullopt);
  ASSERT_TRUE(f);
  // 10.5 px is a 26.6 character size of 672.
  EXPECT_EQ(f->face.size_metrics.char_height, 672);
  // The pixel size per em is whole: 672 / 64 = 10.5 rounds up to 11, while the recorded size keeps
  // 10.5.
  EXPECT_EQ(f->size_metrics.x_ppem, 11);
  EXPECT_EQ(f->size, 10.5f);
  EXPECT_EQ(f->family, std::optional<std::string>("Text Kern"));
  EXPECT_EQ(f->style, std::optional<std::string>("Regular"));
  auto g = open(bytes, 16.0f);
  ASSERT_TRUE(g);
  // 750 and -250 units at 16 px per 1,000.
  EXPECT_EQ(g->size_metrics.ascender, 12 * 64);
  EXPECT_EQ(g->size_metrics.descender, -4 * 64);
}

TEST(FontLoad, ErrorTexts) {
  // The rows include a number inside the range without a text (13), both ends of the range (1 and
  // 186) and the values just outside it (-1, 0 and 187).
  const struct {
    std::int32_t code;
    const char* message;
  } cases[] = {
      {0, "unknown font engine error"},       {13, "unknown font engine error"},
      {1, "cannot open resource"},            {16, "invalid glyph index"},
      {18, "unsupported glyph image format"}, {38, "invalid charmap handle"},
      {99, "negative height while rastering"}, {164, "glyph too big for hinting"},
      {176, "`STARTFONT' field missing"},     {186, "Font glyphs corrupted or missing fields"},
      {-1, "unknown font engine error"},      {187, "unknown font engine error"},
  };
  for (const auto& c : cases) {
    const ZudError e = gt_error_to_zud(c.code);
    EXPECT_EQ(e.kind, ZudError::Kind::OsError);
    EXPECT_EQ(e.message, c.message) << c.code;
  }
  // A reason follows the number's text.
  const ZudError t1 = gt_error_to_zud({20, "Type 1 subroutine 57 out of range"});
  EXPECT_EQ(t1.kind, ZudError::Kind::OsError);
  EXPECT_EQ(t1.message, "invalid outline: Type 1 subroutine 57 out of range");
}

// Bytes of a font padded with zeros to n bytes (the tables stay where they are).
FontBytes padded(const FontBytes& bytes, std::size_t n) {
  // The copy leaves the source untouched. resize would cut the font if n were below its size, so
  // callers must ask for at least that many bytes.
  auto v = std::make_shared<std::vector<std::uint8_t>>(*bytes);
  v->resize(n, 0);
  return v;
}

// The steps depend on their order: each one checks the entry left by the load before it, all on
// one thread because the cache belongs to the thread.
TEST(FontLoad, SmallFontsShareParsedTablesPerThread) {
  const FontBytes dejavu = read_font(font_fixture("dejavu-subset.ttf"));
  const FontBytes at_limit = padded(dejavu, CACHED_FONT_MAX_BYTES);
  const FontBytes over_limit = padded(dejavu, CACHED_FONT_MAX_BYTES + 1);

  // The first load opens the bytes and keeps the opened face.
  auto first = open(at_limit, 12.0f);
  ASSERT_TRUE(first);
  auto entry = cached_source_face();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->index, 0u);
  // Comparing shared pointers compares addresses, not contents, which is how the test tells which
  // buffer the entry holds.
  EXPECT_EQ(entry->bytes, at_limit);

  // Equal bytes in another buffer are cloned from the kept face: opening
  // them would have replaced the entry.
  auto copy = padded(dejavu, CACHED_FONT_MAX_BYTES);
  auto second = open(copy, 12.0f);
  ASSERT_TRUE(second);
  EXPECT_EQ(cached_source_face()->bytes, at_limit);
  EXPECT_EQ(second->face.size_metrics, first->face.size_metrics);

  // One byte more and the cache is left alone.
  auto big = open(over_limit, 12.0f);
  ASSERT_TRUE(big);
  EXPECT_EQ(cached_source_face()->bytes, at_limit);

  // Another face index opens again and replaces the entry.
  const FontBytes pair = read_font(font_fixture("pair.ttc"));
  ASSERT_TRUE(open(pair, 12.0f, std::nullopt, 1));
  EXPECT_EQ(cached_source_face()->index, 1u);
  EXPECT_EQ(cached_source_face()->bytes, pair);
  // The buffer is the same as in the load before, so only the index differs; a match on bytes
  // alone would leave index 1 in the entry.
  ASSERT_TRUE(open(pair, 12.0f, std::nullopt, 0));
  EXPECT_EQ(cached_source_face()->index, 0u);
}

TEST(FontLoad, VariantsReloadWithTheirOwnOptions) {
  const FontBytes bytes = read_font(font_fixture("text-kern.ttf"));
  auto f = open(bytes, 16.0f, std::string("unic"));
  ASSERT_TRUE(f);
  auto same = font_variant_with_options(*f, {});
  ASSERT_TRUE(same);
  // Pointer equality shows that the variant shares the font's buffer instead of copying it.
  EXPECT_EQ(same->font_bytes, f->font_bytes);
  EXPECT_EQ(same->size, 16.0f);
  EXPECT_EQ(same->encoding, f->encoding);
  EXPECT_EQ(same->size_metrics, f->size_metrics);
  FontVariantOptions bigger;
  bigger.size = 32.0f;
  auto g = font_variant_with_options(*f, bigger);
  ASSERT_TRUE(g);
  // 750 units at 32 px per 1,000 are 24 px. The source font must still read 12 px afterwards, as a
  // variant has its own face and size.
  EXPECT_EQ(g->size_metrics.ascender, 24 * 64);
  EXPECT_EQ(f->size_metrics.ascender, 12 * 64);
}

}  // namespace
}  // namespace quarne::font
