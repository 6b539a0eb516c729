#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "quarne/compute/pool_gpu/stream/pending_graph.h"
#include "quarne/image/image.h"
#include "small_stack.h"

namespace quarne {
namespace {

using compute::pool_gpu::stream::gpu_metadata_bytes;
using compute::pool_gpu::stream::gpu_pending_graph;

Image rgb(std::uint32_t w = 4, std::uint32_t h = 3) { return *Image::new_image("RGB", w, h, 0); }

Image paletted_with_header() {
  Image p = *Image::new_image("P", 4, 4, 0x00030201);
  auto& d = std::get<PalettedData>(p.variant_mut());
  d.palette = {1, 2, 3, 4, 5, 6};
  d.palette.resize(768, 0);
  kestrine::ImageInfo info;
  info.palette = kestrine::ImagePalette{{1, 2, 3, 4, 5, 6}, {}};
  d.info = info;
  return p;
}

void fill_pixels(const Image& node) {
  auto px = raster::Rgb8Buffer::create(4, 3);
  node.pipeline()->pixels->try_fill(
      SharedPixels(std::make_shared<const raster::DynamicImage>(std::move(*px))));
}

TEST(PushOp, ExtendsAChainSharingItsNodes) {
  Image base = rgb();
  Image first = base.push_op(op::Invert{});
  const auto& f = *first.pipeline();
  EXPECT_EQ(f.source->state(), Image::State::Loaded);
  EXPECT_EQ(f.source->loaded()->pixels, base.loaded()->pixels);
  EXPECT_EQ(f.ops.len(), 1u);
  EXPECT_FALSE(f.backend.has_value());

  Image second = first.push_op(op::Flip{});
  const auto& s = *second.pipeline();
  EXPECT_EQ(s.source, f.source);
  EXPECT_EQ(s.ops.len(), 2u);
  EXPECT_EQ(s.ops.head->previous(), f.ops.head);
  EXPECT_FALSE(s.ops.checkpoint);
  ASSERT_EQ(s.ops.as_slice().size(), 2u);
  EXPECT_EQ(s.ops.as_slice()[0].kind(), OpKind::Invert);
  EXPECT_EQ(s.ops.as_slice()[1].kind(), OpKind::Flip);
  // The earlier node is unchanged.
  EXPECT_EQ(f.ops.as_slice().size(), 1u);
}

TEST(PushOp, BranchesOfOneNodeKeepTheirOwnOperations) {
  Image trunk = rgb().push_op(op::Invert{}).push_op(op::Flip{});
  ASSERT_EQ(trunk.pipeline()->ops.as_slice().size(), 2u);
  Image left = trunk.push_op(op::Mirror{});
  Image right = trunk.push_op(op::Posterize{.bits = 3});
  // Flattened in both orders, from several threads at once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { (t % 2 ? left : right).pipeline()->ops.as_slice(); });
  for (auto& th : threads) th.join();
  const auto l = left.pipeline()->ops.as_slice();
  const auto r = right.pipeline()->ops.as_slice();
  ASSERT_EQ(l.size(), 3u);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(l[2].kind(), OpKind::Mirror);
  EXPECT_EQ(r[2].kind(), OpKind::Posterize);
  EXPECT_EQ(l[0].kind(), OpKind::Invert);
  EXPECT_EQ(r[1].kind(), OpKind::Flip);
  EXPECT_EQ(trunk.pipeline()->ops.as_slice().size(), 2u);
}

TEST(PushOp, CheckpointIsTheComputedCellOfAModeKeepingPrefix) {
  Image first = rgb().push_op(op::Invert{});
  // Not computed yet: no checkpoint.
  EXPECT_FALSE(first.push_op(op::Flip{}).pipeline()->ops.checkpoint);
  fill_pixels(first);
  Image kept = first.push_op(op::Flip{});
  EXPECT_EQ(kept.pipeline()->ops.checkpoint, first.pipeline()->pixels);
  EXPECT_EQ(kept.pipeline()->ops.checkpoint_len, 1u);
  // Carried on to later nodes while everything keeps the mode.
  Image later = kept.push_op(op::Mirror{});
  EXPECT_EQ(later.pipeline()->ops.checkpoint, first.pipeline()->pixels);
  EXPECT_EQ(later.pipeline()->ops.checkpoint_len, 1u);

  // A mode-changing operation on the computed node starts a chain of its own
  // over that node, whose cell is the pixels it starts from.
  Image converted = first.push_op(op::Convert{.target = Mode::L});
  EXPECT_FALSE(converted.pipeline()->ops.checkpoint);
  EXPECT_EQ(converted.pipeline()->ops.len(), 1u);
  EXPECT_EQ(converted.pipeline()->source->pipeline()->pixels, first.pipeline()->pixels);
  EXPECT_FALSE(converted.pipeline()->ops.keeps_mode());
}

TEST(PushOp, UncomputedNodesAreExtended) {
  Image first = rgb().push_op(op::Invert{});
  Image converted = first.push_op(op::Convert{.target = Mode::L});
  EXPECT_EQ(converted.pipeline()->ops.len(), 2u);
  EXPECT_EQ(converted.pipeline()->source, first.pipeline()->source);
}

TEST(PushOp, ConvertDropsTheExplicitModeOtherOperationsCarryIt) {
  Image hsv = *Image::new_image("HSV", 2, 2, 0);
  EXPECT_EQ(hsv.push_op(op::Invert{}).explicit_mode(), quarne::Mode::HSV);
  EXPECT_FALSE(hsv.push_op(op::Convert{.target = Mode::RGB}).explicit_mode().has_value());
  EXPECT_FALSE(hsv.push_op(op::ExtractBand{.band = 0}).explicit_mode().has_value());
}

TEST(PushOp, PaletteSafeOperationsStayOnTheIndices) {
  Image p = paletted_with_header();
  Image nearest = p.push_op(op::Resize{.filter = ResampleFilter::Nearest, .width = 2, .height = 2});
  EXPECT_EQ(nearest.explicit_mode(), quarne::Mode::P);
  EXPECT_EQ(nearest.palette(), (Bytes{1, 2, 3, 4, 5, 6}));  // the operational palette
  EXPECT_EQ(nearest.palette_alpha(), Bytes{});
  // A safe operation on a "P" node extends its chain, without checkpoint;
  // once the node is computed, it starts over the node instead.
  Image flipped = nearest.push_op(op::Flip{});
  EXPECT_EQ(flipped.pipeline()->source, nearest.pipeline()->source);
  EXPECT_EQ(flipped.pipeline()->ops.len(), 2u);
  EXPECT_FALSE(flipped.pipeline()->ops.checkpoint);
  fill_pixels(nearest);
  Image flipped_after = nearest.push_op(op::Flip{});
  EXPECT_EQ(flipped_after.pipeline()->source->pipeline()->pixels, nearest.pipeline()->pixels);
  EXPECT_EQ(flipped_after.pipeline()->ops.len(), 1u);
  EXPECT_EQ(flipped_after.explicit_mode(), quarne::Mode::P);
  EXPECT_EQ(flipped_after.palette(), (Bytes{1, 2, 3, 4, 5, 6}));

  Image blurred = p.push_op(op::GaussianBlur{.radius = 2});
  EXPECT_FALSE(blurred.explicit_mode().has_value());
  EXPECT_FALSE(blurred.palette().has_value());
  EXPECT_FALSE(blurred.palette_alpha().has_value());
  EXPECT_EQ(blurred.pipeline()->source->state(), Image::State::Paletted);
  // An unsafe operation on a "P" node starts over a copy of the node.
  Image expanded = nearest.push_op(op::GaussianBlur{.radius = 2});
  EXPECT_EQ(expanded.pipeline()->source->state(), Image::State::Pipeline);
  EXPECT_EQ(expanded.pipeline()->ops.len(), 1u);

  Image added = p.push_op(op::Add{.scale = 1, .offset = 0, .image = nullptr});
  EXPECT_EQ(added.explicit_mode(), quarne::Mode::P);
  EXPECT_EQ(added.palette(), Bytes{});
  EXPECT_FALSE(added.palette_alpha().has_value());
}

TEST(PushOp, PutAlphaAndPaChains) {
  Image p = paletted_with_header();
  Image pa = p.push_op(op::PutAlpha{.alpha = 7, .mode = Mode::P});
  EXPECT_EQ(pa.explicit_mode(), quarne::Mode::PA);
  Image cmyk = Image::new_image("CMYK", 2, 2, 0)->push_op(op::PutAlpha{.alpha = 7, .mode = Mode::CMYK});
  EXPECT_FALSE(cmyk.explicit_mode().has_value());

  // Every operation on a "PA" node starts a new chain over a copy of it.
  for (PipelineOp op : {PipelineOp(op::PutPixel{.kind = 0, .x = 0, .y = 0, .value = 1}),
                        PipelineOp(op::Flip{})}) {
    Image next = pa.push_op(op);
    EXPECT_EQ(next.explicit_mode(), quarne::Mode::PA);
    EXPECT_EQ(next.pipeline()->ops.len(), 1u);
    EXPECT_EQ(next.pipeline()->source->pipeline()->pixels, pa.pipeline()->pixels);
  }
}

TEST(LockBackend, EmptiesComputedCellsAndDropsCheckpoints) {
  Image loaded = rgb();
  Image before = loaded;
  loaded.lock_backend_recursive(Backend::Simd);
  EXPECT_EQ(loaded.loaded()->pixels, before.loaded()->pixels);

  Image first = rgb().push_op(op::Invert{});
  fill_pixels(first);
  Image node = first.push_op(op::Flip{});
  node = node.push_op(op::Mirror{});
  fill_pixels(node);
  const auto old_cell = node.pipeline()->pixels;
  const auto old_size = node.pipeline()->size_cache;
  node.lock_backend_recursive(Backend::Cpu);
  const auto& d = *node.pipeline();
  EXPECT_NE(d.pixels, old_cell);
  EXPECT_FALSE(d.pixels->is_filled());
  EXPECT_FALSE(d.ops.checkpoint);
  EXPECT_EQ(d.backend, Backend::Cpu);
  EXPECT_EQ(d.size_cache, old_size);
  ASSERT_EQ(d.ops.as_slice().size(), 3u);
  EXPECT_EQ(d.ops.as_slice()[2].kind(), OpKind::Mirror);
  // The copy it was made from keeps its computed pixels.
  EXPECT_TRUE(old_cell->is_filled());

  // Operand images are locked too, on private copies.
  Image second = rgb().push_op(op::Invert{});
  Image with_operand = rgb().push_op(op::Multiply{.image = std::make_shared<Image>(second)});
  with_operand.lock_backend_recursive(Backend::Gpu);
  const auto& operand = with_operand.pipeline()->ops.as_slice()[0].get_if<op::Multiply>()->image;
  EXPECT_EQ(operand->pipeline()->backend, Backend::Gpu);
  EXPECT_FALSE(second.pipeline()->backend.has_value());
}

TEST(GpuPendingGraph, CountsPendingOperations) {
  Image n256 = rgb();
  for (int i = 0; i < 256; ++i) n256 = n256.push_op(op::Invert{});
  auto ok = gpu_pending_graph(n256);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->pending.size(), 256u);
  EXPECT_EQ(ok->mode, Mode::RGB);
  EXPECT_EQ(ok->size, (ImageSize{4, 3}));
  EXPECT_EQ(ok->base_image, n256.pipeline()->source.get());

  Image n300 = n256;
  for (int i = 0; i < 44; ++i) n300 = n300.push_op(op::Invert{});
  auto too_many = gpu_pending_graph(n300);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message, "GPU batch graph exceeds 256 pending operations");

  auto locked = rgb().push_op(op::Invert{});
  locked.lock_backend_recursive(Backend::Cpu);
  EXPECT_EQ(gpu_pending_graph(locked).error().message,
            "GPU batch graph is locked to another backend");
  EXPECT_EQ(gpu_pending_graph(paletted_with_header()).error().message,
            "GPU source has no proven native byte header/layout");
  EXPECT_EQ(gpu_pending_graph(rgb(), 65).error().message, "GPU graph exceeds 64 source levels");

  // From a computed prefix only the remaining operations are pending.
  Image first = rgb().push_op(op::Invert{});
  fill_pixels(first);
  auto rest = gpu_pending_graph(first.push_op(op::Flip{}).push_op(op::Mirror{}));
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->pending.size(), 2u);
  EXPECT_EQ(rest->pending[0].kind(), OpKind::Flip);
}

TEST(GpuMetadataBytes, FollowsTheChainToItsRoot) {
  Image base = rgb();
  std::get<LoadedData>(base.variant_mut()).exif = Bytes(100, 0);
  EXPECT_EQ(gpu_metadata_bytes(base.push_op(op::Invert{}).push_op(op::Flip{})), 4196u);

  auto src = std::make_shared<EncodedSource>();
  src->bytes = std::make_shared<const Bytes>(1000, 0);
  EncodedData e;
  e.source = src;
  e.pixels = pipeline_mode_cache();
  e.info = kestrine::ImageInfo{};
  e.info->palette = kestrine::ImagePalette{{1, 2, 3}, {9}};
  Image file{Image::Variant(std::move(e))};
  EXPECT_EQ(gpu_metadata_bytes(file.push_op(op::Invert{})), 16000u + 4096u + 4u);
}

using testing::on_small_stack;

// A putpixel loop: one node per write.
TEST(LongChains, BuildQueryAndDropWithoutRecursion) {
  on_small_stack([] {
  constexpr int N = 100000;
  Image img = rgb(8, 8);
  const PipelineOp* previous_data = nullptr;
  std::size_t shared_steps = 0;
  for (int i = 0; i < N; ++i) {
    img = img.push_op(op::PutPixel{.kind = 0, .x = i % 8, .y = 0, .value = 0xFFFFFFFFu});
    // Flattening every node must reuse the list of the node before.
    const auto ops = img.pipeline()->ops.as_slice();
    ASSERT_EQ(ops.size(), static_cast<std::size_t>(i + 1));
    if (ops.data() == previous_data) ++shared_steps;
    previous_data = ops.data();
  }
  EXPECT_GT(shared_steps, static_cast<std::size_t>(N - 40));
  EXPECT_EQ(quarne::mode_text(img.mode().value()), "RGB");
  EXPECT_EQ(img.pipeline()->ops.as_slice()[N - 1].get_if<op::PutPixel>()->x, (N - 1) % 8);
  EXPECT_EQ(gpu_metadata_bytes(img), 4096u);
  img = rgb();  // drops the whole chain
  });
}

TEST(LongChains, DeeplyNestedSourcesPredictAndDrop) {
  on_small_stack([] {
  constexpr int N = 100000;
  // Every push onto a "PA" node nests the previous node as the source.
  Image img = *Image::new_image("PA", 64, 32, 0);
  for (int i = 0; i < N; ++i)
    img = img.push_op(op::Resize{.filter = ResampleFilter::Nearest, .width = 64, .height = 32});
  EXPECT_EQ(img.size().value(), (ImageSize{64, 32}));
  EXPECT_EQ(quarne::mode_text(img.mode().value()), "PA");

  // The same nesting with no cache filled yet is answered without recursion.
  Image root = *Image::new_image("L", 10, 6, 0);
  Image node = root;
  for (int i = 0; i < N; ++i) {
    PipelineData d;
    d.source = std::make_shared<Image>(node);
    d.ops = PipelineOps::one(op::Transpose{.method = TransposeMethod::Rotate90});
    d.pixels = pipeline_mode_cache();
    d.size_cache = std::make_shared<SizeCache>();
    d.mode_cache = std::make_shared<ModeCache>();
    node = Image(Image::Variant(std::move(d)));
  }
  EXPECT_EQ(node.size().value(), (ImageSize{10, 6}));  // an even number of quarter turns
  EXPECT_EQ(quarne::mode_text(node.mode().value()), "L");
  node = root;
  img = root;
  });
}

}  // namespace
}  // namespace quarne

namespace quarne {
namespace {

// `img = chops.add(img, img)` in a loop: every operation holds the node before
// it as its operand, so the operands nest as deep as the chain is long.
TEST(LongChains, OperandImagesNestedDeeplyDrop) {
  on_small_stack([] {
    constexpr int N = 100000;
    Image img = rgb(8, 8);
    for (int i = 0; i < N; ++i)
      img = img.push_op(op::Add{.scale = 1, .offset = 0, .image = std::make_shared<const Image>(img)});
    EXPECT_EQ(img.pipeline()->ops.len(), static_cast<std::size_t>(N));
    img = rgb();
    // The same through the band list of a merge.
    for (int i = 0; i < N; ++i)
      img = img.push_op(op::Merge{.mode = Mode::L,
                                  .bands = std::make_shared<const std::vector<Image>>(1, img)});
    img = rgb();
  });
}

}  // namespace
}  // namespace quarne

namespace quarne {
namespace {

// A thread's own variables may outlive the queue that drops chains one level
// at a time; a chain one of them holds is still freed.
TEST(LongChains, ChainsDroppedAfterTheThreadsQueueAreFreed) {
  std::weak_ptr<const PipelineNode> head;
  std::thread([&] {
    thread_local std::optional<Image> kept;  // made before the queue, so dropped after it
    kept = rgb().push_op(op::Invert{});
    head = kept->pipeline()->ops.head;
    Image first_use = rgb().push_op(op::Flip{});
    first_use = rgb();
  }).join();
  EXPECT_TRUE(head.expired());
}

// An operation holding an earlier node of its own chain as operand: once the
// chain is flattened and dropped, every node is freed.
TEST(PushOp, FlatteningOperandsOfTheSameChainLeavesNoCycle) {
  Image a = rgb().push_op(op::Invert{});
  ASSERT_EQ(a.pipeline()->ops.as_slice().size(), 1u);
  Image b = a.push_op(op::Add{.scale = 1, .offset = 0, .image = std::make_shared<const Image>(a)});
  Image c = b.push_op(op::Flip{});
  ASSERT_EQ(c.pipeline()->ops.as_slice().size(), 3u);
  EXPECT_EQ(b.pipeline()->ops.as_slice()[1].kind(), OpKind::Add);
  EXPECT_EQ(a.pipeline()->ops.as_slice().size(), 1u);
  const std::weak_ptr<const PipelineNode> first = a.pipeline()->ops.head;
  const std::weak_ptr<const PipelineNode> last = c.pipeline()->ops.head;
  a = b = c = rgb();
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(last.expired());
}

// img = add(img, img) shares every earlier node between the chain and the
// operands; locking copies each shared image once, keeping that sharing, so
// the work grows with the number of images, not with the number of paths.
TEST(LockBackend, SharedOperandsAreCopiedOnce) {
  constexpr int N = 200;
  Image img = rgb();
  Image with_bands = rgb();
  for (int i = 0; i < N; ++i) {
    img = img.push_op(op::Add{.scale = 1, .offset = 0, .image = std::make_shared<const Image>(img)});
    with_bands = with_bands.push_op(
        op::Merge{.mode = Mode::L, .bands = std::make_shared<const std::vector<Image>>(1, with_bands)});
  }
  img.lock_backend_recursive(Backend::Cpu);
  const auto ops = img.pipeline()->ops.as_slice();
  ASSERT_EQ(ops.size(), static_cast<std::size_t>(N));
  // The last operand is the node before; its own last operand is the one
  // before that, which the chain's second-to-last operation also holds.
  const auto& last = *ops[N - 1].get_if<op::Add>()->image;
  EXPECT_EQ(last.pipeline()->backend, Backend::Cpu);
  EXPECT_EQ(last.pipeline()->ops.as_slice()[N - 2].get_if<op::Add>()->image,
            ops[N - 2].get_if<op::Add>()->image);
  EXPECT_EQ(last.pipeline()->source, img.pipeline()->source);

  with_bands.lock_backend_recursive(Backend::Simd);
  const auto bops = with_bands.pipeline()->ops.as_slice();
  const auto& band = (*bops[N - 1].get_if<op::Merge>()->bands)[0];
  EXPECT_EQ(band.pipeline()->backend, Backend::Simd);
  EXPECT_EQ(band.pipeline()->ops.as_slice()[N - 2].get_if<op::Merge>()->bands,
            bops[N - 2].get_if<op::Merge>()->bands);
}

}  // namespace
}  // namespace quarne
