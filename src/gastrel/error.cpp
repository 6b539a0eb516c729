#include "gastrel/error.h"

#include <array>
#include <string_view>

namespace gastrel {

namespace {

// Messages by kind; a text-carrying kind's entry is its prefix.
constexpr std::array<std::string_view, FontError::KIND_COUNT> MESSAGES = {
    "Invalid TrueType font: ",
    "TrueType locations table is missing",
    "Invalid font table: ",
    "Array allocation size too large",
    "Rasterizer buffer overflow",
    "Invalid glyph outline: ",
    "TrueType bytecode execution too long",
    "Could not allocate TrueType execution context",
    "TrueType bytecode code range overflow",
    "TrueType bytecode bad argument",
    "TrueType bytecode stack overflow",
    "TrueType bytecode has too few arguments",
    "TrueType bytecode division by zero",
    "TrueType bytecode DEBUG opcode",
    "TrueType bytecode ENDF outside execution stream",
    "Invalid TrueType bytecode opcode",
    "TrueType definition in glyph bytecode",
    "CFF Type2 operand stack overflow",
    "CFF Type2 has too few arguments",
    "CFF DICT stack underflow",
    "Invalid TrueType bytecode point reference",
    "Cannot render glyph: ",
    "Unimplemented feature: ",
    "Invalid argument: ",
    "Invalid file format: ",
    "Unknown file format: ",
    "Missing embedded bitmap",
    "Invalid glyph composite",
    "Invalid pixel size",
    "BDF stream is missing STARTFONT",
    "SFNT stream has no table records",
    "PCF stream has no table records",
    "BDF glyph bitmap is too large",
    "BDF font header is corrupted",
    "BDF font glyphs are corrupted",
    "BDF glyph is missing BBX field",
    "BDF glyph is missing ENCODING field",
    "BDF header is missing FONT field",
    "BDF header is missing FONTBOUNDINGBOX field",
    "BDF header is missing SIZE field",
    "BDF glyph is missing STARTCHAR field",
};

}  // namespace

bool FontError::carries_text(Kind kind) {
  switch (kind) {
    case Kind::InvalidTrueTypeFont:
    case Kind::InvalidTable:
    case Kind::InvalidOutline:
    case Kind::CannotRenderGlyph:
    case Kind::Unimplemented:
    case Kind::InvalidArgument:
    case Kind::InvalidFileFormat:
    case Kind::UnknownFileFormat:
      return true;
    default:
      return false;
  }
}

std::string FontError::display() const {
  std::string out(MESSAGES[static_cast<std::size_t>(kind_)]);
  if (carries_text(kind_)) out += text_;
  return out;
}

}  // namespace gastrel
