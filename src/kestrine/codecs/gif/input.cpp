#include <cstring>

#include "common/alloc.h"
#include "common/checked.h"
#include "kestrine/codecs/byte_order.h"
#include "kestrine/codecs/gif/decode.h"

namespace kestrine::codecs::gif {

namespace {
constexpr const char* FIELD = "truncated GIF field";
constexpr const char* BYTE_FIELD = "truncated GIF byte field";

CodecError short_read(const char* message, std::uint64_t pos, std::uint64_t n) {
  return CodecError::need_more_data(message, common::saturating_add(pos, n));
}
}  // namespace

CodecResult<std::uint8_t> Input::read_u8() {
  if (pos_ >= data_.size()) return std::unexpected(short_read(BYTE_FIELD, pos_, 1));
  return data_[pos_++];
}

CodecResult<std::uint16_t> Input::read_u16() {
  if (data_.size() < 2 || pos_ > data_.size() - 2)
    return std::unexpected(short_read(FIELD, pos_, 2));
  const std::uint16_t v = le16(data_.data() + pos_);
  pos_ += 2;
  return v;
}

CodecResult<void> Input::skip(std::uint64_t n) {
  if (pos_ > data_.size() || n > data_.size() - pos_)
    return std::unexpected(short_read(FIELD, pos_, n));
  pos_ += n;
  return {};
}

CodecResult<std::span<const std::uint8_t>> Input::read_bytes(std::uint64_t n) {
  const std::uint64_t start = pos_;
  if (auto ok = skip(n); !ok) return std::unexpected(std::move(ok.error()));
  return data_.subspan(start, n);
}

CodecResult<std::uint64_t> Input::chain_payload(std::uint64_t& end) const {
  std::uint64_t p = pos_;
  std::uint64_t total = 0;
  while (true) {
    if (p >= data_.size()) return std::unexpected(short_read(BYTE_FIELD, p, 1));
    const std::uint8_t len = data_[p++];
    if (len == 0) break;
    if (len > data_.size() - p) return std::unexpected(short_read(FIELD, p, len));
    p += len;
    total += len;
  }
  end = p;
  return total;
}

CodecResult<std::vector<std::uint8_t>> Input::read_sub_blocks() {
  std::uint64_t end = 0;
  auto total = chain_payload(end);
  if (!total) return std::unexpected(std::move(total.error()));
  std::vector<std::uint8_t> out;
  if (!common::try_reserve(out, *total))
    return std::unexpected(CodecError::dimensions("GIF image data does not fit in memory"));
  std::uint64_t p = pos_;
  while (std::uint8_t len = data_[p++]) {
    out.insert(out.end(), data_.begin() + static_cast<std::ptrdiff_t>(p),
               data_.begin() + static_cast<std::ptrdiff_t>(p + len));
    p += len;
  }
  pos_ = end;
  return out;
}

CodecResult<std::uint64_t> Input::skip_sub_blocks() {
  std::uint64_t end = 0;
  auto total = chain_payload(end);
  if (!total) return std::unexpected(std::move(total.error()));
  pos_ = end;
  return *total;
}

CodecResult<void> check_signature(std::span<const std::uint8_t> data) {
  if (data.size() <= 5) return std::unexpected(CodecError::need_more_data(FIELD, 6));
  if (std::memcmp(data.data(), "GIF87a", 6) != 0 && std::memcmp(data.data(), "GIF89a", 6) != 0)
    return std::unexpected(CodecError::malformed("invalid GIF signature"));
  return {};
}

CodecResult<std::optional<std::span<const std::uint8_t>>> read_color_table(Input& input,
                                                                           std::uint8_t packed) {
  if (!(packed & 0x80)) return std::nullopt;
  auto t = input.read_bytes(color_table_len(packed));
  if (!t) return std::unexpected(std::move(t.error()));
  return *t;
}

CodecResult<std::array<std::uint16_t, 4>> read_rectangle(Input& input) {
  std::array<std::uint16_t, 4> field{};
  for (auto& f : field) {
    auto v = input.read_u16();
    if (!v) return std::unexpected(std::move(v.error()));
    f = *v;
  }
  return field;
}

CodecResult<ScreenDescriptor> read_screen_descriptor(Input& input) {
  ScreenDescriptor s;
  auto w = input.read_u16();
  if (!w) return std::unexpected(std::move(w.error()));
  auto h = input.read_u16();
  if (!h) return std::unexpected(std::move(h.error()));
  auto packed = input.read_u8();
  if (!packed) return std::unexpected(std::move(packed.error()));
  auto bg = input.read_u8();
  if (!bg) return std::unexpected(std::move(bg.error()));
  if (auto ok = input.skip(1); !ok) return std::unexpected(std::move(ok.error()));
  auto table = read_color_table(input, *packed);
  if (!table) return std::unexpected(std::move(table.error()));
  s.global_table = *table;
  s.width = *w;
  s.height = *h;
  s.background = *bg;
  return s;
}

}  // namespace kestrine::codecs::gif
