#include "quarne/image/materialize.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/ops/spread_noise.h"
#include "quarne/compute/pool_gpu/call.h"
#include "quarne/compute/tracked_mode.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/open.h"
#include "quarne/image/writable.h"

namespace quarne {

using raster::DynamicImage;
using raster::DynamicVariant;

using image::exif_metadata;
using image::image_info;
using image::pipeline_root;

namespace pool_cpu_effects = compute::pool_cpu::ops::effects;

namespace {

SharedPixels share(DynamicImage image) {
  return std::make_shared<const DynamicImage>(std::move(image));
}

// How a chain runs over a palette source: on the indices while every
// operation is safe there, else on the colours its palette expands to (a
// "P" source without a palette excepted: its pixels serve as they are).
enum class PaletteRun { NotPalette, Indices, Expanded };

bool has_palette(const Image& source, const std::optional<Bytes>& palette) {
  return source.palette_kind() == Mode::PA || palette || source.extract_palette();
}

PaletteRun palette_run(const Image& source, std::span<const PipelineOp> ops,
                       const std::optional<Bytes>& palette) {
  if (!source.is_palette_source()) return PaletteRun::NotPalette;
  if (std::all_of(ops.begin(), ops.end(),
                  [&](const PipelineOp& op) { return source.is_palette_safe_op_for_source(op); }))
    return PaletteRun::Indices;
  return has_palette(source, palette) ? PaletteRun::Expanded : PaletteRun::NotPalette;
}

// Fills a node's pixel cell through `fill`, or takes what another thread
// fills it with. While that thread is at the GPU device (at its door, or
// waiting for work running there), the time spent waiting for it is the
// call's wait for other callers' work: it counts toward the call's one
// limit, and once that is spent the node is computed here on the CPU and
// offered to the cell, unless another reader that gave up already does.
// The rest of the call then leaves the device alone, and a random step
// replays the draws it took, so the pixels are those the other thread
// computes. While that thread computes on the CPU, the call waits for it.
template <class F>
const Result<SharedPixels>& fill_cell(MaterializedCell& cell, F&& fill) {
  if (const auto* content = cell.peek()) return *content;
  compute::pool_gpu::GpuCall call;
  CellWait wait{call.wait_left_ns()};
  const Result<SharedPixels>& content = cell.get_or_fill(fill, wait, [&] {
    // Giving up spends the call's whole wait.
    call.add_wait(std::max(wait.waited_ns, wait.allowed_ns));
    return fill();
  });
  if (!wait.gave_up) call.add_wait(wait.waited_ns);
  return content;
}

Result<SharedPixels> index_plane(const raster::Luma8Buffer& indices) {
  auto copy = indices.clone();
  if (!copy) return fail(std::move(copy.error()));
  return share(DynamicImage(std::move(*copy)));
}

// The draw record of a random operation; null for any other.
DrawStart* random_draws(const PipelineOp& op) {
  if (const auto* s = op.get_if<op::EffectSpread>()) return s->draws.get();
  if (const auto* n = op.get_if<op::EffectNoise>()) return n->draws.get();
  return nullptr;
}

// The pipeline images one evaluation meets (the one asked for, sources and
// operands), by pixel cell. All are held by the image asked for, so the
// addresses stay valid while it is evaluated.
using MetImages = std::unordered_map<const MaterializedCell*, const Image*>;

// How a pipeline node's cell is to be filled, and which other nodes must be
// computed first so that filling it never has to compute them itself.
struct NodePlan {
  // Pixels the operations continue from: the chain's checkpoint or the cell
  // of an earlier node of the chain. Null: start from the source.
  SharedCell base;
  std::size_t base_len = 0;
  // The image whose cell the base is, when the operations after it run as a
  // chain of their own over it: what they would have been had they been
  // pushed on it once computed.
  const Image* base_image = nullptr;
  // The base is the chain's own checkpoint and still empty: it is filled
  // from the source on the way.
  bool fill_checkpoint = false;
  // The operations after base_len (all of them when starting from the
  // source or filling the checkpoint), in application order: a part of the
  // chain's flattened list when that exists, else copies.
  std::span<const PipelineOp> flat_ops;
  std::vector<PipelineOp> owned_ops;
  bool owns_ops = false;
  std::span<const PipelineOp> ops() const {
    return owns_ops ? std::span<const PipelineOp>(owned_ops) : flat_ops;
  }
  // Pipeline images with empty cells this node reads, in the order it reads
  // them: its source when it starts there, and the operand images of the
  // operations it runs.
  std::vector<const Image*> needs;
  // The chain's nodes whose operations run, the last first.
  std::vector<const PipelineNode*> walked;
  // The operations run from the source: they read it before anything else.
  bool from_source() const { return !base || fill_checkpoint; }
};

// Walks the chain back from its head, collecting the operations to run, and
// stops at the latest pixels it can continue from: the chain's checkpoint,
// or the cell of an earlier node that is computed already or that this node
// computes anyway as an operand, when its mode is known: on a mode-keeping
// chain, or because the evaluation met that node's image. So a chain whose
// operations take earlier nodes of the same chain as operands (both operands
// one node, say) runs each operation once, whatever its length.
// Without `with_ops`, the plan names the operations by its walked nodes only.
NodePlan plan_node(const PipelineData& d, MetImages& met, bool with_ops = true) {
  NodePlan plan;
  const PipelineOps& chain = d.ops;
  const std::size_t n = chain.len();
  const std::size_t cp_len = chain.checkpoint_len;
  const bool has_checkpoint = chain.checkpoint && cp_len > 0 && cp_len < n;
  const bool may_continue = chain.keeps_mode();
  std::unordered_set<const MaterializedCell*> read;
  std::vector<const PipelineNode*>& walked = plan.walked;
  auto note_operand = [&](const Image& operand) {
    const PipelineData* p = operand.pipeline();
    if (!p) return;
    read.insert(p->pixels.get());
    met.try_emplace(p->pixels.get(), &operand);
    if (!p->pixels->is_filled()) plan.needs.push_back(&operand);
  };
  for (const PipelineNode* c = chain.head.get(); c && c->len() > 0; c = c->previous().get()) {
    walked.push_back(c);
    for_each_operand(*c->op(), note_operand);
    const std::size_t below = c->len() - 1;
    if (below == 0 || plan.fill_checkpoint) continue;
    if (has_checkpoint && below == cp_len) {
      plan.base = chain.checkpoint;
      plan.base_len = cp_len;
      // An empty checkpoint is filled from the source: walk on to the start.
      if (chain.checkpoint->is_filled()) break;
      plan.fill_checkpoint = true;
      continue;
    }
    SharedCell cell = c->extended_cell().lock();
    if (!cell || !(cell->is_filled() || read.contains(cell.get()))) continue;
    if (may_continue && c->extended_in_mode()) {
      plan.base = std::move(cell);
      plan.base_len = below;
      break;
    }
    if (const auto image = met.find(cell.get()); image != met.end()) {
      plan.base = std::move(cell);
      plan.base_len = below;
      plan.base_image = image->second;
      break;
    }
  }
  // In the order the run reads them: its source, then the operands of its
  // operations in application order.
  std::reverse(plan.needs.begin(), plan.needs.end());
  if (plan.from_source()) {
    if (const PipelineData* s = d.source->pipeline()) {
      met.try_emplace(s->pixels.get(), d.source.get());
      if (!s->pixels->is_filled()) plan.needs.insert(plan.needs.begin(), d.source.get());
    }
  }
  const std::size_t first = plan.fill_checkpoint ? 0 : plan.base_len;
  if (!with_ops) return plan;
  if (chain.head->flat_is_filled()) {
    plan.flat_ops = chain.as_slice().subspan(first);
  } else {
    // Copied from the nodes rather than flattened: a flattened list stays
    // with its node, and every node of a long chain holding its own would
    // cost memory quadratic in the chain's length.
    plan.owned_ops.reserve(walked.size());
    for (auto it = walked.rbegin(); it != walked.rend(); ++it) plan.owned_ops.push_back(*(*it)->op());
    plan.owns_ops = true;
  }
  return plan;
}

// Pixels and the mode text a batch over them starts from.
struct BatchInput {
  SharedPixels pixels;
  compute::ModeText mode;
};

// What a run of `ops` over `source` (whose pixels are given) starts from:
// palette indices as they are while every operation is safe on them, else
// the colours of the palette, else the pixels in the source's mode.
Result<BatchInput> batch_input(const Image& source, const SharedPixels& pixels,
                               std::span<const PipelineOp> ops,
                               const std::optional<Mode>& explicit_mode,
                               const std::optional<Bytes>& palette,
                               const std::optional<Bytes>& palette_alpha) {
  const PaletteRun run = palette_run(source, ops, palette);
  if (run == PaletteRun::Indices) {
    // Indices (and their alpha) run as they are.
    const bool pa = explicit_mode == Mode::PA || source.explicit_mode() == Mode::PA;
    return BatchInput{pixels, pa ? Mode::PA : Mode::P};
  }
  if (run == PaletteRun::Expanded) {
    const std::optional<Bytes> pal = palette ? palette : source.extract_palette();
    // The expansion is in its storage's own mode; the node's explicit mode
    // is what the operations end in, not what they start from.
    if (source.palette_kind() == Mode::PA) {
      auto la = pixels->to_luma_alpha8();
      if (!la) return fail(std::move(la.error()));
      auto expanded = expand_palette_alpha(*la, pal.value_or(Bytes{}));
      if (!expanded) return fail(std::move(expanded.error()));
      return BatchInput{share(std::move(*expanded)), std::nullopt};
    }
    const Bytes alpha = palette_alpha ? *palette_alpha : source.palette_alpha().value_or(Bytes{});
    auto l = pixels->to_luma8();
    if (!l) return fail(std::move(l.error()));
    auto expanded = expand_palette(*l, pal.value_or(Bytes{}), alpha);
    if (!expanded) return fail(std::move(expanded.error()));
    return BatchInput{share(std::move(*expanded)), std::nullopt};
  }
  auto mode = source.mode();
  if (!mode) return fail(std::move(mode.error()));
  return BatchInput{pixels, *mode};
}

// Where a node's run stands: the pixels after the first `done` operations
// of its chain, and the mode its batch carries there.
struct Progress {
  std::size_t done = 0;
  BatchInput at;
};

// Where the run of plan.ops() starts: the source's pixels, or the base's,
// with the mode text the batch begins with. An empty checkpoint is filled on
// the way. Every cell it reads was filled before (see Read::fill).
Result<Progress> run_start(const PipelineData& node, const NodePlan& plan) {
  const auto ops = plan.ops();
  if (!plan.base) {
    auto src = node.source->materialized_shared();
    if (!src) return fail(std::move(src.error()));
    auto in = batch_input(*node.source, *src, ops, node.explicit_mode, node.palette,
                          node.palette_alpha);
    if (!in) return fail(std::move(in.error()));
    return Progress{0, std::move(*in)};
  }
  const Result<SharedPixels>* base = plan.base->peek();
  std::span<const PipelineOp> rest = ops;
  if (plan.fill_checkpoint) {
    // The checkpoint covers a mode-keeping prefix; fill it first if needed.
    const auto prefix = ops.first(plan.base_len);
    rest = ops.subspan(plan.base_len);
    base = &fill_cell(*plan.base, [&]() -> Result<SharedPixels> {
      auto x = compute::prepare_execution(prefix, node.backend);
      if (!x) return fail(std::move(x.error()));
      auto src = node.source->materialized_shared();
      if (!src) return fail(std::move(src.error()));
      return evaluate_pipeline_with_image(*node.source, *src, prefix, node.explicit_mode, *x,
                                          std::nullopt, std::nullopt);
    });
  }
  if (base == nullptr)
    return fail(ZudError::internal("materialized image cache was unexpectedly empty"));
  if (!*base) return fail(base->error());
  if (plan.base_image) {
    auto in = batch_input(*plan.base_image, **base, rest, node.explicit_mode, node.palette,
                          node.palette_alpha);
    if (!in) return fail(std::move(in.error()));
    return Progress{plan.base_len, std::move(*in)};
  }
  // The chain keeps its mode up to the base, so the base's pixels are in
  // the mode the chain started from: the source's, or the storage's own
  // where a palette was expanded for it. (A mode-keeping chain over a
  // palette source keeps "P" or "PA" while it runs on the indices, so one
  // that names no mode runs on the expanded colours.)
  std::optional<Mode> mode = node.explicit_mode;
  const bool expanded = node.source->is_palette_source() && has_palette(*node.source, node.palette);
  if (!mode && !expanded) {
    auto m = node.source->mode();
    if (!m) return fail(std::move(m.error()));
    mode = *m;
  }
  return Progress{plan.base_len, BatchInput{**base, mode}};
}

// Runs a node's operations up to chain position `to` (at most its end):
// on from `from` when it is part of this run, else from the run's start. A
// run stopped short goes on in the mode its batch would carry there.
Result<Progress> advance(const PipelineData& node, const NodePlan& plan, const Progress* from,
                         std::size_t to) {
  const auto ops = plan.ops();
  const std::size_t first = plan.fill_checkpoint ? 0 : plan.base_len;
  const std::size_t end = first + ops.size();
  const bool resumes = from != nullptr && from->done >= first;
  const std::size_t at = resumes ? from->done : plan.base ? plan.base_len : 0;
  to = std::clamp(to, at, end);
  const auto segment = ops.subspan(at - first, to - at);
  // Routed before anything is computed, as a whole run is.
  std::optional<compute::PreparedExecution> x;
  if (!segment.empty() || to == end) {
    auto prepared = compute::prepare_execution(segment, node.backend);
    if (!prepared) return fail(std::move(prepared.error()));
    x = std::move(*prepared);
  }
  Result<Progress> start = resumes ? Result<Progress>(*from) : run_start(node, plan);
  if (!start || !x) return start;
  const BatchInput& in = start->at;
  auto pixels = compute::execute_prepared_shared(*x, segment, in.pixels, in.mode);
  if (!pixels) return fail(std::move(pixels.error()));
  compute::ModeText mode = compute::initial_tracked_mode(*in.pixels, segment, in.mode);
  for (const PipelineOp& op : segment) mode = compute::tracked_mode_after_op(op, mode);
  return Progress{to, BatchInput{std::move(*pixels), mode}};
}

// A random operation a read runs, where it runs: the node whose cell it
// fills and its place in that node's chain.
struct RandomStep {
  const Image* image;
  const PipelineNode* node;
  DrawStart* start;
};

// Visits each pipeline node among `images` and the nodes they read whose
// cell is empty, once, after the nodes it reads: depth first with an
// explicit stack, since sources and operand images may nest far deeper than
// the call stack allows. `visit` gets the node and its plan.
template <class Visit>
void depth_first(std::span<const Image* const> images, MetImages& met, bool with_ops,
                 Visit&& visit) {
  struct Frame {
    const Image* image;
    NodePlan plan;
    std::size_t next = 0;
  };
  std::unordered_set<const MaterializedCell*> entered;
  std::vector<Frame> frames;
  const auto enter = [&](const Image& img) {
    const PipelineData& d = *img.pipeline();
    met.try_emplace(d.pixels.get(), &img);
    if (d.pixels->is_filled() || !entered.insert(d.pixels.get()).second) return;
    frames.push_back(Frame{&img, plan_node(d, met, with_ops)});
  };
  for (const Image* image : images) {
    enter(*image);
    while (!frames.empty()) {
      Frame& top = frames.back();
      if (top.next < top.plan.needs.size()) {
        enter(*top.plan.needs[top.next++]);  // may move `top`
        continue;
      }
      visit(*top.image, top.plan);
      frames.pop_back();
    }
  }
}

// One read of a pipeline node's pixels: it fills the node's cell and, first,
// the cells of every pipeline node the node reads.
class Read {
 public:
  // The random operations reading `root` runs whose draws must be fixed
  // ahead of their runs, in the order they were made: the read runs them in
  // its own order (a node after the nodes it reads, a chain's operations
  // in turn), and every one made before one that this order runs early is
  // fixed, the rest drawing as they run.
  static std::vector<RandomStep> draws_to_fix(const Image& root);
  // Fills the cells of the images, each after the cells it reads. Each cell
  // is filled through its once-only cell, so a node is computed once
  // however many nodes and threads read it.
  void fill(std::span<const Image* const> images);
  // Computes what a random step reads: the images its node's run reads up
  // to it, then that run as far as the step, kept for the run to go on
  // from. The size of the image the step runs on, or none when that failed
  // (the node's run then fails with the same error).
  std::optional<ImageSize> input_of(const RandomStep& step);

 private:
  MetImages met_;
  // By node: how far its run went ahead of its cell's filling, or why it failed.
  std::unordered_map<const MaterializedCell*, Result<Progress>> ahead_;
};

std::vector<RandomStep> Read::draws_to_fix(const Image& root) {
  // In the order the read runs them; a record met on two roads draws on the
  // first, the other replays.
  std::vector<RandomStep> run;
  std::unordered_map<const DrawStart*, std::size_t> turn;
  MetImages met;
  const Image* images[] = {&root};
  depth_first(images, met, false, [&](const Image& img, const NodePlan& plan) {
    for (auto c = plan.walked.rbegin(); c != plan.walked.rend(); ++c)
      if (DrawStart* start = random_draws(*(*c)->op()))
        if (turn.try_emplace(start, run.size()).second) run.push_back({&img, *c, start});
  });
  std::ranges::sort(run, {}, [](const RandomStep& s) { return s.start->made; });
  // The last made that the read runs in made order draw as they run.
  std::size_t live = run.empty() ? 0 : run.size() - 1;
  while (live > 0 && turn.at(run[live - 1].start) < turn.at(run[live].start)) --live;
  run.resize(live);
  return run;
}

void Read::fill(std::span<const Image* const> images) {
  depth_first(images, met_, true, [&](const Image& img, const NodePlan& plan) {
    const PipelineData& d = *img.pipeline();
    fill_cell(*d.pixels, [&]() -> Result<SharedPixels> {
      const auto ahead = ahead_.find(d.pixels.get());
      const Progress* from = nullptr;
      if (ahead != ahead_.end()) {
        if (!ahead->second) return fail(ahead->second.error());
        from = &*ahead->second;
      }
      auto done = advance(d, plan, from, SIZE_MAX);
      if (!done) return fail(std::move(done.error()));
      return std::move(done->at.pixels);
    });
  });
}

std::optional<ImageSize> Read::input_of(const RandomStep& step) {
  const PipelineData& d = *step.image->pipeline();
  if (d.pixels->is_filled()) return std::nullopt;
  const auto ahead = ahead_.find(d.pixels.get());
  if (ahead != ahead_.end() && !ahead->second) return std::nullopt;
  const NodePlan plan = plan_node(d, met_);
  const auto at = std::ranges::find(plan.walked, step.node);
  if (at == plan.walked.end()) return std::nullopt;
  // The images the run reads up to the step: where it starts, and the
  // operands of the steps before it (walked holds the last first).
  std::vector<const Image*> reads;
  if (plan.from_source()) {
    if (d.source->is_pipeline()) reads.push_back(d.source.get());
  } else if (const auto base = met_.find(plan.base.get()); base != met_.end()) {
    reads.push_back(base->second);
  }
  for (auto it = std::next(at); it != plan.walked.end(); ++it)
    for_each_operand(*(*it)->op(), [&](const Image& o) {
      if (o.is_pipeline()) reads.push_back(&o);
    });
  fill(reads);
  const std::size_t first = plan.fill_checkpoint ? 0 : plan.base_len;
  const auto position = first + static_cast<std::size_t>(plan.walked.end() - at) - 1;
  const Progress* from = ahead != ahead_.end() ? &*ahead->second : nullptr;
  auto progress = advance(d, plan, from, position);
  std::optional<ImageSize> size;
  if (progress) size = progress->at.pixels->dimensions();
  ahead_.insert_or_assign(d.pixels.get(), std::move(progress));
  return size;
}

// Fills the pixel cell of `root`, a pipeline node, and of every node it
// reads, drawing the random operations it runs in the order they were made.
//
// The draw order: within one read, no random step draws until every random
// step made before it has drawn, or has failed before drawing. The read's
// own order (a node after the nodes it reads, a chain's operations in turn)
// runs the last made ones in made order: they draw as they run. Every step
// made before one that this order would run too early has what it reads
// computed first, in made order (the run of its node taken as far as the
// step, to go on from there later), and its draws fixed there, from where
// the generator stands, for the size of that input: the generator moves
// past them, and the step replays them when its run reaches it. A step
// whose input fails never draws. So a read draws what loading each random
// image as soon as it was made draws. (Another read, or another thread,
// drawing in between takes its draws in between.)
void fill_pipeline_cells(const Image& root) {
  Read read;
  for (const RandomStep& step : Read::draws_to_fix(root)) {
    // A poisoned generator fails the operations themselves when they run.
    if (const auto size = read.input_of(step))
      (void)pool_cpu_effects::effect_rng_lay_out(*step.node->op(), *step.start, *size);
  }
  const Image* images[] = {&root};
  read.fill(images);
}

}  // namespace

Result<SharedPixels> decode_encoded_pixels(const EncodedSource& source) {
  return image::decode_encoded_source(source);
}

Result<SharedPixels> Image::materialized_shared() const {
  switch (state()) {
    case State::Loaded: return loaded()->pixels;
    case State::Paletted: {
      const auto& d = *paletted();
      return d.index_pixels->get_or_fill([&] { return index_plane(*d.indices); });
    }
    case State::Encoded: {
      const auto& d = *encoded();
      return d.pixels->get_or_fill([&] { return decode_encoded_pixels(*d.source); });
    }
    case State::Pipeline: {
      const auto& d = *pipeline();
      if (const auto* c = d.pixels->peek()) return *c;
      fill_pipeline_cells(*this);
      if (const auto* c = d.pixels->peek()) return *c;
      return fail(ZudError::internal("materialized image cache was unexpectedly empty"));
    }
  }
  return fail(ZudError::internal("unknown image state"));
}

Result<void> compute_operands(const PipelineOp& op) {
  Result<void> outcome;
  for_each_operand(op, [&](const Image& operand) {
    // Loaded pixels and palette indices are there already: only a file's
    // decoding and a pending image's steps can fail.
    if (!outcome || !(operand.encoded() || operand.pipeline())) return;
    if (auto px = operand.materialized_shared(); !px) outcome = fail(std::move(px.error()));
  });
  return outcome;
}

Result<SharedPixels> materialized_shared_for_ops(const Image& image) {
  auto px = image.materialized_shared();
  if (!px) return px;
  const Mode mode = image.mode_from_materialized((*px)->variant());
  if (!mode_in(mode, {Mode::I, Mode::F})) return px;
  const std::uint64_t w = (*px)->width(), h = (*px)->height();
  if (w != 0 && h != 0 && w * h > MAX_PIXELS)
    return fail(ZudError::dimension(max_pixels_message(w * h)));
  const std::uint64_t expected = 4 * w * h;
  if ((*px)->as_bytes().size() != expected)
    return fail(ZudError::internal(common::format("{} image has invalid scalar storage", mode_text(mode))));
  return px;
}

Result<DynamicImage> materialize(const Image& image) {
  auto px = materialized_shared_for_ops(image);
  if (!px) return fail(std::move(px.error()));
  return (*px)->clone();
}

namespace {

// Whether the image's pixels are indices that operations see expanded: a
// loaded "P" image's samples serve as they are.
bool expands_for_ops(const Image& image) {
  return image.has_palette_mode() && !image.loaded();
}

}  // namespace

Result<DynamicImage> materialize_for_ops(const Image& image) {
  if (!expands_for_ops(image)) return materialize(image);
  if (const auto* d = image.paletted()) return expand_palette(*d->indices, d->palette, d->palette_alpha);
  if (image.encoded()) {
    // As the loaded file expands.
    auto loaded = materialized_branch(image);
    if (!loaded) return fail(std::move(loaded.error()));
    return materialize_for_ops(*loaded);
  }
  auto copy = materialize(image);
  if (!copy) return copy;
  auto palette = image.palette();
  if (!palette) return copy;
  auto indices = copy->to_luma8();
  if (!indices) return fail(std::move(indices.error()));
  const Bytes alpha = image.palette_alpha().value_or(Bytes{});
  return expand_palette(*indices, *palette, alpha);
}

Result<SharedPixels> materialized_shared_expanded(const Image& image) {
  if (!expands_for_ops(image)) return materialized_shared_for_ops(image);
  auto px = materialize_for_ops(image);
  if (!px) return fail(std::move(px.error()));
  return std::make_shared<const DynamicImage>(std::move(*px));
}

Result<Image> image_from_materialized(SharedPixels pixels,
                                      std::optional<kestrine::ImageFormat> format,
                                      std::optional<kestrine::ImageInfo> info,
                                      std::optional<Bytes> exif) {
  using kestrine::ImageMode;
  if (!info) {
    LoadedData d;
    d.exif = std::move(exif);
    d.image_mode = storage_code(pixels->variant());
    d.pixels = std::move(pixels);
    d.format = format;
    return Image(std::move(d));
  }
  if (info->mode == ImageMode::P8) {
    if (!info->palette)
      return fail(ZudError::palette("decoded P-mode image has no retained palette"));
    auto indices = pixels->to_luma8();
    if (!indices) return fail(std::move(indices.error()));
    PalettedData d;
    d.indices = std::make_shared<const raster::Luma8Buffer>(std::move(*indices));
    d.palette = *loaded_palette(*info);
    d.palette_alpha = *loaded_palette_alpha(*info);
    d.exif = std::move(exif);
    d.info = std::move(info);
    d.index_pixels = pipeline_mode_cache();
    d.format = format;
    return Image(std::move(d));
  }
  LoadedData d;
  d.explicit_mode = loaded_explicit_mode(*info);
  d.image_mode = info->mode;
  d.exif = std::move(exif);
  d.info = std::move(info);
  d.pixels = std::move(pixels);
  d.format = format;
  return Image(std::move(d));
}

namespace {

// The Loaded form of a pipeline node's result.
Result<Image> loaded_from_node(const Image& image, std::optional<Bytes> exif,
                               std::optional<kestrine::ImageFormat> format) {
  const auto& node = *image.pipeline();
  auto px = image.materialized_shared();
  if (!px) return fail(std::move(px.error()));
  LoadedData d;
  d.explicit_mode = node.explicit_mode;
  d.palette = image.palette();
  d.palette_alpha = image.palette_alpha();
  d.exif = std::move(exif);
  d.info = image_info(image);
  d.image_mode = storage_code((*px)->variant());
  d.pixels = std::move(*px);
  d.format = format;
  return Image(std::move(d));
}

}  // namespace

Result<Image> materialized_branch(const Image& image) {
  switch (image.state()) {
    case Image::State::Loaded:
    case Image::State::Paletted: return image.clone();
    case Image::State::Encoded: {
      auto px = image.materialized_shared();
      if (!px) return fail(std::move(px.error()));
      const auto& d = *image.encoded();
      return image_from_materialized(std::move(*px), d.format, d.info, exif_metadata(image));
    }
    case Image::State::Pipeline:
      return loaded_from_node(image, exif_metadata(image), std::nullopt);
  }
  return fail(ZudError::internal("unknown image state"));
}

Result<Image> paletted_branch(const Image& image) {
  // An empty palette is kept as it is: the image has none, and says so.
  auto palette = image.palette();
  if (!palette) return fail(ZudError::palette("P-mode pipeline has no retained palette"));
  auto px = image.materialized_shared();
  if (!px) return fail(std::move(px.error()));
  auto indices = (*px)->to_luma8();
  if (!indices) return fail(std::move(indices.error()));
  PalettedData d;
  // A plane of its own, which a drawing then writes without a copy.
  d.indices = image::writable_plane(std::move(*indices));
  d.palette = std::move(*palette);
  d.palette_alpha = image.palette_alpha().value_or(Bytes{});
  d.exif = exif_metadata(image);
  d.info = image_info(image);
  d.index_pixels = pipeline_mode_cache();
  d.format = image.format();
  return Image(std::move(d));
}

Result<void> load(Image& image) {
  switch (image.state()) {
    case Image::State::Loaded:
    case Image::State::Paletted: return {};
    case Image::State::Encoded: {
      auto b = materialized_branch(image);
      if (!b) return fail(std::move(b.error()));
      image = std::move(*b);
      return {};
    }
    case Image::State::Pipeline: break;
  }
  const auto& node = *image.pipeline();
  if (node.explicit_mode == Mode::P) {
    auto indexed = paletted_branch(image);
    if (!indexed) return fail(std::move(indexed.error()));
    image = std::move(*indexed);
    return {};
  }
  auto loaded = loaded_from_node(image, exif_metadata(*node.source), node.format);
  if (!loaded) return fail(std::move(loaded.error()));
  image = std::move(*loaded);
  return {};
}

Result<SharedPixels> take_cached_materialization(SharedCell cell) {
  // Later nodes hold weak handles to earlier cells and may promote one at
  // any moment, so the content is never moved out from under a reader: the
  // caller gets its own reference, and the cell goes with its last handle.
  const Result<SharedPixels>* content = cell ? cell->peek() : nullptr;
  if (content == nullptr)
    return fail(ZudError::internal("materialized image cache was unexpectedly empty"));
  return *content;
}

Result<SharedPixels> evaluate_pipeline_with_image(const Image& source, const SharedPixels& pixels,
                                                  std::span<const PipelineOp> ops,
                                                  std::optional<Mode> explicit_mode,
                                                  const compute::PreparedExecution& prepared,
                                                  const std::optional<Bytes>& palette,
                                                  const std::optional<Bytes>& palette_alpha) {
  auto in = batch_input(source, pixels, ops, explicit_mode, palette, palette_alpha);
  if (!in) return fail(std::move(in.error()));
  return compute::execute_prepared_shared(prepared, ops, in->pixels, in->mode);
}

Result<SharedPixels> evaluate_pipeline_uncached(const Image& source,
                                                std::span<const PipelineOp> ops,
                                                std::optional<Mode> explicit_mode,
                                                std::optional<Backend> backend,
                                                const std::optional<Bytes>& palette,
                                                const std::optional<Bytes>& palette_alpha) {
  // One level per pipeline source, outermost first; sources may nest far
  // deeper than recursion allows.
  struct Level {
    const Image* source;
    std::span<const PipelineOp> ops;
    const std::optional<Mode>* explicit_mode;
    const std::optional<Bytes>* palette;
    const std::optional<Bytes>* palette_alpha;
    std::optional<compute::PreparedExecution> prepared;
  };
  std::vector<Level> levels;
  levels.push_back(Level{&source, ops, &explicit_mode, &palette, &palette_alpha, std::nullopt});
  std::optional<Backend> level_backend = backend;
  for (;;) {
    // Each list is routed before its source is evaluated.
    Level& level = levels.back();
    auto x = compute::prepare_execution(level.ops, level_backend);
    if (!x) return fail(std::move(x.error()));
    level.prepared = std::move(*x);
    const PipelineData* d = level.source->pipeline();
    if (!d) break;
    level_backend = d->backend;
    levels.push_back(Level{d->source.get(), d->ops.as_slice(), &d->explicit_mode, &d->palette,
                           &d->palette_alpha, std::nullopt});
  }
  const Image& root = *levels.back().source;
  Result<SharedPixels> pixels = fail(ZudError::internal("unknown image state"));
  switch (root.state()) {
    case Image::State::Paletted: pixels = index_plane(*root.paletted()->indices); break;
    case Image::State::Encoded:
      pixels = image::decode_encoded_source_again(*root.encoded()->source);
      break;
    case Image::State::Loaded:
      // Shared storage is only read, so the source's own pixels serve.
      pixels = root.loaded()->pixels;
      break;
    case Image::State::Pipeline: break;
  }
  for (auto it = levels.rbegin(); it != levels.rend() && pixels; ++it) {
    pixels = evaluate_pipeline_with_image(*it->source, *pixels, it->ops, *it->explicit_mode,
                                          *it->prepared, *it->palette, *it->palette_alpha);
  }
  return pixels;
}

Result<DynamicImage> expand_palette(const raster::Luma8Buffer& indices,
                                    std::span<const std::uint8_t> palette,
                                    std::span<const std::uint8_t> palette_alpha) {
  auto entry = [&](std::size_t i, std::size_t c) -> std::uint8_t {
    const std::size_t at = 3 * i + c;
    return at < palette.size() ? palette[at] : 0;
  };
  const auto [w, h] = indices.dimensions();
  const auto src = indices.samples();
  if (palette_alpha.empty()) {
    auto out = raster::Rgb8Buffer::create(w, h);
    if (!out) return fail(std::move(out.error()));
    auto dst = out->inner_pixels_mut();
    for (std::size_t p = 0; p < src.size(); ++p)
      for (std::size_t c = 0; c < 3; ++c) dst[3 * p + c] = entry(src[p], c);
    return DynamicImage(std::move(*out));
  }
  auto out = raster::Rgba8Buffer::create(w, h);
  if (!out) return fail(std::move(out.error()));
  auto dst = out->inner_pixels_mut();
  for (std::size_t p = 0; p < src.size(); ++p) {
    const std::uint8_t i = src[p];
    for (std::size_t c = 0; c < 3; ++c) dst[4 * p + c] = entry(i, c);
    dst[4 * p + 3] = i < palette_alpha.size() ? palette_alpha[i] : 255;
  }
  return DynamicImage(std::move(*out));
}

Result<DynamicImage> expand_palette_alpha(const raster::LumaA8Buffer& indices,
                                          std::span<const std::uint8_t> palette) {
  std::array<std::uint8_t, 768> table{};
  std::copy_n(palette.begin(), std::min<std::size_t>(palette.size(), 768), table.begin());
  const auto [w, h] = indices.dimensions();
  auto out = raster::Rgba8Buffer::create(w, h);
  if (!out) return fail(std::move(out.error()));
  const auto src = indices.samples();
  auto dst = out->inner_pixels_mut();
  for (std::size_t p = 0; 2 * p + 1 < src.size(); ++p) {
    const std::size_t i = src[2 * p];
    for (std::size_t c = 0; c < 3; ++c) dst[4 * p + c] = table[3 * i + c];
    dst[4 * p + 3] = src[2 * p + 1];
  }
  return DynamicImage(std::move(*out));
}

}  // namespace quarne
