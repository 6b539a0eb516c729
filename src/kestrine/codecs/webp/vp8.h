// Lossy (VP8 keyframe) bitstreams: the boolean decoder, the frame header,
// macroblock modes and residuals, prediction, the loop filter, and the
// conversion of the decoded planes to RGB.
#pragma once
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrine/codecs/webp/riff.h"

namespace kestrine::codecs::webp {

// RFC 6386 boolean entropy decoder over one partition. Bytes are consumed
// in order; after them one zero byte is supplied, then every read gives 0
// and the decoder reports itself past its end.
class ArithmeticDecoder {
 public:
  ArithmeticDecoder() = default;
  void init(std::vector<std::uint8_t> bytes);

  bool read_bool(std::uint8_t probability) {
    if (bits_ < 0) refill();
    if (past_end_) return false;
    const std::uint32_t split = 1 + (((range_ - 1) * probability) >> 8);
    const std::uint64_t bigsplit = std::uint64_t{split} << bits_;
    bool bit;
    if (value_ >= bigsplit) {
      range_ -= split;
      value_ -= bigsplit;
      bit = true;
    } else {
      range_ = split;
      bit = false;
    }
    const int shift = std::countl_zero(range_) - 24;
    range_ <<= shift;
    bits_ -= shift;
    return bit;
  }
  bool read_flag() { return read_bool(128); }
  std::uint8_t read_literal(int n) {
    std::uint8_t v = 0;
    while (n-- > 0) v = static_cast<std::uint8_t>((v << 1) | read_flag());
    return v;
  }
  std::int32_t read_optional_signed_value(int n) {
    if (!read_flag()) return 0;
    const std::int32_t magnitude = read_literal(n);
    return read_flag() ? -magnitude : magnitude;
  }
  // RFC 6386 tree form (see vp8_tables.h), starting at the pair `start`.
  int read_with_tree(const std::int8_t* tree, const std::uint8_t* probs, int start = 0) {
    int i = start;
    while ((i = tree[i + read_bool(probs[i >> 1])]) > 0) {
    }
    return -i;
  }
  bool is_past_end() const { return past_end_; }

 private:
  void refill();

  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::uint64_t value_ = 0;
  std::uint32_t range_ = 255;
  int bits_ = -8;
  bool zero_supplied_ = true;  // a decoder never loaded is past its end
  bool past_end_ = true;
};

// A decoded keyframe; the planes cover whole macroblocks.
struct Frame {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> y_plane;  // stride y_stride()
  std::vector<std::uint8_t> u_plane;  // stride uv_stride()
  std::vector<std::uint8_t> v_plane;
  bool keyframe = false;
  std::uint8_t version = 0;
  bool show_frame = false;
  std::uint8_t clamping_type = 0;
  bool filter_type = false;  // true: the simple filter
  std::uint8_t filter_level = 0;
  std::uint8_t sharpness_level = 0;

  std::size_t y_stride() const { return (std::size_t{width} + 15) / 16 * 16; }
  std::size_t uv_stride() const { return y_stride() / 2; }

  // Smooth-upsampled BT.601 conversion; out holds width * height * 3 (or 4)
  // bytes. fill_rgba leaves every alpha byte as it was.
  void fill_rgb(std::span<std::uint8_t> out) const;
  void fill_rgba(std::span<std::uint8_t> out) const;
};

// Row fillers of the conversion, for `bpp` 3 or 4 output bytes per pixel.
void fill_row_smooth_with_1_uv_row(std::uint8_t* out, int bpp, const std::uint8_t* y,
                                   const std::uint8_t* u, const std::uint8_t* v, std::size_t width);
void fill_row_smooth_with_2_uv_rows(std::uint8_t* out, int bpp, const std::uint8_t* y,
                                    const std::uint8_t* u_near, const std::uint8_t* u_far,
                                    const std::uint8_t* v_near, const std::uint8_t* v_far,
                                    std::size_t width);
// The same rows computed pixel by pixel, for checking the block code.
void fill_row_reference(std::uint8_t* out, int bpp, const std::uint8_t* y, const std::uint8_t* u_near,
                        const std::uint8_t* u_far, const std::uint8_t* v_near, const std::uint8_t* v_far,
                        std::size_t width);

struct MacroblockInfo {
  bool skip = false;
  bool has_residual = false;
  std::uint8_t chroma_mode = 0;
  std::uint8_t luma_mode = 0;
  std::array<std::uint8_t, 16> subblock_modes{};
  std::array<std::uint8_t, 9> nonzero_context{};
  std::uint8_t segment_id = 0;
};

struct SegmentParams {
  std::int16_t y_dc = 0, y_ac = 0, y2_dc = 0, y2_ac = 0, uv_dc = 0, uv_ac = 0;
  std::int8_t quantizer_level = 0;
  std::int8_t filter_level = 0;
  bool delta_mode = false;
};

// Filter parameters of one macroblock; level 0 means not filtered.
struct FilterParams {
  std::uint8_t level = 0;
  std::uint8_t interior_limit = 0;
  std::uint8_t hev_threshold = 0;
  std::uint8_t mb_edge_limit = 0;
  std::uint8_t sub_edge_limit = 0;
};
FilterParams filter_params(int level, int sharpness);

// What the loop filter needs of one decoded macroblock.
struct MacroblockFilter {
  std::uint8_t level = 0;  // 0..63
  bool inner = false;      // inner sub-block edges are filtered too
};

// In-place inverse transforms of 16 values in raster order.
void idct4x4(std::int32_t* block);
// at[r * stride + c] += res[4 * r + c] clipped to 0..255 over a 4x4 block;
// the vector form gives the scalar form's bytes.
void add_residual_scalar(std::uint8_t* at, int stride, const std::int32_t* res);
void add_residual_vector(std::uint8_t* at, int stride, const std::int32_t* res);
void inverse_wht4x4(std::int32_t* block);
// TrueMotion prediction of a size x size block (8 or 16) whose top-left
// pixel is ws[stride + 1]: the row above, the column to the left and the
// corner ws[0] predict it; both forms give the same bytes.
void predict_tm_scalar(std::uint8_t* ws, int size, int stride);
void predict_tm_vector(std::uint8_t* ws, int size, int stride);

// Width and height from a keyframe's 10-byte header, read without decoding;
// nullopt for other frames, whose size the header does not carry.
DecodeResult<std::optional<std::pair<std::uint16_t, std::uint16_t>>> peek_vp8_size(BoundedReader source);

class Vp8Decoder {
 public:
  // With `expected`, a header of another size fails with
  // InconsistentImageSizes before any plane is allocated.
  static DecodeResult<Frame> decode_frame(
      BoundedReader source, std::optional<std::pair<std::uint32_t, std::uint32_t>> expected = {});

  // Exposed for tests of the frame-level fields.
  DecodeResult<void> read_quantization_indices();
  const SegmentParams& segment(int i) const { return segments_[i]; }

 private:
  friend struct Vp8DecoderTestAccess;
  explicit Vp8Decoder(BoundedReader source) : source_(source) {}
  DecodeResult<void> decode_frame_(std::optional<std::pair<std::uint32_t, std::uint32_t>> expected);
  DecodeResult<void> read_header(std::optional<std::pair<std::uint32_t, std::uint32_t>> expected);
  DecodeResult<void> read_partitions();
  DecodeResult<void> update_token_probabilities();
  DecodeResult<void> past_end_check() const {
    if (first_.is_past_end()) return std::unexpected(DecodingError::BitStreamError);
    return {};
  }
  DecodeResult<std::vector<std::uint8_t>> read_bytes(std::size_t n);

  void read_macroblock_header(MacroblockInfo& mb, std::size_t mbx);
  DecodeResult<void> read_residuals(MacroblockInfo& mb, std::size_t mbx, int partition);
  DecodeResult<bool> read_coefficients(std::int32_t* block, int partition, int type, int context,
                                       std::int32_t dc, std::int32_t ac);
  void reconstruct(const MacroblockInfo& mb, std::size_t mbx, std::size_t mby);
  void reconstruct_chroma(const MacroblockInfo& mb, std::size_t mbx, std::size_t mby,
                          std::vector<std::uint8_t>& plane, std::vector<std::uint8_t>& above,
                          std::array<std::uint8_t, 9>& left, const std::int32_t* residual,
                          std::uint32_t blocks);
  void filter_row(std::size_t mby, std::span<const MacroblockFilter> row);
  int macroblock_filter_level(const MacroblockInfo& mb) const;

  BoundedReader source_;
  ArithmeticDecoder first_;
  std::array<ArithmeticDecoder, 8> partitions_;
  int partition_count_ = 1;
  Frame frame_;
  std::size_t mbw_ = 0, mbh_ = 0;
  bool segmentation_enabled_ = false;
  bool update_map_ = false;
  std::array<SegmentParams, 4> segments_{};
  std::array<std::uint8_t, 3> segment_probs_{255, 255, 255};
  bool adjustments_enabled_ = false;
  std::array<std::int32_t, 4> ref_deltas_{};
  std::array<std::int32_t, 4> mode_deltas_{};
  std::uint8_t coeff_probs_[4][8][3][11]{};
  std::optional<std::uint8_t> skip_prob_;

  std::vector<MacroblockInfo> above_;
  MacroblockInfo left_;
  std::vector<std::uint8_t> above_y_, above_u_, above_v_;
  std::array<std::uint8_t, 17> left_y_{};
  std::array<std::uint8_t, 9> left_u_{}, left_v_{};
  std::array<std::int32_t, 384> coeffs_{};
  std::uint32_t residual_blocks_ = 0;  // bit k: block k of coeffs_ is not all zero
};

}  // namespace kestrine::codecs::webp
