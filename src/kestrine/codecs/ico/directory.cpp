#include "kestrine/codecs/ico/directory.h"

#include <algorithm>

#include "kestrine/codecs/byte_order.h"
#include "kestrine/codecs/png/chunks.h"

namespace kestrine::codecs::ico {

namespace {
constexpr std::size_t HEADER_LEN = 6;
constexpr std::size_t ENTRY_LEN = 16;

CodecError header_error(std::string_view message, std::uint64_t at) {
  return CodecError::at(CodecError::malformed(std::string(message)), at, "ico_header");
}
}  // namespace

CodecResult<ChosenEntry> choose_entry(Span in, const HeaderMessages& messages,
                                      const WorkToken* token) {
  if (in.size() < HEADER_LEN)
    return std::unexpected(
        CodecError::at(CodecError::need_more_data("truncated ICO header", 6), 0, "ico_header"));
  if (le16(in.data()) != 0) return std::unexpected(header_error(messages.reserved, 0));
  const std::uint16_t type = le16(in.data() + 2);
  if (type != 1 && type != 2) return std::unexpected(header_error(messages.type, 2));
  const std::uint16_t count = le16(in.data() + 4);
  if (count == 0 || count > 255) return std::unexpected(header_error(messages.count, 4));
  const std::size_t dir_end = HEADER_LEN + ENTRY_LEN * count;
  if (in.size() < dir_end)
    return std::unexpected(CodecError::at(
        CodecError::need_more_data("truncated ICO directory", dir_end), 6, "ico_directory"));

  std::size_t best = 0;
  std::uint32_t best_area = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    const std::uint8_t* e = in.data() + HEADER_LEN + ENTRY_LEN * i;
    const std::uint32_t area = (e[0] == 0 ? 256u : e[0]) * (e[1] == 0 ? 256u : e[1]);
    if (i == 0 || area > best_area) {
      best = i;
      best_area = area;
    }
  }
  const std::size_t at = HEADER_LEN + ENTRY_LEN * best;
  return ChosenEntry{type == 2, best, at, Hotspot{le16(in.data() + at + 4), le16(in.data() + at + 6)}};
}

CodecResult<Payload> entry_payload(Span in, std::size_t e) {
  const std::uint32_t size = le32(in.data() + e + 8);
  if (size == 0)
    return std::unexpected(CodecError::at(
        CodecError::malformed("ICO directory entry has an empty size"), e + 8, "ico_entry"));
  const std::uint32_t off = le32(in.data() + e + 12);
  if (off == 0)
    return std::unexpected(CodecError::at(
        CodecError::malformed("ICO directory entry has an empty offset"), e + 12, "ico_entry"));
  const std::uint64_t end = std::uint64_t{off} + size;
  if (end > in.size())
    return std::unexpected(CodecError::at(
        CodecError::need_more_data("ICO entry payload is out of bounds", end), off, "ico_entry"));
  return Payload{in.subspan(off, size), off};
}

bool png_payload(Span payload, bool whole_signature) {
  if (payload.size() < 8) return false;
  if (whole_signature) return png::has_signature(payload);
  return std::equal(png::SIGNATURE.begin(), png::SIGNATURE.begin() + 4, payload.begin());
}

}  // namespace kestrine::codecs::ico
