// The record one open creates and every not-yet-decoded copy of the image
// shares: the whole file, its header and the codec's once-only results, so a
// file is verified and decoded at most once per open.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "kestrine/types/error.h"
#include "kestrine/types/outcome.h"
#include "quarne/error.h"
#include "quarne/image/once_cell.h"
#include "quarne/raster/dynamic.h"

namespace quarne {

// A file's one decode: the codec's outcome with its pixel bytes moved out,
// and the storage those pixels became, shared by every reader so the
// pixels are held once.
struct DecodedSource {
  kestrine::DecodeOutcome outcome;
  Result<std::shared_ptr<const raster::DynamicImage>> pixels;
};

struct EncodedSource {
  kestrine::ImageInfo info;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  mutable OnceCell<kestrine::ImageResult<void>> verified;
  mutable OnceCell<kestrine::ImageResult<std::shared_ptr<const DecodedSource>>> decoded;

  std::size_t byte_len() const { return bytes ? bytes->size() : 0; }
};

}  // namespace quarne
