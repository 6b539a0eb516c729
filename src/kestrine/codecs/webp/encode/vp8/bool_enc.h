// The boolean entropy encoder that codes both partitions of a VP8 key
// frame, and its work-checked form.
#pragma once
#include <bit>
#include <cstdint>
#include <optional>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::webp::encoder {

// The range is held minus one; 0xFF bytes wait in `run` until it is known
// whether a carry turns them into 0x00.
class BoolEncoder {
 public:
  // Called after every byte this encoder appends, with the count appended.
  struct ByteObserver {
    virtual void appended(std::uint64_t n) = 0;
    virtual bool failed() const = 0;

   protected:
    ~ByteObserver() = default;
  };

  void encode_bool(std::uint8_t probability, int bit) {
    const std::int32_t split = (range_ * probability) >> 8;
    if (bit) {
      value_ += split + 1;
      range_ -= split + 1;
    } else {
      range_ = split;
    }
    if (range_ < 127) {
      // Doubling range + 1 until it reaches 128 is one shift.
      const int shift = std::countl_zero(static_cast<std::uint32_t>(range_ + 1)) - 24;
      range_ = ((range_ + 1) << shift) - 1;
      value_ <<= shift;
      nb_bits_ += shift;
    }
    if (nb_bits_ > 0) flush();
  }
  // Pads with zero bits, emits the last byte and gives up the bytes.
  Bytes finish();

  void set_observer(ByteObserver* o) { observer_ = o; }
  const Bytes& bytes() const { return out_; }
  std::int32_t range() const { return range_; }
  std::int32_t value() const { return value_; }
  std::int32_t nb_bits() const { return nb_bits_; }

  // Test access: the state just before a flush.
  void set_state_for_test(Bytes out, std::uint64_t run, std::int32_t value, std::int32_t nb_bits) {
    out_ = std::move(out);
    run_ = run;
    value_ = value;
    nb_bits_ = nb_bits;
  }
  void flush();

 private:
  void append(std::uint64_t n, std::uint8_t byte);

  Bytes out_;
  std::uint64_t run_ = 0;
  std::int32_t range_ = 254;
  std::int32_t value_ = 0;
  std::int32_t nb_bits_ = -8;
  ByteObserver* observer_ = nullptr;
};

// Work checks for the powers of two that `count` is a multiple of: one for
// each k = 3, 4, ... up to max_k while 2^k divides it. The first failing
// check is returned.
CodecResult<void> check_bool_count(const WorkToken* token, std::uint64_t count, int max_k);

// One check when `counter`, after growing by one, is a multiple of interval.
CodecResult<void> count_and_check(const WorkToken* token, std::uint64_t& counter, std::uint64_t interval);

// A partition's bit sink: the plain encoder without a token; with one it
// counts coded bits and emitted bytes and makes the work checks that go
// with them. The first failure sticks: later bits are dropped and error()
// holds it.
class BoolWriter : private BoolEncoder::ByteObserver {
 public:
  // max_k: 18 for the first partition, 21 for the token partition.
  BoolWriter(const WorkToken* token, int max_k) : token_(token), max_k_(max_k) {
    if (token_ != nullptr) enc_.set_observer(this);
  }
  BoolWriter(const BoolWriter&) = delete;
  BoolWriter& operator=(const BoolWriter&) = delete;

  void put(std::uint8_t probability, int bit) {
    if (token_ == nullptr) {
      enc_.encode_bool(probability, bit);
      return;
    }
    put_checked(probability, bit);
  }
  // n bits of value, most significant first, at probability 128.
  void put_literal(std::uint32_t value, int n) {
    while (n-- > 0) put(128, static_cast<int>((value >> n) & 1));
  }
  // A work check on one of the caller's counters.
  void count(std::uint64_t& counter, std::uint64_t interval) {
    if (token_ == nullptr || error_) return;
    if (auto ok = count_and_check(token_, counter, interval); !ok) error_ = std::move(ok.error());
  }
  bool failed() const override { return error_.has_value(); }
  CodecResult<Bytes> finish();

 private:
  void put_checked(std::uint8_t probability, int bit);
  void appended(std::uint64_t n) override;

  BoolEncoder enc_;
  const WorkToken* token_;
  int max_k_;
  std::uint64_t bools_ = 0;
  std::uint64_t bytes_ = 0;
  std::optional<CodecError> error_;
};

}  // namespace kestrine::codecs::webp::encoder
