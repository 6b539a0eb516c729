#include "gastrel/api/convert.h"

#include <array>
#include <string>
#include <utility>

#include "gastrel/bitmap/sbit.h"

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
    {tt::UNDECODED_IMAGE_FORMAT, true, INVALID_GLYPH_FORMAT},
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

// How the Type 1 readers and charstring interpreter begin their reasons,
// and the one reason that names the format further in.
constexpr std::string_view TYPE1_REASON = "Type 1 ";
constexpr std::string_view TYPE1_CLEAR_TEXT_MISSING = "missing Type 1 clear-text dictionary";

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

// Every number the engine has a text for.
constexpr Message MESSAGES[] = {
    {1, "cannot open resource"}, {2, "unknown file format"}, {3, "broken file"},
    {4, "invalid scalable version"}, {5, "module version is too low"}, {6, "invalid argument"},
    {7, "unimplemented feature"}, {8, "broken table"}, {9, "broken offset within table"},
    {10, "array allocation size too large"}, {11, "missing module"}, {12, "missing property"},
    {16, "invalid glyph index"}, {17, "invalid character code"}, {18, "unsupported glyph image format"},
    {19, "cannot render this glyph format"}, {20, "invalid outline"}, {21, "invalid composite glyph"},
    {22, "too many hints"}, {23, "invalid pixel size"}, {24, "invalid SVG document"},
    {32, "invalid object handle"}, {33, "invalid library handle"}, {34, "invalid module handle"},
    {35, "invalid face handle"}, {36, "invalid size handle"}, {37, "invalid glyph slot handle"},
    {38, "invalid charmap handle"}, {39, "invalid cache manager handle"}, {40, "invalid stream handle"},
    {48, "too many modules"}, {49, "too many extensions"}, {64, "out of memory"}, {65, "unlisted object"},
    {81, "cannot open stream"}, {82, "invalid stream seek"}, {83, "invalid stream skip"},
    {84, "invalid stream read"}, {85, "invalid stream operation"}, {86, "invalid frame operation"},
    {87, "nested frame access"}, {88, "invalid frame read"}, {96, "raster uninitialized"},
    {97, "raster corrupted"}, {98, "raster overflow"}, {99, "negative height while rastering"},
    {112, "too many registered caches"}, {128, "invalid opcode"}, {129, "too few arguments"},
    {130, "stack overflow"}, {131, "code overflow"}, {132, "bad argument"}, {133, "division by zero"},
    {134, "invalid reference"}, {135, "found debug opcode"}, {136, "found ENDF opcode in execution stream"},
    {137, "nested DEFS"}, {138, "invalid code range"}, {139, "execution context too long"},
    {140, "too many function definitions"}, {141, "too many instruction definitions"},
    {142, "SFNT font table missing"}, {143, "horizontal header (hhea) table missing"},
    {144, "locations (loca) table missing"}, {145, "name table missing"},
    {146, "character map (cmap) table missing"}, {147, "horizontal metrics (hmtx) table missing"},
    {148, "PostScript (post) table missing"}, {149, "invalid horizontal metrics"},
    {150, "invalid character map (cmap) format"}, {151, "invalid ppem value"},
    {152, "invalid vertical metrics"}, {153, "could not find context"},
    {154, "invalid PostScript (post) table format"}, {155, "invalid PostScript (post) table"},
    {156, "found FDEF or IDEF opcode in glyf bytecode"}, {157, "missing bitmap in strike"},
    {158, "SVG hooks have not been set"}, {160, "opcode syntax error"}, {161, "argument stack underflow"},
    {162, "ignore"}, {163, "no Unicode glyph name found"}, {164, "glyph too big for hinting"},
    {176, "`STARTFONT' field missing"}, {177, "`FONT' field missing"}, {178, "`SIZE' field missing"},
    {179, "`FONTBOUNDINGBOX' field missing"}, {180, "`CHARS' field missing"},
    {181, "`STARTCHAR' field missing"}, {182, "`ENCODING' field missing"}, {183, "`BBX' field missing"},
    {184, "`BBX' too big"}, {185, "Font header corrupted or missing fields"},
    {186, "Font glyphs corrupted or missing fields"},
};

// The numbers the handle API itself gives.
constexpr std::int32_t API_NUMBERS[] = {
    UNKNOWN_FILE_FORMAT, BROKEN_FILE, INVALID_ARGUMENT, UNIMPLEMENTED_FEATURE, BROKEN_TABLE, ARRAY_TOO_LARGE,
    INVALID_GLYPH_FORMAT, CANNOT_RENDER_GLYPH, INVALID_OUTLINE, INVALID_COMPOSITE, TOO_MANY_HINTS,
    INVALID_PIXEL_SIZE, INVALID_FACE_HANDLE, INVALID_SIZE_HANDLE, INVALID_SLOT_HANDLE, INVALID_CHARMAP_HANDLE,
    OUT_OF_MEMORY,
    INVALID_STREAM_OPERATION, RASTER_OVERFLOW, INVALID_OPCODE, TOO_FEW_ARGUMENTS, STACK_OVERFLOW,
    CODE_OVERFLOW, BAD_ARGUMENT, DIVISION_BY_ZERO, INVALID_REFERENCE, DEBUG_OPCODE, ENDF_IN_EXEC_STREAM,
    NESTED_DEFS, EXECUTION_TOO_LONG, TOO_MANY_FUNCTION_DEFS, TOO_MANY_INSTRUCTION_DEFS, LOCA_TABLE_MISSING,
    HMTX_TABLE_MISSING, INVALID_PPEM, CONTEXT_NOT_FOUND, DEF_IN_GLYF_BYTECODE, MISSING_BITMAP,
    ARGUMENT_STACK_UNDERFLOW, BDF_FONT_FIELD_MISSING, BDF_SIZE_FIELD_MISSING, BDF_BBOX_FIELD_MISSING,
    BDF_STARTCHAR_FIELD_MISSING, BDF_ENCODING_FIELD_MISSING, BDF_BBX_FIELD_MISSING, BDF_BBX_TOO_BIG,
    FONT_HEADER_CORRUPTED, FONT_GLYPHS_CORRUPTED,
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

GT_Error error_with_reason(const FontError& error) {
  const std::int32_t number = error_to_ft(error);
  // The Type 1 failures of a font that will not open, and of its glyph
  // programs, share a few numbers; the reason tells a caller which
  // dictionary, subroutine, operator or component is at fault.
  if (error.text().starts_with(TYPE1_REASON) || error.text() == TYPE1_CLEAR_TEXT_MISSING) {
    return {number, error.text()};
  }
  return number;
}

std::string_view engine_error_text(std::int32_t number) {
  for (const Message& m : MESSAGES) {
    if (m.number == number) return m.text;
  }
  return {};
}

std::string_view error_message(std::int32_t number) {
  for (std::int32_t n : API_NUMBERS) {
    if (n == number) return engine_error_text(number);
  }
  return {};
}

}  // namespace gastrel::api
