// Reading and undoing the four lossless transforms.
#include <algorithm>
#include <cstdlib>

#include "kestrine/codecs/webp/lossless.h"
#include "kestrine/codecs/webp/predictors.h"

namespace kestrine::codecs::webp {

namespace {

// Adds the prediction of mode M to pixels [x0, x1) of the row at `row`
// (rows above are already reconstructed; w is the row width).
template <int M>
void predict_segment(std::uint8_t* row, std::uint32_t w, std::uint32_t x0, std::uint32_t x1) {
  const std::size_t up = 4 * std::size_t{w};
  for (std::uint32_t x = x0; x < x1; ++x) {
    std::uint8_t* p = row + 4 * std::size_t{x};
    std::uint32_t pred;
    if constexpr (M == 0) {
      pred = predict_with<0>(0, 0, 0, 0);
    } else if constexpr (M == 1) {
      pred = load_px(p - 4);
    } else {
      pred = predict_with<M>(load_px(p - 4), load_px(p - up - 4), load_px(p - up), load_px(p - up + 4));
    }
    store_px(p, add_px(load_px(p), pred));
  }
}

using SegmentFn = void (*)(std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t);
constexpr std::array<SegmentFn, 14> PREDICTORS = {
    predict_segment<0>, predict_segment<1>, predict_segment<2>,  predict_segment<3>,
    predict_segment<4>, predict_segment<5>, predict_segment<6>,  predict_segment<7>,
    predict_segment<8>, predict_segment<9>, predict_segment<10>, predict_segment<11>,
    predict_segment<12>, predict_segment<13>};

inline std::uint32_t subsample(std::uint32_t size, std::uint32_t bits) {
  return (size + (1u << bits) - 1) >> bits;
}

}  // namespace

DecodeResult<std::uint32_t> LosslessDecoder::read_transforms() {
  std::uint32_t xsize = width_;
  while (true) {
    auto more = br_.read_bits(1);
    if (!more) return std::unexpected(more.error());
    if (*more == 0) return xsize;
    auto type_bits = br_.read_bits(2);
    if (!type_bits) return std::unexpected(type_bits.error());
    if (transforms_[*type_bits]) return std::unexpected(DecodingError::TransformError);
    const auto type = static_cast<TransformType>(*type_bits);
    transform_order_.push_back(type);
    Transform t;
    switch (type) {
      case TransformType::Predictor:
      case TransformType::CrossColor: {
        auto bits = br_.read_bits(3);
        if (!bits) return std::unexpected(bits.error());
        t.size_bits = *bits + 2;
        auto image = decode_sub_image(subsample(xsize, t.size_bits), subsample(height_, t.size_bits));
        if (!image) return std::unexpected(image.error());
        t.image = std::move(*image);
        break;
      }
      case TransformType::SubtractGreen: break;
      case TransformType::ColorIndexing: {
        auto size = br_.read_bits(8);
        if (!size) return std::unexpected(size.error());
        t.table_size = *size + 1;
        auto table = decode_sub_image(t.table_size, 1);
        if (!table) return std::unexpected(table.error());
        color_table_.fill(0);
        std::uint32_t prev = 0;
        for (std::uint32_t i = 0; i < t.table_size; ++i) {
          prev = add_px(prev, load_px(table->data() + 4 * i));
          color_table_[i] = prev;
        }
        if (t.table_size <= 2) xsize = (xsize + 7) >> 3;
        else if (t.table_size <= 4) xsize = (xsize + 3) >> 2;
        else if (t.table_size <= 16) xsize = (xsize + 1) >> 1;
        break;
      }
    }
    transforms_[*type_bits] = std::move(t);
  }
}

void LosslessDecoder::apply_transforms(std::span<std::uint8_t> pixels, std::uint32_t xsize) {
  std::uint32_t w = xsize;
  for (auto it = transform_order_.rbegin(); it != transform_order_.rend(); ++it) {
    const Transform& t = *transforms_[static_cast<std::size_t>(*it)];
    const std::span<std::uint8_t> data = pixels.first(std::size_t{w} * height_ * 4);
    switch (*it) {
      case TransformType::SubtractGreen:
        for (std::size_t i = 0; i < data.size(); i += 4) {
          const std::uint32_t v = load_px(data.data() + i);
          const std::uint32_t g = (v >> 8) & 0xFF;
          store_px(data.data() + i, add_px(v, g | (g << 16)));
        }
        break;
      case TransformType::CrossColor: undo_cross_color(t, data, w); break;
      case TransformType::Predictor: undo_predictor(t, data, w); break;
      case TransformType::ColorIndexing:
        undo_color_indexing(t, pixels.first(std::size_t{width_} * height_ * 4));
        w = width_;
        break;
    }
  }
}

void LosslessDecoder::undo_predictor(const Transform& t, std::span<std::uint8_t> px,
                                     std::uint32_t w) const {
  std::uint8_t* base = px.data();
  const std::size_t stride = 4 * std::size_t{w};
  predict_segment<0>(base, w, 0, 1);
  predict_segment<1>(base, w, 1, w);
  const std::uint32_t bits = t.size_bits;
  const std::uint32_t sub_w = subsample(w, bits);
  for (std::uint32_t y = 1; y < height_; ++y) {
    std::uint8_t* row = base + y * stride;
    predict_segment<2>(row, w, 0, 1);
    const std::uint8_t* modes = t.image.data() + 4 * std::size_t{y >> bits} * sub_w;
    for (std::uint32_t bx = 0; bx < sub_w; ++bx) {
      const std::uint32_t x0 = std::max<std::uint32_t>(1, bx << bits);
      const std::uint32_t x1 = std::min<std::uint32_t>(w, (bx + 1) << bits);
      const std::uint8_t mode = modes[4 * bx + 1] & 0x0F;
      // Modes 14 and 15 predict nothing: the pixels keep their decoded values.
      if (mode < PREDICTORS.size() && x0 < x1) PREDICTORS[mode](row, w, x0, x1);
    }
  }
}

void LosslessDecoder::undo_cross_color(const Transform& t, std::span<std::uint8_t> px,
                                       std::uint32_t w) const {
  const std::uint32_t bits = t.size_bits;
  const std::uint32_t sub_w = subsample(w, bits);
  auto delta = [](int a, int b) { return (a * b) >> 5; };
  for (std::uint32_t y = 0; y < height_; ++y) {
    std::uint8_t* row = px.data() + 4 * std::size_t{y} * w;
    const std::uint8_t* mult = t.image.data() + 4 * std::size_t{y >> bits} * sub_w;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* m = mult + 4 * (x >> bits);
      const int green_to_red = static_cast<std::int8_t>(m[2]);
      const int green_to_blue = static_cast<std::int8_t>(m[1]);
      const int red_to_blue = static_cast<std::int8_t>(m[0]);
      std::uint8_t* p = row + 4 * std::size_t{x};
      const int g = static_cast<std::int8_t>(p[1]);
      const auto r = static_cast<std::uint8_t>(p[0] + delta(green_to_red, g));
      p[0] = r;
      p[2] = static_cast<std::uint8_t>(p[2] + delta(green_to_blue, g) +
                                       delta(red_to_blue, static_cast<std::int8_t>(r)));
    }
  }
}

void LosslessDecoder::undo_color_indexing(const Transform& t, std::span<std::uint8_t> px) const {
  const std::uint32_t n = t.table_size;
  const std::size_t w = width_;
  if (n > 16) {
    for (std::size_t i = 0; i < px.size(); i += 4) store_px(px.data() + i, color_table_[px[i + 1]]);
    return;
  }
  const unsigned bits = n <= 2 ? 1 : n <= 4 ? 2 : 4;
  const unsigned per = 8 / bits;
  const std::uint32_t index_mask = (1u << bits) - 1;
  const std::size_t packed_w = (w + per - 1) / per;
  // Packed rows sit at the start of the buffer; expanding from the last
  // packed pixel backwards never overwrites one still to be read.
  for (std::size_t y = height_; y-- > 0;) {
    for (std::size_t j = packed_w; j-- > 0;) {
      const std::uint32_t g = px[4 * (y * packed_w + j) + 1];
      const std::size_t x0 = j * per;
      const std::size_t x1 = std::min(w, x0 + per);
      for (std::size_t x = x1; x-- > x0;) {
        const std::uint32_t index = (g >> (bits * (x - x0))) & index_mask;
        store_px(px.data() + 4 * (y * w + x), color_table_[index]);
      }
    }
  }
}

}  // namespace kestrine::codecs::webp
