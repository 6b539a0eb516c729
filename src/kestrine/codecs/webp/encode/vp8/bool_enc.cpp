/*
 * Turns coded bits into bytes with carry handling, and counts the work so that a token can cancel
 * it. BoolWriter hands its bits to encode_bool, which calls flush once enough of them are pending;
 * flush appends bytes, and append reports them back through appended. An error raised there stays
 * in the writer's error_, which append polls through failed, so a long run stops early too.
 */
#include "kestrine/codecs/webp/encode/vp8/bool_enc.h"

#include <algorithm>
#include <limits>

#include "common/checked.h"

namespace kestrine::codecs::webp::encoder {

void BoolEncoder::append(std::uint64_t n, std::uint8_t byte) {
  // Long runs go out 1024 bytes at a time so that an observer can check
  // its work budget between them.
  while (n > 0) {
    if (observer_ != nullptr && observer_->failed()) return;
    const std::uint64_t chunk = std::min<std::uint64_t>(n, 1024);
    out_.insert(out_.end(), static_cast<std::size_t>(chunk), byte);
    n -= chunk;
    if (observer_ != nullptr) observer_->appended(chunk);
  }
}

// Takes the top bits of value_, with bit 8 as the carry. If out_ ends in 0x12, two 0xFF bytes are
// held and bits is 0x134, the output ends 0x13 0x00 0x00 0x34.
void BoolEncoder::flush() {
  const std::int32_t s = nb_bits_ + 8;
  const std::int32_t bits = value_ >> s;
  value_ -= bits << s;
  nb_bits_ -= 8;
  if ((bits & 0xFF) == 0xFF) {
    if (run_ != std::numeric_limits<std::uint64_t>::max()) ++run_;
    return;
  }
  std::uint8_t fill = 0xFF;
  if (bits & 0x100) {
    // The carry passes through the held 0xFF bytes into the last byte
    // written, which was not 0xFF and so cannot overflow.
    if (!out_.empty()) ++out_.back();
    fill = 0x00;
  }
  const std::uint64_t run = run_;
  run_ = 0;
  append(run, fill);
  append(1, static_cast<std::uint8_t>(bits));
}

Bytes BoolEncoder::finish() {
  const int n = 9 - nb_bits_;
  for (int i = 0; i < n; ++i) encode_bool(128, 0);
  nb_bits_ = 0;
  flush();
  return std::move(out_);
}

CodecResult<void> check_bool_count(const WorkToken* token, std::uint64_t count, int max_k) {
  // With max_k at 4 or more, a count of 8 makes one check, 16 makes two and 24 makes one.
  for (int k = 3; k <= max_k && count % (std::uint64_t{1} << k) == 0; ++k)
    if (auto ok = check_cancelled(token); !ok) return ok;
  return {};
}

CodecResult<void> count_and_check(const WorkToken* token, std::uint64_t& counter, std::uint64_t interval) {
  if (counter == std::numeric_limits<std::uint64_t>::max()) return {};
  ++counter;
  if (counter % interval == 0) return check_cancelled(token);
  return {};
}

void BoolWriter::put_checked(std::uint8_t probability, int bit) {
  if (error_) return;
  enc_.encode_bool(probability, bit);
  // encode_bool may have flushed and failed a check in appended; that first error must not be
  // replaced.
  if (error_) return;
  if (bools_ == std::numeric_limits<std::uint64_t>::max()) return;
  ++bools_;
  if (bools_ % 8 == 0)
    if (auto ok = check_bool_count(token_, bools_, max_k_); !ok) error_ = std::move(ok.error());
}

void BoolWriter::appended(std::uint64_t n) {
  if (error_) return;
  const std::uint64_t old = bytes_;
  bytes_ = common::saturating_add<std::uint64_t>(bytes_, n);
  // Growing from 1000 to 1100 bytes crosses one multiple of 1024 and makes one check.
  for (std::uint64_t i = (old >> 10); i < (bytes_ >> 10); ++i)
    if (auto ok = check_cancelled(token_); !ok) {
      error_ = std::move(ok.error());
      return;
    }
}

CodecResult<Bytes> BoolWriter::finish() {
  if (error_) return std::unexpected(std::move(*error_));
  Bytes out = enc_.finish();
  if (error_) return std::unexpected(std::move(*error_));
  return out;
}

}  // namespace kestrine::codecs::webp::encoder
