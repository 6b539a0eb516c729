/*
 * Rewrites a batch into simpler operations before it runs on the device, and helps run a batch in
 * two halves. The rewrite is a fixed chain of passes, each taking the list the one before it left:
 * table lowering, identity removal, three kinds of folding, then geometry lowering, which carries
 * the running image size from step to step. When a pass empties the list, the result names an exit
 * instead. For a split batch, further functions pick the cut, work out the mode of the second half
 * and join the telemetry of both halves.
 */
#include "quarne/compute/pool_gpu/normalise.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/log.h"
#include "quarne/compute/pool_cpu/ops/autocontrast.h"
#include "quarne/compute/pool_gpu/affine_exactness.h"
#include "quarne/compute/pool_gpu/geometry_reasons.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/host_tables.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/single_chunk.h"
#include "quarne/compute/registry.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicVariant;

// The enumerator's number is the kind itself, and 0 to 3 count as the byte layouts. Reordering
// DynamicVariant would therefore change is_byte_kind and the tables asked of gpu_point_lut.
std::uint32_t byte_kind(DynamicVariant v) { return static_cast<std::uint32_t>(v); }
bool is_byte_kind(DynamicVariant v) { return byte_kind(v) <= 3; }

// The storage's own mode, absent or spelled out.
bool natural_mode(DynamicVariant v, ModeView mode) {
  return is_byte_kind(v) && (!mode || mode == storage_mode(v));
}

// ---- Autocontrast --------------------------------------------------------------

Result<std::optional<PipelineOp>> lowered_autocontrast(std::span<const PipelineOp> ops,
                                                       const raster::DynamicImage& image,
                                                       ModeView mode) {
  // Only a lone Autocontrast qualifies, because its table is computed from the source's pixels and
  // a step ahead of it would change them.
  if (ops.size() != 1) return std::optional<PipelineOp>{};
  const auto* a = ops[0].get_if<op::Autocontrast>();
  const auto [w, h] = image.dimensions();
  // A mask, a NaN or infinite cutoff or an empty image is no error here: the empty optional leaves
  // the batch as it came.
  if (a == nullptr || a->mask || !std::isfinite(a->cutoff) || w == 0 || h == 0)
    return std::optional<PipelineOp>{};
  const auto m = mode;
  const bool grey = image.variant() == DynamicVariant::ImageLuma8 && (!mode || m == Mode::L);
  const bool rgb = image.variant() == DynamicVariant::ImageRgb8 && (!mode || m == Mode::RGB);
  if (!grey && !rgb) return std::optional<PipelineOp>{};
  auto table = pool_cpu::ops::imageops::autocontrast_lut(image, nullptr, a->cutoff);
  if (!table) return fail(std::move(table.error()));
  return std::optional<PipelineOp>(
      op::Eval{std::make_shared<const std::vector<std::uint8_t>>(std::move(*table))});
}

// ---- transposes -------------------------------------------------------------------

// Each method as the signed permutation it applies to centred coordinates.
struct Mat {
  // Rows (a b) and (c d): x' = a·x + b·y and y' = c·x + d·y. The entries are whole numbers, so
  // equality is exact.
  int a, b, c, d;
  bool operator==(const Mat&) const = default;
};
// Indexed by the value of TransposeMethod, and compose_transposes casts an index back to a method,
// so the rows must keep the order of the enumerators.
constexpr std::array<Mat, 7> METHOD_MATS = {{
    {-1, 0, 0, 1},   // FLIP_LEFT_RIGHT
    {1, 0, 0, -1},   // FLIP_TOP_BOTTOM
    {0, 1, -1, 0},   // ROTATE_90
    {-1, 0, 0, -1},  // ROTATE_180
    {0, -1, 1, 0},   // ROTATE_270
    {0, 1, 1, 0},    // TRANSPOSE
    {0, -1, -1, 0},  // TRANSVERSE
}};
constexpr Mat IDENTITY{1, 0, 0, 1};

// No method stands for the identity, which has no TransposeMethod of its own.
Mat mat_of(std::optional<TransposeMethod> m) {
  return m ? METHOD_MATS[static_cast<std::size_t>(*m)] : IDENTITY;
}

// ---- geometry ----------------------------------------------------------------------

constexpr double EPS = 2.220446049250313e-16;

op::Resize resize_to(ResampleFilter f, Dims size) { return op::Resize{f, size.first, size.second}; }

// Palette indices are never blended: the host resizes "P" and "PA" with the
// nearest filter whatever was asked, and "1" too except in a Pad.
ResampleFilter host_filter(ResampleFilter f, ModeView mode, bool bilevel_too) {
  const auto m = mode;
  if (mode_in(m, {Mode::P, Mode::PA}) || (bilevel_too && m == Mode::One))
    return ResampleFilter::Nearest;
  return f;
}

bool nearest_filter(ResampleFilter f) { return f == ResampleFilter::Nearest; }

std::uint32_t reduce_factor(std::uint32_t from, std::uint32_t to) {
  // Half the shrink ratio, cut to a whole number and at least 1: from 1000 to 100 gives 5, from
  // 300 to 100 gives 1.5 and so 1. The upper bound keeps the cast within 32 bits. The caller has
  // already ruled out a target of 0.
  const double x = std::min(std::max(static_cast<double>(from) / to * 0.5, 0.0), 4294967295.0);
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::trunc(x)));
}

// The Thumbnail as a pre-reduce and a resize, when that is proven the same.
std::optional<std::vector<PipelineOp>> lower_thumbnail(const PipelineOp& op, Dims size,
                                                       const raster::DynamicImage& image,
                                                       ModeView mode) {
  // The pointer is used untested, as lower_one calls this only for a Thumbnail.
  const auto& t = *op.get_if<op::Thumbnail>();
  const auto m = mode;
  const ResampleFilter filter =
      mode_in(m, {Mode::One, Mode::P}) ? ResampleFilter::Nearest : t.filter;
  const auto [w, h] = size;
  const bool host = gpu_thumbnail_requires_exact_host_control(op, w, h, image, mode);
  const auto target = op_output_dims(op, w, h);
  const DynamicVariant v = image.variant();
  // Two- and four-channel storage takes the pre-reduce only under modes whose fourth channel is
  // not a straight alpha.
  const bool layout_ok = (v != DynamicVariant::ImageLumaA8 && v != DynamicVariant::ImageRgba8) ||
                         mode_in(m, {Mode::CMYK, Mode::RGBa, Mode::RGBX});
  if (!nearest_filter(filter) && !host && !mode_in(m, {Mode::F, Mode::I}) && layout_ok && target &&
      target->first != 0 && target->second != 0) {
    const std::uint32_t fx = reduce_factor(w, target->first);
    const std::uint32_t fy = reduce_factor(h, target->second);
    // Both factors must divide the size with no remainder. A 1200×900 image going to 200×150 has
    // factors 3 and 3, so it becomes a Reduce to 400×300 and a Resize to 200×150. At 1000 wide the
    // factor would be 2 for a target of 200, which also divides evenly.
    if ((fx >= 2 || fy >= 2) && w % fx == 0 && h % fy == 0)
      return std::vector<PipelineOp>{op::Reduce{fx, fy}, resize_to(filter, *target)};
  }
  // When the host must keep control, or no output size is known, the Thumbnail stays as it is;
  // otherwise a single Resize does the work.
  if (host || !target) return std::nullopt;
  return std::vector<PipelineOp>{resize_to(filter, *target)};
}

// The fill word of a lowered rotation: grey and alpha bytes under "LA"/"PA".
PackedColor rotation_fill(const op::Rotate& r, ModeView mode) {
  if (!r.fill) return 0;
  // Byte 0 stays and byte 3 moves down next to it: 0x80404040 becomes 0x8040.
  if (mode_in(mode, {Mode::LA, Mode::PA}))
    return (*r.fill & 0xFFu) | (((*r.fill >> 24) & 0xFFu) << 8);
  return *r.fill;
}

op::Transform rotation_transform(const op::Rotate& r, const RotationMatrix& m, ModeView mode) {
  op::Transform t;
  t.width = m.width;
  t.height = m.height;
  t.fill_color = rotation_fill(r, mode);
  // Absence of a fill is what asks for clearing; a fill of 0 is still a fill and leaves this at 0.
  t.clear_outside = r.fill ? 0 : 1;
  if (r.nearest || mode_in(mode, {Mode::One, Mode::P})) {
    t.method = TransformMethod::Affine;
    t.filter = ResampleFilter::Nearest;
    t.data = std::make_shared<const std::vector<double>>(
        std::vector<double>{m.a, m.b, m.c, m.d, m.e, m.f});
  } else {
    // A filtered rotation goes out as Perspective with its last two coefficients at zero. The
    // divisor is then 1 everywhere, so the mapping is still the affine one of the matrix.
    t.method = TransformMethod::Perspective;
    t.filter = r.filter;
    t.data = std::make_shared<const std::vector<double>>(
        std::vector<double>{m.a, m.b, m.c, m.d, m.e, m.f, 0.0, 0.0});
  }
  return t;
}

std::optional<RotationMatrix> rotation_matrix(const op::Rotate& r, Dims size) {
  return gpu_rotate_affine(r.expand, r.center, r.translate, size.first, size.second, r.angle);
}

// The Rotate as a copy, a transpose or a transform; none when it stays.
std::optional<PipelineOp> lower_rotate(const PipelineOp& op, Dims size, DynamicVariant storage,
                                       ModeView mode) {
  const auto& r = *op.get_if<op::Rotate>();
  const auto [w, h] = size;
  const auto typed = mode;
  const bool natural = !mode || mode_in(typed, {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA});
  // These cases are lowered without further proof. The others must either be an exact transpose
  // or, for a nearest rotation under three modes, pass the affine exactness check below.
  bool analyse = (is_byte_kind(storage) && natural) || mode_in(typed, {Mode::One, Mode::P}) ||
                 (!r.nearest && mode_in(typed, {Mode::F, Mode::PA, Mode::HSV, Mode::RGBa,
                                                Mode::RGBX, Mode::CMYK, Mode::YCbCr}));
  if (!analyse) analyse = gpu_rotate_has_exact_transpose_lowering(op, mode, w, h);
  if (!analyse) {
    if (!r.nearest || !mode_in(typed, {Mode::F, Mode::PA, Mode::CMYK})) return std::nullopt;
    const auto m = rotation_matrix(r, size);
    if (!m) return std::nullopt;
    // This Transform exists only to be checked and is then dropped; the one handed back is built
    // by rotation_transform from the same matrix inputs.
    op::Transform proof;
    proof.method = TransformMethod::Affine;
    proof.filter = ResampleFilter::Nearest;
    proof.fill_color = r.fill;
    proof.clear_outside = r.fill ? 0 : 1;
    proof.width = m->width;
    proof.height = m->height;
    proof.data = std::make_shared<const std::vector<double>>(
        std::vector<double>{m->a, m->b, m->c, m->d, m->e, m->f});
    if (!gpu_nearest_affine_is_exact(PipelineOp(proof), storage, mode, w, h)) return std::nullopt;
  }
  // fmod keeps the sign of the angle, so negative ones are moved up by a turn: -90 becomes 270 and
  // -450 becomes -90, then 270.
  double x = std::fmod(r.angle, 360.0);
  if (x < 0) x += 360.0;
  // A turn of nothing is a plain copy only without a centre or a translation; with either set it
  // goes on to the tests below.
  if (!r.center && !r.translate && std::fabs(x) <= EPS) return PipelineOp(op::Duplicate{});
  // Quarter turns become transposes only when the exactness test agrees. Otherwise, and for other
  // angles, control falls through to the matrix.
  if (gpu_rotate_has_exact_transpose_lowering(op, mode, w, h)) {
    if (std::fabs(x - 90) < EPS) return PipelineOp(op::Transpose{TransposeMethod::Rotate90});
    if (std::fabs(x - 180) < EPS) return PipelineOp(op::Transpose{TransposeMethod::Rotate180});
    if (std::fabs(x - 270) < EPS) return PipelineOp(op::Transpose{TransposeMethod::Rotate270});
  }
  const auto m = rotation_matrix(r, size);
  if (!m) return std::nullopt;
  return PipelineOp(rotation_transform(r, *m, mode));
}

// The lowered form of one operation at the running size; none when it stays.
std::optional<std::vector<PipelineOp>> lower_one(const PipelineOp& op, Dims size,
                                                 const raster::DynamicImage& image, ModeView mode,
                                                 bool f_chain, bool i_same_size) {
  const auto [w, h] = size;
  const auto m = mode;
  // In an all-Resize "F" batch a very tall strip gets its height reduced first, at the old width,
  // and the original step follows. For 10×2000 going to 20×500, 2000 exceeds 100 × 10, so the
  // result is a Resize to 10×500 and then one to 20×500.
  if (const auto* r = op.get_if<op::Resize>(); r != nullptr && f_chain) {
    if (!nearest_filter(r->filter) && r->width != 0 && r->height != 0 && r->height < h &&
        std::uint64_t{h} > 100 * std::uint64_t{w} && r->width != w)
      return std::vector<PipelineOp>{op::Resize{r->filter, w, r->height}, op};
  }
  // The flag already proves that this Resize is the whole batch. It must become a Duplicate: left
  // as a Resize to its own size, it would be dropped by lower_gpu_geometry and the batch would end
  // up empty.
  if (i_same_size) return std::vector<PipelineOp>{op::Duplicate{}};
  if (op.is<op::Thumbnail>()) return lower_thumbnail(op, size, image, mode);
  if (op.is<op::Contain>() || op.is<op::Cover>() || op.is<op::Scale>()) {
    const auto target = op_output_dims(op, w, h);
    if (!target) return std::nullopt;
    // A starting value only: the operation is one of the three kinds below, and its own filter
    // replaces this.
    ResampleFilter f = ResampleFilter::Nearest;
    if (const auto* c = op.get_if<op::Contain>()) f = c->filter;
    if (const auto* c = op.get_if<op::Cover>()) f = c->filter;
    if (const auto* s = op.get_if<op::Scale>()) f = s->filter;
    return std::vector<PipelineOp>{resize_to(host_filter(f, mode, true), *target)};
  }
  if (const auto* f = op.get_if<op::Fit>()) {
    // A Fit to the present size with no bleed crops and scales nothing, so on plain byte images it
    // is a copy.
    if (w != 0 && h != 0 && f->width == w && f->height == h && f->bleed == 0.0 &&
        is_byte_kind(image.variant()) &&
        (!mode || mode_in(m, {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA})))
      return std::vector<PipelineOp>{op::Duplicate{}};
    // A Fit stays a Fit. It is rewritten only when the mode forces another filter, and none is
    // returned when nothing would change.
    if (host_filter(f->filter, mode, true) == f->filter) return std::nullopt;
    op::Fit nearest = *f;
    nearest.filter = ResampleFilter::Nearest;
    return std::vector<PipelineOp>{PipelineOp(std::move(nearest))};
  }
  if (const auto* p = op.get_if<op::Pad>()) {
    // Passing false keeps the asked filter under "1"; only the palette modes force nearest on a
    // Pad.
    if (host_filter(p->filter, mode, false) == p->filter) return std::nullopt;
    op::Pad nearest = *p;
    nearest.filter = ResampleFilter::Nearest;
    return std::vector<PipelineOp>{PipelineOp(std::move(nearest))};
  }
  if (op.is<op::Rotate>()) {
    auto lowered = lower_rotate(op, size, image.variant(), mode);
    if (!lowered) return std::nullopt;
    return std::vector<PipelineOp>{std::move(*lowered)};
  }
  if (const auto* t = op.get_if<op::Transform>()) {
    if (t->method != TransformMethod::Affine || !t->data || t->data->size() < 6)
      return std::nullopt;
    // Two kinds of Affine are sent as Perspective: filtered ones, except under "1" and "P", which
    // count as nearest whatever filter they name, and nearest ones where mode_i16 holds. Other
    // Affine transforms stay.
    const bool filtered = !nearest_filter(t->filter) && !mode_in(m, {Mode::One, Mode::P});
    const bool luma16_nearest = nearest_filter(t->filter) && mode_i16(m);
    if (!filtered && !luma16_nearest) return std::nullopt;
    op::Transform p = *t;
    p.method = TransformMethod::Perspective;
    // Only the first six coefficients are taken, whatever else the data holds; the two zeros added
    // make eight and keep the mapping affine.
    std::vector<double> c(t->data->begin(), t->data->begin() + 6);
    c.push_back(0.0);
    c.push_back(0.0);
    p.data = std::make_shared<const std::vector<double>>(std::move(c));
    return std::vector<PipelineOp>{PipelineOp(std::move(p))};
  }
  return std::nullopt;
}

bool i_same_size_resize(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                        ModeView mode) {
  const auto [w, h] = image.dimensions();
  if (mode != Mode::I || image.variant() != DynamicVariant::ImageRgba8 || w == 0 ||
      h == 0 || ops.size() != 1)
    return false;
  const std::uint64_t pixels = std::uint64_t{w} * h;
  // The pixel limit is tested first, so that 4 × pixels cannot wrap. The byte count must then
  // match four bytes a pixel exactly.
  if (pixels > 268'435'456 || image.as_bytes().size() != 4 * pixels) return false;
  const auto* r = ops[0].get_if<op::Resize>();
  return r != nullptr && r->width == w && r->height == h;
}

// ---- constant blur ---------------------------------------------------------------

bool every_pixel_equals_the_first(const raster::DynamicImage& image) {
  const std::size_t c = image.channels();
  const auto bytes = image.as_bytes();
  // Without this test the subtraction below would wrap for a buffer shorter than one pixel. A
  // single pixel compares zero bytes and counts as constant.
  if (bytes.size() < c) return false;
  // The bytes repeat with the period of one pixel exactly when they equal
  // themselves shifted by one pixel.
  return std::memcmp(bytes.data(), bytes.data() + c, bytes.size() - c) == 0;
}

// Blurring an image of one colour gives the same image back, so the caller can swap the blur for a
// copy. The batch must hold that blur alone, since it is the source's pixels that are examined.
bool constant_blur(std::span<const PipelineOp> ops, const raster::DynamicImage& image) {
  if (ops.size() != 1) return false;
  const PipelineOp& op = ops[0];
  if (!op.is<op::GaussianBlur>() && !op.is<op::BoxBlur>() && !op.is<op::BoxBlurSeparable>())
    return false;
  const auto [w, h] = image.dimensions();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  // The order matters for cost: the cheap tests and the limit of 1,048,576 pixels come before the
  // scan over the bytes.
  return gpu_operation_is_safe(op) && is_byte_kind(image.variant()) && pixels >= 1 &&
         pixels <= (std::uint64_t{1} << 20) && every_pixel_equals_the_first(image);
}


}  // namespace

// ---- single steps ---------------------------------------------------------------

// The registry's Eval shader, and a road that binds its table.
bool eval_has_shader() {
  const PipelineOp eval(op::Eval{});
  // An error from the registry counts as no support, so point operations then keep their own
  // shaders.
  auto ok = registry::gpu_supports(eval);
  return ok && *ok && single_chunk_has_shader(eval);
}

// Keeps the order of what is left. The list can come back empty, which normalise_gpu_batch reports
// as an exit.
std::vector<PipelineOp> drop_identity_ops(std::span<const PipelineOp> ops) {
  std::vector<PipelineOp> out;
  out.reserve(ops.size());
  for (const PipelineOp& op : ops) {
    if (const auto* s = op.get_if<op::Sharpness>(); s != nullptr && s->factor == 1.0) continue;
    // A spread by no distance draws nothing and moves nothing.
    if (const auto* s = op.get_if<op::EffectSpread>(); s != nullptr && s->distance == 0) continue;
    const auto* r = op.get_if<op::Reduce>();
    // Both factors must be 1; a Reduce along one axis still does work and stays.
    if (r != nullptr && r->factor_x == 1 && r->factor_y == 1) continue;
    out.push_back(op);
  }
  return out;
}

std::vector<PipelineOp> fold_point_tables(std::span<const PipelineOp> ops, DynamicVariant storage,
                                          ModeView mode, bool eval_on_device) {
  // The tables are chosen by storage kind alone, so a mode that reads the same bytes another way
  // leaves the batch unfolded.
  if (!natural_mode(storage, mode) || !eval_on_device) return {ops.begin(), ops.end()};
  const std::uint32_t kind = byte_kind(storage);
  std::vector<PipelineOp> out;
  out.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size();) {
    auto table = gpu_point_lut(ops[i], kind);
    if (!table) {
      out.push_back(ops[i++]);
      continue;
    }
    std::size_t j = i + 1;
    // Extends the run and folds each further table into the first, in place, which works because
    // an entry depends only on its own old value. If entry 300 holds 10, its block starts at 256
    // and it becomes next[266]. Both tables must have the same length, as they are made for the
    // same kind.
    for (; j < ops.size(); ++j) {
      const auto next = gpu_point_lut(ops[j], kind);
      if (!next) break;
      // U[256k + T[256k + i]] for every block k.
      for (std::size_t k = 0; k < table->size(); ++k)
        (*table)[k] = (*next)[(k & ~std::size_t{255}) + (*table)[k]];
    }
    // A run of one keeps its original operation; only two or more are worth a table.
    if (j - i >= 2)
      out.push_back(op::Eval{std::make_shared<const std::vector<std::uint8_t>>(std::move(*table))});
    else
      out.push_back(ops[i]);
    // Operation j either has no table or lies past the end, so the search resumes there.
    i = j;
  }
  return out;
}

// Applies first, then second; an empty result means they cancel out. The order counts: ROTATE_90
// then FLIP_LEFT_RIGHT gives TRANSVERSE, while the reverse gives TRANSPOSE.
std::optional<TransposeMethod> compose_transposes(std::optional<TransposeMethod> first,
                                                  TransposeMethod second) {
  const Mat a = mat_of(first), b = mat_of(second);
  // The matrix product second × first. For the two flips it comes to {-1, 0, 0, -1}, the row of
  // ROTATE_180.
  const Mat m{b.a * a.a + b.b * a.c, b.a * a.b + b.b * a.d, b.c * a.a + b.d * a.c,
              b.c * a.b + b.d * a.d};
  if (m == IDENTITY) return std::nullopt;
  for (std::size_t i = 0; i < METHOD_MATS.size(); ++i)
    if (METHOD_MATS[i] == m) return static_cast<TransposeMethod>(i);
  return std::nullopt;  // unreachable: the seven methods and the identity are the whole group
}

std::vector<PipelineOp> fold_transposes(std::span<const PipelineOp> ops) {
  std::vector<PipelineOp> out;
  out.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size();) {
    if (!ops[i].is<op::Transpose>()) {
      out.push_back(ops[i++]);
      continue;
    }
    // Empty means identity both at the start and whenever the run so far cancels out, so the fold
    // can simply carry on from there.
    std::optional<TransposeMethod> m;
    for (; i < ops.size() && ops[i].is<op::Transpose>(); ++i)
      m = compose_transposes(m, ops[i].get_if<op::Transpose>()->method);
    // A run that cancels out leaves nothing behind, so the whole list may come back empty.
    if (m) out.push_back(op::Transpose{*m});
  }
  return out;
}

std::vector<PipelineOp> merge_crop_borders(std::span<const PipelineOp> ops) {
  std::vector<PipelineOp> out;
  out.reserve(ops.size());
  for (const PipelineOp& op : ops) {
    const auto* c = op.get_if<op::CropBorder>();
    auto* last = out.empty() ? nullptr : out.back().get_if<op::CropBorder>();
    // A border is a signed count: only non-negative borders whose sum stays
    // a border are merged (this also stops a run where the sum would carry
    // out of 32 bits).
    if (c != nullptr && last != nullptr && c->border >= 0 && last->border >= 0 &&
        std::int64_t{c->border} + last->border <= std::numeric_limits<std::int32_t>::max()) {
      // The sum goes into the entry already in the output, so a longer run piles up there: borders
      // 3, 4 and 5 leave one of 12.
      last->border += c->border;
      continue;
    }
    out.push_back(op);
  }
  return out;
}

std::vector<PipelineOp> lower_gpu_geometry(std::span<const PipelineOp> ops,
                                           const raster::DynamicImage& image, ModeView mode) {
  const auto m = mode;
  const auto resize = [](const PipelineOp& op) { return op.is<op::Resize>(); };
  // Decided once for the whole batch, before any step is lowered, so a single step of another kind
  // turns the strip rule off for all of them.
  const bool f_chain = m == Mode::F && std::ranges::all_of(ops, resize);
  const bool i_same = i_same_size_resize(ops, image, mode);
  std::vector<PipelineOp> out;
  out.reserve(ops.size());
  Dims size = image.dimensions();
  // The size moves on with every step put out, including the inner steps of a lowering, so the
  // next operation is judged by the image it will really receive. If no output size is known, the
  // old one stays.
  const auto push = [&](PipelineOp op) {
    if (const auto next = op_output_dims(op, size.first, size.second)) size = *next;
    out.push_back(std::move(op));
  };
  // The host copies the source of a resize to its own size (and thresholds
  // it under "1"), whatever the filter: an unfiltered copy, not a
  // premultiplied round trip, so the step is dropped.
  const auto same_size = [&](const PipelineOp& op) {
    // Compared with the running size, not the source's. A dropped step leaves that size as it was.
    const auto* r = op.get_if<op::Resize>();
    return r != nullptr && m != Mode::One && r->width == size.first &&
           r->height == size.second;
  };
  for (const PipelineOp& op : ops) {
    // A step with no lowering is kept unchanged, though a Resize to the running size is still
    // dropped.
    auto lowered = lower_one(op, size, image, mode, f_chain, i_same);
    if (!lowered) {
      if (!same_size(op)) push(op);
      continue;
    }
    for (PipelineOp& l : *lowered)
      if (!same_size(l)) push(std::move(l));
  }
  return out;
}

// ---- whole rewrite ----------------------------------------------------------------

Result<NormalisedBatch> normalise_gpu_batch(std::span<const PipelineOp> ops,
                                            const raster::DynamicImage& image, ModeView mode) {
  NormalisedBatch b;
  // This comes first because it needs the batch exactly as handed in; its error ends the rewrite.
  auto ac = lowered_autocontrast(ops, image, mode);
  if (!ac) return fail(std::move(ac.error()));
  if (*ac) {
    b.ops.push_back(std::move(**ac));
    b.eval_from_autocontrast = true;
  } else {
    b.ops.assign(ops.begin(), ops.end());
  }
  b.ops = drop_identity_ops(b.ops);
  if (b.ops.empty()) {
    b.exit = NormalisedBatch::Exit::IdentityOnly;
    return b;
  }
  // A run becomes an Eval only where the device has the Eval shader;
  // otherwise the run's own shaders stay in use.
  b.ops = fold_point_tables(b.ops, image.variant(), mode, eval_has_shader());
  // Runs after the identity steps are gone, so transposes that had only such steps between them
  // now stand side by side and fold.
  b.ops = fold_transposes(b.ops);
  // Table folding cannot empty a list, so nothing left here means that the transposes cancelled
  // out. That has an exit of its own.
  if (b.ops.empty()) {
    b.exit = NormalisedBatch::Exit::NativeCopy;
    return b;
  }
  b.ops = merge_crop_borders(b.ops);
  b.ops = lower_gpu_geometry(b.ops, image, mode);
  // Empty here means that every remaining step was a Resize to the size the image already had.
  if (b.ops.empty()) {
    b.exit = NormalisedBatch::Exit::IdentityOnly;
    return b;
  }
  if (constant_blur(b.ops, image)) {
    ZLOG(Debug, "compute::gpu", "[GPU] lowering constant blur to one identity dispatch");
    b.ops = {op::Duplicate{}};
  }
  // The patch stands in for the first operation, which is therefore removed. There is one to
  // remove, as the exits above have returned for an empty list.
  if (auto patch = gpu_native_sharpness_la_putpixel(b.ops, image, mode)) {
    b.la_patch = *patch;
    b.ops.erase(b.ops.begin());
  }
  return b;
}

// ---- split ------------------------------------------------------------------------------

std::optional<std::size_t> gpu_split_index(std::span<const PipelineOp> ops, ModeView mode) {
  // The index is that of the last operation of the first half. The final operation is left out,
  // since a mode change there has nothing after it; writing i + 1 also keeps an empty batch from
  // wrapping.
  for (std::size_t i = 0; i + 1 < ops.size(); ++i)
    if (gpu_op(ops[i]).has(GPU_CHANGES_MODE)) return i;
  // A chain of "F" resizes is cut after its first step, with no change of mode involved.
  if (mode == Mode::F && ops.size() >= 2 &&
      std::ranges::all_of(ops, [](const PipelineOp& op) { return op.is<op::Resize>(); }))
    return 0;
  return std::nullopt;
}

// Takes the operation at the cut and gives the mode that the rest of the batch must run under.
ModeText gpu_split_second_mode(const PipelineOp& op, const ModeText& mode,
                               DynamicVariant first_result) {
  const auto tracked = [](Mode m) -> ModeText { return m; };
  // A mode already given wins. Without one, a byte image supplies its storage mode, and other
  // storage leaves the mode absent.
  const auto by_storage = [&]() -> ModeText {
    if (mode || !is_byte_kind(first_result)) return mode;
    return tracked(storage_mode(first_result));
  };
  if (const auto* c = op.get_if<op::Convert>())
    return tracked(c->target);
  if (op.is<op::ConvertLab>()) return tracked(Mode::LAB);
  if (op.is<op::Grayscale>() || op.is<op::Constant>() || op.is<op::ExtractBand>())
    return tracked(Mode::L);
  if (op.is<op::Colorize>()) return tracked(Mode::RGB);
  // For put-alpha the outcome follows from the mode stored in the operation, not from the batch's
  // mode: "L" gains a band and becomes "LA", "HSV" ends as "RGBA", and "CMYK" stays itself.
  const Mode* pm = nullptr;
  if (const auto* p = op.get_if<op::PutAlpha>()) pm = &p->mode;
  if (const auto* p = op.get_if<op::PutAlphaData>()) pm = &p->mode;
  if (pm != nullptr) {
    switch (*pm) {
      case Mode::L:
      case Mode::LA: return tracked(Mode::LA);
      case Mode::RGB:
      case Mode::RGBA:
      case Mode::YCbCr:
      case Mode::HSV: return tracked(Mode::RGBA);
      case Mode::P:
      case Mode::PA: return tracked(Mode::PA);
      case Mode::CMYK: return tracked(Mode::CMYK);
      default: return by_storage();
    }
  }
  if (op.is<op::EffectNoise>()) return by_storage();
  // The F resize split keeps the mode text.
  return mode;
}

// Gathers the three records of one half into one value, which restore_merged_telemetry later joins
// with the other half's.
HalfTelemetry take_half_telemetry() {
  HalfTelemetry t;
  t.override_ = take_pipeline_backend_override();
  t.dispatch = take_pipeline_dispatch_count();
  t.resource = take_pipeline_resource_telemetry();
  return t;
}

void restore_merged_telemetry(HalfTelemetry first, HalfTelemetry second) {
  // A half that fell back keeps the back end that really ran it: the host
  // work of a fallen-back first half is never reported as the GPU's.
  if (second.override_)
    restore_pipeline_backend_override(second.override_->backend,
                                      std::move(second.override_->reason));
  else if (first.override_)
    restore_pipeline_backend_override(first.override_->backend, std::move(first.override_->reason));
  // The back end override above is restored either way; only the counts and the resource figures
  // depend on this switch.
  if (!pipeline_telemetry_enabled()) return;
  // A half without a count adds 0.
  record_pipeline_dispatch_count(sat_add(first.dispatch.value_or(0), second.dispatch.value_or(0)));
  // With figures from both halves the second is folded into the first; with one, it is stored as
  // it is; with none, nothing is stored.
  if (first.resource && second.resource) {
    first.resource->fold(*second.resource);
    store_pipeline_resource_telemetry(*first.resource);
  } else if (first.resource || second.resource) {
    store_pipeline_resource_telemetry(first.resource ? *first.resource : *second.resource);
  }
}

}  // namespace quarne::compute::pool_gpu
