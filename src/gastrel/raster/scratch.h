// Working memory of the rasterizers: for the anti-aliased one, one sorted
// list of touched cells per clip row; for the monochrome one, its profiles
// and sweep lists. A face keeps one and lends it to each render call; the
// lists keep their storage from call to call and only grow.
#pragma once
#include <cstdint>
#include <vector>

namespace gastrel {

namespace raster {

// A monotonic run of an outline with one x per scanline.
struct MonoProfile {
  std::uint8_t flags;        // drop-out mode bits, then the PROFILE_* bits
  std::int64_t start;        // lowest scanline
  std::uint32_t offset = 0;  // first x value in the builder's list
  std::uint32_t count = 0;   // x values, one per scanline
  std::uint32_t contour = 0;
  std::uint32_t next = 0;    // the next profile of the same contour, in a ring
};

// A profile crossing the scanline being swept.
struct MonoActive {
  std::int64_t x;            // x at this scanline
  const std::int64_t* at;    // its place in the builder's list
  std::int64_t height;       // scanlines left, this one included
  std::uint32_t id;          // the profile
};

// A drop-out pixel and its alternative along one scanline.
struct MonoDropout {
  std::int64_t p, o;
};

struct MonoScratch {
  std::vector<MonoProfile> profiles;
  std::vector<std::int64_t> xs;
  std::vector<std::uint64_t> waiting;  // start and profile index, sorted
  std::vector<MonoActive> up, down;
  std::vector<MonoDropout> pending;
};

}  // namespace raster

struct RasterCell {
  std::int32_t x;
  // Wider than the per-glyph sums need, so that no outline can overflow them.
  std::int64_t cover;
  std::int64_t area;
};

struct RasterScratch {
  std::vector<std::vector<RasterCell>> rows;
  // Small clips use a dense grid instead: width + 1 cells per row, the first
  // one gathering the cover left of the clip. Present-but-empty cells sweep
  // exactly like absent ones, so both forms give the same bytes.
  std::vector<RasterCell> grid;
  raster::MonoScratch mono;
};

}  // namespace gastrel
