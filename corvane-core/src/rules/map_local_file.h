#pragma once
// fuzz-target: local_response
// The local-file source of map local: a file that holds a whole HTTP response (status line, header
// lines, blank line, body) gives its own status and headers; any other file becomes the body of a
// 200 answer typed from its extension. What a file gave is cached per path text and served again
// while the file's modification time has not moved past the one stored; a change in a watched
// file's folder drops the entry at once.
//
// Watching is shared: one platform watcher per live source (made on first need), one folder watch
// per folder that a live local-file rule reads from, ended when no live rule reads from it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sharded_map.h"
#include "platform/file_watcher.h"
#include "rules/map_local_answer.h"

namespace corvane::rules {

// Whole file text to response; the path serves only to guess a content type. No side effects.
ResponseContent parse_local_response(std::string bytes, std::string_view path);

// A file's modification time as the file system gives it.
struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

struct CachedFile {
  ResponseContent content;
  std::optional<FileTime> modified;  // absent: never served from the cache
};

// Opens read-only without blocking on a FIFO, takes the modification time from the descriptor,
// refuses anything but a regular file, then reads it whole. The error is the system's text.
struct FileBytes {
  std::string bytes;
  FileTime modified;
};
std::expected<FileBytes, std::string> read_regular_file(const std::string& path);

using MakeFileWatcher = std::function<std::expected<std::unique_ptr<platform::FileWatcher>, std::string>(
    platform::FileWatcher::Callback)>;

class LocalFileSource : public std::enable_shared_from_this<LocalFileSource> {
 public:
  // Not live: nothing is ever watched. `make_watcher` empty: inotify.
  LocalFileSource(bool live, MakeFileWatcher make_watcher);
  ~LocalFileSource();

  // The file's response, from the cache when it is current; none (logged) when it cannot be read.
  boost::asio::awaitable<std::optional<ResponseContent>> read(std::string path);

  void invalidate(std::string_view path) { cache_.remove(path); }
  void clear() { cache_.clear(); }
  bool cached(std::string_view path) const { return cache_.contains(path); }

  // Keeps watching exactly the folders of `live_paths` that are watched already, and starts
  // watching those of `requested` (each a live path too). A path whose watch cannot start stays
  // unwatched until it is requested again.
  void sync_watches(const std::vector<std::string>& live_paths, const std::vector<std::string>& requested);
  // Folder -> the watched paths in it.
  std::map<std::filesystem::path, std::vector<std::string>> watched() const;

 private:
  void on_event(const platform::FileEvent& event);
  void drop(const std::string& path);

  const bool live_;
  MakeFileWatcher make_watcher_;
  base::ShardedMap<std::string, CachedFile> cache_;
  mutable std::mutex watch_mu_;  // the fields below; never held while the watcher delivers
  std::map<std::filesystem::path, std::vector<std::string>> watched_;
  std::unique_ptr<platform::FileWatcher> watcher_;  // goes first at destruction: its thread ends
  std::atomic<platform::FileWatcher*> watcher_ready_{nullptr};
};

}  // namespace corvane::rules
