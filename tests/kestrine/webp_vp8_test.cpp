// The lossy decoder's parts: the boolean decoder against a plain RFC 6386
// decoder, frame-header fields through hand-made frames, prediction at the
// picture edges, loop-filter parameters and the YUV conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "kestrine/codecs/webp/encode/vp8/encoder.h"
#include "kestrine/codecs/webp/encode/vp8/partition.h"
#include "kestrine/codecs/webp/encode/vp8/residual.h"
#include "kestrine/codecs/webp/riff.h"
#include "kestrine/codecs/webp/vp8.h"
#include "kestrine/codecs/webp/vp8_tables.h"

namespace kestrine::codecs::webp {

// Reaches the decoder's header stage alone.
struct Vp8DecoderTestAccess {
  static DecodeResult<Vp8Decoder> header(BoundedReader r) {
    Vp8Decoder d(r);
    std::memcpy(d.coeff_probs_, vp8::DEFAULT_COEFF_PROBS, sizeof d.coeff_probs_);
    if (auto ok = d.read_header(std::nullopt); !ok) return std::unexpected(ok.error());
    return d;
  }
  // The modes of every macroblock of a frame, parsed as the decoder does.
  static DecodeResult<std::vector<MacroblockInfo>> modes(BoundedReader r) {
    auto d = header(r);
    if (!d) return std::unexpected(d.error());
    std::vector<MacroblockInfo> out;
    for (std::size_t y = 0; y < d->mbh_; ++y) {
      d->left_ = MacroblockInfo{};
      for (std::size_t x = 0; x < d->mbw_; ++x) d->read_macroblock_header(out.emplace_back(), x);
    }
    return out;
  }
};

}  // namespace kestrine::codecs::webp

namespace kestrine::codecs::webp::webp_vp8_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The byte-wise decoder of RFC 6386 section 7, reading zeros past the end.
struct RfcBoolDecoder {
  const Bytes& in;
  std::size_t pos = 2;
  std::uint32_t value, range = 255;
  int bit_count = 0;
  explicit RfcBoolDecoder(const Bytes& b) : in(b), value((byte(0) << 8) | byte(1)) {}
  std::uint32_t byte(std::size_t i) const { return i < in.size() ? in[i] : 0; }
  bool read(std::uint8_t prob) {
    const std::uint32_t split = 1 + (((range - 1) * prob) >> 8);
    const std::uint32_t big = split << 8;
    bool bit = value >= big;
    if (bit) {
      range -= split;
      value -= big;
    } else {
      range = split;
    }
    while (range < 128) {
      value <<= 1;
      range <<= 1;
      if (++bit_count == 8) {
        bit_count = 0;
        value |= byte(pos++);
      }
    }
    return bit;
  }
};

// The RFC 6386 boolean encoder, for building frames.
struct BoolEncoder {
  Bytes out;
  std::uint32_t range = 255, bottom = 0;
  int bit_count = 24;
  void carry() {
    std::size_t i = out.size();
    while (i > 0 && out[i - 1] == 255) out[--i] = 0;
    if (i > 0) ++out[i - 1];
  }
  void put(bool bit, std::uint8_t prob = 128) {
    const std::uint32_t split = 1 + (((range - 1) * prob) >> 8);
    if (bit) {
      bottom += split;
      range -= split;
    } else {
      range = split;
    }
    while (range < 128) {
      range <<= 1;
      if (bottom & (1u << 31)) carry();
      bottom <<= 1;
      if (!--bit_count) {
        out.push_back(static_cast<std::uint8_t>(bottom >> 24));
        bottom &= (1u << 24) - 1;
        bit_count = 8;
      }
    }
  }
  void literal(std::uint32_t v, int n) {
    while (n-- > 0) put((v >> n) & 1);
  }
  void signed_value(int v, int n) {
    put(v != 0);
    if (v != 0) {
      literal(static_cast<std::uint32_t>(std::abs(v)), n);
      put(v < 0);
    }
  }
  // The path to `leaf` through an RFC-form tree.
  bool tree(const std::int8_t* t, const std::uint8_t* probs, int leaf, int i = 0) {
    for (int b = 0; b < 2; ++b) {
      const int next = t[i + b];
      BoolEncoder saved = *this;
      put(b, probs[i >> 1]);
      if (next <= 0 ? -next == leaf : tree(t, probs, leaf, next)) return true;
      *this = saved;
    }
    return false;
  }
  Bytes finish() {
    int c = bit_count;
    std::uint32_t v = bottom;
    if (v & (1u << (32 - c))) carry();
    v <<= c & 7;
    c >>= 3;
    while (--c >= 0) v <<= 8;
    for (int k = 0; k < 4; ++k, v <<= 8) out.push_back(static_cast<std::uint8_t>(v >> 24));
    return out;
  }
};

struct Header {
  int q = 0, d_uvdc = 0, filter_level = 0, partitions_log2 = 0;
  bool color_space = false;
};

void write_header(BoolEncoder& e, const Header& h, bool keyframe = true) {
  if (keyframe) {
    e.put(h.color_space);
    e.put(false);  // clamping type
  }
  e.put(false);  // no segmentation
  e.put(false);  // normal filter
  e.literal(h.filter_level, 6);
  e.literal(0, 3);
  e.put(false);  // no adjustments
  e.literal(h.partitions_log2, 2);
  e.literal(h.q, 7);
  for (int d : {0, 0, 0, h.d_uvdc, 0}) e.signed_value(d, 4);
  if (!keyframe) return;
  e.put(false);  // refresh entropy probabilities
  for (int t = 0; t < 4; ++t)
    for (int b = 0; b < 8; ++b)
      for (int c = 0; c < 3; ++c)
        for (int n = 0; n < 11; ++n) e.put(false, vp8::COEFF_UPDATE_PROBS[t][b][c][n]);
  e.put(true);  // skip probability follows
  e.literal(1, 8);
}

// Skipped macroblocks with the given luma mode (whole-block modes only) and chroma mode.
void write_skipped(BoolEncoder& e, int luma, int chroma) {
  e.put(true, 1);
  e.tree(vp8::KF_YMODE_TREE, vp8::KF_YMODE_PROB, luma);
  e.tree(vp8::UV_MODE_TREE, vp8::KF_UV_MODE_PROB, chroma);
}

Bytes frame_bytes(int w, int h, const Bytes& first, const Bytes& rest, bool keyframe = true) {
  const std::uint32_t tag = (keyframe ? 0u : 1u) | 0x10 | static_cast<std::uint32_t>(first.size()) << 5;
  Bytes out = {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8),
               static_cast<std::uint8_t>(tag >> 16)};
  if (keyframe) {
    Bytes head = {0x9D, 0x01, 0x2A, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                  static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8)};
    out.insert(out.end(), head.begin(), head.end());
  }
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

BoundedReader reader(const Bytes& b) { return BoundedReader::over(b, ChunkRange{0, b.size()}); }

TEST(Vp8BoolDecoder, EqualsTheRfcDecoderThroughTheZeroByteThenReadsZero) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 2000; ++trial) {
    Bytes data(rng() % 10);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    ArithmeticDecoder ours;
    ours.init(data);
    RfcBoolDecoder ref(data);
    int read = 0;
    for (;;) {
      const auto p = static_cast<std::uint8_t>(rng());
      const bool bit = ours.read_bool(p);
      if (ours.is_past_end()) {
        EXPECT_FALSE(bit);
        break;
      }
      ASSERT_EQ(bit, ref.read(p)) << "trial " << trial << " bit " << read;
      ++read;
    }
    // The zero byte past the end was read, and nothing after it.
    EXPECT_GE(read, static_cast<int>(8 * data.size()) / 8);
    EXPECT_FALSE(ours.read_bool(1));
    EXPECT_EQ(ours.read_literal(8), 0);
    EXPECT_EQ(ours.read_optional_signed_value(7), 0);
    EXPECT_EQ(ours.read_with_tree(vp8::COEFF_TREE, vp8::DEFAULT_COEFF_PROBS[1][0][0]), vp8::DCT_EOB);
    EXPECT_EQ(ours.read_with_tree(vp8::KF_YMODE_TREE, vp8::KF_YMODE_PROB), vp8::B_PRED);
    EXPECT_TRUE(ours.is_past_end());
  }
}

TEST(Vp8BoolDecoder, EncoderRoundTripOverLongStreams) {
  std::mt19937 rng(11);
  std::vector<std::pair<std::uint8_t, bool>> bits(5000);
  BoolEncoder e;
  for (auto& [p, b] : bits) {
    p = static_cast<std::uint8_t>(1 + rng() % 255);
    b = (rng() % 256) >= p;
    e.put(b, p);
  }
  ArithmeticDecoder d;
  d.init(e.finish());
  for (auto [p, b] : bits) ASSERT_EQ(d.read_bool(p), b);
  EXPECT_FALSE(d.is_past_end());
}

TEST(Vp8Header, FieldsAndErrors) {
  // No first partition at all: every bit reads 0 and the partition count's
  // check fails.
  EXPECT_EQ(Vp8Decoder::decode_frame(reader(frame_bytes(16, 16, {}, {}))).error(), DecodingError::BitStreamError);

  BoolEncoder cs;
  write_header(cs, Header{.color_space = true});
  EXPECT_EQ(Vp8Decoder::decode_frame(reader(frame_bytes(16, 16, cs.finish(), {}))).error(),
            DecodingError::ColorSpaceInvalid);

  BoolEncoder inter;
  write_header(inter, Header{}, false);
  EXPECT_EQ(Vp8Decoder::decode_frame(reader(frame_bytes(16, 16, inter.finish(), {}, false))).error(),
            DecodingError::UnsupportedFeature);

  // b + d_uvdc = 118 gives 132, not dc_qlookup[118] = 134; y2 ac at index 0 is 8.
  EXPECT_EQ(vp8::DC_QLOOKUP[118], 134);
  BoolEncoder q;
  write_header(q, Header{.q = 110, .d_uvdc = 8});
  const Bytes qf = frame_bytes(16, 16, q.finish(), {});
  auto d = Vp8DecoderTestAccess::header(reader(qf));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->segment(0).uv_dc, 132);
  EXPECT_EQ(d->segment(0).y_dc, vp8::DC_QLOOKUP[110]);
  BoolEncoder q0;
  write_header(q0, Header{});
  const Bytes q0f = frame_bytes(16, 16, q0.finish(), {});
  auto d0 = Vp8DecoderTestAccess::header(reader(q0f));
  ASSERT_TRUE(d0);
  EXPECT_EQ(d0->segment(0).y2_ac, 8);
  EXPECT_EQ(d0->segment(0).y2_dc, 8);

  // Eight partitions: 21 size bytes follow the first partition.
  BoolEncoder p8;
  write_header(p8, Header{.partitions_log2 = 3});
  write_skipped(p8, vp8::DC_PRED, vp8::DC_PRED);
  const Bytes first = p8.finish();
  auto ok = Vp8Decoder::decode_frame(reader(frame_bytes(16, 16, first, Bytes(21, 0))));
  ASSERT_TRUE(ok) << debug_name(ok.error());
  EXPECT_EQ(Vp8Decoder::decode_frame(reader(frame_bytes(16, 16, first, Bytes(20, 0)))).error(),
            DecodingError::IoError);
}

TEST(Vp8Reconstruction, FirstMacroblockPredictsFromTheEdgeValues) {
  const std::pair<int, int> cases[] = {
      {vp8::DC_PRED, 128}, {vp8::TM_PRED, 129}, {vp8::V_PRED, 127}, {vp8::H_PRED, 129}};
  for (auto [mode, value] : cases) {
    BoolEncoder e;
    write_header(e, Header{.filter_level = 20});
    write_skipped(e, mode, mode);
    auto f = Vp8Decoder::decode_frame(reader(frame_bytes(16, 16, e.finish(), {})));
    ASSERT_TRUE(f) << debug_name(f.error());
    EXPECT_EQ(f->y_plane, Bytes(256, static_cast<std::uint8_t>(value))) << "mode " << mode;
    EXPECT_EQ(f->u_plane, Bytes(64, static_cast<std::uint8_t>(value))) << "mode " << mode;
  }
}

TEST(Vp8Reconstruction, PlanesCoverWholeMacroblocks) {
  BoolEncoder e;
  write_header(e, Header{});
  for (int i = 0; i < 2; ++i) write_skipped(e, vp8::DC_PRED, vp8::DC_PRED);
  auto f = Vp8Decoder::decode_frame(reader(frame_bytes(17, 3, e.finish(), {})));
  ASSERT_TRUE(f) << debug_name(f.error());
  EXPECT_EQ(f->y_stride(), 32u);
  EXPECT_EQ(f->y_plane.size(), 32u * 16);
  EXPECT_EQ(f->u_plane.size(), 16u * 8);
  // The second macroblock averages its 16 left pixels of 128.
  EXPECT_EQ(f->y_plane[31], 128);
}

// Row 0 is H_PRED (all 129); row 1 is B_PRED with every sub-block B_LD_PRED,
// which reads four above-right pixels: in the last column those repeat the
// last above pixel (129), never the 127 that starts the border buffer.
TEST(Vp8Reconstruction, AboveRightOfTheLastColumnRepeatsTheLastAbovePixel) {
  BoolEncoder e;
  write_header(e, Header{});
  write_skipped(e, vp8::H_PRED, vp8::DC_PRED);
  e.put(true, 1);
  e.tree(vp8::KF_YMODE_TREE, vp8::KF_YMODE_PROB, vp8::B_PRED);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const int above = y == 0 ? vp8::B_HE_PRED : vp8::B_LD_PRED;
      const int left = x == 0 ? vp8::B_DC_PRED : vp8::B_LD_PRED;
      e.tree(vp8::BMODE_TREE, vp8::KF_BMODE_PROBS[above][left], vp8::B_LD_PRED);
    }
  e.tree(vp8::UV_MODE_TREE, vp8::KF_UV_MODE_PROB, vp8::DC_PRED);
  auto f = Vp8Decoder::decode_frame(reader(frame_bytes(16, 32, e.finish(), {})));
  ASSERT_TRUE(f) << debug_name(f.error());
  EXPECT_EQ(f->y_plane, Bytes(512, 129));
}

// H_PRED (129) beside V_PRED (127): the macroblock edge between them is
// smoothed at level 20 and left alone at frame level 0.
TEST(Vp8LoopFilter, FrameLevelZeroFiltersNothing) {
  for (int level : {0, 20}) {
    BoolEncoder e;
    write_header(e, Header{.filter_level = level});
    write_skipped(e, vp8::H_PRED, vp8::DC_PRED);
    write_skipped(e, vp8::V_PRED, vp8::DC_PRED);
    auto f = Vp8Decoder::decode_frame(reader(frame_bytes(32, 16, e.finish(), {})));
    ASSERT_TRUE(f) << debug_name(f.error());
    // w = c(c(p1 - q1) + 3 (q0 - p0)) = -4 moves p1, p0, q0 and q1 by one.
    const Bytes edge(f->y_plane.begin() + 13, f->y_plane.begin() + 19);
    EXPECT_EQ(edge, level == 0 ? (Bytes{129, 129, 129, 127, 127, 127}) : (Bytes{129, 128, 128, 128, 128, 127}))
        << level;
  }
}

TEST(Vp8LoopFilter, Parameters) {
  for (auto [level, hev] : {std::pair{14, 0}, {15, 1}, {39, 1}, {40, 2}})
    EXPECT_EQ(filter_params(level, 0).hev_threshold, hev) << level;
  const FilterParams sharp = filter_params(63, 5);
  EXPECT_EQ(sharp.interior_limit, 4);
  EXPECT_EQ(sharp.mb_edge_limit, 134);
  EXPECT_EQ(sharp.sub_edge_limit, 130);
  EXPECT_EQ(filter_params(1, 7).interior_limit, 1);
}

// Y 0, 255 and 128 with neutral chroma.
TEST(Vp8Conversion, PixelValuesAndChromaRules) {
  for (auto [y, expect] : {std::pair{0, 0}, {255, 255}, {128, 130}}) {
    const std::uint8_t Y = static_cast<std::uint8_t>(y), U = 128, V = 128;
    std::uint8_t out[3];
    fill_row_smooth_with_1_uv_row(out, 3, &Y, &U, &V, 1);
    EXPECT_EQ(Bytes(out, out + 3), Bytes(3, static_cast<std::uint8_t>(expect)));
  }
  // Sizes 1 to 3: a red-difference ramp shows which chroma samples each
  // pixel takes, against the formulas computed here.
  for (std::uint16_t w = 1; w <= 3; ++w)
    for (std::uint16_t h = 1; h <= 3; ++h) {
      Frame f;
      f.width = w;
      f.height = h;
      f.y_plane.assign(16 * 16, 128);
      f.u_plane.assign(8 * 8, 128);
      f.v_plane.assign(8 * 8, 0);
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) f.v_plane[8 * r + c] = static_cast<std::uint8_t>(100 + 40 * r + 16 * c);
      Bytes out(std::size_t{w} * h * 4, 7);
      f.fill_rgba(out);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Row 0 and the last row of an even height take one chroma row;
          // row 2k + 1 is nearest chroma row k, row 2k + 2 chroma row k + 1.
          int nr, fr_row;
          if (y == 0) {
            nr = fr_row = 0;
          } else if (h % 2 == 0 && y == h - 1) {
            nr = fr_row = h / 2 - 1;
          } else if (y % 2) {
            nr = (y - 1) / 2;
            fr_row = nr + 1;
          } else {
            nr = y / 2;
            fr_row = nr - 1;
          }
          const std::uint8_t* n = f.v_plane.data() + 8 * nr;
          const std::uint8_t* fr = f.v_plane.data() + 8 * fr_row;
          std::uint8_t px[3];
          const std::uint8_t Y = 128, U = 128;
          const std::uint8_t* u = &U;
          std::uint8_t vv;
          const int cw = (w + 1) / 2;
          int val;
          if (x == 0 || (w % 2 == 0 && x == w - 1)) {
            const int i = x == 0 ? 0 : cw - 1;
            val = (12 * n[i] + 4 * fr[i] + 8) >> 4;
          } else {
            const int i = (x - 1) / 2, j = x % 2 ? i : i + 1, k = x % 2 ? i + 1 : i;
            val = (9 * n[j] + 3 * fr[j] + 3 * n[k] + fr[k] + 8) >> 4;
          }
          vv = static_cast<std::uint8_t>(val);
          fill_row_smooth_with_1_uv_row(px, 3, &Y, u, &vv, 1);
          const std::size_t at = 4 * (static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x));
          EXPECT_EQ(Bytes(out.begin() + at, out.begin() + at + 3), Bytes(px, px + 3)) << w << "x" << h << " " << x << "," << y;
          EXPECT_EQ(out[at + 3], 7);  // alpha left alone
        }
    }
}

TEST(Vp8Conversion, RowFillersEqualThePixelByPixelFormulas) {
  std::mt19937 rng(3);
  bool extremes = false;  // only 0 and 255, which drive every channel into its clip
  auto random = [&](std::size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(extremes ? (rng() & 1) * 255 : rng());
    return b;
  };
  for (std::size_t w = 1; w <= 80; ++w)
    for (int bpp : {3, 4}) {
      extremes = w % 2 == 0 && bpp == 3;
      const std::size_t c = (w + 1) / 2;
      const Bytes y = random(w), un = random(c), uf = random(c), vn = random(c), vf = random(c);
      Bytes a(w * bpp, 0), b(w * bpp, 0), c1(w * bpp, 0), c2(w * bpp, 0);
      fill_row_smooth_with_2_uv_rows(a.data(), bpp, y.data(), un.data(), uf.data(), vn.data(), vf.data(), w);
      fill_row_reference(b.data(), bpp, y.data(), un.data(), uf.data(), vn.data(), vf.data(), w);
      EXPECT_EQ(a, b) << w;
      fill_row_smooth_with_1_uv_row(c1.data(), bpp, y.data(), un.data(), vn.data(), w);
      fill_row_reference(c2.data(), bpp, y.data(), un.data(), un.data(), vn.data(), vn.data(), w);
      EXPECT_EQ(c1, c2) << w;
    }
}

// Sub-block modes written by the encoder (its own codes, where RD, VR and
// LD come in another order than the format's) read back as the same modes.
TEST(Vp8Header, EncoderSubblockModesReadBack) {
  namespace enc = encoder;
  // The format's enumeration back to the encoder's codes.
  constexpr std::uint8_t TO_ENCODER[10] = {0, 1, 2, 3, 6, 4, 5, 7, 8, 9};
  std::vector<enc::MacroblockRecord> mbs(4);
  std::mt19937 rng(5);
  for (std::size_t i = 0; i < mbs.size(); ++i) {
    mbs[i].x = i % 2;
    mbs[i].y = i / 2;
    mbs[i].chroma.mode = static_cast<std::uint8_t>(i % 4);
    if (i == 1) {
      mbs[i].luma.mode = 2;  // intra 16x16 V between intra 4x4 neighbours
      continue;
    }
    mbs[i].luma.mode = enc::LUMA_INTRA4;
    for (auto& m : mbs[i].luma.modes) m = std::array<std::uint8_t, 5>{4, 5, 6, 4, 5}[rng() % 5];
    mbs[i].luma.modes[i] = static_cast<std::uint8_t>(rng() % 10);
  }
  enc::SegmentParams params;
  params.segments[0].quant = 40;
  enc::CoefficientProbabilities probs;
  for (int t = 0; t < 4; ++t)
    for (int b = 0; b < 8; ++b)
      for (int c = 0; c < 3; ++c)
        for (int n = 0; n < 11; ++n) probs.probs[t][b][c][n] = vp8::DEFAULT_COEFF_PROBS[t][b][c][n];
  auto first = enc::partition::encode_first_partition(mbs, 2, params, probs, false, nullptr);
  auto tokens = enc::residual::encode_coefficients(mbs, 2, probs, nullptr);
  ASSERT_TRUE(first && tokens);
  Bytes frame = enc::build_frame_header(32, 32, static_cast<std::uint32_t>(first->size()), false, 0);
  frame.insert(frame.end(), first->begin(), first->end());
  frame.insert(frame.end(), tokens->begin(), tokens->end());
  auto read = Vp8DecoderTestAccess::modes(reader(frame));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 4u);
  // Chroma codes 0..3 are DC, TM, V, H.
  constexpr std::uint8_t CHROMA[4] = {vp8::DC_PRED, vp8::TM_PRED, vp8::V_PRED, vp8::H_PRED};
  for (std::size_t i = 0; i < 4; ++i) {
    const MacroblockInfo& got = (*read)[i];
    EXPECT_EQ(got.chroma_mode, CHROMA[i % 4]);
    if (i == 1) {
      EXPECT_EQ(got.luma_mode, vp8::V_PRED);
      continue;
    }
    ASSERT_EQ(got.luma_mode, vp8::B_PRED);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(TO_ENCODER[got.subblock_modes[k]], mbs[i].luma.modes[k]) << i << " " << k;
  }
  // The whole frame decodes too.
  EXPECT_TRUE(Vp8Decoder::decode_frame(reader(frame)));
}

}  // namespace
}  // namespace kestrine::codecs::webp::webp_vp8_test
