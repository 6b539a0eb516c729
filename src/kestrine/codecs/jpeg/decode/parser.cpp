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

Step<std::uint8_t> u8(Span d, std::size_t& p) {
  if (p >= d.size()) return fail(CodecError::need_more_data("truncated JPEG byte field", p + 1));
  return d[p++];
}

Step<std::uint16_t> u16(Span d, std::size_t& p) {
  if (d.size() < 2 || p > d.size() - 2)
    return fail(CodecError::need_more_data("truncated JPEG 16-bit field", p + 2));
  const std::uint16_t v = be16(d.data() + p);
  p += 2;
  return v;
}

#define TRY_ASSIGN(var, expr)                              \
  auto var##_r = (expr);                                   \
  if (!var##_r) return std::unexpected(var##_r.error());   \
  auto var = *var##_r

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

class Parser {
 public:
  explicit Parser(Span d) : d_(d) {}

  CodecResult<JpegInfo> run();

 private:
  enum class Next { Continue, Done };

  Step<Next> frame_header(std::size_t& p, bool progressive);
  Step<Next> tables(std::size_t& p, std::size_t seg_end, bool dht);
  Step<Next> dri(std::size_t marker, std::size_t& p);
  Step<Next> metadata(std::size_t& p, std::uint8_t code, std::uint16_t len);
  Step<Next> sos(std::size_t& p);

  Span d_;
  JpegInfo info_;
  bool frame_ = false;
  bool split_baseline_ = false;  // a baseline frame coded in several scans
  std::size_t marker_ff_ = 0;  // the 0xFF of the marker being handled
};

Step<Parser::Next> Parser::frame_header(std::size_t& p, bool progressive) {
  info_.progressive = progressive;
  TRY_ASSIGN(precision, u8(d_, p));
  if (precision != 8) return bad("unsupported JPEG sample precision");
  TRY_ASSIGN(height, u16(d_, p));
  TRY_ASSIGN(width, u16(d_, p));
  if (width == 0 || height == 0) return bad("JPEG frame dimensions must be nonzero");
  TRY_ASSIGN(nf, u8(d_, p));
  if (nf != 1 && nf != 3 && nf != 4) return bad("unsupported JPEG component count");
  info_.width = width;
  info_.height = height;
  info_.component_count = nf;
  for (int i = 0; i < nf; ++i) {
    TRY_ASSIGN(id, u8(d_, p));
    TRY_ASSIGN(sampling, u8(d_, p));
    const std::uint8_t h = sampling >> 4, v = sampling & 15;
    if (sampling > 0x4F || h == 0 || v == 0 || v > 4) return bad("invalid JPEG sampling factor");
    TRY_ASSIGN(tq, u8(d_, p));
    if (tq > 3) return bad("invalid JPEG quantization table selector");
    info_.components.push_back({id, h, v, tq});
    info_.max_h = std::max(info_.max_h, h);
    info_.max_v = std::max(info_.max_v, v);
  }
  return Next::Continue;
}

// DQT and DHT: tables are read against the end of the data; the walk
// resumes where the last table ended.
Step<Parser::Next> Parser::tables(std::size_t& p, std::size_t seg_end, bool dht) {
  while (p < seg_end) {
    TRY_ASSIGN(head, u8(d_, p));
    const std::uint8_t id = head & 15;
    if (!dht) {
      if (id > 3) return bad("invalid JPEG quantization table id");
      QuantTable q{};
      for (int k = 0; k < 64; ++k) {
        if (head <= 0x0F) {
          TRY_ASSIGN(v, u8(d_, p));
          q[k] = v;
        } else {
          TRY_ASSIGN(v, u16(d_, p));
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
      TRY_ASSIGN(v, u8(d_, p));
      c = v;
      total += v;
    }
    if (total > d_.size() - p)
      return fail(CodecError::need_more_data("truncated JPEG byte", d_.size() + 1));
    const Span values = d_.subspan(p, total);
    p += total;
    (head >> 4 == 0 ? info_.dc_tables : info_.ac_tables)[id] = build_table(head >> 4, counts, values);
  }
  return Next::Continue;
}

Step<Parser::Next> Parser::dri(std::size_t marker, std::size_t& p) {
  TRY_ASSIGN(interval, u16(d_, p));
  info_.restart_interval = interval;
  p = marker + 6;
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
  if (code == 0xEE && len >= 14 && std::memcmp(payload.data(), "Adobe", 5) == 0)
    info_.adobe_transform = payload[11];
  p += n;
  return Next::Continue;
}

Step<Parser::Next> Parser::sos(std::size_t& p) {
  TRY_ASSIGN(ns, u8(d_, p));
  if (ns == 0) return bad("JPEG scan has no components");
  ScanInfo scan;
  for (int i = 0; i < ns; ++i) {
    TRY_ASSIGN(id, u8(d_, p));
    TRY_ASSIGN(sel, u8(d_, p));
    auto it = std::find_if(info_.components.begin(), info_.components.end(),
                           [&](const JpegComponent& c) { return c.id == id; });
    if (it == info_.components.end()) return bad("JPEG scan references an unknown component");
    if (sel > 0x3F || (sel & 15) > 3) return bad("invalid JPEG scan Huffman table selector");
    scan.components.push_back({static_cast<std::uint8_t>(it - info_.components.begin()),
                               static_cast<std::uint8_t>(sel >> 4),
                               static_cast<std::uint8_t>(sel & 15)});
  }
  TRY_ASSIGN(ss, u8(d_, p));
  TRY_ASSIGN(se, u8(d_, p));
  TRY_ASSIGN(a, u8(d_, p));
  scan.ss = ss;
  scan.se = se;
  scan.ah = a >> 4;
  scan.al = a & 15;
  scan.restart_interval = info_.restart_interval;
  scan.data_start = p;

  bool restart_seen = false;
  std::size_t q = p;
  std::size_t data_end = d_.size();
  while (q < d_.size()) {
    if (d_[q] != 0xFF) {
      ++q;
      continue;
    }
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
    for (const ScanComponent& c : scan.components) covered[c.index] = true;
    split_baseline_ = !info_.progressive &&
                      std::count(covered.begin(), covered.end(), true) < info_.component_count;
  }
  if (info_.progressive || split_baseline_) {
    scan.dc_tables = info_.dc_tables;
    scan.ac_tables = info_.ac_tables;
    info_.scans.push_back(std::move(scan));
    p = data_end;
    return Next::Continue;
  }
  info_.entropy_start = scan.data_start;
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
    auto length_step = [&](std::string_view l) -> Step<std::uint16_t> {
      label = l;
      return u16(d_, q);
    };
    // A length below 2 makes an empty segment: the marker and its field.
    auto empty = [&](std::uint16_t len) {
      if (len >= 2) return false;
      p = q;
      return true;
    };
    switch (code) {
      case 0xC0:
      case 0xC2: {
        if (frame_) return plain(CodecError::malformed("duplicate JPEG frame header"));
        TRY_ASSIGN(len, length_step("jpeg_sof"));
        if (empty(len)) return Next::Continue;
        frame_ = true;
        auto r = frame_header(q, code == 0xC2);
        p = q;
        return r;
      }
      case 0xC4:
      case 0xDB: {
        const bool dht = code == 0xC4;
        TRY_ASSIGN(len, length_step(dht ? "jpeg_dht" : "jpeg_dqt"));
        if (empty(len)) return Next::Continue;
        auto r = tables(q, q + (len - 2u), dht);
        p = q;
        return r;
      }
      case 0xDD: {
        TRY_ASSIGN(len, length_step("jpeg_dri"));
        if (empty(len)) return Next::Continue;
        auto r = dri(marker_ff_, q);
        p = q;
        return r;
      }
      case 0xDA: {
        if (!frame_) return plain(CodecError::malformed("JPEG scan precedes the frame header"));
        TRY_ASSIGN(len, length_step("jpeg_sos"));
        if (empty(len)) return Next::Continue;
        auto r = sos(q);
        p = q;
        return r;
      }
      case 0xD9:
        if (info_.scans.empty()) return plain(CodecError::malformed("JPEG contains no scan"));
        info_.entropy_start = info_.scans.front().data_start;
        info_.entropy_end = marker_ff_;
        return Next::Done;
      case 0x01: return plain(CodecError::malformed("unexpected JPEG TEM marker"));
      default: break;
    }
    if (code >= 0xD0 && code <= 0xD7) return Next::Continue;
    if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE) {
      TRY_ASSIGN(len, length_step(code == 0xEE ? "jpeg_app14" : "jpeg_metadata"));
      if (empty(len)) return Next::Continue;
      auto r = metadata(q, code, len);
      p = q;
      return r;
    }
    TRY_ASSIGN(len, length_step("jpeg_segment"));
    if (empty(len)) return Next::Continue;
    p = q + (len - 2u);
    return Next::Continue;
  };

  while (p < d_.size()) {
    marker = p;
    label = "jpeg_marker";
    while (p < d_.size() && d_[p] != 0xFF) ++p;
    if (p >= d_.size()) break;
    marker_ff_ = p;
    if (p + 1 >= d_.size())
      return std::unexpected(CodecError::at(
          CodecError::need_more_data("truncated JPEG marker code", p + 2), marker, "jpeg_marker"));
    const std::uint8_t code = d_[p + 1];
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
  return std::unexpected(CodecError::at(
      CodecError::need_more_data("JPEG marker stream ended unexpectedly", d_.size() + 1), marker,
      "jpeg_marker"));
}

}  // namespace

CodecResult<std::size_t> find_eoi(Span data, std::size_t start) {
  for (std::size_t p = start; p + 1 < data.size(); ++p)
    if (data[p] == 0xFF && data[p + 1] == 0xD9) return p;
  return std::unexpected(CodecError::malformed("JPEG entropy stream has no EOI marker"));
}

CodecResult<JpegInfo> parse_jpeg(Span data) { return Parser(data).run(); }

}  // namespace kestrine::codecs::jpeg
