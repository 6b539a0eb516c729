// How much the inflater allocates for a large output: the buffer grows by
// doubling up to the limit and is handed over as it is, so nothing is
// copied once more for the last few bytes or on return.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "kestrine/codecs/compression/compress.h"
#include "kestrine/codecs/compression/inflate.h"

namespace {
thread_local bool counting = false;
thread_local std::size_t allocated = 0;

void* counted(std::size_t n) {
  if (counting) allocated += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace inflate_alloc_test {
namespace {

using namespace kestrine::codecs::compression;

TEST(InflateAllocation, OutputAtItsLimitIsGrownOnceToTheLimitAndNotCopiedOnReturn) {
  // Doubling up to the output costs under twice the output; one more full
  // copy (a regrowth for the slack, or a shrink on return) reaches three.
  for (std::size_t size : {std::size_t{4} << 20, (std::size_t{9} << 20) / 2}) {
    std::vector<std::uint8_t> raw(size);
    for (std::size_t i = 0; i < size; ++i) raw[i] = static_cast<std::uint8_t>((i * i) >> 7);
    auto z = compress_zlib_png_repeated(raw, size, 1, 1, nullptr);
    ASSERT_TRUE(z);
    allocated = 0;
    counting = true;
    auto r = decompress_zlib_with_limit_and_token(*z, size, nullptr);
    counting = false;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, raw);
    EXPECT_FALSE(r->limit_reached);
    EXPECT_LT(allocated, 3 * size) << size;
  }
}

}  // namespace
}  // namespace inflate_alloc_test
