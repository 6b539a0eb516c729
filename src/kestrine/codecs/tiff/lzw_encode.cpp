#include <algorithm>
#include <vector>

#include "kestrine/codecs/tiff/encode.h"

namespace kestrine::codecs::tiff {

namespace {

constexpr std::uint32_t CLEAR = 256;
constexpr std::uint32_t END = 257;
constexpr std::uint32_t FIRST = 258;
constexpr std::uint32_t FULL = 4094;
constexpr std::uint64_t CHECKPOINT = 10'000;

class BitWriter {
 public:
  explicit BitWriter(Bytes& out) : out_(out) {}
  void put(std::uint32_t code, unsigned width) {
    acc_ = (acc_ << width) | code;
    bits_ += width;
    while (bits_ >= 8) {
      bits_ -= 8;
      out_.push_back(static_cast<std::uint8_t>(acc_ >> bits_));
    }
  }
  void flush() {
    if (bits_) out_.push_back(static_cast<std::uint8_t>(acc_ << (8 - bits_)));
    bits_ = 0;
  }

 private:
  Bytes& out_;
  std::uint64_t acc_ = 0;
  unsigned bits_ = 0;
};

// (prefix, byte) -> code; an entry counts only under the current generation,
// so emptying the dictionary is a counter step.
class Dictionary {
 public:
  Dictionary() : slots_(std::size_t{4096} * 256, 0) {}
  void clear() {
    if (++generation_ == (1u << 20)) {
      std::fill(slots_.begin(), slots_.end(), 0);
      generation_ = 1;
    }
  }
  int find(std::uint32_t prefix, std::uint8_t k) const {
    const std::uint32_t v = slots_[prefix << 8 | k];
    return v >> 12 == generation_ ? static_cast<int>(v & 0xFFF) : -1;
  }
  void insert(std::uint32_t prefix, std::uint8_t k, std::uint32_t code) {
    slots_[prefix << 8 | k] = generation_ << 12 | code;
  }

 private:
  std::vector<std::uint32_t> slots_;
  std::uint32_t generation_ = 1;
};

}  // namespace

CodecResult<Bytes> encode_lzw(std::span<const std::uint8_t> data, const WorkToken* token) {
  Bytes out;
  if (data.empty()) return out;
  out.reserve(data.size() / 2 + 16);
  BitWriter bits(out);
  Dictionary dict;
  unsigned width = 9;
  std::uint32_t largest = 511, next = FIRST;
  std::uint64_t input_count = 1, output_bits = 9, checkpoint = CHECKPOINT, ratio = 0;
  bits.put(CLEAR, 9);
  std::uint32_t w = data[0];
  auto reset = [&] {
    dict.clear();
    ratio = 0;
    input_count = 0;
    output_bits = 0;
    bits.put(CLEAR, width);
    output_bits += width;
    width = 9;
    largest = 511;
    next = FIRST;
  };
  for (std::size_t i = 1; i < data.size(); ++i) {
    const std::uint8_t k = data[i];
    ++input_count;
    if (token && input_count % 4096 == 0)
      if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    if (const int code = dict.find(w, k); code >= 0) {
      w = static_cast<std::uint32_t>(code);
      continue;
    }
    bits.put(w, width);
    output_bits += width;
    dict.insert(w, k, next++);
    if (next == FULL) {
      reset();
    } else if (next > largest) {
      ++width;
      largest = (1u << width) - 1;
    } else if (input_count >= checkpoint) {
      checkpoint = input_count + CHECKPOINT;
      const std::uint64_t r = output_bits ? input_count * 256 / output_bits : 0;
      if (r > ratio) ratio = r;
      else reset();
    }
    w = k;
  }
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  bits.put(w, width);
  if (next + 1 == FULL) {
    bits.put(CLEAR, width);
    width = 9;
  } else if (next + 1 > largest) {
    ++width;
  }
  bits.put(END, width);
  bits.flush();
  return out;
}

}  // namespace kestrine::codecs::tiff
