// MaxCoverageHash: colours to 32-bit values in chained buckets, each chain
// kept in ascending colour order (red, then green, then blue). Its iteration
// order decides ties in the maximum-coverage palette, so the bucket function
// and the growth rule are fixed.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quarne::quantize {

class MaxCoverageHash {
 public:
  // Colours are packed r << 16 | g << 8 | b, so they compare as the order asks.
  static constexpr std::uint32_t pack(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  }

  MaxCoverageHash() : buckets_(11) {}

  std::optional<std::uint32_t> lookup(std::uint32_t colour) const {
    for (const auto& [k, v] : buckets_[bucket(colour, buckets_.size())]) {
      if (k == colour) return v;
      if (k > colour) break;
    }
    return std::nullopt;
  }

  void insert(std::uint32_t colour, std::uint32_t value) {
    if (!place(buckets_, colour, value)) return;
    ++count_;
    const std::size_t b = buckets_.size();
    std::size_t candidate = b;
    if (count_ * 3 < b) {
      candidate = 0;
      for (std::size_t c = b / 2; c-- > 2;)
        if (is_unit(c)) {
          candidate = c;
          break;
        }
    } else if (b * 3 < count_) {
      candidate = 2 * b + 1;
      while (!is_unit(candidate)) ++candidate;
    }
    if (candidate >= 11 && candidate != b) rebuild(candidate);
  }

  std::size_t size() const { return count_; }

  // f(colour, value&) over every pair in iteration order.
  template <class F>
  void for_each(F f) {
    for (auto& chain : buckets_)
      for (auto& [k, v] : chain) f(k, v);
  }

 private:
  using Chain = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

  static bool is_unit(std::size_t c) {
    switch (c & 15) {
      case 1: case 3: case 7: case 9: case 11: case 13: return true;
      default: return false;
    }
  }
  static std::size_t bucket(std::uint32_t colour, std::size_t n) {
    const std::uint32_t r = colour >> 16, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
    return ((r * 463u) ^ (g * 2577664u) ^ (b * 4259643392u)) % n;
  }
  // Sorted insertion; false when the colour was present (its value replaced).
  static bool place(std::vector<Chain>& buckets, std::uint32_t colour, std::uint32_t value) {
    Chain& chain = buckets[bucket(colour, buckets.size())];
    auto it = chain.begin();
    for (; it != chain.end() && it->first < colour; ++it) {}
    if (it != chain.end() && it->first == colour) {
      it->second = value;
      return false;
    }
    chain.insert(it, {colour, value});
    return true;
  }
  void rebuild(std::size_t n) {
    std::vector<Chain> fresh(n);
    count_ = 0;
    for (const auto& chain : buckets_)
      for (const auto& [k, v] : chain) count_ += place(fresh, k, v) ? 1 : 0;
    buckets_ = std::move(fresh);
  }

  std::vector<Chain> buckets_;
  std::size_t count_ = 0;
};

}  // namespace quarne::quantize
