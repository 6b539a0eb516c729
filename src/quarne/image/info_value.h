// One value of an image's information (the info dictionary and the
// compatibility information). The alternatives are in a fixed order: the
// index of the held alternative is the value's kind.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarne::image {

struct ImageInfoValue;

// A (key, value) pair of an ordered information list.
using ImageInfoEntry = std::pair<std::string, ImageInfoValue>;
using ImageInfoEntries = std::vector<ImageInfoEntry>;

// A list of integers that Python sees as a tuple rather than a list.
struct InfoIntTuple {
  std::vector<std::int64_t> values;
};

using InfoBytes = std::vector<std::uint8_t>;

struct ImageInfoValue {
  enum class Kind : std::uint8_t { Int, Float, Text, Bytes, IntList, FloatList, IntTuple, Nested };

  std::variant<std::int64_t, double, std::string, InfoBytes, std::vector<std::int64_t>,
               std::vector<double>, InfoIntTuple, ImageInfoEntries>
      value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
};

}  // namespace quarne::image
