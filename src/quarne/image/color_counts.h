// Counting the distinct pixel values of an image: the open-addressing table
// whose slot order is the order of the colour list, its size table, the grey
// shortcut for large grey images stored as RGB, and the list builder.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::image {

struct ColorTableParams {
  std::uint32_t mask;
  std::uint32_t polynomial;
};

// The first table row larger than `maxcolors`; none from 2^30 on.
std::optional<ColorTableParams> quarne_color_table_parameters(std::uint32_t maxcolors);

struct ColorSlot {
  std::uint32_t slot;
  std::uint32_t key;
  std::uint32_t count;
};

// One table of 2^k slots, either a zeroed array (direct) or a map from slot
// index to (key, count) holding occupied slots only (sparse). Both place keys
// in the same slots.
class QuarneColorCounts {
 public:
  // Direct when the mask is small, or moderate and the image large enough to
  // fill a good part of it (sparse when that array cannot be had); sparse
  // otherwise. MemoryError when neither form can be made.
  static Result<QuarneColorCounts> new_table(ColorTableParams params, std::uint32_t maxcolors,
                                             std::uint64_t pixel_count);

  // Counts one key; false when it is new and the table already holds
  // `maxcolors` keys. MemoryError when the sparse form cannot grow.
  Result<bool> count(std::uint32_t key);

  std::uint32_t distinct() const { return distinct_; }
  bool is_direct() const { return !direct_.empty(); }

  // The occupied slots ascending by slot index; consumes the table.
  Result<std::vector<ColorSlot>> into_slot_order() &&;

 private:
  struct Entry {
    std::uint32_t key = 0;
    std::uint32_t count = 0;  // 0: empty
  };
  // An occupied slot of the sparse form.
  struct Cell {
    std::uint32_t slot = 0;
    Entry entry;
  };
  QuarneColorCounts(ColorTableParams p, std::uint32_t maxcolors) : p_(p), maxcolors_(maxcolors) {}
  // The sparse form's cell of `slot`, or the free cell where it would go.
  Cell& cell(std::uint32_t slot);
  bool grow_sparse();

  ColorTableParams p_;
  std::uint32_t maxcolors_;
  std::uint32_t distinct_ = 0;
  std::vector<Entry> direct_;
  // The sparse form: open addressing on the slot index, at most half full.
  std::vector<Cell> sparse_;
  std::uint32_t sparse_shift_ = 0;
};

// The grey shortcut over 8-bit RGB samples: nullopt when some pixel is not
// grey (its three samples differ); otherwise the slots of the grey levels,
// or an empty optional inside when more than `maxcolors` levels occur.
std::optional<std::optional<std::vector<ColorSlot>>> getcolors_rgb8_grayscale(
    std::span<const std::uint8_t> rgb, std::uint32_t maxcolors, ColorTableParams params);

// (count, colour) entries in slot order; `bands` 2, 3 or 4 picks the key's
// bytes 0 and 3, bytes 0-2 or bytes 0-3.
struct ColorEntry {
  std::uint32_t count;
  std::uint8_t value[4];
  std::uint8_t bands;
};
std::vector<ColorEntry> color_list(std::span<const ColorSlot> slots, int bands);

// The colour counts method's answer: for "1", "L" and "P" grey values, for
// "I" and "F" the stored 32-bit words, otherwise colour tuples.
struct ColorCounts {
  enum class Kind : std::uint8_t { Grey, Int, Float, Tuple } kind = Kind::Grey;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> scalars;  // (count, value bits)
  std::vector<ColorEntry> tuples;
};

// The distinct values of the image and their counts; none when there are
// more than `maxcolors` (or `maxcolors` is negative).
Result<std::optional<ColorCounts>> getcolors(const Image& image, std::int32_t maxcolors);

}  // namespace quarne::image
