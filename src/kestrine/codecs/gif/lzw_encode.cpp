#include <array>
#include <memory>

#include "kestrine/codecs/gif/encode.h"

namespace kestrine::codecs::gif {

namespace {

constexpr std::uint32_t MIN_CODE_SIZE = 8;
constexpr std::uint32_t CLEAR = 256;
constexpr std::uint32_t END = 257;
constexpr std::uint32_t MAX_CODES = 4096;

// (prefix, index) -> code; a clear bumps the generation instead of wiping.
class Dictionary {
 public:
  static constexpr std::size_t SIZE = 8192;

  std::optional<std::uint16_t> find(std::uint32_t key) const {
    for (std::size_t s = slot(key);; s = (s + 1) & (SIZE - 1)) {
      if (stamp_[s] != generation_) return std::nullopt;
      if (key_[s] == key) return code_[s];
    }
  }
  void insert(std::uint32_t key, std::uint16_t code) {
    std::size_t s = slot(key);
    while (stamp_[s] == generation_) s = (s + 1) & (SIZE - 1);
    stamp_[s] = generation_;
    key_[s] = key;
    code_[s] = code;
  }
  void clear() { ++generation_; }

 private:
  static std::size_t slot(std::uint32_t key) { return ((key * 0x9E3779B1u) >> 19) & (SIZE - 1); }
  std::array<std::uint32_t, SIZE> key_{};
  std::array<std::uint32_t, SIZE> stamp_{};
  std::array<std::uint16_t, SIZE> code_{};
  std::uint32_t generation_ = 1;
};

// Packs codes LSB first into 255-byte sub-blocks.
class CodeWriter {
 public:
  explicit CodeWriter(Bytes& out) : out_(out) {}
  void put(std::uint32_t code, std::uint32_t width) {
    acc_ |= code << bits_;
    bits_ += width;
    while (bits_ >= 8) {
      byte(static_cast<std::uint8_t>(acc_));
      acc_ >>= 8;
      bits_ -= 8;
    }
  }
  void finish() {
    if (bits_ > 0) byte(static_cast<std::uint8_t>(acc_));
    if (fill_ > 0) flush();
    out_.push_back(0);
  }

 private:
  void byte(std::uint8_t b) {
    block_[fill_++] = b;
    if (fill_ == 255) flush();
  }
  void flush() {
    out_.push_back(static_cast<std::uint8_t>(fill_));
    out_.insert(out_.end(), block_.begin(), block_.begin() + fill_);
    fill_ = 0;
  }
  Bytes& out_;
  std::uint32_t acc_ = 0;
  std::uint32_t bits_ = 0;
  std::array<std::uint8_t, 255> block_{};
  std::size_t fill_ = 0;
};

}  // namespace

CodecResult<void> write_lzw(std::span<const std::uint8_t> indices, const WorkToken* token, Bytes& out) {
  out.push_back(MIN_CODE_SIZE);
  CodeWriter w(out);
  std::uint32_t width = MIN_CODE_SIZE + 1;
  w.put(CLEAR, width);
  if (indices.empty()) {
    w.put(END, width);
    w.finish();
    return {};
  }
  auto dict = std::make_unique<Dictionary>();
  std::uint32_t next = END + 1;
  std::uint32_t prefix = indices[0];
  for (std::size_t k = 1; k < indices.size(); ++k) {
    if (token)
      if (auto ok = check_cancelled(token); !ok) return ok;
    const std::uint8_t b = indices[k];
    const std::uint32_t key = (prefix << 8) | b;
    if (auto code = dict->find(key)) {
      prefix = *code;
      continue;
    }
    w.put(prefix, width);
    if (next == MAX_CODES) {
      w.put(CLEAR, width);
      dict->clear();
      width = MIN_CODE_SIZE + 1;
      next = END + 1;
    } else {
      dict->insert(key, static_cast<std::uint16_t>(next));
      ++next;
      if (width < 12 && next > (1u << width)) ++width;
    }
    prefix = b;
  }
  w.put(prefix, width);
  w.put(END, width);
  w.finish();
  return {};
}

}  // namespace kestrine::codecs::gif
