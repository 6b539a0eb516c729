#include <memory>

#include "support.h"

namespace error_test {
namespace {

using gastrel::FontError;
using Kind = FontError::Kind;

TEST(FontError, EveryKindDisplaysItsMessage) {
  // Text-carrying kinds get the reason "r" after their prefix.
  const std::pair<Kind, const char*> cases[] = {
      {Kind::InvalidTrueTypeFont, "Invalid TrueType font: r"},
      {Kind::MissingLocations, "TrueType locations table is missing"},
      {Kind::InvalidTable, "Invalid font table: r"},
      {Kind::ArrayTooLarge, "Array allocation size too large"},
      {Kind::RasterOverflow, "Rasterizer buffer overflow"},
      {Kind::InvalidOutline, "Invalid glyph outline: r"},
      {Kind::ExecutionTooLong, "TrueType bytecode execution too long"},
      {Kind::ContextAllocationFailed, "Could not allocate TrueType execution context"},
      {Kind::CodeRangeOverflow, "TrueType bytecode code range overflow"},
      {Kind::BadBytecodeArgument, "TrueType bytecode bad argument"},
      {Kind::BytecodeStackOverflow, "TrueType bytecode stack overflow"},
      {Kind::TooFewBytecodeArguments, "TrueType bytecode has too few arguments"},
      {Kind::BytecodeDivideByZero, "TrueType bytecode division by zero"},
      {Kind::DebugOpcode, "TrueType bytecode DEBUG opcode"},
      {Kind::EndfOutsideExecStream, "TrueType bytecode ENDF outside execution stream"},
      {Kind::InvalidOpcode, "Invalid TrueType bytecode opcode"},
      {Kind::DefinitionInGlyphProgram, "TrueType definition in glyph bytecode"},
      {Kind::CffStackOverflow, "CFF Type2 operand stack overflow"},
      {Kind::CffTooFewArguments, "CFF Type2 has too few arguments"},
      {Kind::CffDictStackUnderflow, "CFF DICT stack underflow"},
      {Kind::InvalidPointReference, "Invalid TrueType bytecode point reference"},
      {Kind::CannotRenderGlyph, "Cannot render glyph: r"},
      {Kind::Unimplemented, "Unimplemented feature: r"},
      {Kind::InvalidArgument, "Invalid argument: r"},
      {Kind::InvalidFileFormat, "Invalid file format: r"},
      {Kind::UnknownFileFormat, "Unknown file format: r"},
      {Kind::MissingBitmap, "Missing embedded bitmap"},
      {Kind::InvalidComposite, "Invalid glyph composite"},
      {Kind::InvalidPixelSize, "Invalid pixel size"},
      {Kind::BdfMissingStartfont, "BDF stream is missing STARTFONT"},
      {Kind::SfntNoTables, "SFNT stream has no table records"},
      {Kind::PcfNoTables, "PCF stream has no table records"},
      {Kind::BdfBitmapTooLarge, "BDF glyph bitmap is too large"},
      {Kind::BdfHeaderCorrupted, "BDF font header is corrupted"},
      {Kind::BdfGlyphsCorrupted, "BDF font glyphs are corrupted"},
      {Kind::BdfMissingBbx, "BDF glyph is missing BBX field"},
      {Kind::BdfMissingEncoding, "BDF glyph is missing ENCODING field"},
      {Kind::BdfMissingFont, "BDF header is missing FONT field"},
      {Kind::BdfMissingFontBoundingBox, "BDF header is missing FONTBOUNDINGBOX field"},
      {Kind::BdfMissingSize, "BDF header is missing SIZE field"},
      {Kind::BdfMissingStartchar, "BDF glyph is missing STARTCHAR field"},
  };
  static_assert(std::size(cases) == FontError::KIND_COUNT);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto [kind, text] = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(kind), i);
    const FontError e = FontError::carries_text(kind) ? FontError(kind, "r") : FontError(kind);
    EXPECT_EQ(e.display(), text);
  }
}

TEST(FontError, EmptyTextKeepsThePrefixBlank) {
  EXPECT_EQ(FontError::invalid_table("").display(), "Invalid font table: ");
  EXPECT_EQ(FontError::invalid_truetype("face is not SFNT").display(), "Invalid TrueType font: face is not SFNT");
}

TEST(FontError, CopyOwnsItsText) {
  auto source = std::make_unique<FontError>(Kind::UnknownFileFormat, "unsupported Windows FNT version");
  const FontError copy = *source;
  source.reset();
  EXPECT_EQ(copy.kind(), Kind::UnknownFileFormat);
  EXPECT_EQ(copy.display(), "Unknown file format: unsupported Windows FNT version");
}

}  // namespace
}  // namespace error_test
