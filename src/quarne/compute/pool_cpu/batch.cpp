#include "quarne/compute/pool_cpu/batch.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "quarne/compute/core_op.h"
#include "quarne/compute/op_view.h"
#include "quarne/compute/pool_cpu/geometry/transpose_kernels.h"
#include "quarne/compute/pool_cpu/ops/chops_kernels.h"
#include "quarne/compute/pool_cpu/ops/draw/canvas.h"
#include "quarne/compute/pool_cpu/ops/effects.h"
#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_cpu/ops/pixel_writes.h"
#include "quarne/compute/pool_cpu/ops/point_kernels.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"
#include "quarne/compute/tracked_mode.h"
#include "quarne/image/image.h"
#include "quarne/parallel.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_cpu {

using raster::DynamicImage;
using Mode = std::optional<quarne::Mode>;

bool same_pixel_holder(const Image& a, const Image& b) {
  if (&a == &b) return true;
  if (a.state() != b.state()) return false;
  if (const auto* la = a.loaded()) return la->pixels && la->pixels == b.loaded()->pixels;
  if (const auto* pa = a.paletted()) return pa->indices && pa->indices == b.paletted()->indices;
  if (const auto* ea = a.encoded()) return ea->pixels && ea->pixels == b.encoded()->pixels;
  if (const auto* na = a.pipeline()) return na->pixels && na->pixels == b.pipeline()->pixels;
  return false;
}

namespace {

// The state of one batch: the current image (none while the input is still
// current), the tracked mode and the resource record.
class Batch {
 public:
  Batch(const DynamicImage& input, Mode mode)
      : input_(input), tracked_(std::move(mode)), tel_(pipeline_telemetry_enabled()) {
    const std::uint64_t bytes = byte_len(input);
    resource_.host_buffer_count = bytes != 0 ? 1 : 0;
    resource_.host_buffer_bytes = bytes;
    resource_.peak_live_host_bytes = bytes;
  }

  const DynamicImage& current() const { return current_ ? *current_ : input_; }
  // The current image when the batch owns it (an earlier step made it).
  DynamicImage* owned() { return current_ ? &*current_ : nullptr; }
  const Mode& tracked() const { return tracked_; }

  // The result of a step becomes the current image.
  void accept(DynamicImage next) {
    const DynamicImage& cur = current();
    if (tel_)
      account_host_buffer_boundary(resource_, cur.tag(), sample_count(cur), next.tag(),
                                   sample_count(next));
    current_ = std::move(next);
  }
  // A step whose result is the current image itself (an identity table on an
  // image the batch already owns): accounted, nothing copied.
  void accept_unchanged() {
    const DynamicImage& cur = current();
    if (tel_)
      account_host_buffer_boundary(resource_, cur.tag(), sample_count(cur), cur.tag(),
                                   sample_count(cur));
  }
  // The outcome of a step that may have changed the current image in place:
  // an error ends the batch, an in-place change keeps the current image, any
  // other result replaces it.
  Result<void> accept_step(Result<DynamicImage> r, bool in_place) {
    if (!r) return fail(r.error());
    if (in_place) {
      accept_unchanged();
    } else {
      accept(std::move(*r));
    }
    return {};
  }
  void advance_mode(const PipelineOp& op) { tracked_ = tracked_mode_after_op(op, tracked_); }
  void add_fused(std::uint64_t n) {
    resource_.fused_operation_count = sat_add(resource_.fused_operation_count, n);
  }

  Result<DynamicImage> finish(bool any_ops) {
    if (!current_) {
      auto copy = input_.clone();
      if (!copy) return copy;
      if (any_ops) {
        record_pipeline_allocation(byte_len(*copy));
        accept(std::move(*copy));
      } else {
        current_ = std::move(*copy);
      }
    }
    if (tel_) store_pipeline_resource_telemetry(resource_);
    return std::move(*current_);
  }

 private:
  const DynamicImage& input_;
  std::optional<DynamicImage> current_;
  Mode tracked_;
  bool tel_;  // read once: the resource record is kept only with telemetry on
  ResourceTelemetry resource_{};
};

// Opens one record per key; closes them all with path "cpu" on leaving, also on
// failure (innermost first, so a run's records finish in reverse order).
class Records {
 public:
  void open(std::string_view key) {
    begin_pipeline_operation_telemetry(key);
    ++open_;
  }
  ~Records() {
    for (; open_ > 0; --open_) {
      record_pipeline_operation_path(PATH_CPU);
      finish_pipeline_operation_telemetry();
    }
  }

 private:
  std::size_t open_ = 0;
};

bool is_transpose(const PipelineOp& op) { return op.is<op::Transpose>(); }

std::uint8_t method_of(const PipelineOp& op) {
  return static_cast<std::uint8_t>(op.get_if<op::Transpose>()->method);
}

// ---- transpose runs --------------------------------------------------------

// Composes the run of transposes at i. Returns the number of operations taken,
// or 0 when operation i goes on alone.
Result<std::size_t> transpose_run(Batch& b, std::span<const PipelineOp> ops, std::size_t i) {
  if (!is_transpose(ops[i]) || i + 1 >= ops.size()) return 0;
  std::size_t n = 0;
  std::optional<std::uint8_t> net;
  while (i + n < ops.size() && is_transpose(ops[i + n])) {
    net = geometry::compose_transpose(net, method_of(ops[i + n]));
    ++n;
  }
  if (n < 2) return 0;
  if (net) {
    Result<DynamicImage> r;
    {
      Records rec;
      for (std::size_t k = 0; k < n; ++k) rec.open("Transpose");
      r = registry::execute_cpu(op::Transpose{static_cast<TransposeMethod>(*net)}, b.current(),
                                b.tracked());
    }
    if (!r) return fail(r.error());
    b.accept(std::move(*r));
    b.add_fused(n);
    return n;
  }
  if (!transpose_identity_can_reuse(b.current())) return 0;
  for (std::size_t k = 0; k < n; ++k) {
    Records rec;
    rec.open("Transpose");
  }
  b.add_fused(n);
  return n;
}

// ---- Multiply then Screen --------------------------------------------------

Result<std::size_t> multiply_screen(Batch& b, std::span<const PipelineOp> ops, std::size_t i,
                                    const Mode& batch_mode) {
  if (batch_mode || i + 1 >= ops.size()) return 0;
  const auto* mul = ops[i].get_if<op::Multiply>();
  const auto* scr = ops[i + 1].get_if<op::Screen>();
  if (!mul || !scr || !mul->image || !scr->image) return 0;
  if (mul->image != scr->image && !same_pixel_holder(*mul->image, *scr->image)) return 0;

  // The operand's pixels as the two entries would read them, shared, not copied.
  auto shared = mul->image->materialized_shared();
  if (!shared) return fail(shared.error());
  const DynamicImage* operand = shared->get();
  const DynamicImage& cur = b.current();
  const unsigned c = ops::byte_channels(cur.variant());
  if (c == 0 || operand->variant() != cur.variant() || operand->dimensions() != cur.dimensions())
    return 0;

  const auto [w, h] = cur.dimensions();
  const auto a = cur.as_bytes();
  const auto o = operand->as_bytes();
  auto out = ops::zeroed_bytes(a.size());
  if (!out) return fail(out.error());
  if (w != 0) {
    const std::size_t row = std::size_t{w} * c;
    const auto rows = static_cast<std::uint32_t>(std::min<std::size_t>(h, out->size() / row));
    // Rows are split over the pool; tiny images stay on this thread.
    const std::size_t min_rows = std::max<std::size_t>(1, 16384 / row);
    parallel::for_each_row_band(rows, min_rows, [&](std::uint32_t y0, std::uint32_t y1) {
      ops::chops::combine_bytes(ops::chops::ByteRule::MultiplyScreen, a.data() + y0 * row,
                                o.data() + y0 * row, out->data() + y0 * row, (y1 - y0) * row);
    });
  }
  Result<DynamicImage> r;
  {
    Records rec;
    rec.open("Multiply");
    rec.open("Screen");
    if (out->size() < std::size_t{w} * h * c) {
      r = fail(ZudError::internal("fused Chops buffer shape mismatch"));
    } else {
      r = ops::wrap_bytes(w, h, std::move(*out), c, true);
      if (r) r = image::preserve_mode(cur.variant(), std::move(*r));
    }
  }
  if (!r) return fail(r.error());
  b.accept(std::move(*r));
  b.add_fused(2);
  b.advance_mode(ops[i]);
  b.advance_mode(ops[i + 1]);
  return 2;
}

// ---- byte table runs ---------------------------------------------------------

using Table = ByteTable;

Result<std::size_t> table_run(Batch& b, std::span<const PipelineOp> ops, std::size_t i) {
  const DynamicImage& cur = b.current();
  const unsigned c = ops::byte_channels(cur.variant());
  if (c == 0) return 0;
  if (b.tracked() && b.tracked() != natural_storage_mode(cur.variant())) return 0;

  // A run of inversions folds on its own; any other run reaches the end of the list.
  std::size_t k = 0;
  while (i + k < ops.size() && ops[i + k].is<op::Invert>()) ++k;
  const std::size_t run = k >= 2 ? k : ops.size() - i;
  if (run < 2) return 0;
  auto folded = run_byte_tables(ops.subspan(i, run), c);
  if (!folded) return 0;
  Table table = std::move(*folded);

  bool identity = true;
  for (unsigned x = 0; x < table.size() && identity; ++x) identity = table[x] == x % 256;
  Result<DynamicImage> r;
  bool in_place = false;
  {
    Records rec;
    for (std::size_t j = 0; j < run; ++j) rec.open(variant_key(ops[i + j]));
    if (b.owned() && (identity || ops::effects::eval_native_in_place(*b.owned(), table))) {
      // The batch owns the current image: the table runs on it in place.
      in_place = true;
    } else if (identity) {
      r = cur.clone();
    } else {
      const PipelineOp eval = op::Eval{std::make_shared<const Table>(std::move(table))};
      r = registry::execute_cpu(eval, cur, b.tracked());
    }
  }
  if (auto t = b.accept_step(std::move(r), in_place); !t) return fail(t.error());
  b.add_fused(run);
  for (std::size_t j = 0; j < run; ++j) b.advance_mode(ops[i + j]);
  return run;
}

// ---- pixel write runs --------------------------------------------------------

bool is_pixel_write(const PipelineOp& op) { return op.is<op::PutPixel>() || op.is<op::PutData>(); }

Result<void> write_in_place(DynamicImage& image, const PipelineOp& op) {
  if (const auto* p = op.get_if<op::PutPixel>())
    return ops::effects::put_pixel_in_place(image, static_cast<std::uint32_t>(p->x),
                                            static_cast<std::uint32_t>(p->y), p->value);
  const auto* d = op.get_if<op::PutData>();
  std::span<const std::uint8_t> data;
  if (d->data) data = *d->data;
  return ops::effects::put_data_in_place(image, d->mode, data);
}

// A run of PutPixel and PutData writes into one copy of the current image
// (none when the batch already owns it), so N writes cost O(N) plus one copy.
Result<std::size_t> pixel_write_run(Batch& b, std::span<const PipelineOp> ops, std::size_t i) {
  std::size_t n = 0;
  while (i + n < ops.size() && is_pixel_write(ops[i + n])) ++n;
  if (n < 2) return 0;
  {
    Records rec;
    for (std::size_t k = 0; k < n; ++k) rec.open(variant_key(ops[i + k]));
    if (!b.owned()) {
      auto copy = b.current().clone();
      if (!copy) return fail(copy.error());
      b.accept(std::move(*copy));
    } else {
      b.accept_unchanged();
    }
    for (std::size_t k = 0; k < n; ++k)
      if (auto w = write_in_place(*b.owned(), ops[i + k]); !w) return fail(w.error());
  }
  b.add_fused(n);
  for (std::size_t k = 0; k < n; ++k) b.advance_mode(ops[i + k]);
  return n;
}

// ---- drawing runs ------------------------------------------------------------

// Two or more consecutive Draw operations are drawn on one canvas.
Result<std::size_t> draw_run(Batch& b, std::span<const PipelineOp> ops, std::size_t i) {
  std::size_t n = 0;
  while (i + n < ops.size() && draw::is_draw_op(ops[i + n])) ++n;
  if (n < 2) return 0;
  Result<DynamicImage> r;
  {
    Records rec;
    for (std::size_t k = 0; k < n; ++k) rec.open(variant_key(ops[i + k]));
    r = draw::execute_draw_batch(ops.subspan(i, n), b.current(), b.tracked());
  }
  if (!r) return fail(r.error());
  b.accept(std::move(*r));
  for (std::size_t k = 0; k < n; ++k) b.advance_mode(ops[i + k]);
  return n;
}

// ---- one operation ---------------------------------------------------------

// The byte table an operation applies to every sample of an 8-bit image with
// c channels, as its entry does on the native road: Invert and Eval.
std::optional<Table> native_table(const PipelineOp& op, unsigned c) {
  if (op.is<op::Invert>() || op.is<op::InvertChops>()) return op_byte_tables(op::Invert{}, c);
  if (const auto* e = op.get_if<op::Eval>(); e && e->table && e->table->size() == 256u * c)
    return *e->table;
  return std::nullopt;
}

Result<void> single(Batch& b, const PipelineOp& op) {
  Result<DynamicImage> r;
  bool in_place = false;
  {
    Records rec;
    rec.open(variant_key(op));
    // An image the batch made itself is changed in place instead of copied.
    if (DynamicImage* own = b.owned()) {
      if (const auto t = native_table(op, ops::byte_channels(own->variant())))
        in_place = ops::effects::eval_native_in_place(*own, *t);
    }
    if (!in_place) r = registry::execute_cpu(op, b.current(), b.tracked());
  }
  if (auto t = b.accept_step(std::move(r), in_place); !t) return t;
  b.advance_mode(op);
  return {};
}

}  // namespace

Result<DynamicImage> execute_fused_batch(std::span<const PipelineOp> ops, const DynamicImage& image,
                                         const Mode& mode) {
  Batch b(image, mode);
  std::size_t i = 0;
  while (i < ops.size()) {
    // The first run that takes operations at i, in this order; else the one operation alone.
    Result<std::size_t> taken = transpose_run(b, ops, i);
    if (taken && !*taken) taken = pixel_write_run(b, ops, i);
    if (taken && !*taken) taken = draw_run(b, ops, i);
    if (taken && !*taken) taken = multiply_screen(b, ops, i, mode);
    if (taken && !*taken) taken = table_run(b, ops, i);
    if (!taken) return fail(taken.error());
    if (*taken) {
      i += *taken;
      continue;
    }
    if (auto s = single(b, ops[i]); !s) return fail(s.error());
    ++i;
  }
  return b.finish(!ops.empty());
}

}  // namespace quarne::compute::pool_cpu
