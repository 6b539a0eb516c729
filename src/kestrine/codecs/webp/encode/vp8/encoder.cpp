#include "kestrine/codecs/webp/encode/vp8/encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/alloc.h"
#include "kestrine/codecs/webp/encode/vp8/frame.h"
#include "kestrine/codecs/webp/encode/vp8/partition.h"
#include "kestrine/codecs/webp/encode/vp8/probability.h"
#include "kestrine/codecs/webp/encode/vp8/residual.h"

namespace kestrine::codecs::webp::encoder {

namespace {

CodecResult<void> work_check(const PlaneEncodeSettings& s) { return check_cancelled(s.token); }

}  // namespace

CodecResult<void> check_lossy_dimensions(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > MAX_LOSSY_DIMENSION || height > MAX_LOSSY_DIMENSION)
    return std::unexpected(CodecError::dimensions(LOSSY_DIMENSIONS_INVALID));
  return {};
}

CodecResult<void> check_first_partition_size(std::uint64_t size) {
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
    const std::uint8_t* row = plane.data() + std::size_t{std::min(y, height - 1)} * width;
    if (token == nullptr) {
      std::copy_n(row, width, o);
      std::fill(o + width, o + padded_width, row[width - 1]);
      o += padded_width;
      continue;
    }
    for (std::uint32_t x = 0; x < padded_width; ++x) {
      *o++ = row[std::min(x, width - 1)];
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

std::uint8_t quant_index_for_quality(double quality) {
  const double c = quality / 100.0;
  const double lin = c < 0.75 ? 0.6666666666666666 * c : c + c - 1;
  const double base = std::pow(lin, 0.3333333333333333);
  const double q = (1 - base) * 127;
  if (!(q > 0)) return 0;
  return static_cast<std::uint8_t>(std::min(q, 127.0));
}

CodecResult<Bytes> encode_vp8_planes(Bytes y, Bytes u, Bytes v, std::uint32_t width, std::uint32_t height,
                                     const PlaneEncodeSettings& settings) {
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

  // One segment at the quality's quantiser and no loop filter until the
  // analysis chooses segments.
  SegmentParams params;
  params.num_segments = 1;
  for (auto& s : params.segments) s.quant = quant_index_for_quality(settings.quality);
  params.dq_uv_dc = -2;
  const SegmentQuant quant = segment_matrices(params.segments[0].quant, params.dq_uv_dc, params.dq_uv_ac);

  auto records = select_frame(planes, quant, settings.token);
  if (!records) return std::unexpected(std::move(records.error()));
  planes = {};
  if (auto ok = work_check(settings); !ok) return std::unexpected(std::move(ok.error()));

  const std::size_t mb_width = pw / 16;
  const std::size_t stats_count = settings.method == 0 ? std::min<std::size_t>(records->size(), 50) : records->size();
  auto probs = probability::adapt_coefficients(*records, stats_count, mb_width, settings.method > 2, settings.token);
  if (!probs) return std::unexpected(std::move(probs.error()));
  if (auto ok = work_check(settings); !ok) return std::unexpected(std::move(ok.error()));

  auto first = partition::encode_first_partition(*records, mb_width, params, *probs, settings.method > 2,
                                                 settings.token);
  if (!first) return std::unexpected(std::move(first.error()));
  if (auto ok = check_first_partition_size(first->size()); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = work_check(settings); !ok) return std::unexpected(std::move(ok.error()));

  auto tokens = residual::encode_coefficients(*records, mb_width, *probs, settings.token);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  if (auto ok = work_check(settings); !ok) return std::unexpected(std::move(ok.error()));
  records->clear();
  records->shrink_to_fit();

  Bytes frame = build_frame_header(width, height, static_cast<std::uint32_t>(first->size()),
                                   settings.token == nullptr, 10 + first->size() + tokens->size());
  frame.insert(frame.end(), first->begin(), first->end());
  frame.insert(frame.end(), tokens->begin(), tokens->end());
  return frame;
}

}  // namespace kestrine::codecs::webp::encoder
