#include "gastrel/api/convert.h"

#include <array>
#include <string>
#include <utility>

namespace gastrel::api {

namespace {

// Caller bit -> core bit; every caller bit not listed is dropped.
constexpr std::pair<std::uint32_t, std::uint32_t> FLAG_BITS[] = {
    {NO_SCALE, CORE_NO_SCALE},
    {NO_HINTING, CORE_NO_HINTING},
    {RENDER, CORE_RENDER},
    {NO_BITMAP, CORE_NO_BITMAP},
    {VERTICAL_LAYOUT, CORE_VERTICAL_LAYOUT},
    {FORCE_AUTOHINT, CORE_FORCE_AUTOHINT},
    {PEDANTIC, CORE_PEDANTIC},
    {RAW_UNSCALED, CORE_RAW_UNSCALED},
    {MONOCHROME, CORE_MONOCHROME},
    {BITMAP_ONLY, CORE_BITMAP_ONLY},
    {NO_AUTOHINT, CORE_NO_AUTOHINT},
    {COLOR, CORE_COLOR},
};

constexpr std::array<std::uint32_t, 5> TARGET_BITS = {
    0, CORE_TARGET_LIGHT, CORE_TARGET_MONO, CORE_TARGET_LCD, CORE_TARGET_LCD_V};

// Numbers of the kinds whose number does not depend on their text.
constexpr std::array<std::int32_t, FontError::KIND_COUNT> KIND_NUMBERS = {
    BROKEN_FILE,  // decided by the text
    LOCA_TABLE_MISSING,
    BROKEN_TABLE,
    ARRAY_TOO_LARGE,
    RASTER_OVERFLOW,
    INVALID_OUTLINE,  // decided by the text
    EXECUTION_TOO_LONG,
    CONTEXT_NOT_FOUND,
    CODE_OVERFLOW,
    BAD_ARGUMENT,
    STACK_OVERFLOW,
    TOO_FEW_ARGUMENTS,
    DIVISION_BY_ZERO,
    DEBUG_OPCODE,
    ENDF_IN_EXEC_STREAM,
    INVALID_OPCODE,
    DEF_IN_GLYF_BYTECODE,
    BROKEN_FILE,
    BROKEN_FILE,
    ARGUMENT_STACK_UNDERFLOW,
    INVALID_REFERENCE,
    CANNOT_RENDER_GLYPH,
    UNIMPLEMENTED_FEATURE,
    INVALID_ARGUMENT,
    BROKEN_FILE,
    UNKNOWN_FILE_FORMAT,
    MISSING_BITMAP,
    INVALID_COMPOSITE,
    INVALID_PIXEL_SIZE,
    INVALID_STREAM_OPERATION,
    INVALID_STREAM_OPERATION,
    INVALID_STREAM_OPERATION,
    BDF_BBX_TOO_BIG,
    FONT_HEADER_CORRUPTED,
    FONT_GLYPHS_CORRUPTED,
    BDF_BBX_FIELD_MISSING,
    BDF_ENCODING_FIELD_MISSING,
    BDF_FONT_FIELD_MISSING,
    BDF_BBOX_FIELD_MISSING,
    BDF_SIZE_FIELD_MISSING,
    BDF_STARTCHAR_FIELD_MISSING,
};

struct TextRule {
  std::string_view text;
  bool prefix;  // false: the whole text must be equal
  std::int32_t number;
};

// Reasons of an invalid TrueType font.
constexpr TextRule FONT_RULES[] = {
    {"data too short", true, INVALID_STREAM_OPERATION},
    {"PCF stream operation:", true, INVALID_STREAM_OPERATION},
    {"PFR stream operation:", true, INVALID_STREAM_OPERATION},
    {"TTC header too short", true, INVALID_STREAM_OPERATION},
    {"Windows FNT header too short", false, INVALID_STREAM_OPERATION},
    {"gvar offset array out of range", false, INVALID_STREAM_OPERATION},
    {"gvar table too short", false, INVALID_STREAM_OPERATION},
    {"font offset out of range", false, ARRAY_TOO_LARGE},
    {"unknown sfVersion", true, UNKNOWN_FILE_FORMAT},
    {"head table too short", true, UNKNOWN_FILE_FORMAT},
    {"hhea table too short", true, UNKNOWN_FILE_FORMAT},
    {"vhea table too short", true, UNKNOWN_FILE_FORMAT},
    {"face index ", true, INVALID_ARGUMENT},
    {"named instance ", true, INVALID_ARGUMENT},
    {"missing 'hmtx' table", false, HMTX_TABLE_MISSING},
};

// Reasons of an invalid glyph outline; all compared whole.
constexpr TextRule OUTLINE_RULES[] = {
    {"bytecode: nested FDEF/IDEF", false, NESTED_DEFS},
    {"bytecode: unterminated FDEF", false, CODE_OVERFLOW},
    {"bytecode: unterminated IDEF", false, CODE_OVERFLOW},
    {"bytecode: too many function definitions", false, TOO_MANY_FUNCTION_DEFS},
    {"bytecode: too many instruction definitions", false, TOO_MANY_INSTRUCTION_DEFS},
    {"CFF: hmoveto argument count", false, BROKEN_FILE},
    {"CFF: vmoveto argument count", false, BROKEN_FILE},
    {"CFF: rmoveto argument count", false, BROKEN_FILE},
    {"CFF: rlineto argument count", false, BROKEN_FILE},
    {"CFF: hvcurveto/vhcurveto argument count", false, BROKEN_FILE},
    {"CFF: Type2 op 10 unsupported", false, BROKEN_FILE},
    {"glyf: composite header overflow", false, INVALID_COMPOSITE},
    {"glyf: composite component overflow", false, INVALID_COMPOSITE},
    {"glyf: composite recursion too deep", false, INVALID_COMPOSITE},
    {"glyf: simple instructions overflow", false, TOO_MANY_HINTS},
};

template <std::size_t N>
std::int32_t number_by_text(const TextRule (&rules)[N], std::string_view text, std::int32_t fallback) {
  for (const TextRule& r : rules) {
    if (r.prefix ? text.starts_with(r.text) : text == r.text) return r.number;
  }
  return fallback;
}

struct Message {
  std::int32_t number;
  std::string_view text;
};

constexpr Message MESSAGES[] = {
    {UNKNOWN_FILE_FORMAT, "unknown file format"},
    {BROKEN_FILE, "broken file"},
    {INVALID_ARGUMENT, "invalid argument"},
    {UNIMPLEMENTED_FEATURE, "unimplemented feature"},
    {BROKEN_TABLE, "broken table"},
    {ARRAY_TOO_LARGE, "array allocation size too large"},
    {CANNOT_RENDER_GLYPH, "cannot render this glyph format"},
    {INVALID_OUTLINE, "invalid outline"},
    {INVALID_COMPOSITE, "invalid composite glyph"},
    {TOO_MANY_HINTS, "too many hints"},
    {INVALID_PIXEL_SIZE, "invalid pixel size"},
    {INVALID_FACE_HANDLE, "invalid face handle"},
    {INVALID_SIZE_HANDLE, "invalid size handle"},
    {INVALID_SLOT_HANDLE, "invalid glyph slot handle"},
    {INVALID_CHARMAP_HANDLE, "invalid charmap handle"},
    {OUT_OF_MEMORY, "out of memory"},
    {INVALID_STREAM_OPERATION, "invalid stream operation"},
    {RASTER_OVERFLOW, "raster overflow"},
    {INVALID_OPCODE, "invalid opcode"},
    {TOO_FEW_ARGUMENTS, "too few arguments"},
    {STACK_OVERFLOW, "stack overflow"},
    {CODE_OVERFLOW, "code overflow"},
    {BAD_ARGUMENT, "bad argument"},
    {DIVISION_BY_ZERO, "division by zero"},
    {INVALID_REFERENCE, "invalid reference"},
    {DEBUG_OPCODE, "found debug opcode"},
    {ENDF_IN_EXEC_STREAM, "found ENDF opcode in execution stream"},
    {NESTED_DEFS, "nested DEFS"},
    {EXECUTION_TOO_LONG, "execution context too long"},
    {TOO_MANY_FUNCTION_DEFS, "too many function definitions"},
    {TOO_MANY_INSTRUCTION_DEFS, "too many instruction definitions"},
    {LOCA_TABLE_MISSING, "locations (loca) table missing"},
    {HMTX_TABLE_MISSING, "horizontal metrics (hmtx) table missing"},
    {INVALID_PPEM, "invalid ppem value"},
    {CONTEXT_NOT_FOUND, "could not find context"},
    {DEF_IN_GLYF_BYTECODE, "found FDEF or IDEF opcode in glyf bytecode"},
    {MISSING_BITMAP, "missing bitmap in strike"},
    {ARGUMENT_STACK_UNDERFLOW, "argument stack underflow"},
    {BDF_FONT_FIELD_MISSING, "`FONT' field missing"},
    {BDF_SIZE_FIELD_MISSING, "`SIZE' field missing"},
    {BDF_BBOX_FIELD_MISSING, "`FONTBOUNDINGBOX' field missing"},
    {BDF_STARTCHAR_FIELD_MISSING, "`STARTCHAR' field missing"},
    {BDF_ENCODING_FIELD_MISSING, "`ENCODING' field missing"},
    {BDF_BBX_FIELD_MISSING, "`BBX' field missing"},
    {BDF_BBX_TOO_BIG, "`BBX' too big"},
    {FONT_HEADER_CORRUPTED, "Font header corrupted or missing fields"},
    {FONT_GLYPHS_CORRUPTED, "Font glyphs corrupted or missing fields"},
};

}  // namespace

std::expected<std::uint32_t, std::int32_t> load_flags_to_core(std::uint32_t load_flags) {
  const std::uint32_t target = (load_flags >> 16) & 15;
  std::uint32_t core = 0;
  if (target < TARGET_BITS.size()) {
    core = TARGET_BITS[target];
  } else if (load_flags & RENDER) {
    return std::unexpected(CANNOT_RENDER_GLYPH);
  }
  for (const auto& [caller, core_bit] : FLAG_BITS) {
    if (load_flags & caller) core |= core_bit;
  }
  return core;
}

std::int32_t error_to_ft(FontError error) {
  switch (error.kind()) {
    case FontError::Kind::InvalidTrueTypeFont:
      return number_by_text(FONT_RULES, error.text(), BROKEN_FILE);
    case FontError::Kind::InvalidOutline:
      return number_by_text(OUTLINE_RULES, error.text(), INVALID_OUTLINE);
    default:
      return KIND_NUMBERS[static_cast<std::size_t>(error.kind())];
  }
}

std::string_view error_message(std::int32_t number) {
  for (const Message& m : MESSAGES) {
    if (m.number == number) return m.text;
  }
  return {};
}

}  // namespace gastrel::api
