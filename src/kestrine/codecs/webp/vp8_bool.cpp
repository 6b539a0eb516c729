#include <utility>

#include "kestrine/codecs/webp/vp8.h"

namespace kestrine::codecs::webp {

void ArithmeticDecoder::init(std::vector<std::uint8_t> bytes) {
  bytes_ = std::move(bytes);
  pos_ = 0;
  value_ = 0;
  range_ = 255;
  bits_ = -8;
  zero_supplied_ = false;
  past_end_ = false;
}

// Whole big-endian words first, then the trailing bytes one by one, then a
// single zero byte; a refill after that leaves the state alone and marks
// the decoder past its end.
void ArithmeticDecoder::refill() {
  const std::size_t left = bytes_.size() - pos_;
  if (left >= 4) {
    const std::uint8_t* p = bytes_.data() + pos_;
    value_ = (value_ << 32) | (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) |
             (std::uint64_t{p[2]} << 8) | p[3];
    pos_ += 4;
    bits_ += 32;
  } else if (left > 0) {
    value_ = (value_ << 8) | bytes_[pos_++];
    bits_ += 8;
  } else if (!zero_supplied_) {
    value_ <<= 8;
    bits_ += 8;
    zero_supplied_ = true;
  } else {
    past_end_ = true;
  }
}

}  // namespace kestrine::codecs::webp
