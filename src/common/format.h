// "{}" substitution for message templates. Numbers are written with
// std::to_chars, so the output never depends on the process locale.
#pragma once
#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace common {

namespace detail {
inline void append_arg(std::string& out, std::string_view s) { out.append(s); }
inline void append_arg(std::string& out, const std::string& s) { out.append(s); }
inline void append_arg(std::string& out, const char* s) { out.append(s); }
inline void append_arg(std::string& out, char c) { out.push_back(c); }
inline void append_arg(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <class T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, char> && !std::same_as<T, bool>)
void append_arg(std::string& out, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
// An enum whose values have names of their own declares `format_text(T)`
// beside it, found by argument-dependent lookup, and prints as that name;
// any other enum prints as its number.
template <class T>
concept FormatsAsText = std::is_enum_v<T> && requires(T v) {
  { format_text(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
  requires FormatsAsText<T>
void append_arg(std::string& out, T v) {
  out.append(format_text(v));
}
template <class T>
  requires(std::is_enum_v<T> && !FormatsAsText<T>)
void append_arg(std::string& out, T v) {
  append_arg(out, static_cast<std::underlying_type_t<T>>(v));
}

inline void format_rest(std::string& out, std::string_view pat) {
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if ((pat[i] == '{' || pat[i] == '}') && i + 1 < pat.size() && pat[i + 1] == pat[i]) ++i;
    out.push_back(pat[i]);
  }
}

template <class A, class... Rest>
void format_rest(std::string& out, std::string_view pat, const A& a, const Rest&... rest) {
  for (std::size_t i = 0; i < pat.size(); ++i) {
    char c = pat[i];
    if (c == '{' && i + 1 < pat.size() && pat[i + 1] == '{') { out.push_back('{'); ++i; continue; }
    if (c == '}' && i + 1 < pat.size() && pat[i + 1] == '}') { out.push_back('}'); ++i; continue; }
    if (c == '{' && i + 1 < pat.size() && pat[i + 1] == '}') {
      append_arg(out, a);
      format_rest(out, pat.substr(i + 2), rest...);
      return;
    }
    out.push_back(c);
  }
}
}  // namespace detail

// format("image size {} exceeds {}", 5, 4); "{{" and "}}" stand for braces.
template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  detail::format_rest(out, pattern, args...);
  return out;
}

// A text in double quotes with its quotes, backslashes and control
// characters escaped: the form errors use in their diagnostic text.
inline std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace common
