#include <algorithm>

#include "common/alloc.h"
#include "common/checked.h"
#include "kestrine/codecs/jpeg/decode.h"
#include "kestrine/codecs/jpeg/decode/frame.h"
#include "kestrine/codecs/jpeg/decode/idct.h"
#include "kestrine/codecs/jpeg/decode/smoothing.h"

namespace kestrine::codecs::jpeg {

namespace {

using idct_detail::sat;

// Coefficients of one component, 64 per block in zig-zag order.
struct Coefficients {
  std::vector<std::int32_t> data;
  std::uint32_t blocks_x = 0;
  std::int32_t* block(std::uint32_t bx, std::uint32_t by) {
    return data.data() + (std::size_t{by} * blocks_x + bx) * 64;
  }
};

CodecError malformed(const char* m) { return CodecError::malformed(m); }

std::int32_t shifted(std::int32_t v, std::uint8_t al) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << (al & 31));
}

struct ScanState {
  const ScanInfo* scan = nullptr;
  std::array<std::int32_t, 4> pred{};
  std::uint32_t eobrun = 0;
};

CodecResult<void> dc_first(BitReader& r, const HuffTable* t, ScanState& st, std::int32_t& pred,
                           std::int32_t* c) {
  if (!t) return std::unexpected(malformed("missing progressive JPEG DC Huffman table"));
  const std::int32_t s = r.symbol(*t);
  if (s < 0) return std::unexpected(huffman_error(s));
  if (s >= 16) return std::unexpected(malformed("invalid progressive JPEG DC coefficient category"));
  if (s > 0) pred = sat(std::int64_t{pred} + extend(r.get(s), s));
  c[0] = shifted(pred, st.scan->al);
  return {};
}

void dc_refine(BitReader& r, const ScanState& st, std::int32_t* c) {
  if (r.get(1)) c[0] = static_cast<std::int32_t>(static_cast<std::uint32_t>(c[0]) | (1u << (st.scan->al & 31)));
}

CodecResult<void> ac_first(BitReader& r, const HuffTable* t, ScanState& st, std::int32_t* c) {
  if (!t) return std::unexpected(malformed("missing progressive JPEG AC Huffman table"));
  const ScanInfo& s = *st.scan;
  if (st.eobrun > 0) {
    --st.eobrun;
    return {};
  }
  if (s.ss >= 64 || s.se < s.ss) {
    st.eobrun = 0;
    return {};
  }
  int k = s.ss;
  const int e = std::min<int>(s.se, 63);
  while (true) {
    const std::int32_t rs = r.symbol(*t);
    if (rs < 0) return std::unexpected(huffman_error(rs));
    const int run = rs >> 4, size = rs & 15;
    if (size != 0) {
      k += run;
      if (k > e) {
        st.eobrun = 0;
        return {};
      }
      c[k] = shifted(extend(r.get(size), size), s.al);
      if (k >= e) return {};
      ++k;
    } else if (run < 15) {
      st.eobrun = (1u << run) + (run ? r.get(run) : 0) - 1;
      return {};
    } else if (k < 48 && s.se >= k + 16) {
      k += 16;
    } else {
      st.eobrun = 0;
      return {};
    }
  }
}

// Correction bit for an already nonzero coefficient.
inline void refine_nonzero(BitReader& r, std::int32_t& v, std::int32_t p, std::int32_t m) {
  if (r.get(1) && (v & p) == 0) v = sat(std::int64_t{v} + (v >= 0 ? p : m));
}

CodecResult<void> ac_refine(BitReader& r, const HuffTable* t, ScanState& st, std::int32_t* c) {
  if (!t) return std::unexpected(malformed("missing progressive JPEG AC Huffman table"));
  const ScanInfo& s = *st.scan;
  const std::int32_t p = shifted(1, s.al), m = shifted(-1, s.al);
  int k = s.ss;
  const int e = std::min<int>(s.se, 63);
  if (st.eobrun == 0 && s.se >= s.ss) {
    while (k < 64) {
      const std::int32_t rs = r.symbol(*t);
      if (rs < 0) return std::unexpected(huffman_error(rs));
      int zeros = rs >> 4;
      const int size = rs & 15;
      std::optional<std::int32_t> value;
      if (size != 0) {
        value = r.get(1) ? p : m;
      } else if (zeros < 15) {
        st.eobrun = (1u << zeros) + (zeros ? r.get(zeros) : 0);
        break;
      }
      for (; k <= e; ++k) {
        if (c[k] != 0) {
          refine_nonzero(r, c[k], p, m);
        } else {
          if (zeros == 0) break;
          --zeros;
        }
      }
      if (value && k <= s.se && k < 64) c[k] = *value;
      const int handled = k++;
      if (handled >= s.se) break;
    }
  }
  if (st.eobrun > 0) {
    for (; k <= e; ++k)
      if (c[k] != 0) refine_nonzero(r, c[k], p, m);
    --st.eobrun;
  }
  return {};
}

}  // namespace

CodecResult<DecodedImage> progressive_reconstruct(const JpegInfo& info,
                                                  std::span<const std::uint8_t> data,
                                                  const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  auto frame = make_frame(info);
  if (!frame) return std::unexpected(std::move(frame.error()));
  std::vector<Coefficients> coefs;
  for (const Plane& p : frame->planes) {
    Coefficients c;
    c.blocks_x = p.blocks_x;
    auto n = common::checked_mul<std::size_t>(p.blocks_x, p.blocks_y, 64);
    auto buf = n ? common::try_zeroed<std::int32_t>(*n) : std::nullopt;
    if (!buf) return std::unexpected(CodecError::dimensions("JPEG image does not fit in memory"));
    c.data = std::move(*buf);
    coefs.push_back(std::move(c));
  }

  auto decode_scan = [&](const ScanInfo& scan, const Segments& segments,
                         const ScanLayout& layout) -> CodecResult<void> {
    const bool dc = scan.ss == 0 && scan.se == 0;
    const bool first = scan.ah == 0;
    ScanState st;
    st.scan = &scan;

    auto mcu = [&](BitReader& r, std::uint32_t m) -> CodecResult<void> {
      for (const ScanLayout::Entry& e : layout.blocks) {
        const ScanComponent& sc = scan.components[e.scan_component];
        const auto [bx, by] = layout.at(m, e);
        std::int32_t* c = coefs[sc.index].block(bx, by);
        CodecResult<void> ok;
        if (dc && first) ok = dc_first(r, scan.dc_tables[sc.td].get(), st, st.pred[sc.index], c);
        else if (dc) dc_refine(r, st, c);
        else if (first) ok = ac_first(r, scan.ac_tables[sc.ta].get(), st, c);
        else ok = ac_refine(r, scan.ac_tables[sc.ta].get(), st, c);
        if (!ok) return ok;
      }
      return {};
    };
    auto reset = [&] {
      st.pred.fill(0);
      st.eobrun = 0;
    };
    return run_intervals(data, segments, scan.restart_interval, layout.total, token, false, reset, mcu);
  };
  if (auto ok = for_each_scan(info, data, *frame, token, decode_scan); !ok)
    return std::unexpected(std::move(ok.error()));

  // Reconstruction: dequantise, transform and place every block.
  const bool has_ac = std::any_of(info.scans.begin(), info.scans.end(),
                                  [](const ScanInfo& s) { return s.ss != 0 || s.se != 0; });
  for (std::size_t ci = 0; ci < info.components.size(); ++ci) {
    auto q = dequant_table(info, ci);
    if (!q) return std::unexpected(std::move(q.error()));
    Plane& plane = frame->planes[ci];
    Coefficients& cf = coefs[ci];
    for (std::uint32_t by = 0; by < plane.blocks_y; ++by)
      for (std::uint32_t bx = 0; bx < plane.blocks_x; ++bx) {
        alignas(16) std::int32_t block[64];
        if (has_ac) {
          const std::int32_t* z = cf.block(bx, by);
          for (int k = 0; k < 64; ++k) block[ZIGZAG[k]] = z[k];
        } else {
          smooth_dc_block(cf.data.data(), plane.blocks_x, plane.blocks_y, bx, by, *q, block);
        }
        for (int i = 0; i < 64; ++i) block[i] = sat(std::int64_t{block[i]} * (*q)[i]);
        idct_to_plane(block, plane.block(bx, by), plane.stride);
      }
  }
  return frame_to_image(info, *frame);
}

}  // namespace kestrine::codecs::jpeg
