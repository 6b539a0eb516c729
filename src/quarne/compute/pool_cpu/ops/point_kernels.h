// Byte kernels of the point operations: every sample mapped through a fixed
// function of its own value. Each vector kernel has a scalar twin that states
// the rule; tests hold the two equal.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quarne::compute::pool_cpu::ops::effects {

// 0xFF shifted left by ((0 - bits) mod 8), kept to 8 bits.
constexpr std::uint8_t posterize_mask(std::uint8_t bits) {
  return static_cast<std::uint8_t>(0xFFu << ((0u - bits) & 7u));
}

constexpr std::uint8_t solarize_byte(std::uint8_t v, std::uint8_t threshold) {
  return v >= threshold ? static_cast<std::uint8_t>(255 - v) : v;
}

// dst[i] = 255 - src[i].
void invert_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
// dst[i] = src[i] & mask.
void and_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::uint8_t mask);
// dst[i] = solarize_byte(src[i], threshold).
void solarize_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n,
                    std::uint8_t threshold);

// A per-band table whose every band is v -> base + v × step (mod 256).
struct AffineBands {
  std::array<std::uint8_t, 4> base{};
  std::array<std::uint8_t, 4> step{};
};

// The affine form of the c bands (1..4) of table (256 × c entries), when every
// band has one.
std::optional<AffineBands> affine_bands(std::span<const std::uint8_t> table, unsigned c);

// dst[k] = table[256 × (k mod c) + src[k]] for k in [0, n); n is a multiple of c.
// With `wide`, 64 bytes a step by byte permutes where the processor has
// 512-bit ones (see lut_wide_available); else a word at a time.
void lut_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, unsigned c,
               const std::uint8_t* table, bool wide = true);
// Whether lut_bytes has its 64-byte steps here: then it beats the pair tables.
bool lut_wide_available();
void lut_bytes_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, unsigned c,
                      const std::uint8_t* table);
// The same lookup two bytes at a time: 65,536-entry tables of 16-bit outputs
// for each pair of neighbouring bands. Built once per image; worth it for
// large images only.
class PairTables {
 public:
  // None when the memory for the tables cannot be had.
  static std::optional<PairTables> build(const std::uint8_t* table, unsigned c);
  // As lut_bytes; src starts at band 0.
  void apply(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) const;

 private:
  PairTables(unsigned c, std::vector<std::uint16_t> t) : c_(c), t_(std::move(t)) {}
  unsigned c_;
  bool shared_ = false;  // every band has the same table
  std::vector<std::uint16_t> t_;  // pattern p at 65,536 × p
  std::vector<std::uint8_t> bands_;  // the byte table, for the tail
};

// Smallest and largest byte of each band of n bytes of c-band pixels (c in
// 1..4, n a multiple of c); bands without bytes keep lo 255, hi 0.
struct BandRanges {
  std::array<std::uint8_t, 4> lo{255, 255, 255, 255};
  std::array<std::uint8_t, 4> hi{};
  bool operator==(const BandRanges&) const = default;
};
BandRanges band_ranges(const std::uint8_t* p, std::size_t n, unsigned c);
BandRanges band_ranges_scalar(const std::uint8_t* p, std::size_t n, unsigned c);
// Sum of the n bytes at p.
std::uint64_t byte_sum(const std::uint8_t* p, std::size_t n);
std::uint64_t byte_sum_scalar(const std::uint8_t* p, std::size_t n);
// Sum of (19595·r + 38470·g + 7471·b + 32768) >> 16 over n pixels of c
// bytes (3 or 4) whose first three are r, g, b: the contrast mean of RGB, RGBA
// and RGBX storage.
std::uint64_t grey_sum(const std::uint8_t* p, std::size_t n, unsigned c);
std::uint64_t grey_sum_scalar(const std::uint8_t* p, std::size_t n, unsigned c);

// dst[k] = base[k mod c] + src[k] × step[k mod c] (mod 256); n a multiple of c.
void affine_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, unsigned c,
                  const AffineBands& f);

// Bytes from which building pair tables pays for itself.
inline constexpr std::size_t PAIR_TABLE_MIN_BYTES = std::size_t{1} << 20;

// Runs the c-band table over `bytes` bytes with the fastest kernel that gives
// its bytes: affine bands (inversions, identities, linear ramps) are computed;
// where the processor has 512-bit byte permutes every other table is looked
// up 64 bytes a step; elsewhere large images look two bytes up at once, the
// rest go through `plain`. run(kernel) does the rows; a kernel maps
// (src, dst, n) with n a multiple of c.
template <class Run, class Plain>
auto with_table_kernel(std::span<const std::uint8_t> table, unsigned c, std::size_t bytes, Run run,
                       Plain plain) {
  if (const auto f = affine_bands(table, c)) {
    return run([&](const std::uint8_t* s, std::uint8_t* d, std::size_t n) { affine_bytes(s, d, n, c, *f); });
  }
  if (lut_wide_available()) {
    return run([&](const std::uint8_t* s, std::uint8_t* d, std::size_t n) { lut_bytes(s, d, n, c, table.data()); });
  }
  if (bytes >= PAIR_TABLE_MIN_BYTES) {
    if (auto pairs = PairTables::build(table.data(), c)) {
      return run([&](const std::uint8_t* s, std::uint8_t* d, std::size_t n) { pairs->apply(s, d, n); });
    }
  }
  return run(plain);
}

template <class Run>
auto with_table_kernel(std::span<const std::uint8_t> table, unsigned c, std::size_t bytes, Run run) {
  return with_table_kernel(table, c, bytes, run, [&](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
    lut_bytes(s, d, n, c, table.data());
  });
}

}  // namespace quarne::compute::pool_cpu::ops::effects
