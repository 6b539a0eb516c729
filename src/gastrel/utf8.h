// UTF-8 checks for text found in font files.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "gastrel/bytes.h"

namespace gastrel {

// The length of the well-formed sequence at data[pos], 0 when ill-formed;
// cp receives its code point.
std::size_t utf8_sequence(Bytes data, std::size_t pos, std::uint32_t& cp);

bool is_valid_utf8(Bytes data);

// The bytes as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(Bytes data);

// Unicode's White_Space property.
bool is_unicode_space(std::uint32_t cp);

// The length of the white-space character at s[pos], 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t pos);

// s from its first character that is not white space.
std::string_view trim_leading_space(std::string_view s);

}  // namespace gastrel
