#pragma once
// How the persistence layer compares and splits paths: component by component, with doubled and
// trailing separators and inner "." components not counting, and nothing else normalised.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace corvane::storage::persistence {

// The path's components: the root ("/") first when there is one, a leading "." kept, empty and inner
// "." components dropped.
std::vector<std::string> path_components(const std::filesystem::path& path);

// The folder part and the final name of a path; the name is empty when the last component is not a
// name (a root, "." or "..").
std::pair<std::filesystem::path, std::string> split_file_name(const std::filesystem::path& path);

}  // namespace corvane::storage::persistence
