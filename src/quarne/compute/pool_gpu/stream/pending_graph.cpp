/*
 * Reduces a lazy image to base pixels plus the operations still to run on them. The walk goes down
 * from the requested image and stops at the first level with a usable base: loaded pixels, a file
 * with a header, a computed result or a checkpoint. On the way back up, the operations of the
 * levels passed are appended, so they end up in execution order. A second walk goes to the root to
 * price its file and header records.
 */
#include "quarne/compute/pool_gpu/stream/pending_graph.h"

#include <algorithm>

#include "common/checked.h"
#include "quarne/compute/pool_gpu/stream/info_estimate.h"
#include "quarne/image/image_mode.h"

namespace quarne::compute::pool_gpu::stream {

Result<GpuPendingGraph> gpu_pending_graph(const Image& image, std::size_t depth) {
  if (depth > GPU_GRAPH_MAX_DEPTH) return fail(ZudError::value("GPU graph exceeds 64 source levels"));
  const auto pending_error = [] {
    return ZudError::value("GPU batch graph exceeds 256 pending operations");
  };
  GpuPendingGraph g;
  switch (image.state()) {
    case Image::State::Loaded: {
      const auto& d = *image.loaded();
      g.base_image = &image;
      g.base_pixels = d.pixels;
      g.mode = d.explicit_mode.value_or(layout_mode(d.image_mode));
      g.size = d.pixels->dimensions();
      return g;
    }
    case Image::State::Paletted:
      return fail(ZudError::value("GPU source has no proven native byte header/layout"));
    case Image::State::Encoded: {
      const auto& d = *image.encoded();
      // Mode and size are taken from the header, because the pixels may not be decoded yet.
      if (!d.info) return fail(ZudError::value("GPU source has no proven native byte header/layout"));
      g.base_image = &image;
      // A decode that failed passes its error on; one that has not run leaves base_pixels null.
      if (const auto* c = d.pixels->peek()) {
        if (!*c) return fail(c->error());
        g.base_pixels = **c;
      }
      g.mode = info_mode(*d.info);
      g.size = {d.info->width, d.info->height};
      g.encoded_len = d.source ? d.source->byte_len() : 0;
      return g;
    }
    case Image::State::Pipeline: break;
  }
  const auto& d = *image.pipeline();
  if (d.backend && *d.backend != Backend::Gpu)
    return fail(ZudError::value("GPU batch graph is locked to another backend"));
  if (d.palette || mode_in(d.explicit_mode, {Mode::P, Mode::PA}))
    return fail(ZudError::value("GPU graph palette boundary is not yet represented by a native plan"));
  const auto base_mode = [&](const raster::DynamicImage& px) -> Mode {
    if (d.explicit_mode) return *d.explicit_mode;
    return storage_mode(px.variant());
  };
  // A computed result makes this level the base with nothing pending, whatever its operation list
  // holds.
  if (const auto* c = d.pixels->peek()) {
    if (!*c) return fail(c->error());
    g.base_image = &image;
    g.base_pixels = **c;
    g.mode = base_mode(*g.base_pixels);
    // Without an explicit mode, a cached mode that holds a value replaces the one read from the
    // storage type.
    if (!d.explicit_mode) {
      if (const auto* m = d.mode_cache->peek(); m && *m && **m) g.mode = ***m;
    }
    g.size = g.base_pixels->dimensions();
    return g;
  }
  if (d.ops.checkpoint) {
    if (const auto* c = d.ops.checkpoint->peek()) {
      if (!*c) return fail(c->error());
      const auto all = d.ops.as_slice();
      // The first checkpoint_len operations are already in the checkpoint's pixels. With 10
      // operations and a length of 6, the last 4 stay pending; the min keeps the range valid if
      // the length exceeds the list.
      const std::size_t done = std::min(d.ops.checkpoint_len, all.size());
      if (all.size() - done > GPU_GRAPH_MAX_PENDING) return fail(pending_error());
      g.base_image = &image;
      g.base_pixels = **c;
      g.mode = base_mode(*g.base_pixels);
      g.size = g.base_pixels->dimensions();
      g.pending.assign(all.begin() + static_cast<std::ptrdiff_t>(done), all.end());
      return g;
    }
  }
  auto below = gpu_pending_graph(*d.source, depth + 1);
  if (!below) return below;
  // The limit covers the levels together: 200 from below plus 57 here makes 257 and is refused.
  if (below->pending.size() + d.ops.len() > GPU_GRAPH_MAX_PENDING) return fail(pending_error());
  const auto all = d.ops.as_slice();
  // The source's operations run first, so this level's go behind them.
  below->pending.insert(below->pending.end(), all.begin(), all.end());
  return below;
}

std::uint64_t gpu_metadata_bytes(const Image& image) {
  const Image* root = &image;
  while (const auto* p = root->pipeline()) root = p->source.get();
  if (const auto* e = root->encoded()) {
    const std::uint64_t len = e->source ? e->source->byte_len() : 0;
    // The file counts 16 times its length; if that overflows, the maximum is used and the
    // saturating sum below keeps it there.
    const std::uint64_t file = common::checked_mul<std::uint64_t>(16, len).value_or(UINT64_MAX);
    return common::saturating_add(file, info_byte_estimate(e->info));
  }
  const std::optional<Bytes>* exif = nullptr;
  const std::optional<kestrine::ImageInfo>* info = nullptr;
  if (const auto* l = root->loaded()) exif = &l->exif, info = &l->info;
  if (const auto* p = root->paletted()) exif = &p->exif, info = &p->info;
  std::uint64_t n = 4096;
  if (exif && *exif) n = common::saturating_add<std::uint64_t>(n, (*exif)->size());
  if (info) n = common::saturating_add(n, info_byte_estimate(*info));
  return n;
}

}  // namespace quarne::compute::pool_gpu::stream
