/*
 * Finds and decodes the embedded bitmap of one glyph in one strike. parse_sbit copies the location
 * and data tables out of the font and reads the strike records; SbitStrike::find_image then runs
 * find, which asks locate for the byte range, checks it against the data table and hands the bytes
 * to load_simple or load_compound. load_compound calls find again for its components, with depth
 * raised by one and a shared ComponentBudget, so both nesting and total work stay bounded.
 */
#include "gastrel/bitmap/sbit.h"

#include <algorithm>
#include <limits>
#include <string>

namespace gastrel::tt {

namespace {

using Kind = FontError::Kind;

std::unexpected<FontError> fail(const char* text) { return std::unexpected(FontError::invalid_truetype(text)); }

// At depth 0 the strike has no image for the glyph; deeper down a compound named a component that
// cannot be found, which makes the compound itself invalid.
std::unexpected<FontError> not_found(std::uint32_t depth) {
  return std::unexpected(FontError(depth == 0 ? Kind::MissingBitmap : Kind::InvalidComposite));
}

// Needs 8 bytes from o, which callers check. Height is stored before width, so the two are swapped
// to match SbitMetrics, and pixels become 26.6 by the factor 64: leading bytes 10 and 8 give width
// 512 and height 640.
SbitMetrics read_big_metrics(Bytes b, std::size_t o) {
  auto s8 = [&](std::size_t i) { return std::int32_t(std::int8_t(b[o + i])); };
  auto u8 = [&](std::size_t i) { return std::int32_t(b[o + i]); };
  return {u8(1) * 64, u8(0) * 64, s8(2) * 64, s8(3) * 64, u8(4) * 64, s8(5) * 64, s8(6) * 64, u8(7) * 64};
}

// How many component images one glyph decode may still open.
struct ComponentBudget {
  // find_image makes one budget and the recursion passes it by reference, so siblings and nested
  // components draw on the same count. The depth limit alone would still let a wide tree grow
  // exponentially.
  std::uint32_t left = SBIT_MAX_COMPONENT_IMAGES;
};

// The byte range and metrics of the glyph's image, from the first index
// entry that covers it.
FontResult<ImageLocation> locate(const SbitStrike& strike, Bytes loc, std::uint16_t glyph, std::uint32_t depth) {
  const std::uint64_t L = loc.size();
  const std::uint64_t array = strike.index_array_offset;
  if (array + 8ull * strike.index_table_count > L) return not_found(depth);
  std::uint64_t s = 0;
  std::uint16_t first = 0;
  bool covered = false;
  for (std::uint32_t i = 0; i < strike.index_table_count; ++i) {
    const std::size_t e = array + 8ull * i;
    const std::uint16_t lo = be16_at(loc, e), hi = be16_at(loc, e + 2);
    if (lo <= glyph && glyph <= hi) {
      first = lo;
      // Subtable offsets count from the index array, not from the start of the location table.
      s = array + be32_at(loc, e + 4);
      covered = true;
      break;
    }
  }
  if (!covered || s + 8 > L) return not_found(depth);
  const std::uint16_t index_format = be16_at(loc, s);
  ImageLocation at;
  at.image_format = be16_at(loc, s + 2);
  at.image_data_offset = be32_at(loc, s + 4);
  const std::uint64_t d = glyph - first;
  // Images of equal size lie back to back, so image i spans image_size * i up to image_size * (i +
  // 1): size 20 and i 3 give 60 to 80. The 64-bit product is checked because at.start and at.end
  // hold 32 bits.
  auto sized = [&](std::uint32_t image_size, std::uint64_t i) -> FontResult<void> {
    const std::uint64_t start = std::uint64_t(image_size) * i, end = start + image_size;
    if (end > std::numeric_limits<std::uint32_t>::max()) return fail("embedded bitmap image offset overflow");
    at.start = std::uint32_t(start);
    at.end = std::uint32_t(end);
    return {};
  };
  switch (index_format) {
    case 1:
      // Two neighbouring offsets are read, the glyph's own and the next, which serves as the end.
      // With d = 3 they sit at s + 20 and s + 24, so the table must reach s + 28.
      if (s + 8 + 4 * d + 8 > L) return not_found(depth);
      at.start = be32_at(loc, s + 8 + 4 * d);
      at.end = be32_at(loc, s + 12 + 4 * d);
      break;
    case 2:
      if (s + 20 > L) return not_found(depth);
      if (auto r = sized(be32_at(loc, s + 8), d); !r) return std::unexpected(r.error());
      at.index_metrics = read_big_metrics(loc, s + 12);
      break;
    case 3:
      if (s + 8 + 2 * d + 4 > L) return not_found(depth);
      at.start = be16_at(loc, s + 8 + 2 * d);
      at.end = be16_at(loc, s + 10 + 2 * d);
      break;
    case 4: {
      if (s + 12 > L) return not_found(depth);
      const std::uint64_t n = be32_at(loc, s + 8);
      // The list holds n pairs of glyph and offset plus one more pair, whose offset ends the last
      // image; hence 16 rather than 12.
      if (s + 16 + 4 * n > L) return not_found(depth);
      std::uint64_t i = 0;
      while (i < n && be16_at(loc, s + 12 + 4 * i) != glyph) ++i;
      if (i == n) return not_found(depth);
      at.start = be16_at(loc, s + 14 + 4 * i);
      at.end = be16_at(loc, s + 18 + 4 * i);
      break;
    }
    case 5: {
      if (s + 24 > L) return not_found(depth);
      const std::uint64_t n = be32_at(loc, s + 20);
      if (s + 24 + 2 * n > L) return not_found(depth);
      std::uint64_t i = 0;
      while (i < n && be16_at(loc, s + 24 + 2 * i) != glyph) ++i;
      if (i == n) return not_found(depth);
      // The image number is the position in the glyph list, not the distance from first, since the
      // list may skip glyphs.
      if (auto r = sized(be32_at(loc, s + 8), i); !r) return std::unexpected(r.error());
      at.index_metrics = read_big_metrics(loc, s + 12);
      break;
    }
    default:
      return not_found(depth);
  }
  return at;
}

// Zero fill matters: the bit loops and the component merge only set bits, so unset pixels and row
// padding rely on it.
FontResult<SbitBitmap> blank(const SbitStrike& strike, std::uint32_t w, std::uint32_t h, const SbitMetrics& m) {
  auto layout = bitmap_layout_for_bit_depth(strike.bit_depth, w);
  if (!layout) return std::unexpected(layout.error());
  SbitBitmap bm;
  bm.width = w;
  bm.rows = h;
  bm.pitch = std::int32_t(layout->pitch);  // at most 4 * 255
  bm.num_grays = layout->num_grays;
  bm.pixel_format = layout->pixel_format;
  bm.metrics = m;
  bm.buffer.assign(std::size_t(h) * layout->pitch, 0);
  return bm;
}

// Formats 2, 5 and 7 pack their rows without breaks; 1 and 6 start each row on a byte.
bool bit_aligned(std::uint16_t format) { return format == 2 || format == 5 || format == 7; }

// Formats 1 and 2 lead with small metrics, 6 and 7 with big ones; 5 takes
// its metrics from the index.
FontResult<SbitBitmap> load_simple(const SbitStrike& strike, Bytes img, const ImageLocation& at) {
  SbitMetrics m;
  std::size_t header = 0;
  switch (at.image_format) {
    case 1:
    case 2: {
      if (img.size() < 2) return fail("embedded bitmap small metrics missing");
      // Checked before the metrics length, so an image of 2 to 4 bytes with an unsupported depth
      // reports the depth.
      if (auto layout = bitmap_layout_for_bit_depth(strike.bit_depth, img[1]); !layout)
        return std::unexpected(layout.error());
      auto small = read_small_metrics(img);
      if (!small) return std::unexpected(small.error());
      m = *small;
      header = 5;
      break;
    }
    case 6:
    case 7:
      if (img.size() < 8) return fail("embedded bitmap big metrics missing");
      m = read_big_metrics(img, 0);
      header = 8;
      break;
    default:
      // find lets only format 5 get here, and only index formats 2 and 5 supply index_metrics, so
      // a format 5 image under another index format fails.
      if (!at.index_metrics) return fail("embedded bitmap bit-aligned metrics missing");
      m = *at.index_metrics;
  }
  auto bm = blank(strike, std::uint32_t(m[0] / 64), std::uint32_t(m[1] / 64), m);
  if (!bm) return bm;
  const Bytes bits = img.subspan(header);
  if (!bit_aligned(at.image_format)) {
    if (bits.size() < bm->buffer.size()) return fail("embedded bitmap image data truncated");
    std::copy_n(bits.begin(), bm->buffer.size(), bm->buffer.begin());
    return bm;
  }
  // q is the bits in one row. Width 5 at depth 1 with 3 rows needs 15 bits, thus (15 + 7) / 8 = 2
  // bytes, where byte-aligned rows would take 3.
  const std::uint64_t q = std::uint64_t(bm->width) * strike.bit_depth;
  if (bits.size() < (q * bm->rows + 7) / 8) return fail("embedded bitmap bit-aligned image data truncated");
  const std::size_t pitch = std::size_t(bm->pitch);
  for (std::uint64_t row = 0; row < bm->rows; ++row) {
    std::uint8_t* out = bm->buffer.data() + row * pitch;
    const std::uint64_t base = row * q;
    for (std::uint64_t c = 0; c < q; ++c) {
      const std::uint64_t i = base + c;
      if (bits[i >> 3] & (0x80 >> (i & 7))) out[c >> 3] |= std::uint8_t(0x80 >> (c & 7));
    }
  }
  return bm;
}

FontResult<SbitBitmap> find(const SbitStrike& strike, Bytes loc, Bytes data, std::uint16_t glyph,
                            std::uint32_t depth, ComponentBudget& budget);

// ORs a component's first `bits` bits per row into the target row from bit position `at`.
void or_bits(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t at, std::uint64_t bits) {
  // Bits count from the high end of each byte. With at = 3, source bit 6 goes to bit 9, which is
  // mask 0x40 of dst[1]; the caller has made sure the row is wide enough.
  for (std::uint64_t c = 0; c < bits; ++c) {
    if (src[c >> 3] & (0x80 >> (c & 7))) {
      const std::uint64_t t = at + c;
      dst[t >> 3] |= std::uint8_t(0x80 >> (t & 7));
    }
  }
}

// Decodes the components in turn through find and ORs them into a blank target sized by the
// compound's own metrics. One failing component fails the whole glyph.
FontResult<SbitBitmap> load_compound(const SbitStrike& strike, Bytes loc, Bytes data, Bytes img,
                                     const ImageLocation& at, std::uint32_t depth, ComponentBudget& budget) {
  std::size_t k;
  SbitMetrics m;
  // k is where the component count sits: after 5 metric bytes and one skipped byte for format 8,
  // after 8 metric bytes for format 9.
  if (at.image_format == 8) {
    if (img.size() < 5) return fail("embedded bitmap small metrics missing");
    m = *read_small_metrics(img);
    k = 6;
  } else {
    if (img.size() < 8) return fail("embedded bitmap big metrics missing");
    m = read_big_metrics(img, 0);
    k = 8;
  }
  auto target = blank(strike, img[1], img[0], m);
  if (!target) return target;
  if (k + 2 > img.size()) return fail("embedded bitmap compound count missing");
  const std::uint64_t n = be16_at(img, k);
  if (k + 2 + 4 * n > img.size()) return fail("embedded bitmap compound record truncated");
  // A compound without components passes even at the depth limit, as it recurses no further;
  // otherwise depths 0 to 8 are allowed.
  if (n > 0 && depth + 1 > SBIT_MAX_COMPONENT_DEPTH) return std::unexpected(FontError(Kind::InvalidComposite));
  const std::uint32_t bytes_per_pixel = strike.bit_depth == 32 ? 4 : 1;
  const std::size_t tpitch = std::size_t(target->pitch);
  for (std::uint64_t r = 0; r < n; ++r) {
    const std::size_t e = k + 2 + 4 * r;
    if (budget.left == 0) return std::unexpected(FontError(Kind::InvalidComposite));
    --budget.left;
    auto comp = find(strike, loc, data, be16_at(img, e), depth + 1, budget);
    if (!comp) return comp;
    const std::int32_t x = std::int8_t(img[e + 2]), y = std::int8_t(img[e + 3]);
    // Keeps the merge inside the buffer: with x = 3 a component 6 wide needs 9 columns and fails
    // in a target 8 wide.
    if (x < 0 || y < 0 || std::uint64_t(x) + comp->width > target->width ||
        std::uint64_t(y) + comp->rows > target->rows)
      return fail("embedded bitmap compound component outside target");
    if (comp->pitch < 0) return fail("embedded bitmap component pitch invalid");
    const std::size_t cpitch = std::size_t(comp->pitch);
    for (std::uint32_t row = 0; row < comp->rows; ++row) {
      std::uint8_t* dst = target->buffer.data() + (y + row) * tpitch;
      const std::uint8_t* src = comp->buffer.data() + row * cpitch;
      if (strike.bit_depth >= 8) {
        // The component's width fits, so its whole pitch does too.
        std::uint8_t* d = dst + std::size_t(x) * bytes_per_pixel;
        for (std::size_t b = 0; b < cpitch; ++b) d[b] |= src[b];
      } else {
        or_bits(dst, src, std::uint64_t(x) * strike.bit_depth, std::uint64_t(comp->width) * strike.bit_depth);
      }
    }
  }
  return target;
}

FontResult<SbitBitmap> find(const SbitStrike& strike, Bytes loc, Bytes data, std::uint16_t glyph,
                            std::uint32_t depth, ComponentBudget& budget) {
  auto at = locate(strike, loc, glyph, depth);
  if (!at) return std::unexpected(at.error());
  // An empty or reversed range counts as no image, so equal neighbouring offsets mark a glyph that
  // the index covers but the strike lacks.
  if (at->start >= at->end) return not_found(depth);
  const std::uint16_t f = at->image_format;
  const bool decoded = f == 1 || f == 2 || (f >= 5 && f <= 9);
  // is_undecoded_image_format recognises this error by its leading text, so the constant must stay
  // first.
  if (!decoded)
    return fail((std::string(UNDECODED_IMAGE_FORMAT) + " " + std::to_string(f)).c_str());
  const std::uint64_t a = std::uint64_t(at->image_data_offset) + at->start;
  const std::uint64_t b = std::uint64_t(at->image_data_offset) + at->end;
  if (b > std::numeric_limits<std::uint32_t>::max()) return fail("embedded bitmap image offset overflow");
  if (b > data.size()) return fail("embedded bitmap image exceeds data");
  const Bytes img = data.subspan(a, b - a);
  if (f < 8) return load_simple(strike, img, *at);
  return load_compound(strike, loc, data, img, *at, depth, budget);
}

}  // namespace

// Pitch is the row size rounded up to whole bytes: width 10 takes 2 bytes at depth 1, 3 at depth
// 2, 5 at depth 4, 10 at depth 8 and 40 at depth 32.
FontResult<BitmapLayout> bitmap_layout_for_bit_depth(std::uint8_t bit_depth, std::uint32_t w) {
  switch (bit_depth) {
    case 1: return BitmapLayout{(w + 7) / 8, 0, 2};
    case 2: return BitmapLayout{(w + 3) / 4, 1, 4};
    case 4: return BitmapLayout{(w + 1) / 2, 2, 16};
    case 8: return BitmapLayout{w, 3, 256};
    case 32: return BitmapLayout{4 * w, 4, 256};
    default:
      return std::unexpected(
          FontError::invalid_truetype("unsupported embedded bitmap bit depth " + std::to_string(bit_depth)));
  }
}

FontResult<SbitMetrics> read_small_metrics(Bytes b) {
  if (b.size() < 5) return fail("embedded bitmap small metrics missing");
  return SbitMetrics{b[1] * 64, b[0] * 64, std::int8_t(b[2]) * 64, std::int8_t(b[3]) * 64, b[4] * 64, 0, 0, 0};
}

bool is_undecoded_image_format(const FontError& error) {
  return error.kind() == Kind::InvalidTrueTypeFont && error.text().starts_with(UNDECODED_IMAGE_FORMAT);
}

FontResult<SbitBitmap> SbitStrike::find_image(Bytes location_data, Bytes bitmap_data, std::uint16_t glyph,
                                              std::uint32_t depth) const {
  ComponentBudget budget;
  return find(*this, location_data, bitmap_data, glyph, depth, budget);
}

// The checks come before any change, so on failure the bitmap is left as it was.
FontResult<void> SbitBitmap::flatten_bgra_to_gray() {
  if (pixel_format != 4) return {};
  if (pitch < 0) return std::unexpected(FontError::invalid_truetype("embedded bitmap pitch invalid"));
  if (width > std::uint32_t(std::numeric_limits<std::int32_t>::max()))
    return std::unexpected(FontError::invalid_truetype("embedded grayscale pitch too large"));
  std::vector<std::uint8_t> gray(std::size_t(width) * rows);
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* src = buffer.data() + std::size_t(y) * std::size_t(pitch);
    std::uint8_t* dst = gray.data() + std::size_t(y) * width;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t B = src[4 * x], G = src[4 * x + 1], R = src[4 * x + 2], A = src[4 * x + 3];
      // Leaves the zero already there and avoids dividing by zero below.
      if (A == 0) continue;
      // The weights add up to 65536, so the shifted sum is a weighted mean of squares; its largest
      // value before the shift, 65025 * 65536, still fits 32 bits. Opaque black gives 255 - 0 =
      // 255; opaque white gives 65025 / 255 = 255 and so coverage 0.
      const std::uint32_t q = ((B * B * 4731 + G * G * 46868 + R * R * 13937) >> 16) / A;
      dst[x] = std::uint8_t(A - q);
    }
  }
  buffer = std::move(gray);
  pitch = std::int32_t(width);
  pixel_format = 3;
  num_grays = 256;
  return {};
}

std::optional<StrikeMetrics> SbitTable::strike_metrics_for_ppem(std::uint16_t x_ppem, std::uint16_t y_ppem) const {
  auto it = std::find_if(strikes.begin(), strikes.end(),
                         [&](const SbitStrike& s) { return s.ppem_x == x_ppem && s.ppem_y == y_ppem; });
  if (it == strikes.end()) return std::nullopt;
  std::int32_t a = it->ascender, d = it->descender;
  const std::int32_t p = it->ppem_y;
  if (d > 0) {
    // A positive descender is taken as a depth below the baseline only when min_after_bl is
    // negative: 3 becomes -3.
    if (it->min_after_bl < 0) d = -d;
  } else if (a == 0 && d == 0) {
    // With both line values 0 the strike's extremes stand in; if those are 0 too, the line is one
    // ppem tall and sits on the baseline.
    if (it->max_before_bl != 0 || it->min_after_bl != 0) {
      a = it->max_before_bl;
      d = it->min_after_bl;
    } else {
      a = p;
      d = 0;
    }
  }
  StrikeMetrics m;
  m.ascender = a * 64;
  // Equal values would give a height of 0, so one ppem is used instead: a = d = 5 with ppem 12
  // gives descender -7 * 64 = -448 and height 12.
  if (a == d) {
    m.descender = (a - p) * 64;
    m.height = std::uint16_t(p);
  } else {
    m.descender = d * 64;
    m.height = std::uint16_t(a - d);
  }
  m.max_advance = (std::int32_t(it->width_max) + it->min_origin_sb + it->min_advance_sb) * 64;
  m.x_ppem = x_ppem;
  m.y_ppem = y_ppem;
  return m;
}

std::optional<SbitTable> parse_sbit(const std::vector<TableRecord>& records, Bytes font) {
  // A table that reaches past the font counts as absent, so the next tag is tried.
  auto usable = [&](const char (&tag)[5]) -> const TableRecord* {
    const TableRecord* r = find_table(records, make_tag(tag));
    return r && fits(font, r->offset, r->length) ? r : nullptr;
  };
  const TableRecord* loc = usable("CBLC");
  const bool color = loc != nullptr;
  if (!loc) loc = usable("EBLC");
  if (!loc) loc = usable("bloc");
  const TableRecord* dat = usable("CBDT");
  if (!dat) dat = usable("EBDT");
  if (!dat) dat = usable("bdat");
  if (!loc || !dat || dat->length == 0 || loc->length < 8) return std::nullopt;
  const Bytes l = font.subspan(loc->offset, loc->length);
  const std::uint16_t major = be16_at(l, 0), minor = be16_at(l, 2);
  // Either half can qualify the version: 0x00020000 passes by its upper half, 0x00000200 by its
  // lower.
  if (major != 2 && major != 3 && minor != 0x0200 && minor != 0x0300) return std::nullopt;
  const std::uint32_t num_sizes = be32_at(l, 4);
  if (num_sizes >= 0x10000) return std::nullopt;
  SbitTable t;
  t.is_color = color;
  // The count is cut to the whole 48-byte records present: a table length of 104 leaves room for
  // 2.
  const std::uint32_t count = std::min<std::uint32_t>(num_sizes, (loc->length - 8) / 48);
  t.strikes.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::size_t r = 8 + 48 * std::size_t(k);
    SbitStrike s;
    s.index_array_offset = be32_at(l, r);
    s.index_table_count = be32_at(l, r + 8);
    s.ascender = std::int8_t(l[r + 16]);
    s.descender = std::int8_t(l[r + 17]);
    s.width_max = l[r + 18];
    s.min_origin_sb = std::int8_t(l[r + 22]);
    s.min_advance_sb = std::int8_t(l[r + 23]);
    s.max_before_bl = std::int8_t(l[r + 24]);
    s.min_after_bl = std::int8_t(l[r + 25]);
    s.vert_ascender = std::int8_t(l[r + 28]);
    s.vert_descender = std::int8_t(l[r + 29]);
    s.ppem_x = l[r + 44];
    s.ppem_y = l[r + 45];
    s.bit_depth = l[r + 46];
    t.strikes.push_back(s);
  }
  t.location_data.assign(l.begin(), l.end());
  const Bytes dd = font.subspan(dat->offset, dat->length);
  t.bitmap_data.assign(dd.begin(), dd.end());
  return t;
}

}  // namespace gastrel::tt
