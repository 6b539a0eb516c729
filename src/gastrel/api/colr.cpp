/*
 * Turns the bytes of CPAL and COLR tables into palettes, layer ranges and shared paint graphs. The
 * CPAL and version 0 parsers check each index range while reading, so later lookups can slice one
 * record array. The version 1 parser reads the layer positions first, runs one PaintParser over
 * the base glyph records, and reads the clip boxes last. PaintParser builds a record in two
 * passes, one to note its children and one to link them once finished, and shares its memo, colour
 * lines and layer rows between glyphs. The paint destructor takes such graphs apart with a work
 * list.
 */
#include "gastrel/api/colr.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <unordered_map>

#include "common/no_destructor.h"

namespace gastrel::api {

namespace {

std::optional<std::uint32_t> u32(Bytes t, std::uint64_t at) {
  if (!fits(t, at, 4)) return std::nullopt;
  return be32_at(t, at);
}

// A list of count 16-bit values at an Offset32 found at `where`: empty for
// offset 0 or an unreadable offset, none when the array leaves the table.
// Types are 32-bit in the file and keep their low half.
std::optional<std::vector<std::uint16_t>> label_array(Bytes t, std::uint64_t where, std::uint64_t count,
                                                      std::uint64_t stride) {
  std::vector<std::uint16_t> out;
  const auto off = u32(t, where);
  if (!off || *off == 0) return out;
  if (!fits(t, *off, count * stride)) return std::nullopt;
  out.reserve(count);
  // The value sits in the last two bytes of each element: with stride 4, element 1 is read at off
  // + 6, and with stride 2 at off + 2.
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(be16_at(t, *off + i * stride + stride - 2));
  return out;
}

}  // namespace

std::optional<PaletteState> parse_cpal(Bytes t) {
  if (t.size() < 12) return std::nullopt;
  const std::uint16_t version = be16_at(t, 0);
  PaletteState s;
  s.num_palette_entries = be16_at(t, 2);
  const std::uint16_t num_palettes = be16_at(t, 4);
  const std::uint16_t num_records = be16_at(t, 6);
  const std::uint64_t records_at = be32_at(t, 8);
  if (!fits(t, 12, 2ull * num_palettes)) return std::nullopt;
  // One past the highest colour record any palette reaches. With 3 entries and first indices 0 and
  // 2 the ends are 3 and 5, so 5 records are kept however many the header declares.
  std::uint64_t used = 0;
  s.first_indices.reserve(num_palettes);
  for (std::uint64_t i = 0; i < num_palettes; ++i) {
    const std::uint64_t first = be16_at(t, 12 + 2 * i);
    const std::uint64_t end = first + s.num_palette_entries;
    if (end > num_records) return std::nullopt;
    s.first_indices.push_back(static_cast<std::uint16_t>(first));
    // Palettes without entries read no colours, so they leave used at 0 and the record array is
    // not needed at all.
    if (s.num_palette_entries) used = std::max(used, end);
  }
  // Records lie at rising offsets, so the last one used decides for all.
  if (!fits(t, records_at, 4 * used)) return std::nullopt;
  s.color_records.reserve(used);
  for (std::uint64_t j = 0; j < used; ++j) {
    const std::uint64_t at = records_at + 4 * j;
    s.color_records.push_back({t[at], t[at + 1], t[at + 2], t[at + 3]});
  }
  if (version != 0) {
    // From version 1 on, three Offset32 fields follow the first-index array: types, palette
    // labels, entry labels. With 2 palettes they start at byte 16. An offset of 0 gives an empty
    // list, while an array that runs past the end rejects the whole table.
    const std::uint64_t at = 12 + 2ull * num_palettes;
    auto types = label_array(t, at, num_palettes, 4);
    auto labels = label_array(t, at + 4, num_palettes, 2);
    auto entry_labels = label_array(t, at + 8, s.num_palette_entries, 2);
    if (!types || !labels || !entry_labels) return std::nullopt;
    s.palette_types = std::move(*types);
    s.palette_labels = std::move(*labels);
    s.palette_entry_labels = std::move(*entry_labels);
  }
  if (s.palette_count() > 0) {
    const auto p0 = s.palette(0);
    s.current.assign(p0.begin(), p0.end());
  }
  return s;
}

std::span<const ColrV0Layer> ColrV0Data::layers(std::uint32_t base_glyph) const {
  // An unknown glyph and a glyph with zero layers both give an empty span. Otherwise the span
  // points into layer_records, so it is valid only while this object lives and that vector is
  // unchanged.
  const auto it = base_glyphs.find(base_glyph);
  if (it == base_glyphs.end()) return {};
  return std::span(layer_records).subspan(it->second.first, it->second.second);
}

std::shared_ptr<const ColrV0Data> parse_colr_v0(Bytes t) {
  if (t.size() < 14 || be16_at(t, 0) != 0) return nullptr;
  const std::uint64_t num_base = be16_at(t, 2);
  const std::uint64_t base_at = be32_at(t, 4);
  const std::uint64_t layers_at = be32_at(t, 8);
  const std::uint64_t num_layers = be16_at(t, 12);
  if (!fits(t, base_at, 6 * num_base) || !fits(t, layers_at, 4 * num_layers)) return nullptr;
  auto data = std::make_shared<ColrV0Data>();
  for (std::uint64_t i = 0; i < num_base; ++i) {
    const std::uint64_t at = base_at + 6 * i;
    const std::uint32_t first = be16_at(t, at + 2);
    const std::uint32_t count = be16_at(t, at + 4);
    // Checking the range here is what lets layers() take its subspan without a test of its own.
    // One bad base record rejects the whole table.
    if (std::uint64_t{first} + count > num_layers) return nullptr;
    data->base_glyphs.insert_or_assign(be16_at(t, at), std::pair{first, count});
  }
  data->layer_records.reserve(num_layers);
  for (std::uint64_t i = 0; i < num_layers; ++i) {
    const std::uint64_t at = layers_at + 4 * i;
    data->layer_records.push_back({be16_at(t, at), be16_at(t, at + 2)});
  }
  return data;
}

// ---- version 1 ----

ColrV1Paint::~ColrV1Paint() {
  // Left to the member destructors, a long child chain would nest one destructor call per link.
  // Moving the links into these lists first means a paint is destroyed with no children left, so
  // its own destructor run ends at once.
  std::vector<PaintRef> paints;
  std::vector<std::shared_ptr<const std::vector<PaintRef>>> rows;
  auto take = [&](ColrV1Paint& p) {
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          // Links are found by member name, so a new paint kind must call its paint links child,
          // source or backdrop, or be handled like ColrLayers, to stay out of the recursion.
          // Colour lines hold no paints and need no handling.
          if constexpr (requires { v.child; }) paints.push_back(std::move(v.child));
          if constexpr (requires { v.source; }) paints.push_back(std::move(v.source));
          if constexpr (requires { v.backdrop; }) paints.push_back(std::move(v.backdrop));
          if constexpr (std::is_same_v<V, paint::ColrLayers>) rows.push_back(std::move(v.row));
        },
        p.value);
  };
  take(*this);
  while (!paints.empty() || !rows.empty()) {
    if (!rows.empty()) {
      auto row = std::move(rows.back());
      rows.pop_back();
      // The last owner empties the row here; its paints join the list.
      if (row && row.use_count() == 1) {
        // Entries may be emptied only by the last owner, since other ColrLayers paints at the same
        // depth can still point into this row. PaintParser creates rows as non-const vectors and
        // shares them through a const pointer.
        auto& entries = const_cast<std::vector<PaintRef>&>(*row);
        for (auto& e : entries) paints.push_back(std::move(e));
      }
      continue;
    }
    PaintRef p = std::move(paints.back());
    paints.pop_back();
    // A paint that still has other owners keeps its links; dropping p then only lowers the count.
    if (p && p.use_count() == 1) take(const_cast<ColrV1Paint&>(*p));
  }
}

std::optional<std::int32_t> read_i32_be(Bytes t, std::uint64_t at) {
  const auto v = u32(t, at);
  if (!v) return std::nullopt;
  // Keeps the bit pattern, so 0xFFFF0000 becomes -65536, which is -1.0 in 16.16.
  return static_cast<std::int32_t>(*v);
}

std::optional<std::uint64_t> parse_colr_v1_child_start(Bytes t, std::uint64_t p, std::uint64_t distance) {
  if (p > t.size() || !fits(t, p + distance, 3)) return std::nullopt;
  const std::uint64_t off = be24_at(t, p + distance);
  // Rejecting 0 puts a child strictly after its parent, which PaintParser relies on to rule out
  // cycles. The start must also leave at least one byte to read, because build() fetches the
  // format byte unchecked.
  if (off == 0 || p + off >= t.size()) return std::nullopt;
  return p + off;
}

std::optional<std::vector<std::uint64_t>> parse_colr_v1_layer_offsets(Bytes t, std::uint64_t offset) {
  std::vector<std::uint64_t> out;
  if (offset == 0) return out;
  const auto count = u32(t, offset);
  if (!count || !fits(t, offset, 4 + 4ull * *count)) return std::nullopt;
  out.reserve(*count);
  // Offsets count from the start of the layer list. They are not checked against the table end
  // here: a position outside it makes child_at() return null, which costs only the paint that uses
  // the layer and not the table.
  for (std::uint64_t i = 0; i < *count; ++i) out.push_back(offset + be32_at(t, offset + 4 + 4 * i));
  return out;
}

std::optional<std::vector<ClipRecord>> parse_colr_v1_clip_boxes(Bytes t, std::uint64_t offset) {
  std::vector<ClipRecord> out;
  if (offset == 0) return out;
  if (!fits(t, offset, 5) || t[offset] != 1) return std::nullopt;
  const std::uint64_t count = be32_at(t, offset + 1);
  // The list header is a format byte and a 32-bit count, followed by 7-byte records: first glyph,
  // last glyph and an Offset24 from the list start. The 64-bit product cannot wrap for a 32-bit
  // count.
  if (!fits(t, offset, 5 + 7 * count)) return std::nullopt;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = offset + 5 + 7 * i;
    const std::uint64_t box = offset + be24_at(t, at + 4);
    if (!fits(t, box, 9)) return std::nullopt;
    const std::uint8_t format = t[box];
    if (format != 1 && format != 2) return std::nullopt;
    ClipRecord c{be16_at(t, at), be16_at(t, at + 2), be16s_at(t, box + 1), be16s_at(t, box + 3),
                 be16s_at(t, box + 5), be16s_at(t, box + 7), format == 2, 0, false};
    if (c.variable) {
      // A format 2 box has a variation index after its 9 common bytes. If the table ends before
      // it, the box is kept and flagged, whereas a missing or unknown box rejects the whole list.
      if (const auto v = u32(t, box + 9)) {
        c.var_index_base = *v;
      } else {
        c.var_index_cut_short = true;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::optional<ColorLine> parse_colr_v1_colorline(Bytes t, std::uint64_t q, bool variable) {
  if (!fits(t, q, 3) || t[q] > 2) return std::nullopt;
  const std::uint64_t count = be16_at(t, q + 1);
  // A variable stop appends a 4-byte variation index to the 6 bytes of a plain one, so the
  // caller's flag decides how the same bytes are split.
  const std::uint64_t stride = variable ? 10 : 6;
  if (!fits(t, q + 3, stride * count)) return std::nullopt;
  ColorLine line{{}, t[q], variable};
  line.stops.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = q + 3 + stride * i;
    // Multiplying F2DOT14 by 4 gives 16.16: 0x2000 is 8192, and 8192 * 4 = 32768, or 0.5. Alpha is
    // left unscaled.
    ColorStop s{std::int64_t{be16s_at(t, at)} * 4, be16_at(t, at + 2), be16s_at(t, at + 4), false, 0};
    if (variable) {
      s.has_variation = true;
      s.var_index_base = be32_at(t, at + 6);
    }
    line.stops.push_back(s);
  }
  return line;
}

namespace {

// Whole font units to 16.16, so 100 becomes 6553600.
constexpr std::int64_t fword(std::int16_t v) { return std::int64_t{v} * 65536; }
// Two fraction bits short of 16.16 by 14 to 16, so 16384 (1.0) becomes 65536.
constexpr std::int64_t f2dot14(std::int16_t v) { return std::int64_t{v} * 4; }

// Parses paint graphs of one table. Each (position, depth) is parsed once
// and its record shared wherever it is reached again. Same-depth children
// lie strictly after their parent and layer and composite children are one
// level deeper, so the references form no cycle and a depth-first walk
// with an explicit stack reaches every record's children before it.
class PaintParser {
 public:
  // Only a span of the layer positions is held, so the caller's array must outlive the parser.
  PaintParser(Bytes t, std::uint64_t layer_list, std::span<const std::uint64_t> layers)
      : t_(t), layer_list_(layer_list), layers_(layers) {}

  PaintRef parse(std::uint64_t p, std::uint32_t d) {
    if (trivially_none(p, d)) return nullptr;
    // A hit comes from an earlier parse() call on the same parser, for instance when two base
    // glyphs lead to one paint.
    if (const auto it = memo_.find(key(p, d)); it != memo_.end() && it->second) return it->second;
    struct Frame {
      std::uint64_t p;
      std::uint32_t d;
      std::vector<std::uint64_t> children;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;
    auto open = [&](std::uint64_t fp, std::uint32_t fd) {
      // The null entry marks the record as opened, so a second parent that notes the same key does
      // not open it again.
      memo_.emplace(key(fp, fd), nullptr);  // under way
      Frame f{fp, fd, {}, 0};
      // First pass: with collecting_ set, build() runs only for the keys it notes here, and its
      // result is dropped. The pointer is cleared before f moves into the stack.
      collecting_ = &f.children;
      (void)build(fp, fd);
      collecting_ = nullptr;
      stack.push_back(std::move(f));
    };
    open(p, d);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.children.size()) {
        // next advances before open() is called, because open() pushes onto the stack and may move
        // the frames, leaving f dangling. The loop then fetches the top frame afresh.
        const std::uint64_t k = f.children[f.next++];
        if (!memo_.contains(k)) open(k >> 6, static_cast<std::uint32_t>(k & 63));
        continue;
      }
      // Second pass: the noted children are finished, so build() now finds them in the memo and
      // links the real records.
      memo_[key(f.p, f.d)] = build(f.p, f.d);
      stack.pop_back();
    }
    return memo_[key(p, d)];
  }

 private:
  // Depth takes the low 6 bits. Keys are made only for depths up to COLR_MAX_DEPTH, 32, which fit;
  // position 100 at depth 2 gives 6402, and parse() splits it again with a shift and a mask.
  static std::uint64_t key(std::uint64_t p, std::uint32_t d) { return (p << 6) | d; }
  bool trivially_none(std::uint64_t p, std::uint32_t d) const { return d > COLR_MAX_DEPTH || p >= t_.size(); }

  // The child record at (p, d). While collecting, notes the key and stands
  // in with a placeholder; afterwards every noted record is built.
  PaintRef child_at(std::uint64_t p, std::uint32_t d) {
    if (trivially_none(p, d)) return nullptr;
    if (collecting_) {
      collecting_->push_back(key(p, d));
      return placeholder();
    }
    const auto it = memo_.find(key(p, d));
    return it == memo_.end() ? nullptr : it->second;
  }

  // The child at the Offset24 at p + distance.
  PaintRef child(std::uint64_t p, std::uint64_t distance, std::uint32_t d) {
    const auto at = parse_colr_v1_child_start(t_, p, distance);
    return at ? child_at(*at, d) : nullptr;
  }

  // Made at load rather than behind a first-use guard a fork could leave taken.
  static inline const common::NoDestructor<PaintRef> PLACEHOLDER{
      std::make_shared<const ColrV1Paint>(paint::Unsupported{0})};
  static const PaintRef& placeholder() { return *PLACEHOLDER; }

  ColorLineRef color_line(std::uint64_t p, bool variable) {
    const auto at = parse_colr_v1_child_start(t_, p, 1);
    if (!at) return nullptr;
    // The low bit keeps plain and variable readings of one position apart, since their stops
    // differ in size. A line that fails to parse stays in the map as null and is not tried again.
    auto [it, fresh] = lines_.try_emplace((*at << 1) | variable);
    if (fresh) {
      if (auto line = parse_colr_v1_colorline(t_, *at, variable)) {
        it->second = std::make_shared<const ColorLine>(std::move(*line));
      }
    }
    return it->second;
  }

  std::shared_ptr<std::vector<PaintRef>>& row(std::uint32_t d) {
    auto& r = rows_[d];
    // As long as the whole layer list, so a layer's list index is also its slot. Slots that no
    // ColrLayers paint covers stay null.
    if (!r) r = std::make_shared<std::vector<PaintRef>>(layers_.size());
    return r;
  }

  bool has(std::uint64_t at, std::uint64_t n) const { return fits(t_, at, n); }
  std::int16_t s16(std::uint64_t at) const { return be16s_at(t_, at); }

  PaintRef make(ColrV1Paint::Value v) { return std::make_shared<const ColrV1Paint>(std::move(v)); }

  PaintRef build(std::uint64_t p, std::uint32_t d) {
    // Safe to index because parse() and child_at() turn away positions at or past the table end
    // before a key exists.
    const std::uint8_t format = t_[p];
    auto unsupported = [&] { return make(paint::Unsupported{format}); };
    switch (format) {
      case 1: {
        if (!has(p + 1, 5) || layer_list_ == 0) return unsupported();
        const std::uint32_t count = t_[p + 1];
        const std::uint32_t first = be32_at(t_, p + 2);
        // The sum is taken in 64 bits: first 0xFFFFFFFF with count 2 would wrap to 1 in 32 bits
        // and pass.
        if (std::uint64_t{first} + count > layers_.size()) return unsupported();
        std::vector<PaintRef> got;
        got.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
          PaintRef layer = child_at(layers_[first + i], d + 1);
          if (!layer) return unsupported();
          got.push_back(std::move(layer));
        }
        // During the first pass got holds placeholders, which must not reach the shared row.
        if (collecting_) return unsupported();
        auto& r = row(d + 1);
        // Overlapping ranges may write a slot again, but the memo yields the same record for the
        // same position and depth, so paints already using the row see no change.
        for (std::uint32_t i = 0; i < count; ++i) (*r)[first + i] = std::move(got[i]);
        return make(paint::ColrLayers{r, first, count});
      }
      case 2:
        if (!has(p + 1, 4)) return unsupported();
        return make(paint::Solid{be16_at(t_, p + 1), s16(p + 3)});
      case 4:
      case 5:
      case 6:
      case 8: {
        auto line = color_line(p, format == 5);
        if (!line) return unsupported();
        // Bytes needed after the line offset: four 16-bit fields for a sweep, six for linear and
        // radial, and a 4-byte variation index on top for format 5. If they are cut off, the
        // parsed colour line is still kept in an incomplete paint.
        const std::uint64_t need = format == 8 ? 8 : format == 5 ? 16 : 12;
        if (!has(p + 4, need)) return make(paint::IncompleteGradient{format, std::move(line)});
        if (format == 8) {
          return make(paint::SweepGradient{std::move(line), fword(s16(p + 4)), fword(s16(p + 6)),
                                           f2dot14(s16(p + 8)), f2dot14(s16(p + 10))});
        }
        if (format == 6) {
          // A negative radius does not exist; it saturates instead.
          auto radius = [&](std::uint64_t at) {
            const std::int16_t r = s16(at);
            // This is the largest signed 32-bit value, just above fword(32767), which is
            // 2147418112.
            return r < 0 ? std::int64_t{0x7FFFFFFF} : fword(r);
          };
          return make(paint::RadialGradient{std::move(line), fword(s16(p + 4)), fword(s16(p + 6)),
                                            radius(p + 8), fword(s16(p + 10)), fword(s16(p + 12)),
                                            radius(p + 14)});
        }
        paint::LinearGradient g{std::move(line), fword(s16(p + 4)), fword(s16(p + 6)), fword(s16(p + 8)),
                                fword(s16(p + 10)), fword(s16(p + 12)), fword(s16(p + 14)), std::nullopt};
        if (format == 5) g.var_index_base = be32_at(t_, p + 16);
        return make(std::move(g));
      }
      case 10: {
        PaintRef c = child(p, 1, d);
        if (!c || !has(p + 4, 2)) return unsupported();
        return make(paint::Glyph{std::move(c), be16_at(t_, p + 4)});
      }
      case 11:
        if (!has(p + 1, 2)) return unsupported();
        // Only the glyph number is stored. That glyph's own graph is not entered, so glyphs naming
        // each other form no cycle among these records.
        return make(paint::ColrGlyph{be16_at(t_, p + 1)});
      case 12: {
        const auto m = parse_colr_v1_child_start(t_, p, 4);
        if (!m) return unsupported();
        PaintRef c = child(p, 1, d);
        if (!c) return unsupported();
        std::array<std::int64_t, 6> v{};
        for (std::size_t i = 0; i < 6; ++i) {
          // The six values are already 16.16 and are stored unscaled, in the order xx, yx, xy, yy,
          // dx, dy.
          const auto x = read_i32_be(t_, *m + 4 * i);
          if (!x) return unsupported();
          v[i] = *x;
        }
        return make(paint::Transform{std::move(c), v[0], v[1], v[2], v[3], v[4], v[5]});
      }
      case 14: {
        PaintRef c = child(p, 1, d);
        if (!c) return unsupported();
        if (!has(p + 4, 4)) return make(paint::IncompleteWithChild{format, std::move(c)});
        return make(paint::Translate{std::move(c), fword(s16(p + 4)), fword(s16(p + 6))});
      }
      case 16:
      case 18:
      case 20:
      case 22: {
        const bool uniform = format >= 20;
        const bool centred = format == 18 || format == 22;
        // A uniform scale stores one factor instead of two, which moves the centre up by 2 bytes:
        // format 18 has it at p + 8 and p + 10, format 22 at p + 6 and p + 8.
        const std::uint64_t centre_at = uniform ? 6 : 8;
        if (!has(p + 4, uniform ? 2 : 4)) return unsupported();
        if (centred && !has(p + centre_at, 4)) return unsupported();
        PaintRef c = child(p, 1, d);
        if (!c) return unsupported();
        const std::int64_t sx = f2dot14(s16(p + 4));
        const std::int64_t sy = uniform ? sx : f2dot14(s16(p + 6));
        const std::int64_t cx = centred ? fword(s16(p + centre_at)) : 0;
        const std::int64_t cy = centred ? fword(s16(p + centre_at + 2)) : 0;
        return make(paint::Scale{std::move(c), sx, sy, cx, cy});
      }
      case 24:
      case 26: {
        PaintRef c = child(p, 1, d);
        if (!c || !has(p + 4, 2)) return unsupported();
        // In half-turns, so a raw 16384 becomes 65536 and means 180 degrees.
        const std::int64_t angle = f2dot14(s16(p + 4));
        if (format == 24) return make(paint::Rotate{std::move(c), angle, 0, 0});
        if (!has(p + 6, 2)) return unsupported();
        // The result depends on where the table ends: without centre x the paint is unsupported,
        // but with only centre y missing the child survives in an incomplete paint.
        if (!has(p + 8, 2)) return make(paint::IncompleteWithChild{format, std::move(c)});
        return make(paint::Rotate{std::move(c), angle, fword(s16(p + 6)), fword(s16(p + 8))});
      }
      case 28:
      case 30: {
        PaintRef c = child(p, 1, d);
        if (!c) return unsupported();
        if (!has(p + 4, format == 30 ? 8 : 4)) return make(paint::IncompleteSkew{format, std::move(c)});
        const std::int64_t cx = format == 30 ? fword(s16(p + 8)) : 0;
        const std::int64_t cy = format == 30 ? fword(s16(p + 10)) : 0;
        return make(paint::Skew{std::move(c), f2dot14(s16(p + 4)), f2dot14(s16(p + 6)), cx, cy});
      }
      case 32: {
        // Source and backdrop go one level deeper, as layers do, so nested composites count
        // towards COLR_MAX_DEPTH while plain child chains do not.
        PaintRef source = child(p, 1, d + 1);
        if (!source || !has(p + 4, 1)) return unsupported();
        const std::uint8_t mode = t_[p + 4];
        const auto back_at = parse_colr_v1_child_start(t_, p, 5);
        // Reached when the backdrop offset is cut off, zero or points outside the table; the
        // source and mode are still kept.
        if (!back_at) return make(paint::IncompleteComposite{std::move(source), mode});
        PaintRef backdrop = child_at(*back_at, d + 1);
        if (!backdrop) return unsupported();
        return make(paint::Composite{std::move(source), mode, std::move(backdrop)});
      }
      default:
        // A format without a case, such as 3, keeps just its format byte, and nothing below it is
        // parsed.
        return unsupported();
    }
  }

  Bytes t_;
  std::uint64_t layer_list_;
  std::span<const std::uint64_t> layers_;
  // Finished records by key; a null value means the record is still on the stack in parse().
  std::unordered_map<std::uint64_t, PaintRef> memo_;
  std::unordered_map<std::uint64_t, ColorLineRef> lines_;
  // Indexed by the depth of the layers, not of their parent. A ColrLayers paint with count 0 at
  // depth 32 still asks for row 33, hence 34 slots.
  std::array<std::shared_ptr<std::vector<PaintRef>>, COLR_MAX_DEPTH + 2> rows_;
  // Non-null only during the first pass, when it points at the child list of the frame being
  // opened.
  std::vector<std::uint64_t>* collecting_ = nullptr;
};

}  // namespace

PaintRef parse_colr_v1_paint(Bytes t, std::uint64_t position, std::uint32_t depth, std::uint64_t layer_list,
                             std::span<const std::uint64_t> layer_positions) {
  // Each call has its own parser, so separate calls share no records.
  return PaintParser(t, layer_list, layer_positions).parse(position, depth);
}

std::shared_ptr<const ColrV1Data> parse_colr_v1_table(Bytes t, std::uint64_t axis_count) {
  // The last field read unconditionally is the clip list offset at bytes 22 to 25, so 26 bytes are
  // required.
  if (t.size() <= 25 || be16_at(t, 0) != 1) return nullptr;
  const std::uint64_t base_list = be32_at(t, 14);
  if (base_list == 0) return nullptr;
  const std::uint64_t layer_list = be32_at(t, 18);
  const std::uint64_t clip_list = be32_at(t, 22);
  auto data = std::make_shared<ColrV1Data>();
  if (t.size() >= 34) {
    const std::uint64_t store_at = be32_at(t, 30);
    if (store_at != 0) {
      // A variation store that does not parse leaves store empty, and the paints are still read.
      if (auto store = tt::ItemVariationStore::parse(t, store_at, axis_count)) data->store = std::move(*store);
    }
  }
  const auto layers = parse_colr_v1_layer_offsets(t, layer_list);
  if (!layers) return nullptr;
  const auto count = u32(t, base_list);
  if (!count || !fits(t, base_list, 4 + 6ull * *count)) return nullptr;
  // One parser serves all base glyphs, so paints and colour lines reached from several of them are
  // parsed once. It views layers, which is declared earlier and therefore outlives it.
  PaintParser parser(t, layer_list, *layers);
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t at = base_list + 4 + 6 * i;
    PaintRef root = parser.parse(base_list + be32_at(t, at + 2), 0);
    // A root position outside the table still gives the glyph an entry. The 255 is set here, not
    // read from the table.
    if (!root) root = std::make_shared<const ColrV1Paint>(paint::Unsupported{255});
    // When a glyph is listed twice, the later record wins, as in version 0.
    data->paints.insert_or_assign(be16_at(t, at), std::move(root));
  }
  auto clips = parse_colr_v1_clip_boxes(t, clip_list);
  if (!clips) return nullptr;
  data->clips = std::move(*clips);
  return data;
}

}  // namespace gastrel::api
