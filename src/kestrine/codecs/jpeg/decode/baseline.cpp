#include <algorithm>
#include <cstring>

#include "kestrine/codecs/jpeg/decode.h"
#include "kestrine/codecs/jpeg/decode/frame.h"
#include "kestrine/codecs/jpeg/decode/idct.h"

namespace kestrine::codecs::jpeg {

namespace {

CodecError block_error(CodecError e) { return std::move(e).context("baseline block"); }

struct BlockCoder {
  const HuffTable* dc = nullptr;
  const HuffTable* ac = nullptr;
  const Dequant* q = nullptr;
  Plane* plane = nullptr;
};

// One Huffman-coded block: DC difference, AC run/size pairs, then the
// samples into the plane.
inline CodecResult<void> decode_block(BitReader& r, const BlockCoder& k, std::int32_t& pred,
                                      std::uint8_t* out) {
  const std::int32_t s = r.symbol(*k.dc);
  if (s < 0) return std::unexpected(block_error(huffman_error(s)));
  if (s >= 16) return std::unexpected(block_error(CodecError::malformed("invalid JPEG DC coefficient category")));
  if (s > 0) pred = idct_detail::sat(std::int64_t{pred} + extend(r.get(s), s));

  // AC coefficients are dequantised as they are stored; the zeros need no
  // multiplication. A magnitude of 15 bits times a 16-bit quantiser stays
  // inside 32 bits.
  const std::size_t stride = k.plane->stride;
  const Dequant& q = *k.q;
  const HuffTable& ac = *k.ac;
  alignas(16) std::int32_t coef[64] = {};
  int k_pos = 1;
  int far = 0;       // nonzero once a coefficient lies in row or column 4..7
  bool any = false;  // an AC coefficient was stored
  while (true) {
    // Most coefficients come whole from one look at the next 10 bits. The
    // reader's state lives in registers here; only the count changes, and
    // it goes back before any call.
    bool done = false;
    int count = r.count;
    std::uint64_t bits = r.bits;
    while (true) {
      if (count < 16) {
        r.count = count;
        r.refill();
        count = r.count;
        bits = r.bits;
        if (count < 10) break;
      }
      const std::int32_t e = ac.ac_fast[(bits >> (count - 10)) & 1023];
      if (e == 0) break;
      if (e & HuffTable::AC_END) {
        count -= e & 31;
        done = true;
        break;
      }
      const int run = (e >> 8) & 15;
      if (k_pos + run >= 64) break;
      count -= e & 31;
      k_pos += run;
      const int n = ZIGZAG[k_pos];
      coef[n] = (e >> 16) * q[n];
      far |= n & 0x24;
      any = true;
      if (++k_pos >= 64) {
        done = true;
        break;
      }
    }
    r.count = count;
    if (done) break;
    // The long way: longer codes, long magnitudes, runs of 16 zeros.
    const std::int32_t sym = r.symbol(ac);
    if (sym < 0) return std::unexpected(block_error(huffman_error(sym)));
    if (sym == 0) break;
    if (sym == 0xF0) {
      k_pos += 16;
    } else {
      const int size = sym & 15;
      if (size == 0)
        return std::unexpected(block_error(CodecError::malformed("invalid JPEG AC run-length symbol")));
      k_pos += sym >> 4;
      if (k_pos >= 64) break;
      const int n = ZIGZAG[k_pos];
      coef[n] = extend(r.get(size), size) * q[n];
      far |= n & 0x24;
      any = true;
      ++k_pos;
    }
    if (k_pos >= 64) break;
  }
  if (!any) {
    // The transform of a lone DC coefficient is flat.
    const std::uint8_t v = dc_only_sample(pred, q[0]);
    for (int y = 0; y < 8; ++y) std::memset(out + y * stride, v, 8);
    return {};
  }
  coef[0] = idct_detail::sat(std::int64_t{pred} * q[0]);
  idct_to_plane(coef, out, stride, far == 0);
  return {};
}

// One scan's MCUs: each block with its tables, dequantisation and plane.
struct ScanCoder {
  const ScanLayout* layout = nullptr;
  std::span<const ScanComponent> components;
  std::vector<BlockCoder> coders;

  ScanCoder(const ScanLayout& l, std::span<const ScanComponent> c, const HuffSlots& dc,
            const HuffSlots& ac, std::span<const Dequant> dequant, Frame& frame)
      : layout(&l), components(c) {
    for (const ScanComponent& sc : c)
      coders.push_back({dc[sc.td].get(), ac[sc.ta].get(), &dequant[sc.index], &frame.planes[sc.index]});
  }

  CodecResult<void> mcu(BitReader& r, std::uint32_t m, std::array<std::int32_t, 4>& pred) const {
    for (const ScanLayout::Entry& e : layout->blocks) {
      const BlockCoder& k = coders[e.scan_component];
      if (!k.dc) return std::unexpected(CodecError::malformed("missing JPEG DC Huffman table"));
      if (!k.ac) return std::unexpected(CodecError::malformed("missing JPEG AC Huffman table"));
      const auto [bx, by] = layout->at(m, e);
      if (auto ok = decode_block(r, k, pred[components[e.scan_component].index], k.plane->block(bx, by)); !ok)
        return ok;
    }
    return {};
  }
};

// A frame coded in several scans, one after another into whole planes,
// each scan with the tables in force at its SOS.
CodecResult<DecodedImage> decode_scans(const JpegInfo& info, std::span<const std::uint8_t> data,
                                       const WorkToken* token, std::span<const Dequant> dequant) {
  auto frame = make_frame(info);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto decode_scan = [&](const ScanInfo& scan, const Segments& segments, const ScanLayout& layout) {
    const ScanCoder coder(layout, scan.components, scan.dc_tables, scan.ac_tables, dequant, *frame);
    std::array<std::int32_t, 4> pred{};
    auto mcu = [&](BitReader& r, std::uint32_t m) { return coder.mcu(r, m, pred); };
    return run_intervals(data, segments, scan.restart_interval, layout.total, token, true,
                         [&] { pred.fill(0); }, mcu);
  };
  if (auto ok = for_each_scan(info, data, *frame, token, decode_scan); !ok)
    return std::unexpected(std::move(ok.error()));
  return frame_to_image(info, *frame);
}

CodecResult<DecodedImage> decode_baseline(const JpegInfo& info, std::span<const std::uint8_t> data,
                                          const WorkToken* token) {
  std::vector<Dequant> dequant;
  for (std::size_t c = 0; c < info.components.size(); ++c) {
    auto q = dequant_table(info, c);
    if (!q) return std::unexpected(std::move(q.error()));
    dequant.push_back(*q);
  }
  if (info.scans.size() > 1) return decode_scans(info, data, token, dequant);

  Segments segments;
  const ScanInfo& scan = info.scans.front();
  if (!info.has_restart_markers && scan.data_start == info.entropy_start &&
      scan.data_end == info.entropy_end && info.entropy_end + 1 < data.size() &&
      data[info.entropy_end] == 0xFF && data[info.entropy_end + 1] == 0xD9) {
    segments.list.emplace_back(info.entropy_start, info.entropy_end);
  } else {
    segments = extract_entropy_segments(data, info.entropy_start, info.entropy_end);
    if (segments.list.empty())
      return std::unexpected(CodecError::malformed("JPEG contains no entropy segment"));
  }

  // The single scan fills the planes in MCU-row order: they hold three MCU
  // rows, each converted to pixels once the row below it is decoded.
  auto frame = make_frame(info, 3);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto layout = scan_layout(info, *frame, info.frame_scan);
  if (!layout) return std::unexpected(std::move(layout.error()));
  auto converter = FrameConverter::make(info, *frame);
  if (!converter) return std::unexpected(std::move(converter.error()));
  // Frame MCU row of scan MCU m: a one-component scan steps through block rows.
  const std::uint32_t rows_per_frame_row =
      layout->interleaved ? 1 : info.components[info.frame_scan.front().index].v;
  std::uint32_t entered = 0;  // frame MCU rows made ready for decoding
  auto enter = [&](std::uint32_t row) {
    for (; entered <= row; ++entered) {
      if (entered >= 2) converter->convert_mcu_row(entered - 2);
      if (entered < frame->mcus_y) clear_mcu_row(*frame, entered);
    }
  };

  const ScanCoder coder(*layout, info.frame_scan, info.dc_tables, info.ac_tables, dequant, *frame);
  std::array<std::int32_t, 4> pred{};
  auto mcu = [&](BitReader& r, std::uint32_t m) {
    const std::uint32_t row = m / layout->mcus_x / rows_per_frame_row;
    if (row >= entered) enter(row);
    return coder.mcu(r, m, pred);
  };
  if (auto ok = run_intervals(data, segments, info.restart_interval, layout->total, token, true,
                              [&] { pred.fill(0); }, mcu);
      !ok)
    return std::unexpected(std::move(ok.error()));
  enter(frame->mcus_y + 1);
  return std::move(*converter).finish();
}

}  // namespace

namespace decode {

CodecResult<JpegDecoded> decode(std::span<const std::uint8_t> data, const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  auto info = parse_jpeg(data);
  if (!info) return std::unexpected(std::move(info.error()));
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());

  CodecResult<DecodedImage> image;
  if (info->progressive) {
    image = progressive_reconstruct(*info, data, token);
  } else {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    image = decode_baseline(*info, data, token);
  }
  if (!image) return std::unexpected(std::move(image.error()));
  image->metadata = std::move(info->segments);
  const std::uint64_t end = info->entropy_end;
  return JpegDecoded{std::move(*image), end + 2};
}

}  // namespace decode

}  // namespace kestrine::codecs::jpeg
