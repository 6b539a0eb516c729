// A numeric locale that writes decimals with a comma, for checks that number
// formatting and parsing do not follow the process locale.
#pragma once
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quarne::testing {

// Builds a German locale in a scratch directory and switches LC_NUMERIC to
// it; false (locale unchanged) when the system lacks the tools or sources.
inline bool comma_decimal_locale() {
  const auto dir = std::filesystem::temp_directory_path() / "quarne_locale_test";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string cmd = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() +
                          " >/dev/null 2>&1";
  if (!std::filesystem::exists(dir / "de_DE.UTF-8") && std::system(cmd.c_str()) != 0) return false;
  setenv("LOCPATH", dir.c_str(), 1);
  return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

}  // namespace quarne::testing
