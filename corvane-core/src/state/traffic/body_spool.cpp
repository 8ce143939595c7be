// The body spool file: appending bodies past the memory budget and reading them back.

#include "state/traffic/body_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace corvane::state {

namespace {

// A spool folder is kFolderPrefix, the pid of the process that made it, "-" and kRandomLength
// letters and digits drawn for it.
constexpr std::string_view kFolderPrefix = "corvane-spool-";
constexpr std::size_t kRandomLength = 12;
constexpr std::string_view kRandomAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
// The data directory's folder for what can be thrown away.
constexpr std::string_view kCacheFolder = "cache";

std::string error_text(int error_number) {
  return std::strerror(error_number);
}

SpoolError failure(SpoolError::Kind kind, int error_number, std::string message) {
  return SpoolError{kind, error_number, std::move(message)};
}

// Whether the open folder is a real folder owned by us that nobody else may enter.
bool private_to_us(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Opens a folder without following a symlink at its last step.
int open_folder_at(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes a folder of ours and the files in it. Anything deeper is not ours and is left, and then
// so is the folder.
void remove_folder_at(int parent_fd, const std::string& name) {
  const int fd = open_folder_at(parent_fd, name.c_str());
  if (fd >= 0) {
    if (DIR* dir = ::fdopendir(fd)) {
      std::vector<std::string> entries;
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") entries.emplace_back(entry_name);
      }
      for (const auto& entry : entries)
        if (::unlinkat(fd, entry.c_str(), 0) != 0 && errno == EISDIR)
          ::unlinkat(fd, entry.c_str(), AT_REMOVEDIR);
      ::closedir(dir);  // closes fd
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

// The pid in a spool folder's name; none when the name is not one.
std::optional<pid_t> folder_pid(std::string_view name) {
  if (!name.starts_with(kFolderPrefix)) return std::nullopt;
  name.remove_prefix(kFolderPrefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = name.substr(0, dash);
  const std::string_view random = name.substr(dash + 1);
  if (random.size() != kRandomLength || random.find_first_not_of(kRandomAlphabet) != std::string_view::npos)
    return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc{} || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool process_runs(pid_t pid) {
  // EPERM: it runs, as someone else.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::expected<void, int> pwrite_all(int fd, BodySpool::Pieces pieces, uint64_t offset) {
  // The pieces left, as the kernel takes them: at most IOV_MAX a call, the first one cut where
  // a short write stopped.
  std::vector<iovec> left;
  left.reserve(pieces.size());
  for (const auto& piece : pieces)
    if (!piece.empty()) left.push_back(iovec{const_cast<uint8_t*>(piece.data()), piece.size()});
  std::size_t first = 0;
  while (first < left.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd, left.data() + first, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    offset += static_cast<uint64_t>(n);
    auto written = static_cast<std::size_t>(n);
    while (first < left.size() && written >= left[first].iov_len) written -= left[first++].iov_len;
    if (written > 0) {
      left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + written;
      left[first].iov_len -= written;
    }
  }
  return {};
}

std::string folder_name() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string name = fmt::format("{}{}-", kFolderPrefix, ::getpid());
  std::uniform_int_distribution<std::size_t> pick(0, kRandomAlphabet.size() - 1);
  for (std::size_t i = 0; i < kRandomLength; ++i) name.push_back(kRandomAlphabet[pick(gen)]);
  return name;
}

// The folders a shared temporary folder offers: $TMPDIR when set, else /var/tmp, else /tmp, which
// is a RAM-backed tmpfs on many systems.
std::filesystem::path shared_temp_folder() {
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] == '/')
    return std::filesystem::path(tmpdir);
  std::error_code ec;
  if (std::filesystem::is_directory("/var/tmp", ec)) return "/var/tmp";
  return "/tmp";
}

// Whether the folder is held in memory rather than on a disk.
bool in_memory(const char* path) {
#ifdef __linux__
  struct statfs fs {};
  if (::statfs(path, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
#else
  (void)path;
  return false;
#endif
}

// Threads in turn, so the loops that record spread over the lanes; each keeps its number.
std::size_t thread_number() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace

// The store's folder. Segment files whose last hold went are kept as spares, up to a few, for new
// segments to write over; the rest are queued here and deleted by reap(), since that hold may go
// under one of the store's locks.
class SpoolFolder {
 public:
  SpoolFolder(int parent_fd, int fd, std::string name, std::filesystem::path path, std::size_t spare_limit)
      : parent_fd_(parent_fd),
        fd_(fd),
        name_(std::move(name)),
        path_(std::move(path)),
        spare_limit_(spare_limit) {}
  ~SpoolFolder() {
    {
      std::lock_guard lock(dead_mu_);
      bury_spares();
    }
    reap();
    ::close(fd_);
    ::close(parent_fd_);
  }
  SpoolFolder(const SpoolFolder&) = delete;
  SpoolFolder& operator=(const SpoolFolder&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  bool removed() const { return removed_.load(std::memory_order_acquire); }
  bool has_dead() const { return has_dead_.load(std::memory_order_acquire); }

  void bury(int file_fd, std::string file_name) {
    std::lock_guard lock(dead_mu_);
    if (spares_.size() < spare_limit_ && !removed()) {
      spares_.emplace_back(file_fd, std::move(file_name));
      return;
    }
    dead_.emplace_back(file_fd, std::move(file_name));
    has_dead_.store(true, std::memory_order_release);
  }

  // An emptied segment file to write over, the most recently emptied first (its pages are the
  // likeliest still in memory); none once the folder is removed.
  std::optional<std::pair<int, std::string>> take_spare() {
    std::lock_guard lock(dead_mu_);
    if (spares_.empty() || removed()) return std::nullopt;
    auto spare = std::move(spares_.back());
    spares_.pop_back();
    return spare;
  }

  void reap() {
    std::vector<std::pair<int, std::string>> dead;
    {
      std::lock_guard lock(dead_mu_);
      dead.swap(dead_);
      has_dead_.store(false, std::memory_order_release);
    }
    const bool gone = removed();
    for (const auto& [file_fd, file_name] : dead) {
      if (!gone) ::unlinkat(fd_, file_name.c_str(), 0);
      ::close(file_fd);
    }
  }

  // Deletes every file and the folder itself; files still open stay readable.
  void remove() {
    if (removed_.exchange(true, std::memory_order_acq_rel)) return;
    remove_folder_at(parent_fd_, name_);
    std::lock_guard lock(dead_mu_);
    bury_spares();
  }

  uint64_t next_segment_number() { return next_segment_.fetch_add(1, std::memory_order_relaxed); }

 private:
  // The spares join the files reap() deletes; under dead_mu_.
  void bury_spares() {
    for (auto& spare : spares_) dead_.push_back(std::move(spare));
    spares_.clear();
    has_dead_.store(!dead_.empty(), std::memory_order_release);
  }

  const int parent_fd_;
  const int fd_;
  const std::string name_;
  const std::filesystem::path path_;
  std::atomic<bool> removed_{false};
  std::atomic<bool> has_dead_{false};
  std::atomic<uint64_t> next_segment_{1};
  const std::size_t spare_limit_;
  std::mutex dead_mu_;  // guards dead_ and spares_
  std::vector<std::pair<int, std::string>> dead_;
  std::vector<std::pair<int, std::string>> spares_;
};

class SpoolSegment {
 public:
  SpoolSegment(std::shared_ptr<SpoolFolder> folder, int fd, std::string name)
      : folder_(std::move(folder)), fd_(fd), name_(std::move(name)) {}
  ~SpoolSegment() { folder_->bury(fd_, name_); }
  SpoolSegment(const SpoolSegment&) = delete;
  SpoolSegment& operator=(const SpoolSegment&) = delete;

  int fd() const { return fd_; }
  std::filesystem::path path() const { return folder_->path() / name_; }

 private:
  std::shared_ptr<SpoolFolder> folder_;
  const int fd_;
  const std::string name_;
};

namespace {

std::expected<std::shared_ptr<SpoolFolder>, SpoolError> make_folder(const std::filesystem::path& parent,
                                                                    std::size_t spare_limit) {
  sweep_stale_spool_folders(parent);
  // The data directory's cache may not be there yet; nothing deeper is made.
  const bool made_parent = ::mkdir(parent.c_str(), 0700) == 0;
  if (!made_parent && errno != EEXIST)
    return std::unexpected(failure(SpoolError::Kind::Unavailable, errno,
                                   fmt::format("cannot make {}: {}", parent.string(), error_text(errno))));
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0)
    return std::unexpected(failure(SpoolError::Kind::Unavailable, errno,
                                   fmt::format("cannot open {}: {}", parent.string(), error_text(errno))));
  // Made by us just now: set the mode whatever the umask took away from the owner.
  if (made_parent) ::fchmod(parent_fd, 0700);
  // A name drawn at random is made or found taken, never adopted: whoever can write in the parent
  // cannot have made it first.
  constexpr int kAttempts = 8;
  int error_number = EEXIST;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string name = folder_name();
    if (::mkdirat(parent_fd, name.c_str(), 0700) != 0) {
      error_number = errno;
      if (error_number == EEXIST) continue;
      break;
    }
    const int fd = open_folder_at(parent_fd, name.c_str());
    if (fd < 0 || ::fchmod(fd, 0700) != 0 || !private_to_us(fd)) {
      error_number = fd < 0 ? errno : EPERM;
      if (fd >= 0) ::close(fd);
      remove_folder_at(parent_fd, name);
      ::close(parent_fd);
      return std::unexpected(
          failure(SpoolError::Kind::Unavailable, error_number,
                  fmt::format("cannot open {}: {}", (parent / name).string(), error_text(error_number))));
    }
    return std::make_shared<SpoolFolder>(parent_fd, fd, name, parent / name, spare_limit);
  }
  ::close(parent_fd);
  return std::unexpected(
      failure(SpoolError::Kind::Unavailable, error_number,
              fmt::format("cannot make a folder in {}: {}", parent.string(), error_text(error_number))));
}

std::expected<std::shared_ptr<SpoolSegment>, SpoolError> open_segment(
    const std::shared_ptr<SpoolFolder>& folder) {
  if (auto spare = folder->take_spare())
    return std::make_shared<SpoolSegment>(folder, spare->first, spare->second);
  const std::string name = fmt::format("bodies-{:06}", folder->next_segment_number());
  const int fd =
      ::openat(folder->fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error_number = errno;
    const auto kind =
        error_number == ENOSPC || error_number == EDQUOT ? SpoolError::Kind::NoSpace : SpoolError::Kind::Io;
    return std::unexpected(failure(
        kind, error_number,
        fmt::format("cannot create {}: {}", (folder->path() / name).string(), error_text(error_number))));
  }
  return std::make_shared<SpoolSegment>(folder, fd, name);
}

}  // namespace

std::filesystem::path spool_parent(const std::filesystem::path& data_dir) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat st {};
    if (::lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0 && !in_memory(runtime))
      return runtime;
  }
  if (!data_dir.empty()) return data_dir / kCacheFolder;
  return shared_temp_folder();
}

void sweep_stale_spool_folders(const std::filesystem::path& parent) {
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return;
  std::vector<std::pair<std::string, pid_t>> stale;
  if (private_to_us(parent_fd)) {
    const int list_fd = ::dup(parent_fd);
    DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (dir != nullptr) {
      while (const dirent* entry = ::readdir(dir)) {
        const auto pid = folder_pid(entry->d_name);
        if (pid && *pid != ::getpid() && !process_runs(*pid)) stale.emplace_back(entry->d_name, *pid);
      }
      ::closedir(dir);
    } else if (list_fd >= 0) {
      ::close(list_fd);
    }
  }
  for (const auto& [name, pid] : stale) {
    remove_folder_at(parent_fd, name);
    spdlog::info("Removed the body spool {} left by process {}, which no longer runs",
                 (parent / name).string(), pid);
  }
  ::close(parent_fd);
}

BodySpool::BodySpool(Options options) : options_(std::move(options)) {
  if (options_.root.empty()) options_.root = spool_parent({});
  if (!options_.write) options_.write = pwrite_all;
  active_.resize(1 + std::max<std::size_t>(options_.arriving_lanes, 1));
}

BodySpool::~BodySpool() {
  close();
}

std::expected<std::shared_ptr<SpoolFolder>, SpoolError> BodySpool::folder_for_write() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(failure(SpoolError::Kind::Unavailable, EBADF, "the spool is closed"));
    if (folder_) return folder_;
  }
  auto made = make_folder(options_.root, options_.spare_segments);
  if (!made) return made;
  std::shared_ptr<SpoolFolder> winner;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && !folder_) folder_ = *made;
    if (!closed_) winner = folder_;
  }
  // Another writer made one first, or the spool closed meanwhile.
  if (winner != *made) (*made)->remove();
  if (!winner) return std::unexpected(failure(SpoolError::Kind::Unavailable, EBADF, "the spool is closed"));
  return winner;
}

std::expected<SpooledBody, SpoolError> BodySpool::write(std::span<const uint8_t> bytes, Stream stream) {
  if (bytes.empty())
    return std::unexpected(failure(SpoolError::Kind::Io, EINVAL, "an empty body is never spooled"));
  auto place = reserve(bytes.size(), stream);
  if (!place) return place;
  if (auto written = write_at(*place, 0, bytes); !written) return std::unexpected(std::move(written.error()));
  return place;
}

std::expected<SpooledBody, SpoolError> BodySpool::reserve(uint64_t length, Stream stream) {
  if (length == 0)
    return std::unexpected(failure(SpoolError::Kind::Io, EINVAL, "an empty body is never spooled"));
  auto folder = folder_for_write();
  if (!folder) return std::unexpected(std::move(folder.error()));

  struct statvfs fs {};
  if (::fstatvfs((*folder)->fd(), &fs) == 0) {
    const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free_bytes < length || free_bytes - length < options_.disk_reserve_bytes)
      return std::unexpected(
          failure(SpoolError::Kind::NoSpace, ENOSPC,
                  fmt::format("{} has {} bytes free, and {} stay reserved", (*folder)->path().string(),
                              free_bytes, options_.disk_reserve_bytes)));
  }

  std::shared_ptr<SpoolSegment> segment;
  uint64_t offset = 0;
  Active& active = stream == Stream::Aged ? active_[0] : active_[1 + thread_number() % (active_.size() - 1)];
  while (!segment) {
    std::shared_ptr<SpoolSegment> seen;
    {
      std::lock_guard lock(mu_);
      if (closed_)
        return std::unexpected(failure(SpoolError::Kind::Unavailable, EBADF, "the spool is closed"));
      // A body longer than a segment gets a fresh one to itself.
      if (active.segment && (active.end == 0 || active.end + length <= options_.segment_bytes)) {
        segment = active.segment;
        offset = active.end;
        active.end += length;
        continue;
      }
      seen = active.segment;
    }
    // The file is made outside the lock; of two writers that both found the segment full, the
    // second one's fresh segment is dropped unused.
    auto fresh = open_segment(*folder);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    std::lock_guard lock(mu_);
    if (active.segment == seen) {
      active.segment = std::move(*fresh);
      active.end = 0;
    }
  }

  return SpooledBody{std::move(segment), offset, length};
}

std::expected<void, SpoolError> BodySpool::write_at(const SpooledBody& place, uint64_t at,
                                                    std::span<const uint8_t> bytes) {
  const std::span<const uint8_t> one[] = {bytes};
  return write_at(place, at, Pieces(one));
}

std::expected<void, SpoolError> BodySpool::write_at(const SpooledBody& place, uint64_t at, Pieces pieces) {
  uint64_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  if (at > place.length || size > place.length - at)
    return std::unexpected(
        failure(SpoolError::Kind::Io, EINVAL, "bytes past the end of their reserved place"));
  if (size == 0) return {};
  if (auto written = options_.write(place.segment->fd(), pieces, place.offset + at); !written) {
    const int error_number = written.error();
    const auto kind =
        error_number == ENOSPC || error_number == EDQUOT ? SpoolError::Kind::NoSpace : SpoolError::Kind::Io;
    return std::unexpected(failure(kind, error_number,
                                   fmt::format("cannot write {} bytes to {}: {}", size,
                                               place.segment->path().string(), error_text(error_number))));
  }
  return {};
}

std::expected<models::Bytes, SpoolError> BodySpool::read(const SpooledBody& body) {
  models::Bytes out(body.length);
  uint64_t done = 0;
  while (done < body.length) {
    const ssize_t n = ::pread(body.segment->fd(), out.data() + done, body.length - done,
                              static_cast<off_t>(body.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error_number = n < 0 ? errno : EIO;
      return std::unexpected(failure(SpoolError::Kind::Io, error_number,
                                     fmt::format("cannot read {} bytes at {} of {}: {}", body.length,
                                                 body.offset, body.segment->path().string(),
                                                 n < 0 ? error_text(error_number) : "the file ends early")));
    }
    done += static_cast<uint64_t>(n);
  }
  return out;
}

void BodySpool::reap() {
  std::shared_ptr<SpoolFolder> folder;
  {
    std::lock_guard lock(mu_);
    folder = folder_;
  }
  if (folder && folder->has_dead()) folder->reap();
}

bool BodySpool::has_dead_segments() const {
  std::lock_guard lock(mu_);
  return folder_ && folder_->has_dead();
}

void BodySpool::close() {
  std::shared_ptr<SpoolFolder> folder;
  std::vector<Active> active;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    folder = std::move(folder_);
    // Emptied, never shrunk: a writer picks its lane before it takes the lock.
    for (auto& lane : active_) active.push_back(std::exchange(lane, Active{}));
  }
  active.clear();
  if (!folder) return;
  folder->remove();
  folder->reap();
}

std::optional<std::filesystem::path> BodySpool::folder() const {
  std::lock_guard lock(mu_);
  if (!folder_) return std::nullopt;
  return folder_->path();
}

}  // namespace corvane::state
