#include "kestrine/codecs/jpeg/encode/whole_image.h"

#include "kestrine/codecs/jpeg/decode/entropy.h"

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

  std::uint64_t interval = 0;
  if (const std::uint32_t rows = options.restart_rows.value_or(0); rows != 0) {
    const std::uint64_t mcus_x = (comps[0].blocks_w + hf - 1) / hf;
    if (__builtin_mul_overflow(std::uint64_t{rows}, mcus_x, &interval) || interval > 65535)
      return std::unexpected(CodecError::parameter(RESTART_TOO_LARGE));
  }

  const auto& std_tables = huffman::standard_derived_tables::tables();
  Bytes out;
  write_soi(out);
  if (cmyk)
    write_adobe_app14(out);
  else
    write_jfif_app0(out);
  if (options.exif)
    if (auto e = write_exif_app1(out, *options.exif); !e) return std::unexpected(std::move(e.error()));
  for (std::size_t t = 0; t < tables.size(); ++t) write_dqt(out, static_cast<std::uint8_t>(t), tables[t]);
  std::vector<FrameComponent> frame;
  std::vector<ScanComponent> scan;
  for (const auto& c : comps) {
    frame.push_back({c.id, c.h, c.v, c.tq});
    scan.push_back({c.id, c.dc_table, c.ac_table});
  }
  write_sof(out, 0xC0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), frame);
  namespace std_table = jpeg::standard_huff_table;
  const std::size_t classes = tables.size() > 1 ? 2 : 1;
  for (std::size_t id = 0; id < classes; ++id) {
    const auto& dc = std_table::bits(id == 0 ? std_table::DC_LUMA : std_table::DC_CHROMA);
    const auto& ac = std_table::bits(id == 0 ? std_table::AC_LUMA : std_table::AC_CHROMA);
    write_dht(out, 0, static_cast<std::uint8_t>(id), dc.counts, dc.values);
    write_dht(out, 1, static_cast<std::uint8_t>(id), ac.counts, ac.values);
  }
  if (interval != 0) write_dri(out, static_cast<std::uint16_t>(interval));
  write_sos(out, scan, 0, 63, 0, 0);

  const std::array<const huffman::DerivedTable*, 2> dc = {&std_tables[0], &std_tables[1]};
  const std::array<const huffman::DerivedTable*, 2> ac = {&std_tables[2], &std_tables[3]};
  if (token) {
    EntropyCheckpoint cp{token, 0, 1024, 1024};
    if (auto r = encode_baseline_entropy(out, comps, hf, vf, dc, ac, static_cast<std::uint16_t>(interval), cp); !r)
      return std::unexpected(std::move(r.error()));
  } else {
    encode_baseline_without_token(out, comps, hf, vf, dc, ac, static_cast<std::uint16_t>(interval));
  }
  if (auto c = check_cancelled(token); !c) return std::unexpected(std::move(c.error()));
  write_eoi(out);
  return out;
}

}  // namespace kestrine::codecs::jpeg::encode
