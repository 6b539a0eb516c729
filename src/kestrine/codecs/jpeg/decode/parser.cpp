/*
 * Walks a JPEG marker by marker and gathers its tables, frame geometry, metadata and scan ranges
 * into one JpegInfo, without decoding entropy data. The walk finds each marker and passes its
 * segment to a handler; the handlers share the info being built and the end of the current
 * segment. The frame header must come before the first scan. A first baseline scan that covers
 * every component ends the walk, while progressive and split baseline files are read on to the
 * EOI.
 */
#include "kestrine/codecs/jpeg/decode/parser.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "kestrine/codecs/byte_order.h"

namespace kestrine::codecs::jpeg {

namespace {

using Span = std::span<const std::uint8_t>;

// A handler's failure; located ones are wrapped with the marker's offset.
struct Failure {
  CodecError error;
  bool located = true;
};
template <class T = void>
using Step = std::expected<T, Failure>;

std::unexpected<Failure> fail(CodecError e) { return std::unexpected(Failure{std::move(e), true}); }
std::unexpected<Failure> plain(CodecError e) {
  return std::unexpected(Failure{std::move(e), false});
}
std::unexpected<Failure> bad(const char* m) { return fail(CodecError::malformed(m)); }

// No segment: fields are bounded by the data alone.
constexpr std::size_t NO_SEGMENT = SIZE_MAX;

// Checks that `k` bytes at `p` lie inside both the segment and the data. A
// field past the end of a segment that the data holds whole is malformed:
// reading on would take bytes the length field gave to what follows, and
// the header inspector, which steps by the lengths, would see another file.
Step<> need(Span d, std::size_t seg_end, std::size_t p, std::size_t k, const char* truncated,
            std::size_t minimum) {
  // Skipped when the segment runs past the data, so that a shortage is reported instead. With
  // seg_end 20, p 19 and k 2 in 100 bytes, 2 > 1 is malformed; std::min keeps the subtraction from
  // wrapping.
  if (seg_end <= d.size() && k > seg_end - std::min(p, seg_end))
    return bad("JPEG marker segment overruns its declared length");
  if (k > d.size() - std::min(p, d.size()))
    return fail(CodecError::need_more_data(truncated, minimum));
  return {};
}

Step<std::uint8_t> u8(Span d, std::size_t& p, std::size_t seg_end) {
  if (auto ok = need(d, seg_end, p, 1, "truncated JPEG byte field", p + 1); !ok)
    return std::unexpected(std::move(ok.error()));
  return d[p++];
}

Step<std::uint16_t> u16(Span d, std::size_t& p, std::size_t seg_end) {
  if (auto ok = need(d, seg_end, p, 2, "truncated JPEG 16-bit field", p + 2); !ok)
    return std::unexpected(std::move(ok.error()));
  const std::uint16_t v = be16(d.data() + p);
  p += 2;
  return v;
}

// Expands to several statements, so it needs a braced scope, and var must be new there. The
// enclosing function must return a Step.
#define TRY_ASSIGN(var, expr)                              \
  auto var##_r = (expr);                                   \
  if (!var##_r) return std::unexpected(var##_r.error());   \
  auto var = *var##_r

// The four-iterator std::equal also compares lengths, so a table with extra or missing values is
// not a match.
bool equals_standard(std::span<const std::uint8_t, 16> counts, Span values,
                 standard_huff_table::Kind k) {
  const auto& s = standard_huff_table::bits(k);
  return std::equal(counts.begin(), counts.end(), s.counts.begin()) &&
         std::equal(values.begin(), values.end(), s.values.begin(), s.values.end());
}

HuffHandle build_table(std::uint8_t tc, std::span<const std::uint8_t, 16> counts, Span values) {
  using namespace standard_huff_table;
  if (tc == 0) {
    if (equals_standard(counts, values, DC_LUMA)) return get(DC_LUMA);
    if (equals_standard(counts, values, DC_CHROMA)) return get(DC_CHROMA);
  } else if (tc == 1) {
    if (equals_standard(counts, values, AC_LUMA)) return get(AC_LUMA);
    if (equals_standard(counts, values, AC_CHROMA)) return get(AC_CHROMA);
  }
  return HuffTable::build(counts, values);
}

// Good for one run, since run moves info_ out at the end. Scan and entropy positions in info_ are
// offsets into d_.
class Parser {
 public:
  explicit Parser(Span d) : d_(d) {}

  CodecResult<JpegInfo> run();

 private:
  enum class Next { Continue, Done };

  // Each handler starts with p just after the segment's length field. Where it leaves p matters
  // only if that is past seg_end_, as when sos skips the entropy data.
  Step<Next> frame_header(std::size_t& p, bool progressive);
  Step<Next> tables(std::size_t& p, bool dht);
  Step<Next> dri(std::size_t& p);
  Step<Next> metadata(std::size_t& p, std::uint8_t code, std::uint16_t len);
  Step<Next> sos(std::size_t& p);

  Span d_;
  JpegInfo info_;
  bool frame_ = false;
  bool split_baseline_ = false;  // a baseline frame coded in several scans
  std::size_t marker_ff_ = 0;  // the 0xFF of the marker being handled
  std::size_t seg_end_ = NO_SEGMENT;  // where the segment being handled ends
};

Step<Parser::Next> Parser::frame_header(std::size_t& p, bool progressive) {
  info_.progressive = progressive;
  TRY_ASSIGN(precision, u8(d_, p, seg_end_));
  if (precision != 8) return bad("unsupported JPEG sample precision");
  TRY_ASSIGN(height, u16(d_, p, seg_end_));
  TRY_ASSIGN(width, u16(d_, p, seg_end_));
  if (width == 0 || height == 0) return bad("JPEG frame dimensions must be nonzero");
  TRY_ASSIGN(nf, u8(d_, p, seg_end_));
  if (nf != 1 && nf != 3 && nf != 4) return bad("unsupported JPEG component count");
  info_.width = width;
  info_.height = height;
  info_.component_count = nf;
  for (int i = 0; i < nf; ++i) {
    TRY_ASSIGN(id, u8(d_, p, seg_end_));
    TRY_ASSIGN(sampling, u8(d_, p, seg_end_));
    const std::uint8_t h = sampling >> 4, v = sampling & 15;
    // The first test bounds h: 0x22 gives h 2 and v 2, 0x51 fails as h would be 5, and 0x15 fails
    // on v.
    if (sampling > 0x4F || h == 0 || v == 0 || v > 4) return bad("invalid JPEG sampling factor");
    TRY_ASSIGN(tq, u8(d_, p, seg_end_));
    if (tq > 3) return bad("invalid JPEG quantization table selector");
    info_.components.push_back({id, h, v, tq});
    info_.max_h = std::max(info_.max_h, h);
    info_.max_v = std::max(info_.max_v, v);
  }
  return Next::Continue;
}

// DQT and DHT: tables follow each other up to the segment's end.
Step<Parser::Next> Parser::tables(std::size_t& p, bool dht) {
  while (p < seg_end_) {
    TRY_ASSIGN(head, u8(d_, p, seg_end_));
    const std::uint8_t id = head & 15;
    if (!dht) {
      if (id > 3) return bad("invalid JPEG quantization table id");
      QuantTable q{};
      for (int k = 0; k < 64; ++k) {
        // A nonzero high nibble means 16-bit entries. They are stored in the order read, and a
        // later table with the same id replaces this one.
        if (head <= 0x0F) {
          TRY_ASSIGN(v, u8(d_, p, seg_end_));
          q[k] = v;
        } else {
          TRY_ASSIGN(v, u16(d_, p, seg_end_));
          q[k] = v;
        }
      }
      info_.quant_tables[id] = q;
      continue;
    }
    if (id > 3) return bad("invalid JPEG Huffman table id");
    std::array<std::uint8_t, 16> counts{};
    std::size_t total = 0;
    for (auto& c : counts) {
      TRY_ASSIGN(v, u8(d_, p, seg_end_));
      c = v;
      total += v;
    }
    // The counts sum to at most 16 * 255 = 4080. On a shortage the error asks for one byte more
    // than the input has.
    if (auto ok = need(d_, seg_end_, p, total, "truncated JPEG byte", d_.size() + 1); !ok)
      return std::unexpected(std::move(ok.error()));
    const Span values = d_.subspan(p, total);
    p += total;
    (head >> 4 == 0 ? info_.dc_tables : info_.ac_tables)[id] = build_table(head >> 4, counts, values);
  }
  return Next::Continue;
}

Step<Parser::Next> Parser::dri(std::size_t& p) {
  TRY_ASSIGN(interval, u16(d_, p, seg_end_));
  info_.restart_interval = interval;
  return Next::Continue;
}

Step<Parser::Next> Parser::metadata(std::size_t& p, std::uint8_t code, std::uint16_t len) {
  const std::size_t n = len - 2u;
  if (n > d_.size() - p) {
    if (code == 0xEE)
      return plain(CodecError::need_more_data("truncated JPEG APP14 payload", p + n));
    return fail(CodecError::need_more_data("truncated JPEG metadata marker payload", p + n));
  }
  const Span payload = d_.subspan(p, n);
  info_.segments.push_back({Bytes{code}, Bytes(payload.begin(), payload.end())});
  // A len of 14 leaves 12 payload bytes, just enough for payload[11], and is tested first so that
  // memcmp has its five bytes.
  if (code == 0xEE && len >= 14 && std::memcmp(payload.data(), "Adobe", 5) == 0)
    info_.adobe_transform = payload[11];
  p += n;
  return Next::Continue;
}

Step<Parser::Next> Parser::sos(std::size_t& p) {
  TRY_ASSIGN(ns, u8(d_, p, seg_end_));
  if (ns == 0) return bad("JPEG scan has no components");
  ScanInfo scan;
  for (int i = 0; i < ns; ++i) {
    TRY_ASSIGN(id, u8(d_, p, seg_end_));
    TRY_ASSIGN(sel, u8(d_, p, seg_end_));
    auto it = std::find_if(info_.components.begin(), info_.components.end(),
                           [&](const JpegComponent& c) { return c.id == id; });
    if (it == info_.components.end()) return bad("JPEG scan references an unknown component");
    // The high nibble picks the DC table and the low one the AC table, both 0..3: 0x31 is DC 3 and
    // AC 1, while 0x40 fails.
    if (sel > 0x3F || (sel & 15) > 3) return bad("invalid JPEG scan Huffman table selector");
    scan.components.push_back({static_cast<std::uint8_t>(it - info_.components.begin()),
                               static_cast<std::uint8_t>(sel >> 4),
                               static_cast<std::uint8_t>(sel & 15)});
  }
  TRY_ASSIGN(ss, u8(d_, p, seg_end_));
  TRY_ASSIGN(se, u8(d_, p, seg_end_));
  TRY_ASSIGN(a, u8(d_, p, seg_end_));
  scan.ss = ss;
  scan.se = se;
  scan.ah = a >> 4;
  scan.al = a & 15;
  // Copied because a DRI between scans changes the interval for later ones only.
  scan.restart_interval = info_.restart_interval;
  // The entropy-coded data follows the whole header segment.
  if (seg_end_ > d_.size())
    return fail(CodecError::need_more_data("JPEG marker stream ended unexpectedly", d_.size() + 1));
  p = seg_end_;
  scan.data_start = p;

  bool restart_seen = false;
  std::size_t q = p;
  std::size_t data_end = d_.size();
  // Finds the first marker that is neither a stuffed FF 00 nor a restart marker. In 12 FF 00 FF D3
  // 34 FF D9 both pairs are stepped over and data_end is p + 6, with restart_seen set.
  while (q < d_.size()) {
    if (d_[q] != 0xFF) {
      ++q;
      continue;
    }
    // A lone FF at the end stays in the range, as data_end is still the data's size.
    if (q + 1 >= d_.size()) break;
    const std::uint8_t next = d_[q + 1];
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      restart_seen |= next != 0x00;
      q += 2;
      continue;
    }
    data_end = q;
    break;
  }
  scan.data_end = data_end;
  info_.has_restart_markers |= restart_seen;

  if (info_.scans.empty()) {
    info_.frame_scan = scan.components;
    // A baseline frame whose first scan leaves components out brings them
    // in later scans: those are read on to the EOI like progressive ones.
    std::array<bool, 4> covered{};
    // Counts distinct components: one named twice in the scan still counts once.
    for (const ScanComponent& c : scan.components) covered[c.index] = true;
    split_baseline_ = !info_.progressive &&
                      std::count(covered.begin(), covered.end(), true) < info_.component_count;
  }
  if (info_.progressive || split_baseline_) {
    // The scan keeps the tables in force here, since a DHT before a later scan may replace them.
    scan.dc_tables = info_.dc_tables;
    scan.ac_tables = info_.ac_tables;
    info_.scans.push_back(std::move(scan));
    // The walk resumes at the marker that ended the entropy data; if none was found, its loop ends
    // and asks for more bytes.
    p = data_end;
    return Next::Continue;
  }
  info_.entropy_start = scan.data_start;
  // When this shortcut does not apply, find_eoi searches from the scan's start, so entropy_end may
  // lie beyond scan.data_end if another marker comes before the EOI.
  const bool eoi_here = data_end + 1 < d_.size() && d_[data_end] == 0xFF && d_[data_end + 1] == 0xD9;
  info_.scans.push_back(std::move(scan));
  if (eoi_here && !restart_seen) {
    info_.entropy_end = data_end;
  } else {
    auto eoi = find_eoi(d_, info_.entropy_start);
    if (!eoi) return fail(std::move(eoi.error()));
    info_.entropy_end = *eoi;
  }
  return Next::Done;
}

CodecResult<JpegInfo> Parser::run() {
  if (d_.size() < 2) return std::unexpected(CodecError::need_more_data("truncated JPEG 16-bit field", 2));
  if (d_[0] != 0xFF || d_[1] != 0xD8)
    return std::unexpected(CodecError::malformed("invalid JPEG SOI marker"));

  std::size_t p = 2;
  std::size_t marker = p;
  std::string_view label = "jpeg_marker";
  auto handle = [&](std::uint8_t code) -> Step<Next> {
    std::size_t q = p;  // just after the marker code
    // Reads the length field and hands the segment to `body`. Every segment
    // occupies exactly its declared length, as the header inspector steps:
    // the walk resumes at its end (a scan's, past its entropy data) and no
    // field is read beyond it. A length below 2 makes an empty segment: the
    // marker and its field.
    auto segment = [&](std::string_view l, auto body) -> Step<Next> {
      label = l;
      TRY_ASSIGN(len, u16(d_, q, NO_SEGMENT));
      if (len < 2) {
        p = q;
        return Next::Continue;
      }
      // The length counts its own two bytes: with q at 6 and len 17 the segment ends at 21. The
      // end may lie past the data.
      seg_end_ = q + (len - 2u);
      auto r = body(len);
      // q is ahead only after a scan; otherwise this skips bytes the body left unread. A p past
      // the data ends the loop below, which then asks for more.
      p = std::max(q, seg_end_);
      seg_end_ = NO_SEGMENT;
      return r;
    };
    switch (code) {
      case 0xC0:
      case 0xC2:
        if (frame_) return plain(CodecError::malformed("duplicate JPEG frame header"));
        return segment("jpeg_sof", [&](std::uint16_t) {
          frame_ = true;
          return frame_header(q, code == 0xC2);
        });
      case 0xC4:
      case 0xDB:
        return segment(code == 0xC4 ? "jpeg_dht" : "jpeg_dqt",
                       [&](std::uint16_t) { return tables(q, code == 0xC4); });
      case 0xDD: return segment("jpeg_dri", [&](std::uint16_t) { return dri(q); });
      case 0xDA:
        if (!frame_) return plain(CodecError::malformed("JPEG scan precedes the frame header"));
        return segment("jpeg_sos", [&](std::uint16_t) { return sos(q); });
      case 0xD9:
        if (info_.scans.empty()) return plain(CodecError::malformed("JPEG contains no scan"));
        // Only progressive and split baseline files get here; the range runs from the first scan's
        // data to the EOI and so includes any segments between scans.
        info_.entropy_start = info_.scans.front().data_start;
        info_.entropy_end = marker_ff_;
        return Next::Done;
      case 0x01: return plain(CodecError::malformed("unexpected JPEG TEM marker"));
      default: break;
    }
    if (is_standalone_marker(code)) return Next::Continue;
    if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE)
      return segment(code == 0xEE ? "jpeg_app14" : "jpeg_metadata",
                     [&](std::uint16_t len) { return metadata(q, code, len); });
    // Skipped whole. Frame headers other than C0 and C2 also end here, so a scan after one fails
    // for want of a frame.
    return segment("jpeg_segment", [](std::uint16_t) -> Step<Next> { return Next::Continue; });
  };

  while (p < d_.size()) {
    // Located errors carry this offset, where the search began; marker_ff_ holds the FF itself,
    // which is further on when other bytes come first.
    marker = p;
    label = "jpeg_marker";
    while (p < d_.size() && d_[p] != 0xFF) ++p;
    if (p >= d_.size()) break;
    marker_ff_ = p;
    if (p + 1 >= d_.size())
      return std::unexpected(CodecError::at(
          CodecError::need_more_data("truncated JPEG marker code", p + 2), marker, "jpeg_marker"));
    const std::uint8_t code = d_[p + 1];
    // Moving one byte copes with a run of FF fill bytes: in FF FF C4 the second FF is tried next
    // and finds C4.
    if (code == 0x00 || code == 0xFF) {
      p += 1;
      continue;
    }
    p += 2;
    auto r = handle(code);
    if (!r) {
      if (!r.error().located) return std::unexpected(std::move(r.error().error));
      return std::unexpected(CodecError::at(std::move(r.error().error), marker, label));
    }
    if (*r == Next::Done) return std::move(info_);
  }
  // Reached without a Done, so even a progressive file with complete scans is refused if its EOI
  // is absent.
  return std::unexpected(CodecError::at(
      CodecError::need_more_data("JPEG marker stream ended unexpectedly", d_.size() + 1), marker,
      "jpeg_marker"));
}

}  // namespace

// Returns the offset of the first FF D9 at or after start, with no regard to segment lengths.
// Running out of data counts as malformed here, not as a call for more bytes.
CodecResult<std::size_t> find_eoi(Span data, std::size_t start) {
  for (std::size_t p = start; p + 1 < data.size(); ++p)
    if (data[p] == 0xFF && data[p + 1] == 0xD9) return p;
  return std::unexpected(CodecError::malformed("JPEG entropy stream has no EOI marker"));
}

CodecResult<JpegInfo> parse_jpeg(Span data) { return Parser(data).run(); }

}  // namespace kestrine::codecs::jpeg
