/*
 * Turns a shape, a type string and raw sample bytes into an image in two steps.
 * resolve_array_layout picks the mode and raw mode from TYPE_TABLE, and
 * from_resolved_array_interface acts on that layout: booleans are packed into bits, layouts found
 * in CONVERSIONS become 32-bit samples, and the rest pass on as they are. The raw mode strings
 * link the two tables, so a type that needs converting must be spelled the same in both.
 */
#include "quarne/ops/array.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "common/format.h"
#include "quarne/image/raw_bytes_io.h"

namespace quarne::ops::array {

namespace {

struct TypeRow {
  std::span<const std::uint64_t> extra;
  std::string_view typestr;
  std::string_view mode;
  std::string_view raw_mode;
};

// These are named arrays so that the spans in TYPE_TABLE point at storage that lasts as long as
// the table.
constexpr std::uint64_t TWO[] = {2};
constexpr std::uint64_t THREE[] = {3};
constexpr std::uint64_t FOUR[] = {4};

// A row matches on the type string and the extra dimensions together: "|u1" alone is "L", and with
// a third dimension of 3 it is "RGB".
constexpr TypeRow TYPE_TABLE[] = {
    {{}, "|b1", "1", "1;8"},       {{}, "|u1", "L", "L"},          {{}, "|i1", "I", "I;8"},
    {{}, "<u2", "I", "I;16"},      {{}, ">u2", "I", "I;16B"},      {{}, "<i2", "I", "I;16S"},
    {{}, ">i2", "I", "I;16BS"},    {{}, "<u4", "I", "I;32"},       {{}, ">u4", "I", "I;32B"},
    {{}, "<i4", "I", "I"},         {{}, ">i4", "I", "I;32BS"},     {{}, "<f4", "F", "F"},
    {{}, ">f4", "F", "F;32BF"},    {{}, "<f8", "F", "F;64F"},      {{}, ">f8", "F", "F;64BF"},
    {TWO, "|u1", "LA", "LA"},      {THREE, "|u1", "RGB", "RGB"},   {FOUR, "|u1", "RGBA", "RGBA"},
};

enum class Sample : std::uint8_t { U8, S16LE, S16BE, U32LE, U32BE, F32BE, F64LE, F64BE };

struct Conversion {
  std::string_view raw_mode;
  std::string_view target;
  std::size_t size;
  Sample sample;
};

// "I;32BS" shares the unsigned reader with "I;32B", since swapping the bytes gives the same 32
// bits whatever the sign.
constexpr Conversion CONVERSIONS[] = {
    {"I;8", "I", 1, Sample::U8},        {"I;16S", "I", 2, Sample::S16LE},
    {"I;16BS", "I", 2, Sample::S16BE},  {"I;32", "I", 4, Sample::U32LE},
    {"I;32B", "I", 4, Sample::U32BE},   {"I;32BS", "I", 4, Sample::U32BE},
    {"F;32BF", "F", 4, Sample::F32BE},  {"F;64F", "F", 8, Sample::F64LE},
    {"F;64BF", "F", 8, Sample::F64BE},
};

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

ZudError too_large() { return ZudError::overflow("signed integer is greater than maximum"); }
ZudError not_enough() { return ZudError::value("not enough image data"); }

// Copying into a local array means p needs no alignment. On a little-endian host the reversal
// gives the big-endian reading: bytes 01 02 become 02 01, which is 258.
template <class T>
T load(const std::uint8_t* p, bool big) {
  std::array<std::uint8_t, sizeof(T)> b;
  std::memcpy(b.data(), p, sizeof(T));
  if (big) std::reverse(b.begin(), b.end());
  return std::bit_cast<T>(b);
}

// One input sample as the 4 little-endian bytes of its 32-bit value.
std::array<std::uint8_t, 4> convert_sample(Sample s, const std::uint8_t* p) {
  std::uint32_t bits = 0;
  switch (s) {
    case Sample::U8: bits = p[0]; break;
    // Widening through int32 keeps the sign: bytes FE FF are -2 and give the bits FFFFFFFE.
    case Sample::S16LE: bits = static_cast<std::uint32_t>(std::int32_t{load<std::int16_t>(p, false)}); break;
    case Sample::S16BE: bits = static_cast<std::uint32_t>(std::int32_t{load<std::int16_t>(p, true)}); break;
    case Sample::U32LE: bits = load<std::uint32_t>(p, false); break;
    case Sample::U32BE: bits = load<std::uint32_t>(p, true); break;
    // The float is swapped as an integer, so its bit pattern is carried over without any
    // arithmetic.
    case Sample::F32BE: bits = load<std::uint32_t>(p, true); break;
    // Doubles are narrowed to float, so precision beyond a float is lost.
    case Sample::F64LE: bits = std::bit_cast<std::uint32_t>(static_cast<float>(load<double>(p, false))); break;
    case Sample::F64BE: bits = std::bit_cast<std::uint32_t>(static_cast<float>(load<double>(p, true))); break;
  }
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
          static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

}  // namespace

Result<ArrayLayout> resolve_array_layout(std::span<const std::uint64_t> shape,
                                         std::string_view typestr,
                                         const std::optional<std::string>& mode) {
  const std::span<const std::uint64_t> extra =
      shape.size() > 2 ? shape.subspan(2) : std::span<const std::uint64_t>{};
  const TypeRow* row = nullptr;
  for (const TypeRow& r : TYPE_TABLE) {
    if (r.typestr == typestr && std::ranges::equal(r.extra, extra)) {
      row = &r;
      break;
    }
  }
  // The type must have a row even when the caller names a mode. The two leading dimensions are
  // always printed as 1, so shape (5, 7, 3) with "<f4" reports (1, 1, 3), <f4.
  if (!row) {
    std::string dims = "(1, 1";
    for (std::uint64_t d : extra) dims += common::format(", {}", d);
    dims += ")";
    return fail(ZudError::type(common::format("Cannot handle this data type: {}, {}", dims, typestr)));
  }
  ArrayLayout layout;
  // A caller's mode fills both fields. No conversion row has equal raw mode and target, so such
  // bytes are later passed on unconverted.
  layout.mode = mode ? *mode : std::string(row->mode);
  layout.raw_mode = mode ? *mode : std::string(row->raw_mode);
  // The caller's mode may name no mode; frombytes refuses it later.
  const std::optional<Mode> m = mode_from_text(layout.mode);
  // A mode that is not recognised gets the limit 4. Shape (4, 5, 3) of "|u1" with mode "L" has a
  // row but fails here, as 3 > 2.
  const std::size_t limit =
      mode_in(m, {Mode::One, Mode::L, Mode::I, Mode::P, Mode::F}) ? 2 : m == Mode::RGB ? 3 : 4;
  if (shape.size() > limit)
    return fail(ZudError::value(common::format("Too many dimensions: {} > {}.", shape.size(), limit)));
  if (shape.empty()) return fail(ZudError::index("tuple index out of range"));
  // A one-dimensional array becomes a single column: shape (7) is 1 wide and 7 high.
  layout.width = shape.size() == 1 ? 1 : shape[1];
  layout.height = shape[0];
  if (layout.width > U32_MAX || layout.height > U32_MAX) return fail(too_large());
  return layout;
}

Result<Image> from_resolved_array_interface(const ArrayLayout& layout,
                                            raster::ByteSamples&& bytes) {
  // Checked again because ArrayLayout is a plain struct that a caller can fill by hand, and the
  // casts and the product below rely on it.
  if (layout.width > U32_MAX || layout.height > U32_MAX) return fail(too_large());
  const auto w = static_cast<std::uint32_t>(layout.width);
  const auto h = static_cast<std::uint32_t>(layout.height);
  const std::uint64_t pixels = layout.width * layout.height;  // below 2^64: both fit 32 bits

  if (mode_from_text(layout.mode) == Mode::One && layout.raw_mode == "1;8") {
    if (bytes.size() < pixels) return fail(not_enough());
    // Rows are padded to whole bytes: a width of 10 gives (10 + 7) / 8 = 2 bytes.
    const std::size_t stride = (std::size_t{w} + 7) / 8;
    auto packed_r = raster::zeroed_bytes(stride * h);
    if (!packed_r) return fail(std::move(packed_r.error()));
    raster::ByteSamples& packed = *packed_r;
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* in = bytes.data() + std::size_t{y} * w;
      std::uint8_t* out = packed.data() + std::size_t{y} * stride;
      // The leftmost pixel takes the highest bit, so x = 10 sets 0x20 in byte 1. The buffer starts
      // zeroed, so zero samples need no write.
      for (std::uint32_t x = 0; x < w; ++x)
        if (in[x] != 0) out[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
    }
    return image::frombytes_with_data("1", w, h, std::move(packed));
  }

  for (const Conversion& c : CONVERSIONS) {
    if (c.raw_mode != layout.raw_mode || c.target != layout.mode) continue;
    std::uint64_t needed = 0;
    // The pixel count may lie just under 2^64, so multiplying by up to 8 bytes can overflow.
    if (__builtin_mul_overflow(pixels, std::uint64_t{c.size}, &needed))
      return fail(ZudError::overflow("array buffer size overflow"));
    // A longer buffer is accepted and its tail is not read.
    if (bytes.size() < needed) return fail(not_enough());
    // pixels ≤ bytes.size(), so pixels · 4 cannot overflow a size here.
    auto out_r = raster::zeroed_bytes(static_cast<std::size_t>(pixels) * 4);
    if (!out_r) return fail(std::move(out_r.error()));
    raster::ByteSamples& out = *out_r;
    for (std::size_t i = 0; i < pixels; ++i) {
      const auto v = convert_sample(c.sample, bytes.data() + i * c.size);
      std::memcpy(out.data() + 4 * i, v.data(), 4);
    }
    return image::frombytes_with_data(layout.mode, w, h, std::move(out));
  }

  // The raw mode serves as the image's mode here, so "<u2" data is built as "I;16" although its
  // table row says "I".
  return image::frombytes_with_data(layout.raw_mode, w, h, std::move(bytes));
}

}  // namespace quarne::ops::array
