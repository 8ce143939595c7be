// How the persistence layer compares and splits paths.

#include "storage/persistence/path_key.h"

namespace corvane::storage::persistence {

// Breaks a path into a list of components and derives the folder and file-name split from that
// same list, so both treat separators and "." alike.
std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& element : path) {
    const std::string& text = element.native();
    if (text.empty()) continue;
    if (text == "." && !parts.empty()) continue;
    parts.push_back(text);
  }
  return parts;
}

std::pair<std::filesystem::path, std::string> split_file_name(const std::filesystem::path& path) {
  auto parts = path_components(path);
  std::string name;
  if (!parts.empty()) {
    const std::string& last = parts.back();
    // "a/b/" gives folder "a" and name "b"; "a/.." stays whole as the folder, with an empty name.
    if (last != "/" && last != "." && last != "..") {
      name = last;
      parts.pop_back();
    }
  }
  std::filesystem::path folder;
  for (const auto& part : parts) folder /= part;
  return {std::move(folder), std::move(name)};
}

}  // namespace corvane::storage::persistence
