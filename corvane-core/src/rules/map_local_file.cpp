// The local-file source of map local.

#include "rules/map_local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/run_blocking.h"
#include "base/unicode.h"
#include "rules/map_local_log.h"

namespace corvane::rules {
namespace {

std::string errno_text(int error) {
  return std::system_category().message(error);
}

FileTime file_time(const struct stat& st) {
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// One leading "+", then digits only, at most 65535; anything else reads as 200.
uint16_t status_of(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 200;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size() || value > 65535) return 200;
  return static_cast<uint16_t>(value);
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

ResponseContent plain_file(std::string bytes, std::string_view path) {
  ResponseContent out;
  const std::size_t length = bytes.size();
  out.body = http::SharedBytes(std::move(bytes));
  normalize_response_headers(out.headers, path, length);
  return out;
}

// The folder a file's watch sits on: its parent, "." for a bare relative name, the path itself
// when it has no parent.
std::filesystem::path folder_of(const std::string& path) {
  const std::filesystem::path p(path);
  if (!p.has_parent_path()) return p.has_filename() ? std::filesystem::path(".") : p;
  return p.parent_path();
}

}  // namespace

ResponseContent parse_local_response(std::string bytes, std::string_view path) {
  if (!base::is_valid_utf8(bytes)) return plain_file(std::move(bytes), path);
  const std::string_view text(bytes);
  std::size_t separator = text.find("\r\n\r\n");
  std::size_t skip = 4;
  if (separator == std::string_view::npos) {
    separator = text.find("\n\n");
    skip = 2;
  }
  if (separator == std::string_view::npos || separator == 0) return plain_file(std::move(bytes), path);
  const std::string_view head = text.substr(0, separator);
  const std::size_t line_end = head.find('\n');
  const std::string_view status_line = strip_cr(head.substr(0, line_end));
  const auto pieces = base::split_white_space(status_line);
  if (pieces.size() < 2 || !pieces[0].starts_with("HTTP/")) return plain_file(std::move(bytes), path);

  ResponseContent out;
  out.status = status_of(pieces[1]);
  bool more = line_end != std::string_view::npos;
  std::string_view rest = more ? head.substr(line_end + 1) : std::string_view();
  while (more) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    more = end != std::string_view::npos;
    if (more) rest = rest.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = base::trim_white_space(line.substr(0, colon));
    if (!name.empty()) out.headers.emplace_back(name, base::trim_white_space(line.substr(colon + 1)));
  }
  const std::string_view body = text.substr(separator + skip);
  normalize_response_headers(out.headers, path, body.size());
  out.body = http::SharedBytes(std::string(body));
  return out;
}

std::expected<FileBytes, std::string> read_regular_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO with no writer must not hold a pool thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // Taken before the read: a write during the read then leaves a time the next look-up sees as newer.
  FileBytes out{{}, file_time(st)};
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

LocalFileSource::LocalFileSource(bool live, MakeFileWatcher make_watcher)
    : live_(live), make_watcher_(std::move(make_watcher)) {
  if (!make_watcher_) make_watcher_ = platform::make_inotify_watcher;
}

LocalFileSource::~LocalFileSource() {
  // Ends the delivery thread while everything its callback touches is still there.
  watcher_ready_.store(nullptr);
  watcher_.reset();
}

boost::asio::awaitable<std::optional<ResponseContent>> LocalFileSource::read(std::string path) {
  auto self = shared_from_this();
  if (cache_.contains(path)) {
    auto looking = base::run_blocking(base::blocking_pool(), [self, path]() -> std::optional<FileTime> {
      // A change finished before this request reaches the cache before it is consulted.
      if (auto* watcher = self->watcher_ready_.load()) watcher->deliver_pending();
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return std::nullopt;
      return file_time(st);
    });
    const auto current = co_await std::move(looking);
    if (current) {
      auto entry = cache_.get(path);
      if (entry && entry->modified && *entry->modified >= *current) co_return std::move(entry->content);
    }
  }
  auto reading = base::run_blocking(base::blocking_pool(), [path] { return read_regular_file(path); });
  auto read = co_await std::move(reading);
  if (!read) {
    map_local_log().error("Failed to read local file {}: {}", path, read.error());
    co_return std::nullopt;
  }
  const FileTime modified = read->modified;
  ResponseContent content = parse_local_response(std::move(read->bytes), path);
  cache_.insert_or_assign(path, CachedFile{content, modified});
  co_return content;
}

void LocalFileSource::sync_watches(const std::vector<std::string>& live_paths,
                                   const std::vector<std::string>& requested) {
  if (!live_) return;
  std::vector<std::filesystem::path> unwatch;
  std::lock_guard lock(watch_mu_);
  // Paths no live rule reads any more leave; their folders go when empty.
  for (auto it = watched_.begin(); it != watched_.end();) {
    std::erase_if(it->second, [&](const std::string& p) {
      return std::find(live_paths.begin(), live_paths.end(), p) == live_paths.end();
    });
    if (it->second.empty()) {
      unwatch.push_back(it->first);
      it = watched_.erase(it);
    } else {
      ++it;
    }
  }
  if (watcher_)
    for (const auto& folder : unwatch) watcher_->unwatch_folder(folder);
  for (const auto& path : requested) {
    if (!watcher_) {
      auto made = make_watcher_([this](const platform::FileEvent& event) { on_event(event); });
      if (!made) {
        map_local_log().error("Failed to create file watcher: {}", made.error());
        continue;
      }
      watcher_ = std::move(*made);
      watcher_ready_.store(watcher_.get());
    }
    const auto folder = folder_of(path);
    // Asked again even when the folder is watched: a folder removed and made anew needs a new watch.
    if (auto watched = watcher_->watch_folder(folder); !watched) {
      map_local_log().error("Failed to watch file {}: {}", path, watched.error());
      continue;
    }
    auto& paths = watched_[folder];
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
    paths.push_back(path);
    map_local_log().info("Watching file: {}", path);
  }
}

std::map<std::filesystem::path, std::vector<std::string>> LocalFileSource::watched() const {
  std::lock_guard lock(watch_mu_);
  return watched_;
}

void LocalFileSource::drop(const std::string& path) {
  cache_.remove(path);
  map_local_log().info("File changed, cache invalidated: {}", path);
}

void LocalFileSource::on_event(const platform::FileEvent& event) {
  std::vector<std::string> stale;
  {
    std::lock_guard lock(watch_mu_);
    if (event.overflow) {
      // Events were lost: any watched file may have changed.
      for (const auto& [folder, paths] : watched_) stale.insert(stale.end(), paths.begin(), paths.end());
    } else if (auto it = watched_.find(event.folder); it != watched_.end()) {
      const bool any_change = event.kind == platform::FileEventKind::Create ||
                              event.kind == platform::FileEventKind::Modify ||
                              event.kind == platform::FileEventKind::Remove;
      for (const auto& path : it->second) {
        const std::filesystem::path watched(path);
        const bool names_it = std::any_of(event.paths.begin(), event.paths.end(), [&](const auto& p) {
          return p == watched ||
                 (watched.has_filename() && p.filename().native() == watched.filename().native());
        });
        if (any_change || names_it) stale.push_back(path);
      }
    }
  }
  for (const auto& path : stale) drop(path);
}

}  // namespace corvane::rules
