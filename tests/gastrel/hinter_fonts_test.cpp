// Whole fonts hinted by their own bytecode: every context prepares, every
// glyph loads through the default loader, and no glyph program changes the
// prepared context that the next glyph starts from.
#include "gastrel/font.h"
#include "gastrel/glyph/face.h"
#include "support.h"

namespace hinter_fonts_test {
namespace {

using namespace gastrel;
using namespace gastrel_test;

constexpr std::uint32_t MODE_FLAGS[4] = {0, LOAD_TARGET_MONO, LOAD_TARGET_LCD, LOAD_TARGET_LCD_V};

struct Outline {
  std::vector<SlotPoint> points;
  std::int32_t advance;
  bool operator==(const Outline&) const = default;
};

// Loads every glyph in the given order; any failed load is reported.
std::vector<Outline> load_all(Font& font, std::uint32_t flags, bool reverse, std::string& failure) {
  const std::uint32_t n = font.data->maxp.numGlyphs;
  std::vector<Outline> out(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t g = reverse ? n - 1 - k : k;
    GlyphTransform off;
    auto slot = Face::load_glyph_from_font(font, g, flags, off);
    if (!slot) {
      failure = "glyph " + std::to_string(g) + ": " + slot.error().display();
      return {};
    }
    out[g] = {slot->outline ? slot->outline->points : std::vector<SlotPoint>{}, slot->advance[0]};
  }
  return out;
}

TEST(HinterFonts, DejaVuFamiliesHintInEveryMode) {
  const char* fonts[] = {DEJAVU_SANS, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                         "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                         "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"};
  for (const char* path : fonts) {
    const ByteVec bytes = read_file(path);
    ASSERT_FALSE(bytes.empty()) << path;
    for (const float ppem : {8.f, 11.f, 12.f, 16.f, 24.f, 48.f}) {
      auto opened = Font::memory_face(bytes, 0, ppem);
      ASSERT_TRUE(opened) << path;
      Font& font = *opened;
      for (std::uint8_t mode = 0; mode < 4; ++mode) {
        auto ctx = font.bytecode_context_for_mode_with_pedantic(mode, false);
        ASSERT_TRUE(ctx) << path << " " << ppem << " " << int(mode) << ": " << ctx.error().display();
        ASSERT_TRUE(*ctx);
        std::string failure;
        const auto forward = load_all(font, MODE_FLAGS[mode], false, failure);
        ASSERT_TRUE(failure.empty()) << path << " " << ppem << " mode " << int(mode) << " " << failure;
        // Reverse order on a fresh face, so no cached context is shared.
        auto again = Font::memory_face(bytes, 0, ppem);
        ASSERT_TRUE(again);
        const auto backward = load_all(*again, MODE_FLAGS[mode], true, failure);
        ASSERT_TRUE(failure.empty()) << failure;
        for (std::size_t g = 0; g < forward.size(); ++g) {
          ASSERT_EQ(forward[g], backward[g]) << path << " " << ppem << " mode " << int(mode) << " glyph " << g;
        }
      }
    }
  }
}

// A face without 'fpgm' gets no context; pedantic contexts are fresh each
// time while the others are prepared once per mode.
TEST(HinterFonts, ContextCache) {
  const ByteVec bytes = read_file(DEJAVU_SANS);
  auto font = Font::memory_face(bytes, 0, 16);
  ASSERT_TRUE(font);
  auto a = font->bytecode_context_for_mode_with_pedantic(0, false);
  auto b = font->bytecode_context_for_mode_with_pedantic(0, false);
  auto p = font->bytecode_context_for_mode_with_pedantic(0, true);
  auto q = font->bytecode_context_for_mode_with_pedantic(0, true);
  ASSERT_TRUE(a && b && p && q);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(p->get(), q->get());
  EXPECT_NE(a->get(), p->get());
  EXPECT_TRUE((*p)->pedantic);
  // A clone shares the slots; a new size gets fresh ones.
  Font clone = font->clone();
  EXPECT_EQ(clone.bytecode_context_for_mode_with_pedantic(0, false)->get(), a->get());
  ASSERT_TRUE(font->request_size({SizeRequestType::Nominal, 0, 20 * 64, 0, 0}));
  EXPECT_NE(font->bytecode_context_for_mode_with_pedantic(0, false)->get(), a->get());

  TableList tables = tables_of(bytes);
  drop_table(tables, "fpgm");
  auto bare = Font::memory_face(sfnt_of(tables), 0, 16);
  ASSERT_TRUE(bare);
  auto none = bare->bytecode_context_for_mode_with_pedantic(0, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->get(), nullptr);
}

// A failed preparation is kept: a hostile control-value program runs once per size and mode.
TEST(HinterFonts, FailedPreparationIsKept) {
  TableList tables = tables_of(read_file(DEJAVU_SANS));
  set_table(tables, "prep", ByteVec{0x4F});
  auto font = Font::memory_face(sfnt_of(tables), 0, 16);
  ASSERT_TRUE(font);
  for (int i = 0; i < 2; ++i) {
    auto ctx = font->bytecode_context_for_mode_with_pedantic(0, false);
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().kind(), FontError::Kind::DebugOpcode);
  }
  EXPECT_TRUE(font->data->prep);
  GlyphTransform off;
  auto slot = Face::load_glyph_from_font(*font, 82, 0, off);
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error().kind(), FontError::Kind::DebugOpcode);
}

}  // namespace
}  // namespace hinter_fonts_test
