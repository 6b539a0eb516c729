// The resize proofs over a whole batch: the f64 replay of an operation list
// (resizes, PutData and word moves), the float Pad proof, the facts the
// batch entry derives for its typed resizes, the marker each Resize then
// takes, and the pool's refusal of a typed resize no proof covers.
#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "common/log.h"
#include "quarne/compute/pool_cpu/geometry/transpose_kernels.h"
#include "quarne/compute/pool_cpu/ops/imageops_kernels.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/resize_coeffs.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/raster/buffer.h"

namespace quarne::compute::pool_gpu {

namespace {

using Words = std::vector<std::uint32_t>;
namespace geo = pool_cpu::geometry;

// Reason of a tall F resize the batch cannot split.
constexpr std::string_view F_VERTICAL_FIRST = "F Resize requires Quarne vertical-first pass order";

bool luma16_mode(const ModeText& mode) {
  const auto m = mode;
  return !m || mode_i16(m);
}

const op::Resize* filtered_resize(const PipelineOp& op) {
  const auto* r = op.get_if<op::Resize>();
  return r != nullptr && r->filter != ResampleFilter::Nearest ? r : nullptr;
}

// The samples of four-byte storage of 1 to `limit` pixels stored exactly.
std::optional<Words> four_byte_words(const raster::DynamicImage& image, std::uint64_t limit) {
  if (image.variant() != raster::DynamicVariant::ImageRgba8) return std::nullopt;
  const auto [w, h] = image.dimensions();
  const std::uint64_t px = std::uint64_t{w} * h;
  const auto bytes = image.as_bytes();
  if (px == 0 || px > limit || bytes.size() != px * 4) return std::nullopt;
  Words v(static_cast<std::size_t>(px));
  std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

// The F samples a PutData writes over a w x h image: float data of exactly
// the image's byte length; none for any other PutData.
std::optional<Words> float_put_data(const PipelineOp& op, std::uint32_t w, std::uint32_t h) {
  const auto* p = op.get_if<op::PutData>();
  if (p == nullptr || p->mode != Mode::F || !p->data) return std::nullopt;
  const std::uint64_t px = std::uint64_t{w} * h;
  if (p->data->size() != px * 4) return std::nullopt;
  Words v(static_cast<std::size_t>(px));
  if (px != 0) std::memcpy(v.data(), p->data->data(), p->data->size());
  return v;
}

// A row-major buffer of 32-bit samples.
struct Buffer {
  Words words;
  std::uint32_t w = 0, h = 0;
};

Buffer moved(std::uint32_t w, std::uint32_t h) {
  return {Words(std::size_t{w} * h), w, h};
}

const std::uint8_t* in_bytes(const Words& v) {
  return reinterpret_cast<const std::uint8_t*>(v.data());
}
std::uint8_t* out_bytes(Words& v) { return reinterpret_cast<std::uint8_t*>(v.data()); }

// Moves the words as a pixel-moving operation moves pixels. None when the
// operation is not one; false when the CPU would refuse it or leave an
// empty image.
std::optional<bool> move_words(const PipelineOp& op, Buffer& b) {
  if (op.is<op::Duplicate>()) return true;
  if (op.is<op::Flip>() || op.is<op::Mirror>()) {
    Buffer out = moved(b.w, b.h);
    geo::transpose_bytes_rows(in_bytes(b.words), out_bytes(out.words), b.w, b.h, 4,
                              op.is<op::Mirror>(), op.is<op::Flip>());
    b = std::move(out);
    return true;
  }
  if (const auto* t = op.get_if<op::Transpose>()) {
    const auto m = static_cast<std::uint8_t>(t->method);
    if (m > geo::TRANSVERSE) return false;
    if (m == geo::FLIP_LEFT_RIGHT || m == geo::FLIP_TOP_BOTTOM || m == geo::ROTATE_180) {
      Buffer out = moved(b.w, b.h);
      geo::transpose_bytes_rows(in_bytes(b.words), out_bytes(out.words), b.w, b.h, 4,
                                m != geo::FLIP_TOP_BOTTOM, m != geo::FLIP_LEFT_RIGHT);
      b = std::move(out);
      return true;
    }
    Buffer out = moved(b.h, b.w);
    geo::transpose_bytes_serial(in_bytes(b.words), out_bytes(out.words), b.w, b.h, 4, m);
    b = std::move(out);
    return true;
  }
  if (const auto* o = op.get_if<op::Offset>()) {
    Buffer out = moved(b.w, b.h);
    pool_cpu::ops::imageops::offset_pixels(in_bytes(b.words), out_bytes(out.words), b.w, b.h, 4,
                                           o->x, o->y);
    b = std::move(out);
    return true;
  }
  std::int64_t left = 0, upper = 0, right = 0, lower = 0;
  if (const auto* c = op.get_if<op::Crop>()) {
    left = c->box.left, upper = c->box.upper, right = c->box.right, lower = c->box.lower;
  } else if (const auto* c = op.get_if<op::CropBorder>()) {
    left = upper = c->border;
    right = std::int64_t{b.w} - c->border, lower = std::int64_t{b.h} - c->border;
  } else {
    return std::nullopt;
  }
  if (left < 0 || upper < 0 || right <= left || lower <= upper || right > b.w || lower > b.h)
    return false;
  Buffer out = moved(static_cast<std::uint32_t>(right - left),
                     static_cast<std::uint32_t>(lower - upper));
  for (std::uint32_t y = 0; y < out.h; ++y)
    std::memcpy(out.words.data() + std::size_t{y} * out.w,
                b.words.data() + (static_cast<std::size_t>(upper) + y) * b.w + left,
                std::size_t{out.w} * 4);
  b = std::move(out);
  return true;
}

// A nearest Resize: each changed axis copies words over the CPU's one-tap
// table.
bool nearest_step(Buffer& b, std::uint32_t tw, std::uint32_t th) {
  if (tw != b.w) {
    const auto t = gpu_resize_coefficients(tw, b.w, ResampleFilter::Nearest);
    if (!t) return false;
    auto next = gpu_f_resize_nearest_pass_words(b.words, b.w, b.h, **t, true);
    if (!next) return false;
    b = {std::move(*next), tw, b.h};
  }
  if (th != b.h) {
    const auto t = gpu_resize_coefficients(th, b.h, ResampleFilter::Nearest);
    if (!t) return false;
    auto next = gpu_f_resize_nearest_pass_words(b.words, b.w, b.h, **t, false);
    if (!next) return false;
    b = {std::move(*next), b.w, th};
  }
  return true;
}

bool pass_bounded(std::uint32_t w, std::uint32_t h) {
  const std::uint64_t px = std::uint64_t{w} * h;
  return px != 0 && px <= PROOF_MAX_PASS_WORDS;
}

bool all_equal(std::span<const std::uint32_t> words, std::uint32_t value) {
  return std::ranges::all_of(words, [value](std::uint32_t b) { return b == value; });
}

// F batch facts 1 to 3: the walks over PutData and Resizes that need no
// replay.
bool uniform_ops(std::span<const PipelineOp> ops) {
  const bool resizes = std::ranges::all_of(ops, [](const PipelineOp& op) {
    return filtered_resize(op) != nullptr;
  });
  const auto* pad = ops.size() == 1 ? ops[0].get_if<op::Pad>() : nullptr;
  return !ops.empty() && (resizes || (pad && pad->filter != ResampleFilter::Nearest));
}

// The one F sample every pixel holds, read in place: finite and not -0.0.
std::optional<std::uint32_t> uniform_word(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0;
  std::memcpy(&c, bytes.data(), 4);
  const std::uint32_t first[] = {c};
  if (!gpu_f_words_are_constant(first)) return std::nullopt;
  for (std::size_t i = 4; i < bytes.size(); i += 4)
    if (std::memcmp(bytes.data() + i, &c, 4) != 0) return std::nullopt;
  return c;
}

bool box_upscale_chain(std::span<const PipelineOp> ops, std::uint32_t w, std::uint32_t h) {
  for (const PipelineOp& op : ops) {
    if (float_put_data(op, w, h)) continue;
    const auto* r = op.get_if<op::Resize>();
    if (r == nullptr || r->filter != ResampleFilter::Box || r->width < w || r->height < h)
      return false;
    // A Resize to the same size is the CPU's untouched copy, which the
    // Box copy's canonical NaN and zero would not match.
    if (r->width == w && r->height == h) return false;
    w = r->width, h = r->height;
  }
  return !ops.empty();
}

bool same_size(std::span<const PipelineOp> ops, std::uint32_t w, std::uint32_t h) {
  int resizes = 0;
  for (const PipelineOp& op : ops) {
    if (float_put_data(op, w, h)) continue;
    const auto* r = op.get_if<op::Resize>();
    if (r == nullptr || r->width != w || r->height != h) return false;
    ++resizes;
  }
  return resizes == 1;
}

// The buffers (the source, then each PutData's samples) and the resizes of
// a batch of PutData and Resizes only; none for any other operation.
struct ResizeWalk {
  std::vector<Words> data;
  std::vector<std::span<const std::uint32_t>> buffers;
  std::vector<ResizeStep> steps;
};

std::optional<ResizeWalk> walk_resizes(std::span<const PipelineOp> ops,
                                       std::span<const std::uint32_t> src, std::uint32_t w,
                                       std::uint32_t h) {
  ResizeWalk walk;
  walk.buffers.push_back(src);
  bool current_constant = gpu_f_words_are_constant(src);
  for (const PipelineOp& op : ops) {
    if (auto data = float_put_data(op, w, h)) {
      current_constant = gpu_f_words_are_constant(*data);
      // The span keeps pointing at the samples when the vector moves.
      walk.data.push_back(std::move(*data));
      walk.buffers.push_back(walk.data.back());
      continue;
    }
    const auto* r = op.get_if<op::Resize>();
    if (r == nullptr || !pass_bounded(r->width, r->height)) return std::nullopt;
    walk.steps.push_back({w, h, r->width, r->height, r->filter, current_constant});
    w = r->width, h = r->height;
  }
  return walk;
}

bool batch_box_half(const ResizeWalk& walk) {
  if (walk.steps.size() != 1) return false;
  const ResizeStep& s = walk.steps[0];
  return s.filter == ResampleFilter::Box &&
         gpu_f_box_half_halves(s.width, s.height, s.target_width, s.target_height) &&
         gpu_f_box_half_samples_ok(walk.buffers);
}

bool batch_dyadic(const ResizeWalk& walk) {
  const auto spread = gpu_f_dyadic_spread(walk.buffers);
  return spread && gpu_f_resize_dyadic_steps_are_exact(walk.steps, *spread);
}

// The one filtered Resize of a one-operation batch, with its source words.
std::optional<ResizeCase> single_resize(std::span<const PipelineOp> ops, const Words& src,
                                        std::uint32_t w, std::uint32_t h) {
  if (ops.size() != 1) return std::nullopt;
  const auto* r = filtered_resize(ops[0]);
  if (r == nullptr) return std::nullopt;
  return ResizeCase{src, w, h, r->width, r->height, r->filter};
}

void float_facts(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                 const ModeText& mode, TypedResizeFacts& f) {
  const auto [w, h] = image.dimensions();
  const std::uint64_t px = std::uint64_t{w} * h;
  const auto bytes = image.as_bytes();
  if (image.variant() != raster::DynamicVariant::ImageRgba8 || px == 0 ||
      px > PROOF_MAX_THUMBNAIL_PIXELS || bytes.size() != px * 4)
    return;
  if (const auto c = uniform_word(bytes); c && uniform_ops(ops)) {
    f.uniform_float = true;
    f.constant_bits = *c;
  }
  f.box_upscale_chain = box_upscale_chain(ops, w, h);
  f.same_size = same_size(ops, w, h);
  const auto all = four_byte_words(image, PROOF_MAX_PASS_WORDS);
  if (!all) return;
  const Words& src = *all;
  if (const auto walk = walk_resizes(ops, src, w, h)) {
    f.box_half = batch_box_half(*walk);
    const auto one = single_resize(ops, src, w, h);
    f.integer_sums = one && gpu_f_resize_integer_is_exact(*one);
    f.integer = f.integer_sums || batch_dyadic(*walk);
  }
  f.float_pad = gpu_f_pad_f64_is_exact(ops, image, mode);
  f.f64 = f.float_pad || gpu_f_resize_f64_is_exact(ops, image, mode);
  f.replay = f.f64;
  if (f.replay) return;
  const auto one = single_resize(ops, src, w, h);
  if (!one) return;
  f.compact_box = gpu_f_resize_compact_box_is_exact(*one);
  f.ordered = f.compact_box || gpu_f_resize_ordered_is_exact(*one);
  // The ordered emulations only stand in when nothing cheaper holds.
  f.replay = f.ordered && !(f.uniform_float || f.box_upscale_chain || f.same_size ||
                            f.box_half || f.integer);
}

// The replay of a whole F batch; none when a step does not replay. `filtered`
// tells whether a filtered Resize changed a size.
std::optional<Buffer> replay_batch(std::span<const PipelineOp> ops,
                                   const raster::DynamicImage& image, const ModeText& mode,
                                   bool& filtered) {
  filtered = false;
  if (mode != Mode::F) return std::nullopt;
  auto src = four_byte_words(image, PROOF_MAX_PASS_WORDS);
  if (!src) return std::nullopt;
  Buffer b{std::move(*src), image.width(), image.height()};
  for (const PipelineOp& op : ops) {
    if (auto data = float_put_data(op, b.w, b.h)) {
      b.words = std::move(*data);
      continue;
    }
    if (const auto moves = move_words(op, b)) {
      if (!*moves) return std::nullopt;
      continue;
    }
    const auto* r = op.get_if<op::Resize>();
    if (r == nullptr || !pass_bounded(r->width, r->height)) return std::nullopt;
    if (r->filter == ResampleFilter::Nearest) {
      if (!nearest_step(b, r->width, r->height)) return std::nullopt;
      continue;
    }
    if (r->width == b.w && r->height == b.h) continue;  // the CPU's copy
    if (gpu_f_resize_vertical_first(b.w, b.h, r->width, r->height)) return std::nullopt;
    auto out = gpu_f_resize_replay_words(b.words, b.w, b.h, r->width, r->height, r->filter,
                                         WordReplay::Exact);
    if (!out) return std::nullopt;
    // The CPU stores a constant input unchanged: the replayed sums must
    // give that constant back.
    if (gpu_f_words_are_constant(b.words) && !all_equal(*out, b.words[0])) return std::nullopt;
    b = {std::move(*out), r->width, r->height};
    filtered = true;
  }
  return b;
}

}  // namespace

ProofWords gpu_f_batch_replay_words(std::span<const PipelineOp> ops,
                                    const raster::DynamicImage& image, const ModeText& mode) {
  bool filtered = false;
  auto b = replay_batch(ops, image, mode, filtered);
  if (!b) return std::nullopt;
  return std::move(b->words);
}

bool gpu_f_resize_f64_is_exact(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                               const ModeText& mode) {
  bool filtered = false;
  return replay_batch(ops, image, mode, filtered).has_value() && filtered;
}

bool gpu_f_pad_f64_is_exact(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                            const ModeText& mode) {
  if (ops.empty()) return false;
  const auto* pad = ops.back().get_if<op::Pad>();
  if (pad == nullptr || pad->filter == ResampleFilter::Nearest) return false;
  const auto [w, h] = image.dimensions();
  std::vector<PipelineOp> replay;
  for (const PipelineOp& op : ops.first(ops.size() - 1)) {
    if (!float_put_data(op, w, h)) return false;
    replay.push_back(op);
  }
  const auto g = gpu_pad_geometry(ops.back(), w, h);
  if (!g || (g->inner_width == w && g->inner_height == h) ||
      !pass_bounded(g->inner_width, g->inner_height))
    return false;
  replay.push_back(op::Resize{pad->filter, g->inner_width, g->inner_height});
  return gpu_f_resize_f64_is_exact(replay, image, mode);
}

namespace {
thread_local std::uint64_t typed_resize_proofs = 0;
}  // namespace

TypedResizeFacts gpu_typed_resize_facts(std::span<const PipelineOp> ops,
                                        const raster::DynamicImage& image, const ModeText& mode) {
  ++typed_resize_proofs;
  TypedResizeFacts f;
  if (mode == Mode::F) {
    float_facts(ops, image, mode, f);
    return f;
  }
  const auto [w, h] = image.dimensions();
  Words words;
  if (const auto* l16 = image.get_if<raster::Luma16Buffer>()) {
    if (!luma16_mode(mode)) return f;
    const auto s = l16->samples();
    words.assign(s.begin(), s.end());
  } else if (mode == Mode::I) {
    auto v = four_byte_words(image, PROOF_MAX_PASS_WORDS);
    if (!v) return f;
    words = std::move(*v);
  } else {
    return f;
  }
  const auto one = single_resize(ops, words, w, h);
  f.f64 = one && gpu_typed_resize_marker(*one, mode ? mode : Mode::I16).has_value();
  f.replay = f.f64;
  return f;
}

std::optional<ResizeMarker> gpu_resize_pass_marker(const op::Resize& r, std::uint32_t width,
                                                   std::uint32_t height,
                                                   const TypedResizeFacts& facts,
                                                   bool luma16_storage, const ModeText& mode) {
  const bool f = mode == Mode::F;
  if (r.filter == ResampleFilter::Nearest)
    return f ? std::optional(ResizeMarker::Nearest) : std::nullopt;
  const bool box = r.filter == ResampleFilter::Box;
  if (f && facts.uniform_float) return ResizeMarker::Constant;
  if (f && facts.box_upscale_chain && box) return ResizeMarker::BoxCopy;
  if (f && facts.same_size) return ResizeMarker::SameSize;
  if (f && facts.box_half && box) return ResizeMarker::BoxHalf;
  // The last of these that holds.
  std::optional<ResizeMarker> m;
  if (facts.integer && f) m = ResizeMarker::Integer;
  if (facts.f64 && luma16_storage && luma16_mode(mode)) m = ResizeMarker::ExactLuma16;
  if (facts.f64 && mode == Mode::I) m = ResizeMarker::ExactI;
  if (facts.f64 && f) m = ResizeMarker::ExactF;
  if (facts.ordered && f) m = ResizeMarker::OrderedF;
  const auto compact = [](std::uint32_t in, std::uint32_t out) {
    return out != 0 && in % out == 0 && in / out >= COMPACT_BOX_MIN_RATIO;
  };
  if (facts.compact_box && f && box && (compact(width, r.width) || compact(height, r.height)))
    m = ResizeMarker::CompactBox;
  return m;
}

namespace {

// Whether both f64 tables of a typed resize from (w, h) to (tw, th) fit the
// road: no pixel of more than 16,384 taps, no table beyond 128 MiB.
bool f64_tables_untiled(ResampleFilter filter, std::uint32_t w, std::uint32_t h,
                        std::uint32_t tw, std::uint32_t th, bool luma16_storage) {
  const resample::FilterSpec s = gpu_typed_resize_filter_spec(filter, luma16_storage);
  for (const auto& [out, in] : {std::pair{tw, w}, std::pair{th, h}}) {
    const auto c = resample::precompute_coeffs_f64(out, in, s.kernel, s.support);
    if (!c || gpu_f_resize_coefficients_need_tiles(**c)) return false;
  }
  return true;
}

}  // namespace

std::optional<ResizeMarker> gpu_resize_shader_marker(const op::Resize& r, std::uint32_t width,
                                                     std::uint32_t height,
                                                     const TypedResizeFacts& facts,
                                                     bool luma16_storage, const ModeText& mode) {
  const auto m = gpu_resize_pass_marker(r, width, height, facts, luma16_storage, mode);
  if (!m) return std::nullopt;
  // The shaders' integer sums are 64 bits wide, which only the integer
  // proof bounds.
  if (*m == ResizeMarker::Integer && !facts.integer_sums) return std::nullopt;
  // Tables of more than 16,384 taps a pixel or beyond 128 MiB go through
  // tiles, which this road does not submit.
  if (gpu_resize_marker_reads_f64(*m) && *m != ResizeMarker::CompactBox &&
      !f64_tables_untiled(r.filter, width, height, r.width, r.height, luma16_storage))
    return std::nullopt;
  return m;
}

std::optional<ResizeMarker> gpu_pad_shader_marker(const PipelineOp& op, std::uint32_t width,
                                                  std::uint32_t height,
                                                  const TypedResizeFacts& facts,
                                                  const ModeText& mode) {
  const auto* p = op.get_if<op::Pad>();
  if (p == nullptr || mode != Mode::F || !facts.float_pad || p->fill) return std::nullopt;
  const auto g = gpu_pad_geometry(op, width, height);
  if (!g || !f64_tables_untiled(p->filter, width, height, g->inner_width, g->inner_height, false))
    return std::nullopt;
  return ResizeMarker::ExactF;
}

resample::FilterSpec gpu_typed_resize_filter_spec(ResampleFilter f, bool luma16_storage) {
  return luma16_storage ? resample::filter_spec(f) : pool_cpu::ops::resize::f_resize_spec(f);
}

bool gpu_resize_marker_reads_f64(ResizeMarker m) {
  switch (m) {
    case ResizeMarker::ExactF:
    case ResizeMarker::ExactLuma16:
    case ResizeMarker::ExactI:
    case ResizeMarker::OrderedF:
    case ResizeMarker::CompactBox: return true;
    default: return false;
  }
}

bool gpu_typed_resize_candidate(const PipelineOp& op) { return filtered_resize(op) != nullptr; }

namespace {

// The one-Resize runs an F batch of Resizes splits into: each Resize, a tall
// one as its vertical half and then its horizontal half, as the CPU orders
// them.
std::vector<op::Resize> f_resize_runs(std::span<const PipelineOp> ops, std::uint32_t w,
                                      std::uint32_t h) {
  std::vector<op::Resize> runs;
  for (const PipelineOp& op : ops) {
    const auto& r = *op.get_if<op::Resize>();
    if (r.filter != ResampleFilter::Nearest && r.width != 0 && r.height != 0 &&
        gpu_f_resize_vertical_first(w, h, r.width, r.height))
      runs.push_back({r.filter, w, r.height});
    runs.push_back(r);
    w = r.width, h = r.height;
  }
  return runs;
}

// Whether every run of an F batch of Resizes is covered, each judged on the
// CPU's result of the runs before it; a batch of one run is judged by the
// batch's own facts.
bool f_resize_chain_is_covered(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                               const ModeText& mode, TypedResizeFactsOnce& facts) {
  const auto runs = f_resize_runs(ops, image.width(), image.height());
  if (runs.size() == 1 && ops.size() == 1)
    return !filtered_resize(ops[0]) || facts.get().any();
  std::optional<raster::DynamicImage> held;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const raster::DynamicImage& cur = held ? *held : image;
    const PipelineOp one[] = {runs[i]};
    if (filtered_resize(one[0]) && !gpu_typed_resize_facts(one, cur, mode).any()) return false;
    if (i + 1 == runs.size()) break;
    auto next = pool_cpu::ops::resize::execute_resize(cur, runs[i].width, runs[i].height,
                                                      runs[i].filter, mode);
    if (!next) return false;
    held = std::move(*next);
  }
  return true;
}

// A tall filtered Resize in an F batch that is not only Resizes.
bool unsplit_vertical_first(std::span<const PipelineOp> ops, const raster::DynamicImage& image) {
  auto [w, h] = image.dimensions();
  for (const PipelineOp& op : ops) {
    const auto* r = filtered_resize(op);
    if (r != nullptr && gpu_f_resize_vertical_first(w, h, r->width, r->height)) return true;
    if (const auto d = op_output_dims(op, w, h)) std::tie(w, h) = *d;
  }
  return false;
}

}  // namespace

std::optional<std::string> gpu_typed_resize_refusal(std::span<const PipelineOp> ops,
                                                    const raster::DynamicImage& image,
                                                    const ModeText& mode,
                                                    TypedResizeFactsOnce* known) {
  const bool luma16 = image.variant() == raster::DynamicVariant::ImageLuma16 && luma16_mode(mode);
  const bool f = mode == Mode::F;
  if (!luma16 && !f && mode != Mode::I) return std::nullopt;
  if (std::ranges::none_of(ops, [](const PipelineOp& op) { return filtered_resize(op); }))
    return std::nullopt;
  const std::string_view shown = mode_text(mode ? *mode : Mode::I16);
  const bool chain = f && std::ranges::all_of(ops, [](const PipelineOp& op) {
    return op.is<op::Resize>();
  });
  TypedResizeFactsOnce own(ops, image, mode);
  TypedResizeFactsOnce& facts = known != nullptr && known->of(ops, image) ? *known : own;
  std::optional<std::string> reason;
  if (chain) {
    if (!f_resize_chain_is_covered(ops, image, mode, facts)) reason = TYPED_RESIZE_NOT_PROVEN;
  } else if (f && unsplit_vertical_first(ops, image)) {
    reason = F_VERTICAL_FIRST;
  } else {
    if (!(f ? facts.get().any() : facts.get().replay)) reason = TYPED_RESIZE_NOT_PROVEN;
  }
  if (reason) {
    ZLOG(Debug, "compute::gpu",
         common::format("[GPU] typed resize of mode {} not proven: {}", shown, *reason));
    return reason;
  }
  ZLOG(Debug, "compute::gpu",
       common::format("[GPU] typed resize of mode {} proven exact", shown));
  return std::nullopt;
}

namespace testing {
std::uint64_t typed_resize_proofs_on_this_thread() { return typed_resize_proofs; }
}  // namespace testing

}  // namespace quarne::compute::pool_gpu
