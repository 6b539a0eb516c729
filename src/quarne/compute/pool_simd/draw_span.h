// The SIMD drawing canvas: every horizontal run of pixels is written as
// 16-byte blocks and a scalar tail, a span under 16 bytes as one block
// masked to its bytes. Only blending reads the row; plain ink is stored. The
// canvas is a DrawCanvas, so the CPU's own rasterisers (line walk, polygon
// scan, ellipse walkers and clip states) drive it and the pixels are theirs;
// only the grouping into spans is the canvas's.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <hwy/highway.h>
#include <optional>
#include <span>
#include <vector>

#include "quarne/draw/canvas.h"
#include "quarne/error.h"

namespace quarne::compute::pool_simd {

// Vector blocks and scalar tail bytes one span (or a whole shape) wrote.
struct SpanCounts {
  std::uint64_t vector_blocks = 0;
  std::uint64_t scalar_tail = 0;
  void add(SpanCounts o);  // saturating
};

// What a span of n bytes counts: its whole blocks and tail, or one masked
// block when it is shorter than a block.
inline SpanCounts row_span_counts(std::uint64_t n) {
  return n >= 16 ? SpanCounts{n / 16, n % 16} : SpanCounts{1, 0};
}

// An ink laid out for a row: its channel bytes repeated from row byte 0, so
// the pattern of a block at row byte b starts at rep[b mod channels].
struct SpanInk {
  alignas(16) std::uint8_t rep[32];
  unsigned channels;
  bool blend;  // only with three channels
  std::uint16_t alpha;

  SpanInk(unsigned channels, std::uint32_t colour, bool blend);
  unsigned phase(std::size_t at) const { return phase_of(at, channels); }
  static unsigned phase_of(std::size_t at, unsigned channels) {
    switch (channels) {
      case 3: return static_cast<unsigned>(at % 3);
      case 2:
      case 4: return static_cast<unsigned>(at & (channels - 1));
      default: return 0;
    }
  }
  // The byte a write leaves at row byte at over old, and the 16 bytes of a
  // block at row byte at with every lane written.
  std::uint8_t byte(std::size_t at, std::uint8_t old) const;
  hwy::HWY_NAMESPACE::Vec128<std::uint8_t> block(std::size_t at,
                                                 hwy::HWY_NAMESPACE::Vec128<std::uint8_t> old) const;
};

// Rewrites the 16 bytes of row at block (block + 16 <= row length): positions
// in [span_start, span_end) take the ink, the others keep their bytes. Byte
// q of the row belongs to channel q mod channels; the ink's bytes go to the
// channels as one channel: byte 0; two: bytes 0 and 3; three: 0, 1, 2; four:
// 0 to 3. With three channels and blend the ink's byte 3 is blended over the
// old bytes instead: (a·ink + (255 − a)·old + 127) / 255.
void draw_line_vector_block(std::uint8_t* row, std::size_t block, std::size_t span_start,
                            std::size_t span_end, unsigned channels, std::uint32_t colour,
                            bool blend);

// Pixels x0..x1 (inclusive, clipped to the row) of row y of a width × height
// image of channels bytes a pixel in bytes. A span of n >= 16 bytes is
// floor(n / 16) blocks and n mod 16 tail bytes; a shorter one is one block,
// moved left to end at the row's end when it would pass it. Nothing is
// written for a row outside the image or a span clipped away.
Result<SpanCounts> simd_draw_span(std::span<std::uint8_t> bytes, std::uint32_t width,
                                  std::uint32_t height, std::int64_t x0, std::int64_t x1,
                                  std::uint64_t y, unsigned channels, std::uint32_t colour,
                                  bool blend);
Result<SpanCounts> simd_draw_span(std::span<std::uint8_t> bytes, std::uint32_t width,
                                  std::uint32_t height, std::int64_t x0, std::int64_t x1,
                                  std::uint64_t y, const SpanInk& ink);

// Spans held back and written band by band: a band of rows stays in the
// cache while every span on it is written, where writing each shape at once
// fetches each of its rows from memory again. A band's spans are written in
// the order they came, so every pixel sees its writes in that order; spans
// on other bands touch other bytes. Each span goes straight to its band's
// list (blocks of entries chained in order), so writing out reads each entry
// once, with no sorting pass. When the log holds a chunk's worth it is
// written out, so it never holds more than that: by default as many bytes as
// the image (at least CHUNK spans), so that most runs are written out once,
// as each band is copied: into its place in the image, where its spans are
// written while its bytes are still in the cache.
class SpanLog {
 public:
  // Whether bytes hold every row of a width x height image of channels (1
  // to 4) bytes a pixel, rows of 16 bytes or more and at most MAX_WIDTH
  // pixels: the log's requirement.
  static bool fits(std::size_t bytes, std::uint32_t width, std::uint32_t height, unsigned channels);

  // The fewest spans a log holds before it writes them out by default.
  static constexpr std::size_t CHUNK = std::size_t{1} << 20;
  // The widest image a log takes: an entry holds a column in 16 bits.
  static constexpr std::uint32_t MAX_WIDTH = std::uint32_t{1} << 16;

  // bytes: such an image (see fits); from: the bytes it starts from, copied a band at
  // a time just before that band is first written, or null when bytes
  // already hold them; chunk: the spans held before they are written out
  // (0: the default).
  SpanLog(std::span<std::uint8_t> bytes, const std::uint8_t* from, std::uint32_t width,
          std::uint32_t height, unsigned channels, std::size_t chunk = 0);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  unsigned channels() const { return channels_; }
  // The slot of an ink in the log (the last one's when it is the same).
  std::uint32_t ink_slot(std::uint32_t colour, bool blend);
  // Pixels xa..xb (xa <= xb < width) of row y (< height) in the ink of slot;
  // what the span counts, as if written at once.
  SpanCounts add(std::uint32_t y, std::uint32_t xa, std::uint32_t xb, std::uint32_t slot) {
    push_span(y, xa, xb, slot);
    return row_span_counts((std::uint64_t{xb} - xa + 1) * channels_);
  }
  // The same span, counting nothing.
  void push_span(std::uint32_t y, std::uint32_t xa, std::uint32_t xb, std::uint32_t slot) {
    push(y >> band_shift_, entry_bits(xa, xb, y & band_rows_mask_, slot));
    if (++held_ >= chunk_) write_out();
  }
  // Files spans from the first on, in order, while each lies inside the
  // image (xa <= xb < width, y < height), as push_span does; returns how
  // many it filed.
  std::size_t push_inside(const draw::SpanRow* spans, std::size_t n, std::uint32_t slot);
  // The thin line from (x0, y0) to (x1, y1) in the ink of slot (which must
  // not blend), clipped as the shared line walk clips it: its points are
  // stored band by band, each band's as that band is written out, in rows
  // top to bottom (with one ink and no blending a line's own order does not
  // show). Returns the line's number for line_counts.
  [[gnu::noinline]] std::uint32_t add_line(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                          std::int32_t y1, std::uint32_t slot);
  // What the runs of line number's points (the points of each row) count,
  // known once the line is written out (while counting).
  SpanCounts line_counts(std::uint32_t number) const { return line_counts_[number]; }

  // Whether the counts of what the log writes are kept: only telemetry
  // reads them, so only while it is on. Without them a drawing target into
  // the log counts nothing.
  bool counting() const { return count_; }

  // Writes every span held (and, the first time, the copy of every row).
  // Never inlined: the flattened drawing loops that may call it stay small.
  // Its start is kept on a cache line, so that its short store loops do not
  // move across line boundaries with changes to other code (measured at up
  // to 14% of a run).
  [[gnu::noinline, gnu::aligned(64)]] void write_out();

 private:
  // A span: its first and last column, its row within the band and its
  // ink's slot. Eight bytes, so that the log's traffic to memory (written
  // once, read once) stays small beside the image's.
  struct Entry {
    Entry() {}  // left unset: a new block is written before it is read
    std::uint16_t xa, xb, row, slot;
  };
  // An entry's fields (16 bits of each) packed as the entry lies in memory,
  // from the lowest bits up: filed by one 64-bit store.
  static std::uint64_t entry_bits(std::uint32_t xa, std::uint32_t xb, std::uint32_t row,
                                  std::uint32_t slot) {
    static_assert(std::endian::native == std::endian::little && sizeof(Entry) == 8);
    return std::uint64_t{xa & 0xFFFFu} | std::uint64_t{xb & 0xFFFFu} << 16 |
           std::uint64_t{row & 0xFFFFu} << 32 | std::uint64_t{slot & 0xFFFFu} << 48;
  }
  static void put_entry(Entry* at, std::uint64_t bits) {
    std::memcpy(static_cast<void*>(at), &bits, sizeof bits);
  }
  static constexpr std::uint32_t LINE = 8;  // entries a cache line
  static constexpr std::uint32_t BLOCK = 128;
  struct alignas(64) Block {
    Entry at[BLOCK];
  };
  // The entries of a band: its first and last block, and how many entries
  // the last one holds (BLOCK when a new one is due).
  struct Band {
    std::uint32_t head, tail, fill;
  };
  // A logged line's walk down the rows: its next point, the byte steps to
  // the point after it along the major axis and, when the remainder wraps,
  // along the minor axis, and the points left.
  // One cache line, read by each band's visit.
  struct alignas(64) LineWalk {
    std::uint64_t at;
    std::int64_t step, jump;
    std::int64_t r, add, wrap;
    std::uint64_t left;
    std::uint32_t y;
    std::uint32_t slot : 31;
    std::uint32_t x_major : 1;
  };
  // A walk's line number, and the points of its current row so far (x-major
  // walks): read only while counting.
  struct LineTally {
    std::uint32_t number, run;
  };
  static constexpr std::uint32_t NONE = ~std::uint32_t{0};
  // The slot of an entry that stands for a line's points on its band; its
  // xa is the line's walk.
  static constexpr std::uint16_t LINE_ENTRY = 0xFFFF;
  // Lines held before the log is written out, whatever the spans, and the
  // inks it holds before it is written out and starts its slots again:
  // both fit an entry's 16 bits.
  static constexpr std::size_t MAX_LINES = std::size_t{1} << 16;
  static constexpr std::size_t MAX_INKS = LINE_ENTRY;
  // Files an entry (its bits) on band b.
  void push(std::uint32_t b, std::uint64_t bits) {
    Band& band = bands_[b];
    if (band.fill == BLOCK) new_block(band);
    // A plain store: gathering a line of entries to stream it past the
    // cache measured slower, by the copy it adds.
    put_entry(&blocks_[band.tail].at[band.fill++], bits);
  }
  // Chains a new block to the band's list.
  void new_block(Band& band);
  // Writes the entries of band in order (N bytes a pixel): its bytes, from
  // image byte first on, are at base; its lines' walks stop after row last.
  // LINES: whether the log holds lines, without which every entry is a span.
  template <unsigned N, bool LINES>
  void write_band(const Band& band, std::uint8_t* base, std::uint64_t first, std::uint32_t last);
  // Stores walk's points on rows up to last (N bytes a pixel) into the band
  // whose bytes, from image byte first on, are at base.
  template <unsigned N, bool COUNT>
  void walk_band(std::uint32_t walk, std::uint32_t last, std::uint8_t* base, std::uint64_t first);
  void walk_band_of(std::uint32_t walk, std::uint32_t last, std::uint8_t* base,
                    std::uint64_t first);

  std::span<std::uint8_t> bytes_;
  const std::uint8_t* from_;
  std::uint32_t width_, height_;
  unsigned channels_;
  std::uint64_t stride_;
  std::uint32_t band_shift_;  // a band is 2^band_shift_ rows
  std::uint32_t band_rows_mask_;  // 2^band_shift_ - 1
  std::size_t chunk_;
  std::size_t held_ = 0;                // entries held
  std::vector<Block> blocks_;
  std::vector<std::uint32_t> next_;     // each block's successor in its band, or NONE
  std::uint32_t blocks_used_ = 0;
  std::vector<Band> bands_;
  bool count_;  // whether line_counts are kept
  std::vector<LineWalk> lines_;          // the lines held
  std::vector<LineTally> tallies_;       // theirs
  std::vector<SpanCounts> line_counts_;  // every line's, by number
  std::vector<SpanInk> inks_;
  std::uint32_t last_colour_ = 0;
  bool last_blend_ = false;
};

// A drawing target over bytes the caller owns (an 8-bit image of width ×
// height pixels of channels bytes, rows of at least 16 bytes). Single pixels
// are gathered into runs: a pixel that extends the pending run on its row
// with the same ink joins it, any other write first writes the run, so every
// pixel sees its writes in the rasteriser's order. Without blending a pixel
// already in the run is not written again; with blending it is, as often as
// the rasteriser writes it. The first error (a span writer's or a
// rasteriser's refusal) is kept and stops all further writes.
class SimdDrawTarget final : public draw::DrawCanvas {
 public:
  SimdDrawTarget(std::span<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                 unsigned channels, bool blend);
  // A target whose spans go to log, to be written with the log's.
  SimdDrawTarget(SpanLog& log, bool blend);

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  void put_rgba(std::uint32_t x, std::uint32_t y, draw::Ink value) override;
  void put_span(std::uint32_t y, std::uint32_t xa, std::uint32_t xb, draw::Ink value) override;
  void put_spans(const draw::SpanRow* spans, std::size_t n, draw::Ink value) override;

  // The thin line (width 0 or 1) from (x0, y0) to (x1, y1): the shared
  // clipped line walk, its points gathered into runs as put_rgba gathers
  // them, without a virtual call per point; into a log without blending,
  // one line entry the log walks as it writes out (see logged_line).
  void thin_line(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                 draw::Ink value);

  // Whether writes blend the ink over the pixels.
  bool blends() const { return blend_; }
  // Writes the pending run; call once the rasteriser is done.
  void flush();
  // What the spans written so far count (nothing into a log that is not
  // counting).
  const SpanCounts& counts() const { return counts_; }
  // The number in the log of the thin line drawn into it without blending,
  // whose counts the log tells once written out, and are not in counts().
  std::optional<std::uint32_t> logged_line() const { return logged_line_; }

 private:
  // Whether a span of value may go straight into the log (given it lies
  // inside the image): nothing pending, the ink already laid out, no error.
  bool logs_directly(draw::Ink value) const {
    return log_ != nullptr && !pending_ && ink_ && value == ink_value_ && !error();
  }
  [[gnu::noinline]] void put_span_otherwise(std::uint32_t y, std::uint32_t xa, std::uint32_t xb,
                                            draw::Ink value);
  void write(std::int64_t y, std::int64_t xa, std::int64_t xb, draw::Ink value);
  void write_checked(std::int64_t y, std::int64_t xa, std::int64_t xb);
  void set_ink(draw::Ink value);

  std::span<std::uint8_t> bytes_;
  std::uint32_t width_, height_;
  unsigned channels_;
  bool blend_;  // only three channels blend
  std::uint64_t stride_ = 0;
  bool whole_rows_ = false;  // every row lies in bytes and has 16 bytes or more
  SpanCounts counts_;
  bool pending_ = false;
  std::uint32_t run_y_ = 0, run_lo_ = 0, run_hi_ = 0;
  draw::Ink run_ink_ = 0;
  std::optional<SpanInk> ink_;  // the last ink written, laid out
  draw::Ink ink_value_ = 0;
  SpanLog* log_ = nullptr;
  std::uint32_t log_slot_ = 0;  // the log's slot of ink_
  std::optional<std::uint32_t> logged_line_;
};

}  // namespace quarne::compute::pool_simd
