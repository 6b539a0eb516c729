// The fixed three-way quicksort that orders octree buckets; every exchange
// is part of the output, since equal-count buckets keep the order it gives.
#include <algorithm>

#include "common/checked.h"
#include "kestrine/octree.h"

namespace kestrine {

namespace {

using Ptr = OctreeBucket*;

// Orders buckets by descending count and moves them only by exchanges, so the array still holds
// the same buckets if a sort stops part way. A null token turns off both counting and
// cancellation; with a token set, counter must point to a live value.
struct Sorter {
  const WorkToken* token = nullptr;
  std::uint64_t* counter = nullptr;

  CodecResult<void> count(std::uint64_t k) {
    if (!token) return {};
    // Tests the total before this step is added: in steps of 1 the token is polled at 1024, 2048
    // and so on. Zero is also a multiple of 1024, hence the separate test.
    if (*counter != 0 && *counter % 1024 == 0)
      if (auto ok = check_cancelled(token); !ok) return ok;
    *counter = common::saturating_add(*counter, k);
    return {};
  }
  // Polls whatever the counter says, so a list too short to reach a multiple of 1024 still notices
  // a cancelled token.
  CodecResult<void> insertion_start() { return token ? check_cancelled(token) : CodecResult<void>{}; }

  // Plain insertion sort, or with a limit on exchanges: false when the
  // limit was passed.
  CodecResult<bool> insertion(Ptr a, std::size_t n, std::optional<std::size_t> limit) {
    if (auto ok = insertion_start(); !ok) return std::unexpected(std::move(ok.error()));
    std::size_t exchanges = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (auto ok = count(1); !ok) return std::unexpected(std::move(ok.error()));
      // The strict comparison leaves equal counts in their present order; an exchange on equality
      // would change the output.
      for (std::size_t j = i; j > 0 && a[j].count > a[j - 1].count; --j) {
        if (auto ok = count(1); !ok) return std::unexpected(std::move(ok.error()));
        std::swap(a[j], a[j - 1]);
        // The exchange that passes the limit has already been made and stays: with a limit of 11,
        // the twelfth is done and then false comes back.
        if (limit && ++exchanges > *limit) return false;
      }
    }
    return true;
  }

  CodecResult<void> swap_ranges(Ptr a, std::size_t i, std::size_t j, std::size_t s) {
    for (std::size_t t = 0; t < s; ++t) {
      if (auto ok = count(1); !ok) return ok;
      std::swap(a[i + t], a[j + t]);
    }
    return {};
  }

  // Returns an index, not a count, and its tie choices affect the final order. Counts 7, 3, 5 give
  // k, and three equal counts give k as well.
  static std::size_t median_of_three(Ptr a, std::size_t i, std::size_t j, std::size_t k) {
    const std::uint32_t A = a[i].count, B = a[j].count, C = a[k].count;
    if (B < A) return C < B ? j : (C < A ? k : i);
    return C > B ? j : (C < A ? i : k);
  }

  CodecResult<void> sort(Ptr a, std::size_t n) {
    while (true) {
      if (n < 8) {
        auto r = insertion(a, n, std::nullopt);
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
      }
      std::size_t lo = 0, mid = n / 2, hi = n - 1;
      if (n > 40) {
        // For n = 80, d is 10 and the medians come from 0, 10, 20, then 30, 40, 50, then 59, 69,
        // 79.
        const std::size_t d = n / 8;
        lo = median_of_three(a, 0, d, 2 * d);
        mid = median_of_three(a, mid - d, mid, mid + d);
        hi = median_of_three(a, n - 1 - 2 * d, n - 1 - d, n - 1);
      }
      std::swap(a[0], a[median_of_three(a, lo, mid, hi)]);
      const std::uint32_t P = a[0].count;

      // While scanning, [0, pa) and (pd, n) hold counts equal to P, [pa, pb) larger ones and (pc,
      // pd] smaller ones. The pivot at index 0 is why pa starts at 1.
      std::ptrdiff_t pa = 1, pb = 1, pc = static_cast<std::ptrdiff_t>(n) - 1, pd = pc;
      bool exchanged = false;
      while (true) {
        while (pb <= pc) {
          if (auto ok = count(1); !ok) return ok;
          if (a[pb].count < P) break;
          if (a[pb].count == P) {
            std::swap(a[pa], a[pb]);
            ++pa;
            exchanged = true;
          }
          ++pb;
        }
        while (pb <= pc) {
          if (auto ok = count(1); !ok) return ok;
          if (a[pc].count > P) break;
          if (a[pc].count == P) {
            std::swap(a[pc], a[pd]);
            --pd;
            exchanged = true;
          }
          --pc;
        }
        if (pb > pc) break;
        if (auto ok = count(1); !ok) return ok;
        std::swap(a[pb], a[pc]);
        exchanged = true;
        ++pb;
        --pc;
      }
      const auto N = static_cast<std::ptrdiff_t>(n);
      // Exchanging the shorter of the two blocks is enough to bring the equal counts to the
      // middle: pa = 2 and pb = 6 swap two buckets and leave four larger ones in front.
      std::ptrdiff_t s = std::min(pa, pb - pa);
      if (auto ok = swap_ranges(a, 0, pb - s, s); !ok) return ok;
      s = std::min(pd - pc, N - 1 - pd);
      if (auto ok = swap_ranges(a, pb, N - s, s); !ok) return ok;

      if (!exchanged) {
        // No exchange while partitioning hints at nearly ordered input, so a bounded insertion
        // pass is tried. If it gives up, d1 and d2 still hold, because its exchanges never carry a
        // bucket across the pivot's place.
        auto done = insertion(a, n, n / 4 + 1);
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) return {};
      }
      const auto d1 = static_cast<std::size_t>(pb - pa);
      const auto d2 = static_cast<std::size_t>(pd - pc);
      // Recursing into the smaller side and looping on the larger keeps the recursion depth
      // logarithmic in n.
      if (d1 <= d2) {
        if (d1 > 1)
          if (auto ok = sort(a, d1); !ok) return ok;
        if (d2 < 2) return {};
        a += n - d2;
        n = d2;
      } else {
        if (d2 > 1)
          if (auto ok = sort(a + n - d2, d2); !ok) return ok;
        if (d1 < 2) return {};
        n = d1;
      }
    }
  }
};

}  // namespace

void pivot_qsort_buckets(std::span<OctreeBucket> list) {
  // Without a token no step can produce an error, so the result can be dropped.
  Sorter s;
  (void)s.sort(list.data(), list.size());
}

CodecResult<void> pivot_qsort_buckets_with_token(std::span<OctreeBucket> list,
                                                 const WorkToken& token, std::uint64_t& counter) {
  // The counter is not reset, so the polling rhythm carries on from the caller's earlier work. On
  // cancellation the list is left partly ordered.
  Sorter s{&token, &counter};
  return s.sort(list.data(), list.size());
}

}  // namespace kestrine
