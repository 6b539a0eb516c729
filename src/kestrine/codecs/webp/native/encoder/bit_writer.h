// The lossless bitstream writer: bits least significant first through a
// 64-bit accumulator, and the work checks of the lossless road. Without a
// work token every check is a no-op, so one body serves both the budgeted
// and the unbudgeted encode and both give the same bytes.
#pragma once
#include <cstdint>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

// Returns a stop from the enclosing function.
#define WEBP_ENC_TRY(expr) \
  if (auto ok_ = (expr); !ok_) return ok_
// The same from a function that returns a value on success.
#define WEBP_ENC_TRY_UNEXPECTED(expr) \
  if (auto ok_ = (expr); !ok_) return std::unexpected(std::move(ok_.error()))

namespace kestrine::codecs::webp::native {

// A stop of the lossless road (Cancelled or WorkBudgetExceeded); the road's
// entry turns it into the error the caller sees (encode_stop_error).
using EncodeStop = CodecError;
using EncodeStep = CodecResult<void>;

// One work check; a null token always passes.
inline EncodeStep check_token(const WorkToken* token) {
  if (token == nullptr) return {};
  return check_cancelled(token);
}

// A spent budget of the lossless road is always charged to the encoder's
// work units, whatever resource the token names.
CodecError encode_stop_error(EncodeStop stop);

// Work checks in proportion to written bits and output bytes.
struct BitWriterCheckpoint {
  const WorkToken* token = nullptr;
  std::uint64_t bits = 0;
  std::uint64_t bytes = 0;

  // Every completed byte i costs 1 + min(trailing zeros of i + 1, 18) checks.
  EncodeStep checkpoint_bits(std::uint64_t n);
  // One check per 1024 output bytes crossed.
  EncodeStep checkpoint_output_bytes(std::uint64_t n);
};

class BitWriter {
 public:
  BitWriter(Bytes& out, const WorkToken* token) : out_(&out) { checkpoint_.token = token; }

  // n <= 60; value has no bits at or above n. The bits stay written when a
  // check stops.
  EncodeStep write_bits(std::uint64_t value, unsigned n) {
    if (n == 0) return {};
    const std::size_t before = out_->size();
    acc_ |= value << used_;
    used_ += n;
    if (used_ >= 64) {
      store_word(acc_);
      used_ -= 64;
      acc_ = value >> (n - used_);
    }
    if (checkpoint_.token == nullptr) return {};
    if (auto ok = checkpoint_.checkpoint_bits(n); !ok) return ok;
    return checkpoint_.checkpoint_output_bytes(out_->size() - before);
  }

  // Pads with zero bits to a whole byte and stores what is pending.
  EncodeStep finish();

  // A writer over another buffer that continues this one's bit position
  // and counters exactly.
  BitWriter trial(Bytes& out) const {
    BitWriter w = *this;
    w.out_ = &out;
    return w;
  }
  // Takes over a trial's pending bits and counters.
  void adopt_state(const BitWriter& w) {
    acc_ = w.acc_;
    used_ = w.used_;
    checkpoint_.bits = w.checkpoint_.bits;
    checkpoint_.bytes = w.checkpoint_.bytes;
  }

  Bytes& out() { return *out_; }
  const WorkToken* token() const { return checkpoint_.token; }
  unsigned pending_bits() const { return used_; }

 private:
  void store_word(std::uint64_t w) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(w >> (8 * i));
    out_->insert(out_->end(), b, b + 8);
  }

  Bytes* out_;
  BitWriterCheckpoint checkpoint_;
  std::uint64_t acc_ = 0;
  unsigned used_ = 0;
};

// Appends src; with a token in pieces of 1024 bytes, one check after every
// full piece. The bytes copied before a stop stay in out.
EncodeStep extend_bytes_with_checkpoint(Bytes& out, std::span<const std::uint8_t> src,
                                        const WorkToken* token);

// Adds n steps to done with one check for every multiple of 1024 crossed.
EncodeStep check_per_1024_crossed(std::uint64_t& done, std::uint64_t n, const WorkToken* token);

// One check after every 1024 steps of a loop: call with the count of steps
// done so far (from 1).
inline EncodeStep check_every_1024(std::uint64_t done, const WorkToken* token) {
  if (token == nullptr || done % 1024 != 0) return {};
  return check_cancelled(token);
}

}  // namespace kestrine::codecs::webp::native
