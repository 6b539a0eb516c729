/*
 * Runs a picture through the lossy encoding stages and returns the bytes of one frame. The planes
 * are padded to whole macroblocks, analysed, and turned by select_frame into one record per
 * macroblock; those records then feed the coefficient probabilities, the first partition and the
 * coefficient tokens. The header is built last because it carries the size of the first partition.
 * Each stage hands its error straight back, and the work token is polled between stages so that a
 * cancelled job stops early.
 */
#include "kestrine/codecs/webp/encode/vp8/encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/alloc.h"
#include "kestrine/codecs/webp/encode/vp8/analysis.h"
#include "kestrine/codecs/webp/encode/vp8/frame.h"
#include "kestrine/codecs/webp/encode/vp8/partition.h"
#include "kestrine/codecs/webp/encode/vp8/probability.h"
#include "kestrine/codecs/webp/encode/vp8/residual.h"

namespace kestrine::codecs::webp::encoder {

namespace {

CodecResult<void> work_check(const PlaneEncodeSettings& s) { return check_cancelled(s.token); }

}  // namespace

CodecResult<void> check_lossy_dimensions(std::uint32_t width, std::uint32_t height) {
  // Zero is refused as well as too large: padding repeats the sample at width - 1 and the row at
  // height - 1, which would wrap for an empty plane. encode_vp8_planes does not test sizes itself,
  // so a caller has to do so first.
  if (width == 0 || height == 0 || width > MAX_LOSSY_DIMENSION || height > MAX_LOSSY_DIMENSION)
    return std::unexpected(CodecError::dimensions(LOSSY_DIMENSIONS_INVALID));
  return {};
}

CodecResult<void> check_first_partition_size(std::uint64_t size) {
  // The limit itself, 524287, still passes. A larger size shifted left by 5 would no longer fit
  // the three tag bytes of the header.
  if (size > MAX_FIRST_PARTITION) return std::unexpected(CodecError::dimensions(FIRST_PARTITION_TOO_LARGE));
  return {};
}

CodecResult<Bytes> pad_plane_with_token(Bytes plane, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t padded_width, std::uint32_t padded_height,
                                        const WorkToken* token, std::uint64_t& counter) {
  if (width == padded_width && height == padded_height) return plane;
  auto out = common::try_zeroed<std::uint8_t>(std::size_t{padded_width} * padded_height);
  if (!out) return std::unexpected(CodecError::dimensions(NO_MEMORY));
  std::uint8_t* o = out->data();
  for (std::uint32_t y = 0; y < padded_height; ++y) {
    // Rows past the end repeat the last real one: for a height of 17 padded to 32, rows 17 to 31
    // are copies of row 16.
    const std::uint8_t* row = plane.data() + std::size_t{std::min(y, height - 1)} * width;
    // Without a token whole rows are copied at once. With one, samples are written singly so that
    // they can be counted; both ways produce the same bytes.
    if (token == nullptr) {
      std::copy_n(row, width, o);
      std::fill(o + width, o + padded_width, row[width - 1]);
      o += padded_width;
      continue;
    }
    for (std::uint32_t x = 0; x < padded_width; ++x) {
      *o++ = row[std::min(x, width - 1)];
      // The counter stops at its maximum instead of wrapping. It belongs to the caller and runs on
      // from plane to plane, so small planes still add up to a check.
      if (counter != std::numeric_limits<std::uint64_t>::max() && ++counter % 1024 == 0)
        if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  return std::move(*out);
}

Bytes build_frame_header(std::uint32_t width, std::uint32_t height, std::uint32_t first_partition_size,
                         bool reserve, std::size_t capacity) {
  Bytes out;
  if (reserve) common::try_reserve(out, capacity);  // only a hint; growth still works
  // The size sits above five flag bits: bit 0 clear marks a key frame and bit 4 a shown one. A
  // size of 1000 gives 32016, or 0x7D10, stored low byte first as 10 7D 00.
  const std::uint32_t tag = (first_partition_size << 5) | 0x10;
  const std::uint8_t header[10] = {
      static_cast<std::uint8_t>(tag),          static_cast<std::uint8_t>(tag >> 8),
      static_cast<std::uint8_t>(tag >> 16),    0x9D,
      0x01,                                    0x2A,
      static_cast<std::uint8_t>(width),        static_cast<std::uint8_t>((width >> 8) & 0x3F),
      static_cast<std::uint8_t>(height),       static_cast<std::uint8_t>((height >> 8) & 0x3F),
  };
  out.insert(out.end(), header, header + 10);
  return out;
}

CodecResult<Bytes> encode_vp8_planes(Bytes y, Bytes u, Bytes v, std::uint32_t width, std::uint32_t height,
                                     const PlaneEncodeSettings& settings) {
  // Luma rounds up to a multiple of 16 and chroma to half of that. A width of 17 gives pw = 32 and
  // cw = 9, and the chroma plane is then padded to 16.
  const std::uint32_t pw = (width + 15) / 16 * 16, ph = (height + 15) / 16 * 16;
  const std::uint32_t cw = width - width / 2, ch = height - height / 2;
  std::uint64_t counter = 0;
  PaddedPlanes planes;
  planes.width = pw;
  planes.height = ph;
  auto py = pad_plane_with_token(std::move(y), width, height, pw, ph, settings.token, counter);
  if (!py) return std::unexpected(std::move(py.error()));
  planes.y = std::move(*py);
  auto pu = pad_plane_with_token(std::move(u), cw, ch, pw / 2, ph / 2, settings.token, counter);
  if (!pu) return std::unexpected(std::move(pu.error()));
  planes.u = std::move(*pu);
  auto pv = pad_plane_with_token(std::move(v), cw, ch, pw / 2, ph / 2, settings.token, counter);
  if (!pv) return std::unexpected(std::move(pv.error()));
  planes.v = std::move(*pv);
  if (auto ok = work_check(settings); !ok) return std::unexpected(std::move(ok.error()));

  auto analysis = analysis::analyze(planes.y.data(), planes.u.data(), planes.v.data(), pw, ph, settings.quality,
                                    settings.method, settings.token);
  if (!analysis) return std::unexpected(std::move(analysis.error()));
  if (auto ok = work_check(settings); !ok) return std::unexpected(std::move(ok.error()));
  SegmentParams params = analysis::segment_params(*analysis, settings.quality);
  if (auto ok = work_check(settings); !ok) return std::unexpected(std::move(ok.error()));

  // Selection prices coefficients with the default probabilities, since adapted ones can only be
  // derived from the records it is about to produce.
  ModeSelectControl control{static_cast<double>(settings.quality), settings.token,
                            &probability::default_probabilities(), settings.method, 0};
  auto records = select_frame(planes, *analysis, control);
  if (!records) return std::unexpected(std::move(records.error()));
  if (auto ok = work_check(settings); !ok) return std::unexpected(std::move(ok.error()));
  const SegmentMap map = analysis::simplify_segments(params);
  // select_frame writes the segment numbers of the analysis, so each fresh set of records is
  // renumbered exactly once. Mapping a set twice would look up numbers that are already mapped.
  for (MacroblockRecord& mb : *records) mb.segment = map[mb.segment];

  const std::size_t mb_width = pw / 16;
  // Method 0 takes its statistics from the first 50 macroblocks at most; a picture of 30 uses all
  // 30.
  const std::size_t stats_count = settings.method == 0 ? std::min<std::size_t>(records->size(), 50) : records->size();
  auto probs = probability::adapt_coefficients(*records, stats_count, mb_width, settings.method > 2, settings.token);
  if (!probs) return std::unexpected(std::move(probs.error()));
  if (auto ok = work_check(settings); !ok) return std::unexpected(std::move(ok.error()));

  if (settings.method >= 6) {
    // A second selection with trellis quantisation of luma, under the
    // segment map of the first.
    control.trellis = 1;
    // The new records replace the old ones entirely, so the segment mapping and the probabilities
    // both have to be worked out again before anything is written.
    auto second = select_frame(planes, *analysis, control);
    if (!second) return std::unexpected(std::move(second.error()));
    *records = std::move(*second);
    if (auto ok = work_check(settings); !ok) return std::unexpected(std::move(ok.error()));
    for (MacroblockRecord& mb : *records) mb.segment = map[mb.segment];
    probs = probability::adapt_coefficients(*records, records->size(), mb_width, true, settings.token);
    if (!probs) return std::unexpected(std::move(probs.error()));
    if (auto ok = work_check(settings); !ok) return std::unexpected(std::move(ok.error()));
  }
  // From here on the records hold all that is needed, so the samples and the analysis are released
  // before the output buffers grow.
  planes = {};
  *analysis = {};

  auto first = partition::encode_first_partition(*records, mb_width, params, *probs, settings.method > 2,
                                                 settings.token);
  if (!first) return std::unexpected(std::move(first.error()));
  // Must come before the size is cast to 32 bits and shifted into the tag.
  if (auto ok = check_first_partition_size(first->size()); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = work_check(settings); !ok) return std::unexpected(std::move(ok.error()));

  // Has to use the same probabilities that were given to the first partition, because a decoder
  // reads the tokens with the ones announced there.
  auto tokens = residual::encode_coefficients(*records, mb_width, *probs, settings.token);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  if (auto ok = work_check(settings); !ok) return std::unexpected(std::move(ok.error()));
  records->clear();
  records->shrink_to_fit();

  // Space for the entire frame, 10 header bytes included, is requested only when there is no
  // token.
  Bytes frame = build_frame_header(width, height, static_cast<std::uint32_t>(first->size()),
                                   settings.token == nullptr, 10 + first->size() + tokens->size());
  frame.insert(frame.end(), first->begin(), first->end());
  frame.insert(frame.end(), tokens->begin(), tokens->end());
  return frame;
}

}  // namespace kestrine::codecs::webp::encoder
