#pragma once
// The file where captured bodies go once the traffic store's memory budget is spent: appended to,
// never rewritten, in a folder each store makes for itself, <parent>/corvane-spool-<pid>-<random>/,
// 0700 and never reached through a symlink. The random part means nobody can make the folder first:
// no name the spool uses is known before it is made. The parent is the user's runtime folder or the
// data directory's cache (spool_parent); the store's end removes its folder, and a start removes
// those that processes no longer running left in a parent private to this user.
//
// The file is cut into segments of 64 MiB, each a file of its own, deleted once no stored body lies
// in it any more. Trimming drops the oldest exchanges and bodies are appended as they age out of
// memory, so segments empty whole and in order; freeing is one unlink, and needs nothing of the
// filesystem (hole punching is missing on some, and a punched file's length still grows forever).
// The last few emptied files are kept instead, and the next segments are written over them.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/limits.h"
#include "models/exchange.h"

namespace corvane::state {

struct SpoolError {
  enum class Kind {
    Unavailable,  // the folder could not be made or is not safely ours
    NoSpace,      // the filesystem is full, or at its reserve
    Io,           // a read or write failed
  };
  Kind kind = Kind::Io;
  int error_number = 0;
  std::string message;  // says what failed, where and why
};

class SpoolFolder;
class SpoolSegment;

// Where one body lies in the spool. Holding one keeps its segment's file open, so a copy taken under
// the store's lock can be read after the lock is let go even if the body is dropped meanwhile.
struct SpooledBody {
  std::shared_ptr<const SpoolSegment> segment;
  uint64_t offset = 0;
  uint64_t length = 0;
};

class BodySpool {
 public:
  // Pieces of bytes written one after the other in one call.
  using Pieces = std::span<const std::span<const uint8_t>>;
  // Writes all of `pieces`, in order, from `offset` of the open file `fd`; the errno on failure.
  using WriteFn = std::function<std::expected<void, int>(int fd, Pieces pieces, uint64_t offset)>;

  struct Options {
    // The folder the spool's own folder is made in (itself made 0700 when missing);
    // spool_parent({}) when empty.
    std::filesystem::path root;
    WriteFn write;  // pwritev when empty; tests put failures here
    uint64_t segment_bytes = base::kBodyLimits.spool_segment_bytes;
    uint64_t disk_reserve_bytes = base::kBodyLimits.spool_disk_reserve_bytes;
    // Arriving bodies are written by the threads that record them, each thread keeping to one lane
    // and each lane to a segment of its own: appends to one file take its inode's lock in turn, so a
    // single file would let one thread write at a time however many record at once.
    std::size_t arriving_lanes = base::kBodyLimits.spool_arriving_lanes;
    // Emptied segment files kept to be written over by new segments.
    std::size_t spare_segments = base::kBodyLimits.spool_spare_segments;
  };

  explicit BodySpool(Options options);
  ~BodySpool();
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  // Bodies that reach the spool as they arrive, and older ones moved out of memory later, are
  // appended to segments of their own: each stream is in capture order, so its segments empty in
  // that order as the oldest exchanges are trimmed, where one stream mixing both would keep a segment
  // of old bodies alive for the sake of the new ones beside them.
  enum class Stream : uint8_t { Arriving, Aged };

  // Appends the bytes (never empty) and says where they went. The folder is made on the first call.
  std::expected<SpooledBody, SpoolError> write(std::span<const uint8_t> bytes, Stream stream);
  // A place of `length` bytes for a body that arrives in pieces, each written with write_at. What
  // stays unwritten is a hole in the file, which takes no disk.
  std::expected<SpooledBody, SpoolError> reserve(uint64_t length, Stream stream);
  // Writes `bytes` at `at` within a place that reserve gave; safe from any thread.
  std::expected<void, SpoolError> write_at(const SpooledBody& place, uint64_t at,
                                           std::span<const uint8_t> bytes);
  // The same for bytes in pieces, written one after the other from `at`.
  std::expected<void, SpoolError> write_at(const SpooledBody& place, uint64_t at, Pieces pieces);
  // The bytes of a body this spool wrote.
  static std::expected<models::Bytes, SpoolError> read(const SpooledBody& body);

  // Deletes the files of segments that no body lies in any more. Cheap when there are none; runs
  // outside the store's locks, since the last hold on a segment can go under one.
  void reap();
  bool has_dead_segments() const;
  // Deletes every file and the folder; writes fail afterwards. Bodies still held stay readable
  // through their open files until they are dropped.
  void close();

  // The folder, once made.
  std::optional<std::filesystem::path> folder() const;

 private:
  std::expected<std::shared_ptr<SpoolFolder>, SpoolError> folder_for_write();

  Options options_;
  mutable std::mutex mu_;  // guards the fields below; never held across a system call
  bool closed_ = false;
  std::shared_ptr<SpoolFolder> folder_;
  struct Active {
    std::shared_ptr<SpoolSegment> segment;  // the segment being appended to
    uint64_t end = 0;                       // where the next body in it goes
  };
  std::vector<Active> active_;  // the aged stream, then the arriving lanes
};

// Where the spool's folder is made: the user's runtime folder ($XDG_RUNTIME_DIR) when it is a real
// folder private to this user on a disk, else the data directory's cache (`data_dir`/"cache"). A
// runtime folder in memory (tmpfs, as systemd makes it) would only move the bodies from the
// process's memory to the machine's. With no data directory (a store of its own, in a test or a
// benchmark) the shared temporary folder is the last resort: the random name keeps it safe there
// too, but nothing is ever swept from it.
std::filesystem::path spool_parent(const std::filesystem::path& data_dir);
// Removes the spool folders in `parent` whose process no longer runs. Only in a parent private to
// this user, where nobody else can have made them; anything it cannot prove to be such a folder of
// ours stays.
void sweep_stale_spool_folders(const std::filesystem::path& parent);

}  // namespace corvane::state
