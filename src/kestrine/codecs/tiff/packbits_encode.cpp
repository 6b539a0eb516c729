#include "kestrine/codecs/tiff/encode.h"

namespace kestrine::codecs::tiff {

namespace {

// Packs one row. After any repeat packet the literal is closed; only a
// two-byte run right behind a literal may be folded back into it.
class RowPacker {
 public:
  explicit RowPacker(Bytes& out) : out_(out) {}

  void run(std::uint8_t b, std::size_t n) {
    if (state_ == State::LiteralRun) {
      const bool fold = n == 1 && out_[out_.size() - 2] == 0xFF && out_[literal_] < 126;
      if (!fold) {
        state_ = State::Run;
        return run(b, n);
      }
      out_[literal_] = static_cast<std::uint8_t>(out_[literal_] + 2);
      out_[out_.size() - 2] = out_.back();
      state_ = out_[literal_] == 127 ? State::Base : State::Literal;
      return run(b, 1);
    }
    if (n == 1) {
      if (state_ == State::Literal) {
        ++out_[literal_];
        out_.push_back(b);
        if (out_[literal_] == 127) state_ = State::Base;
        return;
      }
      literal_ = out_.size();
      out_.push_back(0);
      out_.push_back(b);
      state_ = State::Literal;
      return;
    }
    if (state_ == State::Literal && n == 2) {
      repeat(b, 2);
      state_ = State::LiteralRun;
      return;
    }
    while (n > 128) {
      repeat(b, 128);
      n -= 128;
    }
    state_ = State::Run;
    if (n == 1) return run(b, 1);
    repeat(b, n);
  }

 private:
  enum class State : std::uint8_t { Base, Literal, Run, LiteralRun };
  void repeat(std::uint8_t b, std::size_t n) {
    out_.push_back(static_cast<std::uint8_t>(257 - n));
    out_.push_back(b);
  }
  Bytes& out_;
  State state_ = State::Base;
  std::size_t literal_ = 0;
};

}  // namespace

CodecResult<Bytes> encode_packbits(std::span<const std::uint8_t> data, std::size_t row_len,
                                   const WorkToken* token) {
  Bytes out;
  if (row_len == 0) return out;
  out.reserve(data.size() + data.size() / 64 + 16);
  for (std::size_t start = 0; start < data.size(); start += row_len) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    const std::size_t end = std::min(data.size(), start + row_len);
    RowPacker packer(out);
    for (std::size_t i = start; i < end;) {
      std::size_t j = i + 1;
      while (j < end && data[j] == data[i]) ++j;
      packer.run(data[i], j - i);
      i = j;
    }
  }
  return out;
}

}  // namespace kestrine::codecs::tiff
