// The rules a scenario or workspace bundle carries.

#include "models/bundle_rules.h"

#include "base/ascii.h"
#include "base/unicode.h"

namespace corvane::models {

std::string normalize_bundle_extension(std::string_view extension) {
  const std::string_view ext = base::trim_white_space(extension);
  if (ext.empty() || ext.size() > 16) return "bin";
  std::string out;
  out.reserve(ext.size());
  for (const char c : ext) {
    // One character outside ASCII letters and digits rejects the whole text, so no dot or
    // separator reaches a file name.
    if (!base::is_ascii_alnum(c)) return "bin";
    out += base::ascii_lowercase(c);
  }
  return out;
}

std::string bundle_file_extension(std::string_view file_name) {
  // Cuts at either separator so that a dot in a folder name is not taken for an extension: "a.b/c"
  // gives "bin", "a/b.tar.GZ" gives "gz".
  if (const auto slash = file_name.find_last_of("/\\"); slash != std::string_view::npos)
    file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return "bin";
  return normalize_bundle_extension(file_name.substr(dot + 1));
}

}  // namespace corvane::models
