#include <gtest/gtest.h>

#include <cerrno>

#include "quarne/error.h"

namespace {

using quarne::ZudError;
using K = ZudError::Kind;

TEST(ZudError, DisplayOfEveryKind) {
  struct Case {
    ZudError error;
    const char* display;
  };
  const Case cases[] = {
      {ZudError::make(K::IOError, "io"), "io"},
      {ZudError::make(K::OsError, "os"), "os"},
      {ZudError::make(K::AssertionError, "x"), "assertion failed: x"},
      {ZudError::make(K::IndexError, "i"), "i"},
      {ZudError::make(K::KeyError, "k"), "k"},
      {ZudError::key_int(-1), "-1"},
      {ZudError::make(K::AttributeError, "a"), "a"},
      {ZudError::make(K::EOFError, "e"), "e"},
      {ZudError::unsupported_libraqm(),
       "'setting text direction, language or font features is not supported without libraqm'"},
      {ZudError::make(K::UnidentifiedImageError, ""), "cannot identify image file ''"},
      {ZudError::make(K::ValueError, "v"), "v"},
      {ZudError::make(K::OverflowError, "o"), "o"},
      {ZudError::make(K::DecompressionBombError, "d"), "d"},
      {ZudError::unicode_encode({"msg", "latin-1", "\xe2\x82\xac", 0, 1, "other reason"}), "msg"},
      {ZudError::make(K::SyntaxError, "s"), "s"},
      {ZudError::make(K::TypeError, "t"), "t"},
      {ZudError::make(K::ZeroDivisionError, "z"), "z"},
      {ZudError::make(K::SystemError, "y"), "y"},
      {ZudError::image_error(kestrine::ImageError::unknown_format()),
       "image processing error: unknown image format"},
      {ZudError::make(K::NotImplementedError, "n"), "n"},
      {ZudError::make(K::UnknownFormat, ""), "unknown format: "},
      {ZudError::io_error({ENOENT, "No such file or directory (os error 2)"}),
       "IO error: No such file or directory (os error 2)"},
      {ZudError::make(K::MemoryError, "m"), "m"},
      {ZudError::make(K::PaletteError, ""), "palette error: "},
      {ZudError::make(K::InternalError, ""), "internal error: "},
      {ZudError::make(K::DimensionError, ""), "invalid dimensions: "},
  };
  static_assert(std::size(cases) == ZudError::KIND_COUNT);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind), i);
    EXPECT_EQ(cases[i].error.display(), cases[i].display) << ZudError::kind_name(cases[i].error.kind);
  }
  EXPECT_EQ(ZudError::unsupported_libraqm().display().size(), 84u);
}

TEST(ZudError, CopiesShareTheIoHandleAndKeepUnicodeFields) {
  ZudError io = ZudError::io_errno(ENOENT);
  EXPECT_TRUE(io.io->not_found());
  EXPECT_EQ(io.display(), "IO error: No such file or directory (os error 2)");
  {
    ZudError copy = io;
    EXPECT_EQ(copy.io.get(), io.io.get());
    EXPECT_EQ(io.io.use_count(), 2);
  }
  EXPECT_EQ(io.io.use_count(), 1);
  EXPECT_EQ(io.display(), "IO error: No such file or directory (os error 2)");

  ZudError u = ZudError::unicode_encode({"m", "ascii", "obj", 3, 4, "why"});
  ZudError c = u;
  EXPECT_EQ(c.unicode->encoding, "ascii");
  EXPECT_EQ(c.unicode->object, "obj");
  EXPECT_EQ(c.unicode->start, 3u);
  EXPECT_EQ(c.unicode->end, 4u);
  EXPECT_EQ(c.unicode->reason, "why");
  EXPECT_EQ(c.display(), "m");
}

TEST(ZudError, DebugForm) {
  EXPECT_EQ(ZudError::value("a\"b").debug(), "ValueError(\"a\\\"b\")");
  EXPECT_EQ(ZudError::key_int(-5).debug(), "KeyErrorInt(-5)");
  EXPECT_EQ(ZudError::unsupported_libraqm().debug(), "UnsupportedLibraqm");
}

}  // namespace
