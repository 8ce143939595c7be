#pragma once
// Whole-file reads and writes for tests that arrange or inspect files on disk.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::testing {

// Writes `bytes` as the whole file, making its folder first when missing.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ignored;  // a folder that cannot be made shows as the write failing
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The file's bytes; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace corvane::testing
