#pragma once
// A fresh folder under the system's temporary folder for one benchmark's files.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvane::bench {

inline std::filesystem::path scratch_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

}  // namespace corvane::bench
