// Change notifications for folders.

#include "platform/file_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace corvane::platform {
namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string errno_text(int error) {
  return std::system_category().message(error);
}

FileEventKind kind_of(uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return FileEventKind::Create;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return FileEventKind::Modify;
  if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) return FileEventKind::Remove;
  if (mask & IN_ACCESS) return FileEventKind::Access;
  return FileEventKind::Other;
}

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(int fd, int wake_fd, Callback callback)
      : fd_(fd), wake_fd_(wake_fd), callback_(std::move(callback)) {
    thread_ = std::thread([this] { run(); });
  }
  ~InotifyWatcher() override {
    const uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(wake_fd_);
  }

  std::expected<void, std::string> watch_folder(const std::filesystem::path& folder) override {
    std::lock_guard lock(table_mu_);
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask);
    if (wd < 0) return std::unexpected(errno_text(errno));
    if (auto it = by_folder_.find(folder); it != by_folder_.end() && it->second != wd)
      forget(it->second, folder);
    by_folder_[folder] = wd;
    auto& spellings = by_wd_[wd];
    if (std::find(spellings.begin(), spellings.end(), folder) == spellings.end()) spellings.push_back(folder);
    return {};
  }

  void unwatch_folder(const std::filesystem::path& folder) override {
    std::lock_guard lock(table_mu_);
    auto it = by_folder_.find(folder);
    if (it == by_folder_.end()) return;
    const int wd = it->second;
    forget(wd, folder);
    // Other spellings of the same folder share the kernel's watch.
    if (!by_wd_.contains(wd)) ::inotify_rm_watch(fd_, wd);
  }

  void deliver_pending() override {
    std::vector<FileEvent> events;
    {
      std::lock_guard read_lock(read_mu_);
      alignas(inotify_event) char buffer[64 * 1024];
      for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;  // EAGAIN: nothing more queued
        std::lock_guard lock(table_mu_);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          translate(*e, events);
        }
      }
    }
    for (const auto& event : events) callback_(event);
  }

 private:
  // The caller holds table_mu_.
  void forget(int wd, const std::filesystem::path& folder) {
    by_folder_.erase(folder);
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    std::erase(it->second, folder);
    if (it->second.empty()) by_wd_.erase(it);
  }

  // The caller holds table_mu_.
  void translate(const inotify_event& e, std::vector<FileEvent>& out) {
    if (e.mask & IN_Q_OVERFLOW) {
      FileEvent overflow;
      overflow.overflow = true;
      out.push_back(std::move(overflow));
      return;
    }
    auto it = by_wd_.find(e.wd);
    if (it == by_wd_.end()) return;
    if (e.mask & IN_IGNORED) {
      // The kernel ended the watch (the folder went); a later watch_folder makes a new one.
      for (const auto& folder : it->second) by_folder_.erase(folder);
      by_wd_.erase(it);
      return;
    }
    const std::string_view name = e.len > 0 ? std::string_view(e.name) : std::string_view();
    for (const auto& folder : it->second)
      out.push_back(FileEvent{.kind = kind_of(e.mask),
                              .folder = folder,
                              .paths = {name.empty() ? folder : folder / std::filesystem::path(name)}});
  }

  void run() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[1].revents & POLLIN)) return;
      if (fds[0].revents & POLLIN) deliver_pending();
    }
  }

  const int fd_;
  const int wake_fd_;
  const Callback callback_;
  std::mutex read_mu_;   // one reader of the descriptor at a time
  std::mutex table_mu_;  // the two maps below
  std::unordered_map<int, std::vector<std::filesystem::path>> by_wd_;
  std::map<std::filesystem::path, int> by_folder_;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<FileWatcher>, std::string> make_inotify_watcher(
    FileWatcher::Callback callback) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(errno_text(error));
  }
  try {
    return std::make_unique<InotifyWatcher>(fd, wake, std::move(callback));
  } catch (const std::system_error& e) {  // the thread could not be started
    ::close(fd);
    ::close(wake);
    return std::unexpected(std::string("failed to spawn thread: ") + e.what());
  }
}

std::expected<void, std::string> RecordingFileWatcher::watch_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mu_);
  if (auto it = refused_.find(folder); it != refused_.end()) return std::unexpected(it->second);
  if (std::find(watched_.begin(), watched_.end(), folder) == watched_.end()) watched_.push_back(folder);
  return {};
}

void RecordingFileWatcher::unwatch_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mu_);
  std::erase(watched_, folder);
}

void RecordingFileWatcher::refuse(const std::filesystem::path& folder, std::string error) {
  std::lock_guard lock(mu_);
  refused_[folder] = std::move(error);
}

std::vector<std::filesystem::path> RecordingFileWatcher::watched() const {
  std::lock_guard lock(mu_);
  return watched_;
}

}  // namespace corvane::platform
