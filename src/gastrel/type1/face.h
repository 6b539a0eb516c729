// The pieces the PostScript-family face builders share: the eexec and
// charstring decryption, the Private, Encoding and CharStrings readers,
// the multiple-master reader and the sfnt-shaped data of an outline face
// that has no sfnt tables.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gastrel/font.h"
#include "gastrel/type1/tokens.h"

namespace gastrel {

// A buffer that begins as a PFB file, however damaged or cut its first segment
// header: the marker and the clear-text type, or a Type 1 font's opening
// text where that header would end.
bool begins_as_pfb(Bytes data);
// The decrypted eexec section, its 4 leading bytes dropped: the encrypted
// segments of a PFB file, or what follows "eexec" in a clear-text file,
// binary or hexadecimal. Nothing when there is no usable section.
std::optional<std::vector<std::uint8_t>> type1_eexec_private_bytes(Bytes data);
// One charstring decrypted, its len_iv leading bytes dropped; a negative
// len_iv leaves the bytes as they are.
std::vector<std::uint8_t> type1_decrypt_charstring(Bytes cipher, std::int32_t len_iv);
// Font units per em from the clear text's FontMatrix; 1000 when it has none
// that makes sense.
std::uint16_t type1_units_per_em(std::string_view clear_text);

Type1PrivateDict parse_type1_private(std::string_view text);
// The readers below take the tokens of the decrypted section
// (ps_program_tokens) or the clear text.
// The Private dictionary's Subrs array, each entry decrypted like a
// charstring; no Subrs gives an empty array.
FontResult<std::vector<std::vector<std::uint8_t>>> parse_type1_subrs(const std::vector<PsToken>& program,
                                                                     std::int32_t len_iv);
FontResult<std::optional<Type1EncodingInfo>> parse_type1_encoding(Bytes clear_text);
// The CharStrings entries in the order the font first names them.
using Type1GlyphPrograms = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
FontResult<Type1GlyphPrograms> parse_type1_charstrings(const std::vector<PsToken>& program, std::int32_t len_iv);

// The sfnt bytes a Type 42 font carries in its sfnts strings, or nothing
// when the buffer is no Type 42 font.
std::optional<std::vector<std::uint8_t>> type42_sfnt_data(Bytes data);

// The blend dictionaries of a multiple-master font, or nothing for a plain font.
FontResult<std::optional<Type1MmInfo>> read_type1_mm(std::string_view clear_text);
// The real at the start of a token, 0 when there is none or it is not finite.
double type1_mm_fixed_as_real(std::string_view token);

std::shared_ptr<FontData> non_sfnt_outline_font_data(Bytes font, const Type1Metadata& metadata,
                                                     std::uint16_t glyph_count, std::uint16_t units_per_em,
                                                     std::int32_t default_advance, float initial_size,
                                                     std::int32_t max_advance);
// Autohinter globals and the opening size of an outline face without sfnt tables.
void finish_outline_face(Font& font, float initial_size);

}  // namespace gastrel
