#include "quarne/compute/pool_gpu/general_transfer.h"

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/pools.h"
#include "quarne/compute/pool_gpu/shaping.h"
#include "quarne/compute/pool_gpu/single_chunk.h"
#include "quarne/compute/pool_gpu/transport.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicVariant;

// The packed LA layout carries the result as grey-alpha byte pairs.
bool packed_la_output(const GpuLayoutFacts& f, std::optional<Mode> mode) {
  return f.packed_la_pad || (f.packed_filters && mode == Mode::LA);
}

// The facts whose source travels as packed grey samples.
bool packed_luma_input(const GpuLayoutFacts& f) {
  return f.packed_luma_point || f.packed_luma_put_data || f.packed_luma_order_filters ||
         f.packed_filters || f.packed_luma_pad || f.packed_luma_transform || f.native_colorize ||
         f.native_convert_l_to_rgba;
}

// A PutData whose samples cover every pixel leaves nothing of the source.
bool put_data_covers_source(std::span<const PipelineOp> ops, const raster::DynamicImage& image) {
  if (ops.size() != 1) return false;
  const auto* put = ops[0].get_if<op::PutData>();
  if (put == nullptr) return false;
  const auto [w, h] = image.dimensions();
  return put->data && put->data->size() == std::uint64_t{w} * h;
}

// Bytes of a w × h transfer of `channels` bytes a pixel, in whole words
// that fit 32 bits.
Result<std::uint64_t> channel_transfer_bytes(std::uint32_t w, std::uint32_t h,
                                             std::uint32_t channels, std::string_view overflow) {
  const std::uint64_t bytes = std::uint64_t{w} * h * channels;
  const std::uint64_t words = (bytes + 3) / 4;
  if (words > UINT32_MAX) return fail(ZudError::value(std::string(overflow)));
  return 4 * words;
}

std::string_view channel_readback_overflow(std::uint8_t channels) {
  switch (channels) {
    case 2: return "GPU native LA readback size overflow";
    case 3: return "GPU native RGB readback size overflow";
    default: return "GPU native image readback size overflow";
  }
}

SourceUpload native_channels(std::uint32_t channels, std::string_view too_large = {}) {
  if (too_large.empty())
    too_large = channels == 2   ? "GPU native LA input is too large"
                : channels == 3 ? "GPU native RGB input is too large"
                                : "GPU channel input is too large";
  SourceUpload u;
  u.transport = SourceTransport::NativeChannels;
  u.channels = static_cast<std::uint8_t>(channels);
  u.too_large = too_large;
  return u;
}

SourceUpload whole(SourceTransport transport, std::uint8_t channels) {
  SourceUpload u;
  u.transport = transport;
  u.channels = channels;
  return u;
}

ResultReadback read_as(ResultTransport transport, std::uint8_t channels) {
  ResultReadback r;
  r.transport = transport;
  r.channels = channels;
  return r;
}

}  // namespace

SourceUpload choose_gpu_source_upload(std::span<const PipelineOp> ops,
                                      const raster::DynamicImage& image,
                                      const GpuLayoutFacts& f,
                                      std::optional<Mode> mode,
                                      std::optional<SharpnessPutPixel> la_patch) {
  using T = SourceTransport;
  if (f.output_only_constant || (f.packed_luma_put_data && put_data_covers_source(ops, image)))
    return whole(T::None, 0);
  if (f.native_luma16) return whole(f.native_luma16_values ? T::Luma16Numeric : T::Luma16, 0);
  if (f.native_luma16_convert || f.native_luma16_paste) return whole(T::Luma16Numeric, 0);
  if (packed_la_output(f, mode)) return native_channels(2);
  if (packed_luma_input(f)) return whole(T::PackedLuma, 1);
  if (f.native_la_transform) return native_channels(2);
  if (f.native_rgb_input || f.native_grayscale_rgb) return native_channels(3);
  if (f.native_extract_band) return native_channels(f.extract_band_channels);
  if (f.sharpness_l_native_switch) return whole(T::PackedLuma, 1);
  if (f.sharpness_la_native_switch) {
    SourceUpload u = native_channels(2);
    u.la_patch = la_patch;
    return u;
  }
  if (f.sharpness_rgb_native_switch || f.native_rgb_reduce) return native_channels(3);
  if (f.native_expand_channels != 0)
    return native_channels(f.native_expand_channels, "GPU Expand input is too large");
  if (f.native_cover_channels != 0)
    return native_channels(f.native_cover_channels, "GPU Cover input is too large");
  return whole(T::Standard, 4);
}

Result<std::uint64_t> upload_gpu_source(GpuDevice& device, BufferPool& set,
                                        const raster::DynamicImage& image,
                                        const SourceUpload& upload,
                                        std::optional<Mode> mode) {
  const auto [w, h] = image.dimensions();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  switch (upload.transport) {
    case SourceTransport::None: return std::uint64_t{0};
    case SourceTransport::Luma16:
    case SourceTransport::Luma16Numeric: {
      const auto* luma16 = image.get_if<raster::Luma16Buffer>();
      if (luma16 == nullptr)
        return fail(ZudError::internal(
            upload.transport == SourceTransport::Luma16
                ? "GPU typed layout was admitted without an ImageLuma16 source"
                : "GPU typed operation was admitted without an ImageLuma16 source"));
      auto r = upload.transport == SourceTransport::Luma16
                   ? set.upload_luma16(device, *luma16, mode)
                   : set.upload_luma16_numeric(device, *luma16);
      if (!r) return fail(r.error());
      return 4 * pixels;
    }
    case SourceTransport::PackedLuma: {
      const auto* luma = image.get_if<raster::Luma8Buffer>();
      if (luma == nullptr)
        return fail(ZudError::internal("packed-luma GPU input requires native L samples"));
      if (auto r = set.upload_packed_luma8(device, *luma); !r) return fail(r.error());
      return (pixels + 3) / 4 * 4;
    }
    case SourceTransport::NativeChannels: {
      auto bytes = channel_transfer_bytes(w, h, upload.channels, upload.too_large);
      if (!bytes) return fail(bytes.error());
      std::optional<BufferPool::LaPatch> patch;
      if (upload.la_patch) {
        const std::uint16_t v = upload.la_patch->value;
        patch = BufferPool::LaPatch{upload.la_patch->byte_offset,
                                    {static_cast<std::uint8_t>(v & 0xFF),
                                     static_cast<std::uint8_t>(v >> 8)}};
      }
      if (auto r = set.upload_native_channel_bytes_with_la_patch(device, w, h, upload.channels,
                                                                 image.as_bytes(), patch);
          !r)
        return fail(r.error());
      return *bytes;
    }
    case SourceTransport::Standard:
      if (auto r = set.upload_standard_image(device, image); !r) return fail(r.error());
      return 4 * pixels;
  }
  return fail(ZudError::internal("GPU source transport is unknown"));
}

Result<ResultReadback> choose_gpu_result_readback(std::span<const PipelineOp> ops,
                                                  const GpuLayoutFacts& f,
                                                  const PreparedParams& last,
                                                  std::optional<Mode> mode,
                                                  std::uint32_t w, std::uint32_t h) {
  using T = ResultTransport;
  ResultReadback r;
  // The readback layout, the first that applies.
  const bool ends_luma =
      !ops.empty() && gpu_output_color_type(ops) == std::optional<std::uint8_t>(0) &&
      (single_chunk_ends_packed_luma(ops.back()) || ops.back().is<op::ExtractBand>());
  if (last.cover_plan) {
    const NativeCoverPackedDispatch& plan = *last.cover_plan;
    if (h == 0 || plan.output_words % h != 0 || plan.output_bytes != 4 * std::uint64_t{plan.output_words})
      return fail(ZudError::internal("GPU packed Cover readback does not match its row layout"));
    r = read_as(T::Cover, plan.channels);
    r.bytes = plan.output_bytes;
    r.cover = CoverRowLayout{plan.output_bytes, plan.output_words / h, plan.output_words,
                             plan.channels};
    return r;
  }
  if (f.native_rgb_input && last.rgb_plan) {
    r = read_as(T::NativeChannels, 3);
  } else if (packed_la_output(f, mode) || (f.native_la_transform && last.la_transform_plan)) {
    r = read_as(T::NativeChannels, 2);
  } else if (f.native_luma16) {
    r = read_as(f.native_luma16_values ? T::Luma16Numeric : T::Luma16, 0);
  } else if (f.native_luma16_paste) {
    r = read_as(T::Luma16Numeric, 0);
  } else if (f.packed_luma_point || f.packed_luma_put_data || f.packed_luma_order_filters ||
             f.packed_filters || f.packed_luma_pad || last.luma_transform_plan ||
             f.sharpness_l_native_switch || ends_luma) {
    r = read_as(T::PackedLuma, 1);
  } else if (f.sharpness_la_native_switch) {
    r = read_as(T::LumaAlphaFromRgba, 4);
  } else if (f.native_expand_channels != 0 && last.expand_plan) {
    r = read_as(T::NativeChannels, static_cast<std::uint8_t>(f.native_expand_channels));
  } else {
    r = read_as(T::Standard, 4);
  }

  // The bytes copied, the first rule that applies.
  if (last.luma_transform_plan) {
    r.bytes = last.luma_transform_plan->output_buffer_size;
  } else if (last.expand_plan) {
    r.bytes = last.expand_plan->output_buffer_size;
  } else if (last.rgb_plan) {
    r.bytes = last.rgb_plan->output_buffer_size;
  } else if (last.la_transform_plan) {
    r.bytes = last.la_transform_plan->output_buffer_size;
  } else if (packed_la_output(f, mode)) {
    auto n = compact_native_channel_transfer_bytes(w, h);
    if (!n) return fail(n.error());
    r.bytes = *n;
  } else if (r.transport == T::PackedLuma) {
    auto n = compact_luma8_transfer_bytes(w, h);
    if (!n) return fail(n.error());
    r.bytes = *n;
  } else {
    auto dims = CheckedDims::create(w, h, 4);
    if (!dims) return fail(dims.error());
    r.bytes = dims->byte_len;
  }
  if (r.transport == T::NativeChannels) {
    auto n = channel_transfer_bytes(w, h, r.channels, channel_readback_overflow(r.channels));
    if (!n) return fail(n.error());
  }
  return r;
}

Result<raster::DynamicImage> read_gpu_result(GpuInner& gpu, GpuBuffer& buffer,
                                             const ResultReadback& readback,
                                             std::span<const PipelineOp> ops,
                                             DynamicVariant source, std::uint32_t final_mode_code,
                                             std::optional<Mode> mode,
                                             std::uint32_t w, std::uint32_t h) {
  switch (readback.transport) {
    case ResultTransport::Cover:
      return gpu.readback_to_cover_native_bytes(w, h, readback.cover, buffer);
    case ResultTransport::NativeChannels: {
      auto out = gpu.readback_to_native_channels(w, h, readback.channels, buffer);
      // Grey-alpha bytes are the batch's result as they stand; the wider
      // layouts are shaped like any other result.
      if (!out || readback.channels <= 2) return out;
      return shape_transport_result(std::move(*out), ops, source);
    }
    case ResultTransport::Luma16: return gpu.readback_to_luma16(w, h, buffer, mode);
    case ResultTransport::Luma16Numeric: return gpu.readback_to_luma16_numeric(w, h, buffer);
    case ResultTransport::PackedLuma: return gpu.readback_to_luma8(w, h, buffer);
    case ResultTransport::LumaAlphaFromRgba:
      return gpu.readback_to_luma_alpha_from_rgba_transport(w, h, buffer);
    case ResultTransport::Standard: break;
  }
  auto words = gpu.readback_to_image(w, h, buffer, final_mode_code == gpu_mode::RGB);
  if (!words) return words;
  return shape_transport_result(std::move(*words), ops, source);
}

}  // namespace quarne::compute::pool_gpu
