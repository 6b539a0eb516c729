#include "kestrine/codecs/jpeg/encode/whole_image.h"

#include "kestrine/codecs/jpeg/encode/independent.h"
#include "kestrine/codecs/jpeg/encode/optimal.h"
#include "kestrine/codecs/jpeg/encode/progressive.h"

namespace kestrine::codecs::jpeg::encode {

namespace {

using Tables = std::array<const huffman::DerivedTable*, 2>;

// The scan of a baseline file with no token, no restart interval and the
// standard tables: the first independent coder that accepts the layout.
void code_standard_scan(Bytes& out, std::span<const CompData> comps, std::uint8_t hf, std::uint8_t vf) {
  const auto& t = huffman::standard_derived_tables::tables();
  const IndependentTables tables{&t[0], &t[1], &t[2], &t[3]};
  if (baseline_420_independent_entropy_is_compatible(comps, hf, vf))
    encode_baseline_420_independent_entropy(out, comps, tables);
  else if (baseline_422_independent_entropy_is_compatible(comps, hf, vf))
    encode_baseline_422_independent_entropy(out, comps, tables);
  else if (baseline_444_independent_entropy_is_compatible(comps, hf, vf))
    encode_baseline_444_independent_entropy(out, comps, tables);
  else
    encode_baseline_without_token(out, comps, hf, vf, {&t[0], &t[1]}, {&t[2], &t[3]}, 0);
}

}  // namespace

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
  const bool progressive = options.progressive.value_or(false);
  const bool optimize = options.optimize.value_or(false) && !progressive;

  const auto interval = restart_interval(options.restart_rows, (comps[0].blocks_w + hf - 1) / hf);
  if (!interval) return std::unexpected(interval.error());

  const auto& std_tables = huffman::standard_derived_tables::tables();
  std::array<const huffman::DerivedTable*, 4> derived = {&std_tables[0], &std_tables[1], &std_tables[2],
                                                         &std_tables[3]};
  std::array<HuffmanSpec, 4> specs = {standard_spec(0), standard_spec(1), standard_spec(2), standard_spec(3)};
  std::array<huffman::OptimalTable, 4> optimal;
  if (optimize) {
    auto counts = baseline_frequencies(comps, hf, vf, *interval, token);
    if (!counts) return std::unexpected(std::move(counts.error()));
    // Luminance DC, chrominance DC, luminance AC, chrominance AC; chroma for colour only.
    const std::size_t classes = tables.size() > 1 ? 2 : 1;
    for (std::size_t i = 0; i < 4; ++i) {
      if (i % 2 >= classes) continue;
      optimal[i] = huffman::optimal_table(i < 2 ? counts->dc[i] : counts->ac[i - 2]);
      if (optimal[i].values.empty()) continue;  // nothing coded: the standard table stays
      derived[i] = &optimal[i].derived;
      specs[i] = {optimal[i].bits, optimal[i].values};
    }
  }

  Bytes out;
  std::vector<FrameComponent> frame;
  std::vector<ScanComponent> scan;
  for (const auto& c : comps) {
    frame.push_back({c.id, c.h, c.v, c.tq});
    scan.push_back({c.id, c.dc_table, c.ac_table});
  }
  const auto w16 = static_cast<std::uint16_t>(width), h16 = static_cast<std::uint16_t>(height);
  if (progressive) {
    if (auto r = write_frame_header(out, cmyk, tables, frame, w16, h16, options.exif, 0xC2); !r)
      return std::unexpected(std::move(r.error()));
    if (token) {
      ProgressiveWorkCheckpoint work{token};
      ProgressiveOutputCheckpoint output{token};
      if (auto r = encode_progressive_scans_exact(out, comps, comps.size(), work, output); !r)
        return std::unexpected(std::move(r.error()));
    } else {
      encode_progressive_without_token(out, comps, comps.size());
    }
  } else {
    if (auto r = write_baseline_header(out, cmyk, tables, frame, scan, w16, h16, options.exif, *interval, &specs); !r)
      return std::unexpected(std::move(r.error()));
    const Tables dc = {derived[0], derived[1]}, ac = {derived[2], derived[3]};
    if (token) {
      EntropyCheckpoint cp{token, 0, 1024, 1024};
      if (auto r = encode_baseline_entropy(out, comps, hf, vf, dc, ac, *interval, cp); !r)
        return std::unexpected(std::move(r.error()));
    } else if (*interval == 0 && !optimize) {
      code_standard_scan(out, comps, hf, vf);
    } else {
      encode_baseline_without_token(out, comps, hf, vf, dc, ac, *interval);
    }
  }
  if (auto c = check_cancelled(token); !c) return std::unexpected(std::move(c.error()));
  write_eoi(out);
  return out;
}

}  // namespace kestrine::codecs::jpeg::encode
