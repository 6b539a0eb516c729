/*
 * Counts the distinct pixel values of an image, giving up once there are more than the caller's
 * limit. One-band 8-bit images are tallied in a 256-entry array; other pixels are packed into
 * 32-bit keys and fed to a table whose probe sequence assigns each key a slot. Results of that
 * table come out in slot order, so they depend on the table size, the polynomial and, where keys
 * collide, on which came first. Whether the slots are stored as a full array or as a sparse map
 * must not change the result.
 */
#include "quarne/image/color_counts.h"

#include <algorithm>
#include <array>
#include <new>
#include <random>
#include <stdexcept>
#include <utility>

#include "common/alloc.h"
#include "quarne/image/image_mode.h"

namespace quarne::image {

namespace {

// Polynomials of the tables of 4, 8, ..., 2^30 slots.
constexpr std::array<std::uint32_t, 29> POLYNOMIALS = {
    3, 3, 3, 5, 3, 3, 29, 17, 9, 5, 83, 27, 43, 3, 45, 9, 39, 39, 9, 5, 3, 33, 27, 9, 71, 39, 9, 5, 83};

// Compared with the mask, so tables of up to 1024 slots (mask 1023) try the full array whatever
// the pixel count.
constexpr std::uint32_t DIRECT_ALWAYS_BELOW = 1024;
constexpr std::uint32_t DIRECT_MAX_MASK = 1'048'575;

ZudError table_memory_error() { return ZudError::memory(""); }

// The probe sequence: the home slot, then steps that double and fold back
// through the polynomial. A sequence that has not ended after this many
// probes goes on slot by slot, so a key always finds its slot or a free one
// (the table always has more slots than keys).
template <class Visit>
auto probe(std::uint32_t key, ColorTableParams p, Visit&& visit) {
  // With mask 7, polynomial 3 and key 5, the home slot is 2 and the step 5, which leads to slot 7.
  // The step then doubles to 10, folds to 9, and the next slot is (7 + 9) & 7 = 0. A folded step
  // may exceed the mask, since only its low bits affect the slot.
  const std::uint32_t mask = p.mask;
  std::uint32_t s = mask & ~key;
  if (auto r = visit(s)) return *r;
  std::uint32_t d = mask & (key ^ (key >> 3));
  // A zero step stays zero when doubled and would keep revisiting the home slot until patience ran
  // out; key 0 is one such case.
  if (d == 0) d = mask;
  const std::uint64_t patience = 2 * (std::uint64_t{mask} + 1) + 64;
  for (std::uint64_t n = 0;; ++n) {
    if (n < patience) {
      s = mask & (s + d);
    } else {
      s = mask & (s + 1);
    }
    if (auto r = visit(s)) return *r;
    if (n < patience) {
      d = static_cast<std::uint32_t>(d << 1);
      if (d > mask) d ^= p.polynomial;
    }
  }
}

}  // namespace

// Picks the first size strictly above the limit, which leaves a free slot even when the table is
// full: 256 colours give 512 slots, mask 511 and polynomial 17. A limit of 2^30 or more has no
// table and gives nullopt.
std::optional<ColorTableParams> quarne_color_table_parameters(std::uint32_t maxcolors) {
  for (std::size_t i = 0; i < POLYNOMIALS.size(); ++i) {
    const std::uint64_t size = std::uint64_t{4} << i;
    if (size > maxcolors)
      return ColorTableParams{static_cast<std::uint32_t>(size - 1), POLYNOMIALS[i]};
  }
  return std::nullopt;
}

Result<QuarneColorCounts> QuarneColorCounts::new_table(ColorTableParams params,
                                                       std::uint32_t maxcolors,
                                                       std::uint64_t pixel_count) {
  QuarneColorCounts t(params, maxcolors);
  const std::uint64_t size = std::uint64_t{params.mask} + 1;
  // Larger tables use the full array only if the pixels could fill about half of it. With mask
  // 131071, 65536 pixels qualify (131072 > 131071) and 65535 do not.
  const bool direct = params.mask < DIRECT_ALWAYS_BELOW ||
                      (params.mask <= DIRECT_MAX_MASK && 2 * pixel_count > params.mask);
  if (direct) {
    try {
      t.direct_.resize(size);
      return t;
    } catch (const std::bad_alloc&) {
      // Failing to get the full array is not an error yet; the sparse form below may still fit.
      t.direct_ = {};
    } catch (const std::length_error&) {
      t.direct_ = {};
    }
  }
  // The sparse form starts small and doubles as keys arrive, so its size
  // follows the distinct values actually seen.
  const std::uint64_t hint = std::min<std::uint64_t>({pixel_count, std::uint64_t{maxcolors} + 1,
                                                      std::uint64_t{1} << 16});
  // Finds the smallest power of two that holds twice the hint, at least 16 cells: a hint of 100
  // gives 8 bits, or 256 cells.
  std::uint32_t bits = 4;
  while ((std::uint64_t{1} << bits) < 2 * hint) ++bits;
  auto cells = common::try_zeroed<Cell>(std::size_t{1} << bits);
  if (!cells) return fail(table_memory_error());
  t.sparse_ = std::move(*cells);
  // The hash index is the top `bits` bits of a 32-bit product, so the shift and the bits must add
  // up to 32.
  t.sparse_shift_ = 32 - bits;
  return t;
}

namespace {

// The multiplier of the sparse form's slot hash: odd, drawn once per process
// (at load, before any thread can fork), so that no fixed set of colours can
// make the probing degrade.
const std::uint32_t SLOT_HASH_MULTIPLIER = [] {
  std::random_device rd;
  return static_cast<std::uint32_t>(rd()) | 1u;
}();

}  // namespace

// Returns the cell that holds `slot`, or the free cell where it belongs; a count of zero tells the
// caller which. The linear search ends only because count() keeps free cells in the array. The
// reference dies when the array grows.
QuarneColorCounts::Cell& QuarneColorCounts::cell(std::uint32_t slot) {
  const std::size_t mask = sparse_.size() - 1;
  std::size_t i = (slot * SLOT_HASH_MULTIPLIER) >> sparse_shift_;
  while (sparse_[i].entry.count != 0 && sparse_[i].slot != slot) i = (i + 1) & mask;
  return sparse_[i];
}

bool QuarneColorCounts::grow_sparse() {
  // Allocated before anything changes, so a failure leaves the table intact. The shift must drop
  // before the cells are put back, because cell() uses it to place them.
  auto bigger = common::try_zeroed<Cell>(sparse_.size() * 2);
  if (!bigger) return false;
  std::vector<Cell> old = std::exchange(sparse_, std::move(*bigger));
  --sparse_shift_;
  for (const Cell& c : old)
    if (c.entry.count != 0) cell(c.slot) = c;
  return true;
}

// Adds one occurrence of the key. False means the key is new and the limit is already reached;
// known keys are still counted then. Occupancy is judged by the count, so key 0 needs no special
// marker.
Result<bool> QuarneColorCounts::count(std::uint32_t key) {
  bool out_of_memory = false;
  const bool counted = probe(key, p_, [&](std::uint32_t s) -> std::optional<bool> {
    Entry* e = nullptr;
    Cell* c = nullptr;
    if (!direct_.empty()) {
      e = &direct_[s];
    } else {
      c = &cell(s);
      e = &c->entry;
    }
    if (e->count != 0) {
      // Another key owns this slot; nullopt sends the probe on to the next one.
      if (e->key != key) return std::nullopt;
      ++e->count;
      return true;
    }
    if (distinct_ == maxcolors_) return false;
    // Keeps the sparse array at most half full: with 16 cells, the ninth key makes it grow.
    if (c && 2 * (std::uint64_t{distinct_} + 1) > sparse_.size()) {
      if (!grow_sparse()) {
        out_of_memory = true;
        return false;
      }
      // Growing replaced the array, so the earlier cell pointer is stale.
      c = &cell(s);
      e = &c->entry;
    }
    if (c) c->slot = s;
    *e = Entry{key, 1};
    ++distinct_;
    return true;
  });
  if (out_of_memory) return fail(table_memory_error());
  return counted;
}

namespace {

// Ascending by slot: two passes of a 15-bit radix sort (slots are below
// 2^30), or a comparison sort for short lists.
bool sort_by_slot(std::vector<ColorSlot>& v) {
  const auto by_slot = [](const ColorSlot& a, const ColorSlot& b) { return a.slot < b.slot; };
  if (v.size() < 65536) {
    std::sort(v.begin(), v.end(), by_slot);
    return true;
  }
  auto tmp = common::try_zeroed<ColorSlot>(v.size());
  if (!tmp) return false;
  for (int shift : {0, 15}) {
    std::vector<std::size_t> start(std::size_t{1} << 15, 0);
    for (const ColorSlot& c : v) ++start[(c.slot >> shift) & 0x7fff];
    std::size_t sum = 0;
    // Turns counts into start positions: 2, 0, 3 becomes 0, 2, 2.
    for (auto& s : start) sum += std::exchange(s, sum);
    // Filling in input order keeps the pass stable, so the order by low bits survives the second
    // pass over the high bits.
    for (const ColorSlot& c : v) (*tmp)[start[(c.slot >> shift) & 0x7fff]++] = c;
    v.swap(*tmp);
  }
  return true;
}

}  // namespace

// Lists the occupied slots and releases the storage, so it must be the last use of the table. A
// full array is already in slot order; the sparse one is in hash order and has to be sorted.
Result<std::vector<ColorSlot>> QuarneColorCounts::into_slot_order() && {
  auto out = common::try_zeroed<ColorSlot>(distinct_);
  if (!out) return fail(table_memory_error());
  std::size_t n = 0;
  if (!direct_.empty()) {
    for (std::size_t s = 0; s < direct_.size(); ++s)
      if (direct_[s].count != 0)
        (*out)[n++] = {static_cast<std::uint32_t>(s), direct_[s].key, direct_[s].count};
  } else {
    for (const Cell& c : sparse_)
      if (c.entry.count != 0) (*out)[n++] = {c.slot, c.entry.key, c.entry.count};
    if (!sort_by_slot(*out)) return fail(table_memory_error());
  }
  direct_ = {};
  sparse_ = {};
  return std::move(*out);
}

// An empty outer optional means a coloured pixel was found and the caller must count normally; an
// empty inner one means more than `maxcolors` greys.
std::optional<std::optional<std::vector<ColorSlot>>> getcolors_rgb8_grayscale(
    std::span<const std::uint8_t> rgb, std::uint32_t maxcolors, ColorTableParams params) {
  std::array<std::uint32_t, 256> counts{};
  const std::size_t n = rgb.size() / 3;
  const std::uint8_t* p = rgb.data();
  for (std::size_t i = 0; i < n; ++i, p += 3) {
    if (p[0] != p[1] || p[0] != p[2]) return std::nullopt;
    ++counts[p[0]];
  }
  std::vector<ColorSlot> placed;
  placed.reserve(256);
  std::uint32_t levels = 0;
  for (std::uint32_t v = 0; v < 256; ++v) {
    if (counts[v] == 0) continue;
    if (++levels > maxcolors) return std::optional<std::vector<ColorSlot>>();
    // Repeats the level in the three low bytes, the key an RGB pixel of equal channels gets: level
    // 2 gives 0x020202.
    const std::uint32_t key = v * 65793u;
    const std::uint32_t slot = probe(key, params, [&](std::uint32_t s) -> std::optional<std::uint32_t> {
      for (const ColorSlot& c : placed)
        if (c.slot == s) return std::nullopt;
      return s;
    });
    placed.push_back({slot, key, counts[v]});
  }
  std::sort(placed.begin(), placed.end(),
            [](const ColorSlot& a, const ColorSlot& b) { return a.slot < b.slot; });
  return std::optional<std::vector<ColorSlot>>(std::move(placed));
}

std::vector<ColorEntry> color_list(std::span<const ColorSlot> slots, int bands) {
  std::vector<ColorEntry> out;
  out.reserve(slots.size());
  for (const ColorSlot& s : slots) {
    ColorEntry e{s.count, {}, static_cast<std::uint8_t>(bands)};
    const auto byte = [&](int i) { return static_cast<std::uint8_t>(s.key >> (8 * i)); };
    // Two-band keys hold the grey level in the three low bytes and alpha in the top one, so (1, 2)
    // is stored as 0x02010101 and read back from bytes 0 and 3.
    if (bands == 2) {
      e.value[0] = byte(0);
      e.value[1] = byte(3);
    } else {
      for (int i = 0; i < bands; ++i) e.value[i] = byte(i);
    }
    out.push_back(e);
  }
  return out;
}

namespace {

// Counts keys(i) for i in [0, n) in the table; none past `maxcolors`.
template <class Key>
Result<std::optional<std::vector<ColorSlot>>> count_keys(std::size_t n, std::uint32_t maxcolors,
                                                         Key&& key) {
  auto params = quarne_color_table_parameters(maxcolors);
  if (!params) return fail(table_memory_error());
  auto table = QuarneColorCounts::new_table(*params, maxcolors, n);
  if (!table) return fail(std::move(table.error()));
  for (std::size_t i = 0; i < n; ++i) {
    auto r = table->count(key(i));
    if (!r) return fail(std::move(r.error()));
    if (!*r) return std::optional<std::vector<ColorSlot>>();
  }
  auto slots = std::move(*table).into_slot_order();
  if (!slots) return fail(std::move(slots.error()));
  return std::optional(std::move(*slots));
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

Result<std::optional<ColorCounts>> getcolors(const Image& image, std::int32_t maxcolors) {
  using raster::DynamicVariant;
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  if (mode_i16(*mode))
    return fail(ZudError::value("image has wrong mode"));
  auto px = image.materialized_shared();
  if (!px) return fail(std::move(px.error()));
  const raster::DynamicImage& pixels = **px;
  // A negative limit gives no result, but only after the mode and pixels were obtained, so a
  // failing image still reports its error.
  if (maxcolors < 0) return std::optional<ColorCounts>();
  const auto limit = static_cast<std::uint32_t>(maxcolors);
  ColorCounts out;

  if (mode_in(*mode, {Mode::One, Mode::L, Mode::P})) {
    std::optional<raster::Luma8Buffer> converted;
    std::span<const std::uint8_t> s;
    if (const auto* l = pixels.get_if<raster::Luma8Buffer>()) {
      s = l->samples();
    } else {
      auto c = pixels.to_luma8();
      if (!c) return fail(std::move(c.error()));
      s = converted.emplace(std::move(*c)).samples();
    }
    std::array<std::uint32_t, 256> counts{};
    std::uint32_t distinct = 0;
    for (std::uint8_t v : s) {
      // The distinct count rises only on a value's first occurrence. A limit of 0 therefore
      // accepts just an image without pixels.
      if (counts[v]++ == 0 && ++distinct > limit) return std::optional<ColorCounts>();
    }
    for (std::uint32_t v = 0; v < 256; ++v)
      if (counts[v]) out.scalars.emplace_back(counts[v], v);
    return std::optional(std::move(out));
  }

  if (mode_in(*mode, {Mode::F, Mode::I})) {
    out.kind = *mode == Mode::F ? ColorCounts::Kind::Float : ColorCounts::Kind::Int;
    const auto bytes = pixels.as_bytes();
    // Values are compared by their four bytes, so 0.0 and -0.0 count as two floats.
    auto slots = count_keys(bytes.size() / 4, limit,
                            [&](std::size_t i) { return le32(bytes.data() + 4 * i); });
    if (!slots) return fail(std::move(slots.error()));
    if (!*slots) return std::optional<ColorCounts>();
    for (const ColorSlot& c : **slots) out.scalars.emplace_back(c.count, c.key);
    return std::optional(std::move(out));
  }

  out.kind = ColorCounts::Kind::Tuple;
  const auto finish = [&](Result<std::optional<std::vector<ColorSlot>>> slots,
                          int bands) -> Result<std::optional<ColorCounts>> {
    if (!slots) return fail(std::move(slots.error()));
    if (!*slots) return std::optional<ColorCounts>();
    out.tuples = color_list(**slots, bands);
    return std::optional(std::move(out));
  };
  const std::size_t n = std::size_t{pixels.width()} * pixels.height();
  switch (pixels.variant()) {
    case DynamicVariant::ImageLumaA8:
    case DynamicVariant::ImageLumaA16: {
      // Holds the converted buffer for as long as `b` and the sample pointer refer to it.
      std::optional<raster::LumaA8Buffer> converted;
      const raster::LumaA8Buffer* b = pixels.get_if<raster::LumaA8Buffer>();
      if (!b) {
        auto c = pixels.to_luma_alpha8();
        if (!c) return fail(std::move(c.error()));
        b = &converted.emplace(std::move(*c));
      }
      const std::uint8_t* s = b->samples().data();
      return finish(count_keys(n, limit, [&](std::size_t i) {
                      return s[2 * i] * 65793u + (std::uint32_t{s[2 * i + 1]} << 24);
                    }), 2);
    }
    case DynamicVariant::ImageRgb8:
    case DynamicVariant::ImageRgb16: {
      std::optional<raster::Rgb8Buffer> converted;
      const raster::Rgb8Buffer* b = pixels.get_if<raster::Rgb8Buffer>();
      if (!b) {
        auto c = pixels.to_rgb8();
        if (!c) return fail(std::move(c.error()));
        b = &converted.emplace(std::move(*c));
      }
      const auto params = quarne_color_table_parameters(limit);
      if (!params) return fail(table_memory_error());
      // A limit of 1024 gives at least 2048 slots, so the low key byte alone puts each grey in its
      // own home slot. Without collisions, placing greys by level gives the same slots as counting
      // them in pixel order.
      if (b == pixels.get_if<raster::Rgb8Buffer>() && limit >= 1024 && n >= 65536) {
        if (auto grey = getcolors_rgb8_grayscale(b->samples(), limit, *params))
          return finish(std::move(*grey), 3);
      }
      const std::uint8_t* s = b->samples().data();
      return finish(count_keys(n, limit, [&](std::size_t i) {
                      const std::uint8_t* p = s + 3 * i;
                      return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
                    }), 3);
    }
    default: {
      std::optional<raster::Rgba8Buffer> converted;
      const raster::Rgba8Buffer* b = pixels.get_if<raster::Rgba8Buffer>();
      if (!b) {
        auto c = pixels.to_rgba8();
        if (!c) return fail(std::move(c.error()));
        b = &converted.emplace(std::move(*c));
      }
      const std::uint8_t* s = b->samples().data();
      return finish(count_keys(n, limit, [&](std::size_t i) { return le32(s + 4 * i); }), 4);
    }
  }
}

}  // namespace quarne::image
