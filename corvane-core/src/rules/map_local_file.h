#pragma once
// fuzz-target: local_response
// The local-file source of map local: a file that holds a whole HTTP response (status line, header
// lines, blank line, body) gives its own status and headers; any other file becomes the body of a
// 200 answer typed from its extension. What a file gave is cached per path text and served again
// while the file's modification time has not moved past the one stored; a change in a watched
// file's folder drops the entry at once.
//
// Only a small file is read whole and kept. A larger one is sent from disk in pieces, each read on
// the blocking pool: the cache keeps only where its body lies, valid while the file is the very one
// measured (same inode, size and modification time), and an answer that finds the file changed
// under it ends with an error instead of a body of another length or another version.
//
// Watching is shared: one platform watcher per live source (made on first need), one folder watch
// per folder that a live local-file rule reads from, ended when no live rule reads from it.

#include <atomic>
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
#include "http/body.h"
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

// What tells one version of a file from another: a file replaced, rewritten, grown or cut has
// another stamp (up to the file system's time resolution).
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  FileTime modified;
  bool operator==(const FileStamp&) const = default;
};

// A regular file open for reading, with its stamp when it was opened. Closed with the last owner.
struct OpenLocalFile {
  OpenLocalFile(int fd, std::string path, FileStamp stamp) : fd(fd), path(std::move(path)), stamp(stamp) {}
  ~OpenLocalFile();
  OpenLocalFile(const OpenLocalFile&) = delete;
  OpenLocalFile& operator=(const OpenLocalFile&) = delete;

  const int fd;
  const std::string path;
  const FileStamp stamp;
};

// Opens read-only without blocking on a FIFO, takes the stamp from the descriptor and refuses
// anything but a regular file. The error is the system's text.
std::expected<std::shared_ptr<const OpenLocalFile>, std::string> open_regular_file(const std::string& path);

// The answer a file gives, read from the open file: whole when it has at most `cached_file_bytes`,
// else its status and headers with the body left in the file. Blocking.
std::expected<ResponseContent, std::string> read_local_response(std::shared_ptr<const OpenLocalFile> file);

// The body of a range, read in pieces of kMapLocalLimits.read_chunk_bytes, each on the blocking pool.
// A file that no longer holds the stamp it was opened with, or ends early, ends the body with an
// error (logged), so the client never takes what it got for the whole answer.
http::ProxyBody file_range_body(FileBodyRange range);

struct CachedFile {
  ResponseContent content;           // a streamed file's without its `file_body`
  std::optional<FileTime> modified;  // absent: never served from the cache
  // A streamed file: where its body lies, valid only while the file keeps this stamp.
  struct Streamed {
    FileStamp stamp;
    uint64_t offset = 0;
  };
  std::optional<Streamed> streamed;
  uint64_t held_bytes() const { return content.body.size(); }
};

using MakeFileWatcher = std::function<std::expected<std::unique_ptr<platform::FileWatcher>, std::string>(
    platform::FileWatcher::Callback)>;

class LocalFileSource : public std::enable_shared_from_this<LocalFileSource> {
 public:
  // Not live: nothing is ever watched. `make_watcher` empty: inotify.
  LocalFileSource(bool live, MakeFileWatcher make_watcher);
  ~LocalFileSource();

  // The file's response, from the cache when it is current; none (logged) when it cannot be read.
  boost::asio::awaitable<std::optional<ResponseContent>> read(std::string path);

  void invalidate(std::string_view path) { forget(cache_.remove(path)); }
  void clear();
  bool cached(std::string_view path) const { return cache_.contains(path); }
  // The body bytes the cache holds now, every entry together.
  uint64_t cached_bytes() const { return cached_bytes_.load(std::memory_order_relaxed); }

  // Keeps watching exactly the folders of `live_paths` that are watched already, and starts
  // watching those of `requested` (each a live path too). A path whose watch cannot start stays
  // unwatched until it is requested again.
  void sync_watches(const std::vector<std::string>& live_paths, const std::vector<std::string>& requested);
  // Folder -> the watched paths in it.
  std::map<std::filesystem::path, std::vector<std::string>> watched() const;

 private:
  void on_event(const platform::FileEvent& event);
  void drop(const std::string& path);
  // The answer for the path, from the cache when it is current, else read and remembered. Blocking.
  std::expected<ResponseContent, std::string> load(const std::string& path);
  void remember(const std::string& path, CachedFile entry);
  void forget(const std::optional<CachedFile>& entry) {
    if (entry) cached_bytes_.fetch_sub(entry->held_bytes(), std::memory_order_relaxed);
  }

  const bool live_;
  MakeFileWatcher make_watcher_;
  base::ShardedMap<std::string, CachedFile> cache_;
  std::atomic<uint64_t> cached_bytes_{0};
  mutable std::mutex watch_mu_;  // the fields below; never held while the watcher delivers
  std::map<std::filesystem::path, std::vector<std::string>> watched_;
  std::unique_ptr<platform::FileWatcher> watcher_;  // goes first at destruction: its thread ends
  std::atomic<platform::FileWatcher*> watcher_ready_{nullptr};
};

}  // namespace corvane::rules
