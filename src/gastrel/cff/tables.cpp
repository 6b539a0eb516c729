// CFF and CFF2 table structure: INDEXes, DICT operands and operators, the
// Top DICT, strings, CID charsets, Private DICTs and font DICT selection.
#include <algorithm>
#include <cmath>
#include <limits>

#include "gastrel/cff/cff.h"
#include "gastrel/type1/metadata.h"
#include "gastrel/utf8.h"

namespace gastrel {

using K = FontError::Kind;

namespace cff {

namespace {

std::unexpected<FontError> fail(K kind, const char* text) { return std::unexpected(FontError(kind, text)); }

struct IndexTexts {
  const char* count_overflow;
  const char* offsize_missing;
  const char* invalid_offsize;
  const char* offset_overflow;
  const char* offset_underflow;
  const char* out_of_order;
  const char* object_overflow;
  K loose;  // the kind of the texts that CFF reports as InvalidTrueTypeFont
};

FontResult<Index> read_any_index(Bytes t, std::size_t p, unsigned count_bytes, const IndexTexts& x) {
  if (!fits(t, p, count_bytes)) return fail(x.loose, x.count_overflow);
  const std::uint64_t count = count_bytes == 2 ? be16_at(t, p) : be32_at(t, p);
  Index out;
  if (count == 0) {
    out.end = p + count_bytes;
    return out;
  }
  const std::size_t size_at = p + count_bytes;
  if (size_at >= t.size()) return fail(x.loose, x.offsize_missing);
  const unsigned off_size = t[size_at];
  if (off_size < 1 || off_size > 4) return fail(K::InvalidTable, x.invalid_offsize);
  const std::size_t first = size_at + 1;
  // The offsets must fit before anything is reserved for them.
  if (!fits(t, first, (count + 1) * off_size)) return fail(K::InvalidTable, x.offset_overflow);
  const std::size_t base = first + (count + 1) * off_size - 1;
  auto offset = [&](std::uint64_t i) {
    std::uint32_t v = 0;
    for (unsigned k = 0; k < off_size; ++k) v = (v << 8) | t[first + i * off_size + k];
    return v;
  };
  out.objects.reserve(count);
  std::uint32_t prev = offset(0);
  if (prev == 0) return fail(x.loose, x.offset_underflow);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t next = offset(i + 1);
    if (next == 0) return fail(x.loose, x.offset_underflow);
    if (next < prev) return fail(x.loose, x.out_of_order);
    if (std::uint64_t{base} + next > t.size()) return fail(x.loose, x.object_overflow);
    out.objects.push_back({static_cast<std::uint32_t>(base + prev), next - prev});
    prev = next;
  }
  out.end = base + prev;
  return out;
}

// Operators and their operands, one DICT walk.
struct DictOp {
  std::uint32_t op;  // 12 x as 1200 + x
  std::span<const DictNumber> operands;
};

template <class IsOperator, class Visit>
FontResult<void> walk_dict(Bytes dict, IsOperator is_operator, const char* escape_text, Visit visit) {
  std::vector<DictNumber> operands;
  std::size_t pos = 0;
  while (pos < dict.size()) {
    const std::uint8_t b = dict[pos];
    if (is_operator(b)) {
      std::uint32_t op = b;
      ++pos;
      if (b == 12) {
        if (pos >= dict.size()) return fail(K::InvalidArgument, escape_text);
        op = 1200 + dict[pos++];
      }
      if (auto r = visit(DictOp{op, operands}); !r) return r;
      operands.clear();
      continue;
    }
    auto n = read_dict_number(dict, pos);
    if (!n) return std::unexpected(std::move(n.error()));
    operands.push_back(*n);
    pos = n->next;
  }
  return {};
}

std::int32_t real_to_fixed(const std::string& text) {
  const double v = parse_real(text).value_or(0.0) * 65536.0;
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 0x7FFFFFFF;
  if (v <= -2147483647.0) return -0x7FFFFFFF;
  return static_cast<std::int32_t>(std::round(v));
}

// Subrs INDEX of one Private DICT; CFF2 Private DICTs also give a vsindex.
struct PrivateValues {
  std::vector<Span> subrs;
  std::optional<std::int32_t> seed;
  std::uint16_t vsindex = 0;
};

FontResult<PrivateValues> read_private(Bytes t, std::pair<std::int32_t, std::int32_t> size_offset, bool cff2) {
  PrivateValues out;
  const auto [size, offset] = size_offset;
  if (size == 0 || offset == 0) return out;
  if (size < 0 || offset < 0 || !fits(t, std::uint64_t(offset), std::uint64_t(size))) {
    return fail(K::InvalidTable, "CFF: Private dictionary out of range");
  }
  const Bytes dict = t.subspan(offset, size);
  std::optional<std::int32_t> subrs_offset;
  auto walked = walk_dict(
      dict, [](std::uint8_t b) { return b < 27 || b == 31 || b == 255; }, "CFF: Private escaped op overflow",
      [&](const DictOp& d) -> FontResult<void> {
        if (d.op == 1219) {
          if (d.operands.empty()) return fail(K::InvalidArgument, "CFF: initialRandomSeed operand missing");
          out.seed = d.operands.back().integer;
        } else if (d.op == 19 && !d.operands.empty()) {
          subrs_offset = d.operands.back().integer;
        } else if (cff2 && d.op == 22 && !d.operands.empty()) {
          out.vsindex = static_cast<std::uint16_t>(std::clamp(d.operands.back().integer, 0, 0xFFFF));
        }
        return {};
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (subrs_offset && *subrs_offset > 0) {
    const std::uint64_t at = std::uint64_t(offset) + std::uint64_t(*subrs_offset);
    if (at >= t.size()) return fail(K::InvalidTable, "CFF: Private dictionary out of range");
    auto index = cff2 ? read_cff2_index(t, at) : read_index(t, at);
    if (!index) return std::unexpected(std::move(index.error()));
    out.subrs = std::move(index->objects);
  }
  return out;
}

FontResult<std::vector<std::uint16_t>> read_fd_select(Bytes t, std::uint32_t at, std::size_t glyphs) {
  const auto bad = [] { return fail(K::InvalidTable, "CFF: FDSelect out of range"); };
  glyphs = std::min<std::size_t>(glyphs, 0x10000);
  std::vector<std::uint16_t> fds;
  if (at >= t.size()) return bad();
  const std::uint8_t format = t[at];
  if (format == 0) {
    if (!fits(t, at + 1, glyphs)) return bad();
    fds.assign(t.begin() + at + 1, t.begin() + at + 1 + glyphs);
    return fds;
  }
  if (format != 3 && format != 4) return bad();
  const bool wide = format == 4;
  const std::size_t count_bytes = wide ? 4 : 2, first_bytes = wide ? 4 : 2, fd_bytes = wide ? 2 : 1;
  if (!fits(t, at + 1, count_bytes)) return bad();
  const std::uint64_t ranges = wide ? be32_at(t, at + 1) : be16_at(t, at + 1);
  const std::size_t record = first_bytes + fd_bytes;
  const std::size_t start = at + 1 + count_bytes;
  if (ranges == 0 || !fits(t, start, ranges * record + first_bytes)) return bad();
  auto first_of = [&](std::uint64_t r) -> std::uint64_t {
    const std::size_t o = start + r * record;
    return wide ? be32_at(t, o) : be16_at(t, o);
  };
  if (first_of(0) != 0) return bad();
  fds.assign(glyphs, 0);
  for (std::uint64_t r = 0; r < ranges; ++r) {
    const std::uint64_t from = first_of(r), to = first_of(r + 1);
    if (to < from) return bad();
    const std::size_t o = start + r * record + first_bytes;
    const std::uint16_t fd = wide ? be16_at(t, o) : t[o];
    for (std::uint64_t g = from; g < std::min<std::uint64_t>(to, glyphs); ++g) fds[g] = fd;
  }
  if (first_of(ranges) < glyphs) return bad();
  return fds;
}

// Font DICTs of a CID-keyed or CFF2 font: the Subrs (and CFF2 vsindex) of each.
FontResult<void> read_font_dicts(Bytes t, const TopDict& top, bool cff2, Programs& p,
                                 std::vector<std::uint16_t>* vsindexes) {
  auto fd_index = cff2 ? read_cff2_index(t, *top.fd_array_offset) : read_index(t, *top.fd_array_offset);
  if (!fd_index) return std::unexpected(std::move(fd_index.error()));
  if (fd_index->objects.size() > 0xFFFF) return fail(K::InvalidTable, "CFF: FDSelect out of range");
  for (const Span& s : fd_index->objects) {
    auto fd = parse_top_dict(t.subspan(s.offset, s.length), cff2);
    if (!fd) return std::unexpected(std::move(fd.error()));
    PrivateValues pv;
    if (fd->private_dict) {
      auto r = read_private(t, *fd->private_dict, cff2);
      if (!r) return std::unexpected(std::move(r.error()));
      pv = std::move(*r);
    }
    p.local_subrs.push_back(std::move(pv.subrs));
    if (vsindexes) vsindexes->push_back(pv.vsindex);
  }
  if (top.fd_select_offset) {
    auto fds = read_fd_select(t, *top.fd_select_offset, p.charstrings.size());
    if (!fds) return std::unexpected(std::move(fds.error()));
    p.fd_select = std::move(*fds);
  }
  return {};
}

const IndexTexts CFF_TEXTS{"CFF: INDEX count overflow",        "CFF: INDEX offSize missing",
                           "CFF: invalid INDEX offSize",       "CFF: INDEX offset overflow",
                           "CFF: INDEX offset underflow",      "CFF: INDEX offsets out of order",
                           "CFF: INDEX object overflow",       K::InvalidTrueTypeFont};
const IndexTexts CFF2_TEXTS{"CFF2: INDEX count overflow",       "CFF2: INDEX offSize missing",
                            "CFF2: invalid INDEX offSize",      "CFF2: INDEX offset overflow",
                            "CFF2: INDEX offset underflow",     "CFF2: INDEX offsets out of order",
                            "CFF2: INDEX object overflow",      K::InvalidTable};

}  // namespace

FontResult<Index> read_index(Bytes table, std::size_t pos) { return read_any_index(table, pos, 2, CFF_TEXTS); }
FontResult<Index> read_cff2_index(Bytes table, std::size_t pos) { return read_any_index(table, pos, 4, CFF2_TEXTS); }

FontResult<DictNumber> read_dict_number(Bytes d, std::size_t pos) {
  if (pos >= d.size()) return fail(K::InvalidTrueTypeFont, "CFF: dict number overflow");
  const std::uint8_t b0 = d[pos];
  auto integer = [&](std::int32_t v, std::size_t len) {
    return DictNumber{v, static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 16), pos + len};
  };
  if (b0 == 28) {
    if (!fits(d, pos + 1, 2)) return fail(K::InvalidTrueTypeFont, "CFF: shortint overflow");
    const std::int16_t v = be16s_at(d, pos + 1);
    DictNumber n = integer(v, 3);
    if (v == -32768) n.fixed = -0x7FFFFFFF;
    return n;
  }
  if (b0 == 29) {
    if (!fits(d, pos + 1, 4)) return fail(K::InvalidTrueTypeFont, "CFF: longint overflow");
    const auto v = static_cast<std::int32_t>(be32_at(d, pos + 1));
    DictNumber n = integer(v, 5);
    if (v >= 32768) n.fixed = 0x7FFFFFFF;
    if (v <= -32768) n.fixed = -0x7FFFFFFF;
    return n;
  }
  if (b0 == 30) {
    std::string text;
    for (std::size_t p = pos + 1; p < d.size(); ++p) {
      for (int shift : {4, 0}) {
        const int nib = (d[p] >> shift) & 0xF;
        if (nib == 0xF) {
          const std::int32_t fixed = real_to_fixed(text);
          return DictNumber{fixed >> 16, fixed, p + 1};
        }
        static constexpr const char* PIECES[] = {"0", "1", "2", "3", "4", "5",  "6", "7",
                                                 "8", "9", ".", "E", "E-", "", "-"};
        text += PIECES[nib];
      }
    }
    return DictNumber{0, 0, d.size()};
  }
  if (b0 == 255) {
    if (!fits(d, pos + 1, 4)) return fail(K::InvalidTrueTypeFont, "CFF: fixed number overflow");
    const auto v = static_cast<std::int32_t>(be32_at(d, pos + 1));
    return DictNumber{v >> 16, v, pos + 5};
  }
  if (b0 == 27 || (b0 >= 32 && b0 <= 246)) return integer(b0 - 139, 1);
  if (b0 >= 247 && b0 <= 250) {
    if (pos + 1 >= d.size()) return fail(K::InvalidTable, "CFF: positive number overflow");
    return integer((b0 - 247) * 256 + d[pos + 1] + 108, 2);
  }
  if (b0 >= 251 && b0 <= 254) {
    if (pos + 1 >= d.size()) return fail(K::InvalidTable, "CFF: negative number overflow");
    return integer(-(b0 - 251) * 256 - d[pos + 1] - 108, 2);
  }
  return fail(K::InvalidTable, "CFF: invalid DICT number");
}

FontResult<TopDict> parse_top_dict(Bytes dict, bool cff2) {
  TopDict top;
  const auto is_operator = [cff2](std::uint8_t b) { return b < 22 || (cff2 && b <= 24); };
  auto walked = walk_dict(dict, is_operator, "CFF: escaped dict op overflow", [&](const DictOp& d) -> FontResult<void> {
    const auto& ops = d.operands;
    const auto last = [&] { return ops.back().integer; };
    const auto sid = [&]() -> std::optional<std::uint16_t> {
      if (ops.empty() || static_cast<std::uint32_t>(last()) >= 65536) return std::nullopt;
      return static_cast<std::uint16_t>(last());
    };
    const auto offset = [&]() -> std::optional<std::uint32_t> {
      if (ops.empty() || last() < 0) return std::nullopt;
      return static_cast<std::uint32_t>(last());
    };
    bool known = true;
    switch (d.op) {
      case 0: top.version = sid(); break;
      case 1: top.notice = sid(); break;
      case 2: top.full_name = sid(); break;
      case 3: top.family_name = sid(); break;
      case 4: top.weight = sid(); break;
      case 1201: top.is_fixed_pitch = !ops.empty() && last() != 0; break;
      case 1202: top.italic_angle = ops.empty() ? 0 : ops.back().fixed; break;
      case 1203:
        top.underline_position = static_cast<std::int16_t>(ops.empty() ? 0 : std::clamp(last(), -32768, 32767));
        break;
      case 1204: top.underline_thickness = static_cast<std::uint16_t>(ops.empty() ? 0 : std::clamp(last(), 0, 65535)); break;
      case 1230:
        if (ops.size() < 3) return fail(K::InvalidArgument, "CFF: ROS operands missing");
        top.registry = static_cast<std::uint32_t>(ops[0].integer) < 65536
                           ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(ops[0].integer)) : std::nullopt;
        top.ordering = static_cast<std::uint32_t>(ops[1].integer) < 65536
                           ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(ops[1].integer)) : std::nullopt;
        top.ros_supplement = ops[2].integer;
        top.is_cid = true;
        break;
      case 15:
        if (ops.empty()) return fail(K::InvalidArgument, "CFF: charset operand missing");
        if (auto o = offset()) top.charset_offset = o;
        known = false;
        break;
      case 17:
        if (ops.empty()) return fail(K::InvalidArgument, "CFF: CharStrings operand missing");
        if (auto o = offset()) top.charstrings_offset = o;
        known = false;
        break;
      case 18:
        if (ops.size() < 2) return std::unexpected(FontError(K::CffDictStackUnderflow));
        if (ops[0].integer < 0) return fail(K::InvalidFileFormat, "CFF: Private size is negative");
        if (ops[1].integer < 0) return fail(K::InvalidFileFormat, "CFF: Private offset is negative");
        top.private_dict = {ops[0].integer, ops[1].integer};
        break;
      case 1236: top.fd_array_offset = offset(); break;
      case 1237: top.fd_select_offset = offset(); break;
      case 24:
        top.vstore_offset = offset();
        break;
      default:
        known = false;
        if (!ops.empty()) top.has_entries = true;
    }
    if (known) top.has_entries = true;
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return top;
}

std::optional<std::string> sid_string(std::uint32_t sid, Bytes table, std::span<const Span> strings) {
  if (sid == 0xFFFF) return std::nullopt;
  if (sid < STANDARD_STRINGS.size()) return std::string(STANDARD_STRINGS[sid]);
  const std::uint32_t i = sid - STANDARD_STRINGS.size();
  if (i >= strings.size()) return std::nullopt;
  const Bytes s = table.subspan(strings[i].offset, strings[i].length);
  if (!is_valid_utf8(s)) return std::nullopt;
  return std::string(s.begin(), s.end());
}

Type1FontInfo TopDict::font_info(Bytes table, std::span<const Span> strings) const {
  auto text = [&](const std::optional<std::uint16_t>& s) -> std::optional<std::string> {
    return s ? sid_string(*s, table, strings) : std::nullopt;
  };
  Type1FontInfo info;
  info.version = text(version);
  info.notice = text(notice);
  info.full_name = text(full_name);
  info.family_name = text(family_name).value_or("");
  info.weight = text(weight).value_or("");
  info.italic_angle = italic_angle;
  info.underline_position = underline_position;
  info.underline_thickness = underline_thickness;
  info.is_fixed_pitch = is_fixed_pitch;
  return info;
}

FontResult<std::optional<CffCidInfo>> cid_info(const TopDict& top, Bytes t, std::span<const Span> strings,
                                               std::size_t glyph_count) {
  if (!top.registry || !top.ordering || *top.registry == 0xFFFF) return std::optional<CffCidInfo>();
  CffCidInfo info;
  info.registry = sid_string(*top.registry, t, strings);
  info.ordering = sid_string(*top.ordering, t, strings);
  info.supplement = top.is_cid ? top.ros_supplement : 0;
  if (glyph_count == 0) return std::optional<CffCidInfo>(std::move(info));
  info.cids.push_back(0);
  if (glyph_count == 1) return std::optional<CffCidInfo>(std::move(info));
  if (!top.charset_offset) return fail(K::InvalidFileFormat, "CFF: CID charset missing");
  const std::uint32_t at = *top.charset_offset;
  if (at <= 2) return fail(K::InvalidFileFormat, "CFF: predefined charset cannot supply CID mapping");
  if (at >= t.size()) return fail(K::InvalidTable, "CFF: charset format missing");
  const std::uint8_t format = t[at];
  if (format > 2) return fail(K::InvalidFileFormat, "CFF: unsupported charset format");
  std::size_t p = at + 1;
  if (format == 0) {
    while (info.cids.size() < glyph_count) {
      if (!fits(t, p, 2)) return fail(K::InvalidTable, "CFF: charset format 0 CID overflow");
      info.cids.push_back(be16_at(t, p));
      p += 2;
    }
  } else {
    while (info.cids.size() < glyph_count) {
      if (!fits(t, p, 2)) {
        return fail(K::InvalidTable, format == 1 ? "CFF: charset format 1 first CID overflow"
                                                 : "CFF: charset format 2 first CID overflow");
      }
      const std::uint32_t first = be16_at(t, p);
      p += 2;
      std::uint32_t left = 0;
      if (format == 1) {
        if (p >= t.size()) return fail(K::UnknownFileFormat, "CFF: charset format 1 range overflow");
        left = t[p++];
      } else {
        if (!fits(t, p, 2)) return fail(K::InvalidTable, "CFF: charset format 2 range overflow");
        left = be16_at(t, p);
        p += 2;
      }
      for (std::uint32_t k = 0; k <= left && info.cids.size() < glyph_count; ++k) {
        if (first + k > 65535) return fail(K::InvalidTable, "CFF: charset CID range overflow");
        info.cids.push_back(static_cast<std::uint16_t>(first + k));
      }
    }
  }
  return std::optional<CffCidInfo>(std::move(info));
}

FontResult<std::uint32_t> parse_cff_private_random_seed(Bytes t, const TopDict& top) {
  if (!top.private_dict || top.private_dict->first == 0 || top.private_dict->second == 0) return 0u;
  auto pv = read_private(t, *top.private_dict, false);
  if (!pv) return std::unexpected(std::move(pv.error()));
  if (!pv->seed || *pv->seed == 0) return 987654321u;
  return static_cast<std::uint32_t>(std::abs(std::int64_t{*pv->seed}));
}

std::uint32_t RandomState::next() {
  std::uint32_t old = value_.load(std::memory_order_relaxed);
  while (true) {
    std::uint32_t v = old;
    v ^= v << 13;
    v ^= v >> 17;
    v ^= v << 5;
    if (value_.compare_exchange_weak(old, v, std::memory_order_relaxed)) return old;
  }
}

}  // namespace cff

FontResult<CffTable> parse_cff(Bytes t) {
  using cff::fail;
  if (t.size() < 4) return fail(K::InvalidTable, "CFF: header too short");
  auto names = cff::read_index(t, t[2]);
  if (!names) return std::unexpected(std::move(names.error()));
  auto tops = cff::read_index(t, names->end);
  if (!tops) return std::unexpected(std::move(tops.error()));
  if (tops->objects.empty()) return fail(K::InvalidTrueTypeFont, "CFF: missing Top DICT");
  auto strings = cff::read_index(t, tops->end);
  if (!strings) return std::unexpected(std::move(strings.error()));
  auto gsubrs = cff::read_index(t, strings->end);
  if (!gsubrs) return std::unexpected(std::move(gsubrs.error()));
  const cff::Span first = tops->objects[0];
  auto top = cff::parse_top_dict(t.subspan(first.offset, first.length));
  if (!top) return std::unexpected(std::move(top.error()));
  if (!top->charstrings_offset) {
    return fail(top->has_entries ? K::InvalidTable : K::InvalidArgument, "CFF: missing CharStrings offset");
  }
  auto charstrings = cff::read_index(t, *top->charstrings_offset);
  if (!charstrings) return std::unexpected(std::move(charstrings.error()));

  CffTable out;
  out.programs.charstrings = std::move(charstrings->objects);
  out.programs.global_subrs = std::move(gsubrs->objects);
  out.strings = std::move(strings->objects);
  out.font_info = top->font_info(t, out.strings);
  auto cid = cff::cid_info(*top, t, out.strings, out.programs.charstrings.size());
  if (!cid) return std::unexpected(std::move(cid.error()));
  out.cid_info = std::move(*cid);
  auto seed = cff::parse_cff_private_random_seed(t, *top);
  if (!seed) return std::unexpected(std::move(seed.error()));
  out.initial_random_seed = *seed;
  out.random_state = cff::RandomState(*seed);

  if (top->is_cid && top->fd_array_offset) {
    if (auto r = cff::read_font_dicts(t, *top, false, out.programs, nullptr); !r) {
      return std::unexpected(std::move(r.error()));
    }
  } else if (top->private_dict) {
    auto pv = cff::read_private(t, *top->private_dict, false);
    if (!pv) return std::unexpected(std::move(pv.error()));
    out.programs.local_subrs.push_back(std::move(pv->subrs));
  }
  out.top = std::move(*top);
  return out;
}

FontResult<Cff2Table> parse_cff2(Bytes t, std::uint64_t axis_count) {
  using cff::fail;
  if (t.size() < 5) return fail(K::InvalidTable, "CFF2: header too short");
  if (t[0] != 2) return fail(K::UnknownFileFormat, "CFF2: unsupported major version");
  const std::size_t header = t[2];
  if (header < 5) return fail(K::UnknownFileFormat, "CFF2: invalid header size");
  const std::size_t top_length = be16_at(t, 3);
  if (header + top_length > t.size()) return fail(K::UnknownFileFormat, "CFF2: Top DICT truncated");
  auto top = cff::parse_top_dict(t.subspan(header, top_length), true);
  if (!top) return std::unexpected(std::move(top.error()));
  if (!top->charstrings_offset) return fail(K::InvalidTable, "CFF2: missing CharStrings offset");
  auto gsubrs = cff::read_cff2_index(t, header + top_length);
  if (!gsubrs) {
    FontError e = std::move(gsubrs.error());
    const std::string& s = e.text();
    if (e.kind() == K::InvalidTable &&
        (s == "CFF2: INDEX count overflow" || s == "CFF2: INDEX object overflow" || s == "CFF2: INDEX offsets out of order")) {
      return std::unexpected(FontError(K::UnknownFileFormat, s));
    }
    return std::unexpected(std::move(e));
  }
  auto charstrings = cff::read_cff2_index(t, *top->charstrings_offset);
  if (!charstrings) return std::unexpected(std::move(charstrings.error()));

  Cff2Table out;
  out.programs.charstrings = std::move(charstrings->objects);
  out.programs.global_subrs = std::move(gsubrs->objects);
  if (top->fd_array_offset) {
    if (auto r = cff::read_font_dicts(t, *top, true, out.programs, &out.font_dict_vsindex); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (top->vstore_offset && axis_count > 0) {
    // The store follows a 16-bit length.
    auto store = tt::ItemVariationStore::parse(t, std::size_t{*top->vstore_offset} + 2, axis_count);
    if (!store) return std::unexpected(std::move(store.error()));
    out.vstore = std::move(*store);
  }
  return out;
}

}  // namespace gastrel
