#pragma once
// Owner-only folders and files. The data directory holds rules, recorded bodies, the client list
// and the CA key, none of it for other users of the machine: every folder in it is made 0700 and
// every file 0600 (before the process's file-creation mask), and a directory an older version left
// wider is narrowed when the engine starts.

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace corvane::storage::persistence {

inline constexpr unsigned kPrivateFolderMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// mkdir -p with mode 0700 for the folders it makes; folders already there, or links to folders,
// are left as they are.
std::error_code create_private_folders(const std::filesystem::path& folder);

// Creates an empty file with mode 0600 when nothing is at the path; an existing file is left as it
// is. For files a library creates with its own mode, made here first.
std::error_code create_private_file(const std::filesystem::path& path);

struct NarrowedEntries {
  std::size_t folders = 0;
  std::size_t files = 0;
};

// Clears the group and other permission bits of `root` and of every folder and regular file under
// it, and logs what it changed. Links are neither followed nor changed, and other kinds of entry
// are left alone. An entry that cannot be read or changed is logged and skipped.
NarrowedEntries make_private_tree(const std::filesystem::path& root);

}  // namespace corvane::storage::persistence
