// The ICO/CUR header and directory, the choice of the largest entry and the
// bounds of its payload; shared by decoding and inspection, which word the
// header faults differently.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::ico {

using Span = std::span<const std::uint8_t>;

struct HeaderMessages {
  std::string_view reserved;
  std::string_view type;
  std::string_view count;
};

inline constexpr HeaderMessages DECODE_MESSAGES = {
    "ICO reserved header field is nonzero", "ICO container type is neither icon nor cursor",
    "ICO directory count is empty or exceeds Quarne's limit"};
inline constexpr HeaderMessages INSPECT_MESSAGES = {
    "invalid ICO reserved header field", "invalid ICO container type", "invalid ICO directory count"};

struct ChosenEntry {
  bool cursor = false;    // a type-2 file
  std::size_t index = 0;  // of the entry with the largest area, the first among equals
  std::size_t at = 0;     // the entry's offset in the file
  Hotspot hotspot;        // bytes 4 to 7 of the entry
};

// Header and directory checks and the entry choice; with a token, one work
// check before each entry.
CodecResult<ChosenEntry> choose_entry(Span input, const HeaderMessages& messages,
                                      const WorkToken* token);

struct Payload {
  Span bytes;
  std::uint32_t offset = 0;  // in the file
};

// The entry's size and offset fields and its payload, inside the input.
CodecResult<Payload> entry_payload(Span input, std::size_t entry_at);

// PNG payloads: decoding needs the first four signature bytes, inspection
// all eight.
bool png_payload(Span payload, bool whole_signature);

}  // namespace kestrine::codecs::ico
