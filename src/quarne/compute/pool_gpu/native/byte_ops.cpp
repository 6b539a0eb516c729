/*
 * Runs operations on the image's stored bytes, one to four channels wide, without widening them to
 * RGBA. An offer is made first, without the device: it checks the shape of the batch, finds the
 * channel count from storage and mode, and fetches the second image if there is one. The executor
 * then works in a borrowed set of buffers: it checks sizes and limits, writes the parameters,
 * uploads, dispatches one shader and copies the result back. A batch that isn't offered yields
 * nullopt so that the caller can try another road, while a failure after the offer is returned as
 * an error. The shader's grid is a flat run of words and has nothing to do with pixel rows.
 */
#include "quarne/compute/pool_gpu/native/byte_ops.h"

#include <algorithm>
#include <array>
#include <bit>
#include <initializer_list>

#include "quarne/checked_dims.h"
#include "quarne/compute/contracts.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/compute/pool_gpu/fused_pairs.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/native/flip_transpose.h"
#include "quarne/compute/pool_gpu/native/frame.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicImage;
using raster::DynamicVariant;
using TextMode = std::optional<Mode>;

constexpr std::string_view PREFIX = "GPU native byte operation";
// Long images wrap into rows of this many words. At 16 words to a workgroup a dispatch is at most
// 64 groups wide, and only its height grows with the image.
constexpr std::uint32_t ROW_WORDS = 1024;

// The tracked mode parsed once; an absent mode text is accepted unless
// `required`.
struct ModeMatch {
  bool absent;
  std::optional<Mode> mode;
  explicit ModeMatch(TextMode text) : absent(!text), mode(text) {}
  // With no mode text the storage decides, so grey bytes pass as "L" for Invert. `required` is for
  // modes such as "1" and "P", which share grey bytes with "L" and can't be told from it by
  // storage alone.
  bool in(std::initializer_list<Mode> modes, bool required = false) const {
    return absent ? !required : mode_in(mode, modes);
  }
};

// Operations whose shader reads one image.
bool one_image(const PipelineOp& op) {
  // This list also settles the operands: its members must come without a second image, and every
  // other candidate must bring one. PutAlpha belongs here because its alpha is a single value
  // carried in the parameters.
  return op.is<op::Invert>() || op.is<op::InvertChops>() || op.is<op::Posterize>() ||
         op.is<op::Solarize>() || op.is<op::Duplicate>() || op.is<op::Brightness>() ||
         op.is<op::PutAlpha>();
}

// These ten share one channel rule, that of Multiply, and one four-word parameter block; only the
// shader differs.
bool channel_op(const PipelineOp& op) {
  return op.is<op::Multiply>() || op.is<op::Screen>() || op.is<op::Darker>() ||
         op.is<op::Lighter>() || op.is<op::Difference>() || op.is<op::Overlay>() ||
         op.is<op::HardLight>() || op.is<op::SoftLight>() || op.is<op::AddModulo>() ||
         op.is<op::SubtractModulo>();
}

bool logical_op(const PipelineOp& op) {
  return op.is<op::LogicalAnd>() || op.is<op::LogicalOr>() || op.is<op::LogicalXor>();
}

struct ShaderRow {
  std::string_view variant;
  std::string_view file;
};

// The fused case is asked first because `op` is then the Multiply, and its own row would leave out
// the Screen that follows.
std::optional<ShaderRow> shader_for(const PipelineOp& op, bool fused) {
  if (fused) return ShaderRow{"__internal_multiply_screen", "multiply_screen.wgsl"};
  // Inversion borrows the Solarize shader. param_block leaves the parameter byte at 0 for it, and
  // no sample lies below a threshold of 0.
  if (op.is<op::Invert>() || op.is<op::InvertChops>())
    return ShaderRow{"InvertNativeBytes", "solarize.wgsl"};
  // Any mode but "PA" means "LA" here, because operands_fit has already turned away the others.
  if (op.is<op::PutAlpha>()) {
    const auto* p = op.get_if<op::PutAlpha>();
    return ShaderRow{p->mode == Mode::PA ? "PutAlphaNativePA" : "PutAlphaNativeLA",
                     "put_alpha_native_la.wgsl"};
  }
  switch (op.kind()) {
    case OpKind::Posterize: return ShaderRow{"PosterizeNativeBytes", "posterize.wgsl"};
    case OpKind::Solarize: return ShaderRow{"Solarize", "solarize.wgsl"};
    case OpKind::Duplicate: return ShaderRow{"DuplicateNativeBytes", "duplicate.wgsl"};
    case OpKind::Brightness: return ShaderRow{"BrightnessNativeBytes", "brightness_native.wgsl"};
    case OpKind::AlphaComposite: return ShaderRow{"AlphaComposite", "alpha_composite.wgsl"};
    case OpKind::Multiply: return ShaderRow{"Multiply", "multiply.wgsl"};
    case OpKind::Screen: return ShaderRow{"Screen", "screen.wgsl"};
    case OpKind::Darker: return ShaderRow{"Darker", "darker.wgsl"};
    case OpKind::Lighter: return ShaderRow{"Lighter", "lighter.wgsl"};
    case OpKind::Difference: return ShaderRow{"Difference", "difference.wgsl"};
    case OpKind::Overlay: return ShaderRow{"Overlay", "overlay.wgsl"};
    case OpKind::HardLight: return ShaderRow{"HardLight", "hard_light.wgsl"};
    case OpKind::SoftLight: return ShaderRow{"SoftLight", "soft_light.wgsl"};
    case OpKind::AddModulo: return ShaderRow{"AddModulo", "add_modulo.wgsl"};
    case OpKind::SubtractModulo: return ShaderRow{"SubtractModulo", "subtract_modulo.wgsl"};
    case OpKind::LogicalAnd: return ShaderRow{"LogicalAnd", "logical_and.wgsl"};
    case OpKind::LogicalOr: return ShaderRow{"LogicalOr", "logical_or.wgsl"};
    case OpKind::LogicalXor: return ShaderRow{"LogicalXor", "logical_xor.wgsl"};
    case OpKind::BlendModule: return ShaderRow{"BlendModule", "blend_module.wgsl"};
    // Reached only by a kind without a row; the executor turns the empty result into an internal
    // error. A new candidate kind therefore needs a row here as well.
    default: return std::nullopt;
  }
}

// Whether the operation's operands fit its shader: no second image for the
// one-image shaders, a second image for the rest, fusion only after Multiply.
bool operands_fit(const PipelineOp& op, const DynamicImage* second, bool fused) {
  if (one_image(op)) {
    if (second != nullptr || fused) return false;
    if (const auto* p = op.get_if<op::PutAlpha>())
      return p->mode == Mode::LA || p->mode == Mode::PA;
    return true;
  }
  // AlphaComposite, BlendModule, the channel operations and the logical ones all end here and need
  // a second image. A fused call is accepted only when its first operation is a Multiply.
  return second != nullptr && (!fused || op.is<op::Multiply>());
}

// The parameter block of the operation's shader group.
Result<std::vector<std::uint32_t>> param_block(const PipelineOp& op, const NativeByteGrid& g,
                                               std::uint32_t channels, bool fused) {
  // The blocks differ in length, from four words to eight, and the caller takes the size of the
  // binding from the vector. Every block begins with the grid's row length and row count and has
  // the word count in fourth place.
  const std::uint32_t w = g.row_words, h = g.rows, n = g.word_count;
  if (fused || channel_op(op) || logical_op(op))
    return std::vector<std::uint32_t>{w, h, gpu_mode::BYTES, n};
  // The factor travels as an integer, and one that has no exact integer form is an error. The
  // offer makes the same test, so this catches direct calls. For grey-alpha pairs `active` is 1 of
  // 2 channels, which keeps the alpha byte out of the scaling.
  if (const auto* b = op.get_if<op::Brightness>()) {
    const auto k = gpu_brightness_factor_int(b->factor);
    if (!k) return fail(ZudError::value("GPU native brightness factor is not exact"));
    const std::uint32_t active = channels == 2 ? 1 : channels;
    return std::vector<std::uint32_t>{w, h, channels, n, *k,
                                      static_cast<std::uint32_t>(g.byte_count), active, 0};
  }
  // The factor is narrowed to float and sent as its bit pattern, since the block holds only 32-bit
  // integers: 0.5 goes as 0x3F000000.
  if (const auto* b = op.get_if<op::BlendModule>()) {
    const float alpha = static_cast<float>(b->alpha);
    return std::vector<std::uint32_t>{w, h, gpu_mode::BYTES, n, std::bit_cast<std::uint32_t>(alpha),
                                      0, 0, 0};
  }
  if (op.is<op::AlphaComposite>())
    return std::vector<std::uint32_t>{w, h, channels == 4 ? gpu_mode::RGBA : gpu_mode::LA_PAIRS, n,
                                      0, 0};
  // One byte serves the bit count, the threshold and the alpha. It stays 0 for Duplicate, Invert
  // and InvertChops.
  std::uint32_t byte = 0;
  if (const auto* p = op.get_if<op::Posterize>()) byte = p->bits;
  if (const auto* s = op.get_if<op::Solarize>()) byte = s->threshold;
  if (const auto* p = op.get_if<op::PutAlpha>()) byte = p->alpha;
  return std::vector<std::uint32_t>{w, h, gpu_mode::BYTES, n, byte};
}

// The two branches fill different buffers: the mapped one leaves its data in the set's
// mapped_upload, the other in buf_a. The caller must bind the buffer that matches the flag it
// passed.
Result<void> upload_input(GpuInner& gpu, const DynamicImage& source, const NativeByteGrid& g,
                          BufferPool& set, bool mapped) {
  const auto bytes = source.as_bytes();
  if (mapped)
    return upload_native_transpose_mapped(gpu, bytes, g.byte_count, g.padded_size, set);
  return native_padded_upload(gpu.device(), *set.buf_a, bytes, g.padded_size, PREFIX);
}

}  // namespace

// A padded size of 10000 bytes is 2500 words: rows of 1024 words, 3 rows, 64 by 1 workgroups. The
// three rows could hold 3072 words, so word_count goes to the shader along with the grid to mark
// where the data ends.
NativeByteGrid native_byte_grid(std::uint64_t byte_count) {
  NativeByteGrid g;
  g.byte_count = byte_count;
  g.padded_size = native_padded_size(byte_count);
  const std::uint64_t words = g.padded_size / 4;
  // Saturates where a plain cast would wrap a huge count to a small one.
  g.word_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(words, UINT32_MAX));
  // An image of fewer than 1024 words gets a single row of just its own length.
  g.row_words = static_cast<std::uint32_t>(std::min<std::uint64_t>(words, ROW_WORDS));
  // With no bytes the row length is 0, and the test keeps it from being used as a divisor; the
  // rows and both workgroup counts then come out as 0.
  g.rows = g.row_words == 0 ? 0 : static_cast<std::uint32_t>(ceil_div(words, g.row_words));
  g.workgroups_x = static_cast<std::uint32_t>(ceil_div(g.row_words, 16));
  g.workgroups_y = static_cast<std::uint32_t>(ceil_div(g.rows, 16));
  return g;
}

// Gives the bytes per pixel when the shader can work on this storage under this mode, and nullopt
// otherwise. It looks at one operation and not at its second image, which the offer checks.
std::optional<std::uint32_t> gpu_native_byte_op_channels(const PipelineOp& op,
                                                         DynamicVariant storage,
                                                         std::uint32_t width, std::uint32_t height,
                                                         TextMode mode) {
  using V = DynamicVariant;
  const bool sized = width != 0 && height != 0;
  const ModeMatch m(mode);
  if (channel_op(op)) return gpu_native_multiply_channels(storage, mode);
  if (logical_op(op)) {
    // The mode must be stated: grey bytes without one might be "L", whose samples aren't limited
    // to the two values of "1".
    if (storage == V::ImageLuma8 && m.in({Mode::One}, true)) return 1;
    return std::nullopt;
  }
  switch (op.kind()) {
    case OpKind::Invert:
      if (storage == V::ImageLuma8 && m.in({Mode::L, Mode::P})) return 1;
      if (storage == V::ImageLumaA8 && m.in({Mode::LA})) return 2;
      if (storage == V::ImageRgb8 && m.in({Mode::RGB})) return 3;
      if (storage == V::ImageRgba8 && m.in({Mode::RGBA})) return 4;
      return std::nullopt;
    case OpKind::InvertChops:
      if (storage == V::ImageLuma8 && m.in({Mode::P}, true) && sized) return 1;
      return std::nullopt;
    case OpKind::Posterize: {
      const auto bits = op.get_if<op::Posterize>()->bits;
      if (bits < 1 || bits > 8 || !sized) return std::nullopt;
      if (storage == V::ImageLuma8 && m.in({Mode::L})) return 1;
      if (storage == V::ImageRgb8 && m.in({Mode::RGB})) return 3;
      return std::nullopt;
    }
    case OpKind::Solarize:
      if (storage == V::ImageLuma8 && m.in({Mode::L})) return 1;
      if (storage == V::ImageRgb8 && m.in({Mode::RGB})) return 3;
      return std::nullopt;
    // A copy doesn't depend on what the bytes mean, so the widest range of modes is taken here,
    // down to the 32-bit samples of "I" and "F" in four-byte storage.
    case OpKind::Duplicate:
      if (!sized) return std::nullopt;
      if (storage == V::ImageLuma8 && m.in({Mode::One, Mode::L, Mode::P})) return 1;
      if (storage == V::ImageLumaA8 && m.in({Mode::LA, Mode::PA})) return 2;
      if (storage == V::ImageRgb8 && m.in({Mode::RGB, Mode::HSV, Mode::YCbCr})) return 3;
      if (storage == V::ImageRgba8 &&
          m.in({Mode::RGBA, Mode::CMYK, Mode::RGBa, Mode::RGBX, Mode::I, Mode::F}))
        return 4;
      return std::nullopt;
    case OpKind::Brightness: {
      const double f = op.get_if<op::Brightness>()->factor;
      // Tested here so that a factor with no exact integer form is declined before any buffer is
      // taken, where param_block would end the batch with an error.
      if (!sized || !gpu_brightness_factor_int(f)) return std::nullopt;
      if (storage == V::ImageLuma8 && m.in({Mode::L})) return 1;
      if (storage == V::ImageLumaA8 && m.in({Mode::LA})) return 2;
      if (storage == V::ImageRgb8 && m.in({Mode::RGB})) return 3;
      return std::nullopt;
    }
    case OpKind::AlphaComposite: {
      // The parameter block has no room for offsets, so the two images must lie exactly on each
      // other.
      for (std::int32_t o : op.get_if<op::AlphaComposite>()->offsets)
        if (o != 0) return std::nullopt;
      if (storage == V::ImageRgba8 && m.in({Mode::RGBA})) return 4;
      if (storage == V::ImageLumaA8 && m.in({Mode::LA})) return 2;
      return std::nullopt;
    }
    case OpKind::BlendModule:
      if (storage == V::ImageLuma8 && m.in({Mode::L})) return 1;
      if (storage == V::ImageLumaA8 && m.in({Mode::LA, Mode::La})) return 2;
      if (storage == V::ImageRgb8 && m.in({Mode::RGB, Mode::HSV, Mode::YCbCr})) return 3;
      if (storage == V::ImageRgba8 && m.in({Mode::RGBA, Mode::RGBa, Mode::RGBX, Mode::CMYK}))
        return 4;
      return std::nullopt;
    // The mode recorded in the operation and the mode of the image must agree. "PA" has to be
    // stated, while an image without a mode counts as "LA", the plain meaning of grey-alpha bytes.
    case OpKind::PutAlpha: {
      if (storage != V::ImageLumaA8 || !sized) return std::nullopt;
      const Mode recorded = op.get_if<op::PutAlpha>()->mode;
      if (recorded == Mode::LA && m.in({Mode::LA})) return 2;
      if (recorded == Mode::PA && m.in({Mode::PA}, true)) return 2;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// Can be called without an offer, so it checks the layout and the operands again. The order
// matters: every size and limit is settled before the first write to a buffer, and the buffers of
// `set` must already be large enough for the padded bytes.
Result<DynamicImage> execute_native_byte_op(GpuInner& gpu, const PipelineOp& op,
                                            const DynamicImage& image, const DynamicImage* second,
                                            std::uint32_t channels, TextMode mode, bool fused,
                                            BufferPool& set) {
  (void)mode;
  const auto [width, height] = image.dimensions();
  // Comes before the narrowing cast below, which would turn a count of 257 into 1.
  if (channels < 1 || channels > 4) return fail(native_error(PREFIX, NativeFault::Layout));
  auto dims = CheckedDims::create(width, height, static_cast<std::uint8_t>(channels));
  if (!dims) return fail(dims.error());
  const NativeByteGrid g = native_byte_grid(dims->byte_len);

  // Layout: stored bytes, the second image's shape, the operand rule.
  if (auto r = check_native_layout(PREFIX, image.as_bytes(), g.byte_count); !r)
    return fail(r.error());
  // The shader walks both images with one word index, so they must agree in storage, dimensions
  // and byte count.
  if (second != nullptr &&
      (second->variant() != image.variant() || second->dimensions() != image.dimensions() ||
       second->as_bytes().size() != g.byte_count))
    return fail(native_error(PREFIX, NativeFault::Layout));
  if (!operands_fit(op, second, fused)) return fail(native_error(PREFIX, NativeFault::Layout));

  if (auto r = check_native_working_set(PREFIX, g.padded_size, set.capacity); !r)
    return fail(r.error());
  GpuDevice& device = gpu.device();
  const DeviceLimits limits = device.limits();
  // In practice the height decides. One row of workgroups covers 16 rows of 1024 words, or 65536
  // bytes, so a limit of 65535 groups is met just short of 4 GiB.
  if (g.workgroups_x > limits.max_compute_workgroups_per_dimension ||
      g.workgroups_y > limits.max_compute_workgroups_per_dimension)
    return fail(native_error(PREFIX, NativeFault::WorkgroupLimit));

  const auto shader = shader_for(op, fused);
  if (!shader) return fail(ZudError::internal("unsupported native binary GPU operation"));
  auto block = param_block(op, g, channels, fused);
  if (!block) return fail(block.error());
  // The same size is used for writing the parameters and for binding them, so blocks of different
  // lengths need no further care.
  const std::uint64_t param_bytes = 4 * block->size();

  // An alpha composite has a second image but takes no extra buffer: that image goes in as the
  // input, and the first one is loaded into the output buffer.
  const bool composite = op.is<op::AlphaComposite>();
  const bool two_image = second != nullptr && !composite;
  if (auto r = write_native_params(device, set, "gpu_batch_params", param_bytes, *block); !r)
    return fail(r.error());
  // The second image's buffer is grown only when it's needed, and before the upload that
  // dereferences it.
  if (two_image) {
    if (auto r = set.batch_img2.ensure_capacity(device, "gpu_batch_img2",
                                                USAGE_STORAGE | USAGE_COPY_DST, g.padded_size, 4);
        !r)
      return fail(r.error());
  }

  // The alpha composite reads its source and composites in place over the
  // image, pre-loaded into the output buffer.
  const bool mapped = gpu.mappable_primary();
  // Dereferencing `second` is sound because operands_fit has refused a composite without one.
  const DynamicImage& first = composite ? *second : image;
  if (auto r = upload_input(gpu, first, g, set, mapped); !r) return fail(r.error());
  // buf_b is read as well as written by the composite shader, so the image must be in it before
  // the dispatch. For the other operations it is output only.
  if (composite) {
    if (auto r = native_padded_upload(device, *set.buf_b, image.as_bytes(), g.padded_size, PREFIX);
        !r)
      return fail(r.error());
  } else if (two_image) {
    if (auto r = native_padded_upload(device, *set.batch_img2.buffer, second->as_bytes(),
                                      g.padded_size, PREFIX);
        !r)
      return fail(r.error());
  }

  GpuBuffer* input = set.buf_a.get();
  // Follows the branch taken in upload_input. Binding buf_a after a mapped upload would give the
  // shader whatever that buffer held before.
  if (mapped) {
    if (!set.mapped_upload)
      return fail(ZudError::internal("successful mapped upload owns an input buffer"));
    input = set.mapped_upload.get();
  }
  NativeDispatch d;
  d.label = "gpu_native_byte_op";
  d.variant = shader->variant;
  d.shader_file = shader->file;
  d.submission_step = "GPU native byte operation submission";
  // The order is input, second image if there is one, output, parameters. A two-image shader thus
  // gets four bindings, while a one-image shader and the composite get three.
  d.bindings.push_back({input, g.padded_size});
  if (two_image) d.bindings.push_back({set.batch_img2.buffer.get(), g.padded_size});
  d.bindings.push_back({set.buf_b.get(), g.padded_size});
  d.bindings.push_back({set.params.buffer.get(), param_bytes});
  d.workgroups_x = g.workgroups_x;
  d.workgroups_y = g.workgroups_y;
  d.output = set.buf_b.get();
  d.readback_size = g.padded_size;
  d.length_mismatch = "GPU native byte operation readback length mismatch";
  // The device returns the padded size; only the first byte_count bytes are copied out, so the
  // padding never becomes part of the image. The copy is made inside the callback, while the
  // mapped bytes are at hand.
  auto run = run_native_dispatch(gpu, d, [&](std::span<const std::uint8_t> mapped_bytes)
                                             -> Result<DynamicImage> {
    auto out = copy_native_readback(mapped_bytes, g.byte_count);
    if (!out) return fail(out.error());
    return image_utils::raw_bytes_to_image_with_empty(width, height, std::move(*out), channels,
                                                      false);
  });
  if (!run) return fail(run.error());

  // Filled in only after the dispatch has succeeded, so a failed run leaves no record from here.
  NativeResourceRecord rec;
  rec.upload_bytes = g.padded_size;
  rec.readback_bytes = g.padded_size;
  rec.auxiliary_bytes = second != nullptr ? g.padded_size : 0;
  rec.parameter_bytes = param_bytes;
  rec.retained_cache_bytes = set.retained_bytes();
  // Starts from three copies and takes one off for a mapped input and one for a readback without
  // staging: 3 at most, 1 when both are saved.
  rec.full_frame_copy_count = 3 - (mapped ? 1 : 0) - (run->staged ? 0 : 1);
  rec.fused_operation_count = fused ? 2 : 0;
  record_native_path_telemetry(rec);
  return quarne::image::preserve_mode(image.variant(), std::move(run->image));
}

// Looks at the kind alone. GpuPool::supports uses it to let an operation in before the mode, the
// storage and the second image are known, so a true here can still end without an offer.
bool gpu_native_byte_op_candidate(const PipelineOp& op) {
  return one_image(op) || channel_op(op) || logical_op(op) || op.is<op::AlphaComposite>() ||
         op.is<op::BlendModule>();
}

std::optional<NativeByteOffer> gpu_native_byte_op_offer(std::span<const PipelineOp> ops,
                                                        const DynamicImage& image, TextMode mode) {
  // Two operations are accepted only as a fusible Multiply and Screen; any other batch must have
  // exactly one.
  const bool fused = ops.size() == 2 && can_fuse_gpu_multiply_screen(ops, 0);
  if (ops.size() != 1 && !fused) return std::nullopt;
  const PipelineOp& op = ops[0];
  if (!gpu_native_byte_op_candidate(op)) return std::nullopt;
  const auto [w, h] = image.dimensions();
  // An image without pixels is left to the roads that return it as it is.
  if (w == 0 || h == 0) return std::nullopt;
  // For a fused pair too, storage and mode are judged by the first operation.
  const auto channels = gpu_native_byte_op_channels(op, image.variant(), w, h, mode);
  if (!channels) return std::nullopt;
  // The second image is taken from the first operation only, as the fused shader also binds just
  // one. A failed extraction is no error here; the batch simply isn't offered.
  auto aux = extract_auxiliary_images(op, w, h, nullptr);
  if (!aux) return std::nullopt;
  const DynamicImage* second = aux->second.get();
  // Both sides say "no second image": the kind on the left, the operands found on the right. A
  // Multiply without an image and an Invert with one are both declined.
  if (one_image(op) != (second == nullptr)) return std::nullopt;
  if (second != nullptr &&
      (second->variant() != image.variant() || second->dimensions() != image.dimensions()))
    return std::nullopt;
  // The offer owns the second image but only points to the operation, so it mustn't outlive the
  // caller's `ops`.
  return NativeByteOffer{&op, std::move(aux->second), *channels, fused};
}

// The two layers of the result mean different things: an empty optional says that this road
// doesn't take the batch, while an error inside it says that it did and failed.
std::optional<Result<DynamicImage>> gpu_native_byte_op(GpuInner& gpu,
                                                       std::span<const PipelineOp> ops,
                                                       const DynamicImage& image, TextMode mode) {
  auto offer = gpu_native_byte_op_offer(ops, image, mode);
  if (!offer) return std::nullopt;
  const auto [w, h] = image.dimensions();
  // Checks the byte length for overflow before a working set is sized from it.
  auto dims = CheckedDims::create(w, h, static_cast<std::uint8_t>(offer->channels));
  if (!dims) return std::optional<Result<DynamicImage>>(fail(dims.error()));
  // The working set is asked for in words, rounded up: 10 bytes need 3. `offer` lives in this
  // frame and keeps the second image alive while the callback runs.
  return with_native_working_set(gpu, ceil_div(dims->byte_len, 4), [&](BufferPool& set) {
    return execute_native_byte_op(gpu, *offer->op, image, offer->second.get(), offer->channels,
                                  mode, offer->fused, set);
  });
}

}  // namespace quarne::compute::pool_gpu
