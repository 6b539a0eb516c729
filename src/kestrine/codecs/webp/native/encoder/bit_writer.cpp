/*
 * Charges work checks in proportion to bits and bytes produced, flushes the bit accumulator and
 * copies byte runs in checked pieces. Counters advance before their checks run, so a stop leaves
 * the progress already counted. With a null token the counters stay put and only the bytes are
 * produced.
 */
#include "kestrine/codecs/webp/native/encoder/bit_writer.h"

#include <algorithm>
#include <bit>

#include "common/checked.h"

namespace kestrine::codecs::webp::native {

CodecError encode_stop_error(EncodeStop stop) {
  // Other kinds, such as a cancellation, pass through unchanged.
  if (stop.kind == CodecError::Kind::WorkBudgetExceeded) stop.resource = ResourceLimit::EncodeWorkUnits;
  return stop;
}

EncodeStep BitWriterCheckpoint::checkpoint_bits(std::uint64_t n) {
  if (token == nullptr) return {};
  const std::uint64_t old_bits = bits;
  bits = common::saturating_add<std::uint64_t>(bits, n);
  for (std::uint64_t i = old_bits / 8; i < bits / 8; ++i) {
    // Completing byte 7 gives i + 1 = 8, three trailing zeros, so 4 checks.
    const unsigned checks = 1 + std::min(std::countr_zero(i + 1), 18);
    for (unsigned k = 0; k < checks; ++k)
      if (auto ok = check_cancelled(token); !ok) return ok;
  }
  return {};
}

EncodeStep check_per_1024_crossed(std::uint64_t& done, std::uint64_t n, const WorkToken* token) {
  if (token == nullptr) return {};
  const std::uint64_t before = done;
  done = common::saturating_add<std::uint64_t>(done, n);
  // Going from 1000 to 3100 crosses 1024, 2048 and 3072: 3 checks.
  for (std::uint64_t k = done / 1024 - before / 1024; k > 0; --k)
    if (auto ok = check_cancelled(token); !ok) return ok;
  return {};
}

EncodeStep BitWriterCheckpoint::checkpoint_output_bytes(std::uint64_t n) {
  return check_per_1024_crossed(bytes, n, token);
}

EncodeStep BitWriter::finish() {
  // 13 pending bits round up to 16, and 57 or more to a full word. Bits above used_ are already
  // zero, which makes the padding zero.
  used_ = (used_ + 7) & ~7u;
  const std::size_t before = out_->size();
  if (used_ == 64) {
    store_word(acc_);
    used_ = 0;
    acc_ = 0;
  }
  for (unsigned i = 0; i < used_ / 8; ++i) out_->push_back(static_cast<std::uint8_t>(acc_ >> (8 * i)));
  acc_ = 0;
  used_ = 0;
  return checkpoint_.checkpoint_output_bytes(out_->size() - before);
}

EncodeStep extend_bytes_with_checkpoint(Bytes& out, std::span<const std::uint8_t> src,
                                        const WorkToken* token) {
  if (token == nullptr) {
    out.insert(out.end(), src.begin(), src.end());
    return {};
  }
  for (std::size_t at = 0; at < src.size(); at += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, src.size() - at);
    out.insert(out.end(), src.begin() + at, src.begin() + at + n);
    // A shorter tail goes unchecked and is not carried into the next call: 2500 bytes cost 2
    // checks.
    if (n == 1024)
      if (auto ok = check_cancelled(token); !ok) return ok;
  }
  return {};
}

}  // namespace kestrine::codecs::webp::native
