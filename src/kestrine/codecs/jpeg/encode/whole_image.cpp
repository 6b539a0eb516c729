#include "kestrine/codecs/jpeg/encode/whole_image.h"

namespace kestrine::codecs::jpeg::encode {

CodecResult<Bytes> encode_whole_image(std::span<const PlaneInput> planes, std::uint32_t width,
                                      std::uint32_t height, bool cmyk, std::span<const QuantTable> tables,
                                      const JpegEncodeOptions& options, const WorkToken* token) {
  std::vector<CompData> comps;
  for (const auto& p : planes) {
    auto q = fdct_quantize(p.samples, p.width, p.height, *p.divisors, token);
    if (!q) return std::unexpected(std::move(q.error()));
    CompData c = p.layout;
    c.blocks = std::move(q->blocks);
    c.blocks_w = q->blocks_w;
    c.blocks_h = q->blocks_h;
    comps.push_back(std::move(c));
  }
  const std::uint8_t hf = comps[0].h, vf = comps[0].v;

  const auto interval = restart_interval(options.restart_rows, (comps[0].blocks_w + hf - 1) / hf);
  if (!interval) return std::unexpected(interval.error());

  const auto& std_tables = huffman::standard_derived_tables::tables();
  Bytes out;
  std::vector<FrameComponent> frame;
  std::vector<ScanComponent> scan;
  for (const auto& c : comps) {
    frame.push_back({c.id, c.h, c.v, c.tq});
    scan.push_back({c.id, c.dc_table, c.ac_table});
  }
  if (auto r = write_baseline_header(out, cmyk, tables, frame, scan, static_cast<std::uint16_t>(width),
                                     static_cast<std::uint16_t>(height), options.exif, *interval);
      !r)
    return std::unexpected(std::move(r.error()));

  const std::array<const huffman::DerivedTable*, 2> dc = {&std_tables[0], &std_tables[1]};
  const std::array<const huffman::DerivedTable*, 2> ac = {&std_tables[2], &std_tables[3]};
  if (token) {
    EntropyCheckpoint cp{token, 0, 1024, 1024};
    if (auto r = encode_baseline_entropy(out, comps, hf, vf, dc, ac, *interval, cp); !r)
      return std::unexpected(std::move(r.error()));
  } else {
    encode_baseline_without_token(out, comps, hf, vf, dc, ac, *interval);
  }
  if (auto c = check_cancelled(token); !c) return std::unexpected(std::move(c.error()));
  write_eoi(out);
  return out;
}

}  // namespace kestrine::codecs::jpeg::encode
