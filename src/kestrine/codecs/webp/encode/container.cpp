#include "kestrine/codecs/webp/encode/container.h"

#include <algorithm>
#include <limits>

namespace kestrine::codecs::webp::encode {

namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void start_riff(Bytes& out) {
  static constexpr std::uint8_t HEADER[12] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  out.insert(out.end(), HEADER, HEADER + 12);
}

CodecResult<void> extend_with_output_checkpoint(Bytes& out, std::span<const std::uint8_t> bytes,
                                                const WorkToken* token) {
  for (std::size_t at = 0; at < bytes.size(); at += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, bytes.size() - at);
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (n == 1024 && token != nullptr)
      if (auto ok = check_cancelled(token); !ok) return ok;
  }
  return {};
}

CodecResult<void> write_chunk_with_prefix(Bytes& out, const FourCc& tag, std::span<const std::uint8_t> payload,
                                          const WorkToken* token) {
  // A payload too long for its length field also makes the file too long
  // for its RIFF size, which finish_riff_with_options refuses.
  std::uint8_t header[8];
  std::copy(tag.begin(), tag.end(), header);
  put_u32(header + 4, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), header, header + 8);
  if (auto ok = extend_with_output_checkpoint(out, payload, token); !ok) return ok;
  if (payload.size() % 2 == 1) out.push_back(0);
  return {};
}

CodecResult<Bytes> finish_riff_with_options(Bytes buffer) {
  const std::uint64_t size = buffer.size() - 8;
  if (buffer.size() < 8 || size > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(CodecError::dimensions(
        "WebP RIFF output exceeds format limits: out of range integral type conversion attempted"));
  put_u32(buffer.data() + 4, static_cast<std::uint32_t>(size));
  return buffer;
}

}  // namespace kestrine::codecs::webp::encode
