#pragma once
// One writer per state file. Each write takes a sequence number from its path's writer when it is
// decided, and reaches the disk only if no later-decided write of that path has landed already; so
// writes that race (background saves, saves on the caller's thread, staged renames) may finish in any
// order and the file still ends with the newest content. Every write goes through a temporary sibling
// that is flushed to stable storage before it takes the target's place by one rename.
//
// All of this blocks the calling thread; async code reaches it through the blocking pool.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::storage::persistence {

namespace fs = std::filesystem;

enum class CommitOutcome {
  Written,     // the bytes are on disk and their sequence is the last committed one
  Superseded,  // nothing was touched: a newer write had landed, or the sequence was discarded
};

// A file a load could not use and left in place.
enum class Unusable {
  No,
  Unreadable,  // reading it failed for another reason than absence
  Corrupt,     // it did not parse and could not be quarantined
};

class PathWriter {
 public:
  PathWriter() = default;
  PathWriter(const PathWriter&) = delete;
  PathWriter& operator=(const PathWriter&) = delete;

  // Decides a write: the returned sequence orders it against every other write of this path.
  std::uint64_t take_sequence() { return next_sequence_.fetch_add(1); }

  // Writes the bytes to the path unless a write with a higher sequence has landed or the sequence was
  // discarded. A failed write leaves the last committed sequence as it was, so an older pending write
  // may still land.
  std::expected<CommitOutcome, std::error_code> commit(std::uint64_t sequence, const fs::path& path,
                                                       std::string_view bytes);

  // Exclusive ownership of the file: whoever holds it may read, write or rename the path. Not
  // reentrant: while holding it, call nothing else of this layer on the same path.
  class Hold {
   public:
    bool is_stale(std::uint64_t sequence) const;
    void mark_committed(std::uint64_t sequence) { writer_->committed_ = sequence; }
    // What a load found at the path that it could not use and left there. The next write of the path
    // moves that file aside before replacing it.
    void mark_unusable(Unusable found) { writer_->unusable_ = found; }
    // Moves an unusable file aside if a load flagged one; on failure the file stays and the caller
    // must not replace it.
    std::error_code set_aside_unusable(const fs::path& path);
    void release() { lock_.unlock(); }

   private:
    friend class PathWriter;
    explicit Hold(PathWriter& writer) : writer_(&writer), lock_(writer.mutex_) {}
    PathWriter* writer_;
    std::unique_lock<std::mutex> lock_;
  };
  Hold hold() { return Hold(*this); }

  std::uint64_t floor() const { return floor_.load(); }
  std::uint64_t next_sequence() const { return next_sequence_.load(); }
  // Every sequence handed out so far is discarded; waits for a write in progress to end.
  void discard_pending();

 private:
  std::mutex mutex_;
  std::uint64_t committed_ = 0;       // guarded by mutex_
  Unusable unusable_ = Unusable::No;  // guarded by mutex_
  std::atomic<std::uint64_t> next_sequence_{1};
  std::atomic<std::uint64_t> floor_{0};
};

// The writer of a path, made on first use and kept for the life of the process. Paths are compared
// component by component (doubled and trailing separators do not count), but are neither made absolute
// nor resolved: build a file's path the same way everywhere.
std::shared_ptr<PathWriter> path_writer(const fs::path& path);

// Replaces the file at the path with exactly these bytes: a temporary sibling (mode 0600) is written,
// flushed, and renamed over the target, then the folder is flushed (a failed folder flush is only warned
// of: the content is in place). On failure the target is as it was and no temporary file is left. Takes no
// lock and no sequence; writes that must be ordered go through a commit. The folder must exist.
std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes);
// The same through a temporary file of the caller's naming, in the target's folder.
std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes,
                                                  const fs::path& temp);

// Moves a fully written staged file over the target, ordered like a commit of the target. A rename
// that lost to a newer write is skipped with a warning and counts as success; the staged file then
// stays where it is.
std::expected<void, std::error_code> replace_atomic(const fs::path& target, const fs::path& staged);

// Every write already decided for a path at or under the folder will be skipped. When this returns no
// such write is in progress, so the folder's content may be deleted.
void discard_pending_writes(const fs::path& folder);

// Deletions for which nothing there counts as success; otherwise "{path}: {system error}".
std::expected<void, std::string> remove_file_if_present(const fs::path& path);
std::expected<void, std::string> remove_dir_if_present(const fs::path& path);

// Warns that a write of `what` was skipped because a newer one had landed.
void warn_superseded(std::string_view what);

// The temporary sibling name of a target: its file name, ".corvane-tmp-" and a fresh UUID v4.
fs::path temporary_path(const fs::path& target);
// Whether a file name is one that temporary_path makes.
bool is_temporary_name(std::string_view file_name);

// Removes the temporary siblings that a crash mid-write left at or below the folder, and returns how
// many. Run at start-up, before saves begin: a write that takes no path writer (write_atomic called
// directly) is not protected from it.
std::size_t sweep_temporary_files(const fs::path& folder);

}  // namespace corvane::storage::persistence
