#pragma once
// Change notifications for folders: one watcher holds any number of folder watches (each without
// its subfolders) and hands every event to one callback. On Linux it is one inotify descriptor with
// a delivery thread of its own; the recording fake delivers what a test tells it to, on the test's
// thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::platform {

enum class FileEventKind { Access, Create, Modify, Remove, Other, Unspecified };

struct FileEvent {
  FileEventKind kind = FileEventKind::Unspecified;
  // The watched folder, as it was given to watch_folder (each spelling of one folder gets its own
  // event), and the paths the event concerns inside it.
  std::filesystem::path folder;
  std::vector<std::filesystem::path> paths;
  // The operating system dropped events: anything in any folder may have changed. `folder` and
  // `paths` are empty.
  bool overflow = false;
};

class FileWatcher {
 public:
  // Runs on the watcher's own thread, or on the thread of deliver_pending; never with a lock of the
  // watcher held, so it may call back into the watcher.
  using Callback = std::function<void(const FileEvent&)>;

  virtual ~FileWatcher() = default;
  // Watches the folder without its subfolders. A folder already watched keeps its one watch (and
  // gets it back if the folder was removed and made again meanwhile).
  virtual std::expected<void, std::string> watch_folder(const std::filesystem::path& folder) = 0;
  // Ends the folder's watch; a folder not watched is no error.
  virtual void unwatch_folder(const std::filesystem::path& folder) = 0;
  // Delivers, on the calling thread, the events the operating system has queued so far, so a
  // change finished before the call is never missed by what follows it.
  virtual void deliver_pending() = 0;
};

// inotify: the descriptor and its delivery thread are made here; dropping the watcher stops the
// thread and closes the descriptor.
std::expected<std::unique_ptr<FileWatcher>, std::string> make_inotify_watcher(FileWatcher::Callback callback);

// For tests: records the folders watched, refuses those it is told to, and delivers events on the
// caller's thread.
class RecordingFileWatcher final : public FileWatcher {
 public:
  explicit RecordingFileWatcher(Callback callback) : callback_(std::move(callback)) {}

  std::expected<void, std::string> watch_folder(const std::filesystem::path& folder) override;
  void unwatch_folder(const std::filesystem::path& folder) override;
  void deliver_pending() override {}

  void refuse(const std::filesystem::path& folder, std::string error);
  void deliver(const FileEvent& event) const { callback_(event); }
  std::vector<std::filesystem::path> watched() const;

 private:
  Callback callback_;
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> watched_;
  std::map<std::filesystem::path, std::string> refused_;
};

}  // namespace corvane::platform
