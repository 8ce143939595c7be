// The local-file source of map local.

#include "rules/map_local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/limits.h"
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

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size), file_time(st)};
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

// The pieces of a status line, when it is one: at least two, the first beginning with "HTTP/".
std::optional<std::vector<std::string_view>> status_line_pieces(std::string_view line) {
  auto pieces = base::split_white_space(strip_cr(line));
  if (pieces.size() < 2 || !pieces[0].starts_with("HTTP/")) return std::nullopt;
  return pieces;
}

// A raw response's status and header lines from its head (the text before the blank line); none
// when its first line is no status line. The framing is left to the caller.
std::optional<ResponseContent> parse_head(std::string_view head) {
  const std::size_t line_end = head.find('\n');
  const auto pieces = status_line_pieces(head.substr(0, line_end));
  if (!pieces) return std::nullopt;
  ResponseContent out;
  out.status = status_of((*pieces)[1]);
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
  return out;
}

// The blank line that ends a head: the first "\r\n\r\n" anywhere, else the first "\n\n".
struct Separator {
  std::size_t at = 0;
  std::size_t length = 0;
};
std::optional<Separator> find_separator(std::string_view text) {
  if (const std::size_t at = text.find("\r\n\r\n"); at != std::string_view::npos) return Separator{at, 4};
  if (const std::size_t at = text.find("\n\n"); at != std::string_view::npos) return Separator{at, 2};
  return std::nullopt;
}

ResponseContent plain_headers(std::string_view path, uint64_t length) {
  ResponseContent out;
  normalize_response_headers(out.headers, path, length);
  return out;
}

ResponseContent plain_file(std::string bytes, std::string_view path) {
  ResponseContent out = plain_headers(path, bytes.size());
  out.body = http::SharedBytes(std::move(bytes));
  return out;
}

// Reads up to `n` bytes at `at`; fewer only at the end of the file.
std::expected<std::size_t, std::string> read_at(int fd, char* into, std::size_t n, uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, into + got, n - got, static_cast<off_t>(at + got));
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Where the text may be cut without splitting a UTF-8 sequence: before a last sequence that is
// still short of its bytes, else at its end. Invalid bytes are left for the check to find.
std::size_t utf8_complete_end(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
    const auto byte = static_cast<uint8_t>(text[n - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return needed > back ? n - back : n;
  }
  return n;
}

// One pass over a file too large to hold: whether it is UTF-8 throughout (stopping at the first
// fault) and where its first "\r\n\r\n" begins.
struct FileScan {
  bool utf8 = true;
  std::optional<uint64_t> crlf_blank_line;
};
std::expected<FileScan, std::string> scan_file(const OpenLocalFile& file) {
  constexpr std::size_t kPieceBytes = 1 << 20;
  constexpr std::size_t kCarried = 3;  // a "\r\n\r\n" or a UTF-8 sequence may span two pieces
  std::string buffer(kPieceBytes + kCarried, '\0');
  FileScan out;
  std::size_t kept = 0;       // bytes at the front, the end of the previous piece
  std::size_t unchecked = 0;  // the last of them, a UTF-8 sequence the previous piece cut
  uint64_t at = 0;            // the file offset of buffer[kept]
  while (at < file.stamp.size) {
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(kPieceBytes, file.stamp.size - at));
    auto got = read_at(file.fd, buffer.data() + kept, n, at);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    const std::string_view view(buffer.data(), kept + *got);
    if (!out.crlf_blank_line)
      if (const std::size_t found = view.find("\r\n\r\n"); found != std::string_view::npos)
        out.crlf_blank_line = at - kept + found;
    const std::size_t from = kept - unchecked;
    const std::size_t upto = std::max(from, utf8_complete_end(view));
    if (!base::is_valid_utf8(view.substr(from, upto - from))) {
      out.utf8 = false;
      return out;
    }
    unchecked = view.size() - upto;
    kept = std::min(view.size(), kCarried);
    std::memmove(buffer.data(), view.data() + view.size() - kept, kept);
    at += *got;
  }
  if (unchecked > 0) out.utf8 = false;  // the file ends inside a sequence
  return out;
}

// The status, headers and body offset of a file too large to hold, when it is a raw response as
// parse_local_response would take it, with a head of at most kMapLocalLimits.raw_head_bytes;
// `prefix` is the file's first bytes, up to that limit and a blank line. Deciding reads the whole
// file once, but only when its first line is a status line.
using RawHead = std::pair<ResponseContent, uint64_t>;
std::expected<std::optional<RawHead>, std::string> raw_head_of(const OpenLocalFile& file,
                                                               std::string_view prefix) {
  const std::size_t head_limit = base::kMapLocalLimits.raw_head_bytes;
  const std::size_t line_end = prefix.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view first_line = prefix.substr(0, line_end);
  if (!base::is_valid_utf8(first_line) || !status_line_pieces(first_line)) return std::nullopt;
  auto scan = scan_file(file);
  if (!scan) return std::unexpected(scan.error());
  if (!scan->utf8) return std::nullopt;
  Separator separator{0, 4};
  if (scan->crlf_blank_line) {
    separator.at = static_cast<std::size_t>(std::min<uint64_t>(*scan->crlf_blank_line, head_limit + 1));
  } else {
    const std::size_t lf = prefix.find("\n\n");
    if (lf == std::string_view::npos) return std::nullopt;
    separator = {lf, 2};
  }
  if (separator.at == 0 || separator.at > head_limit) return std::nullopt;
  auto head = parse_head(prefix.substr(0, separator.at));
  if (!head) return std::nullopt;
  return RawHead{std::move(*head), separator.at + separator.length};
}

// The answer of a file too large to hold, its body left in the file.
std::expected<ResponseContent, std::string> streamed_response(
    const std::shared_ptr<const OpenLocalFile>& file) {
  const uint64_t size = file->stamp.size;
  std::string prefix(
      static_cast<std::size_t>(std::min<uint64_t>(size, base::kMapLocalLimits.raw_head_bytes + 4)), '\0');
  auto got = read_at(file->fd, prefix.data(), prefix.size(), 0);
  if (!got) return std::unexpected(got.error());
  prefix.resize(*got);
  auto raw = raw_head_of(*file, prefix);
  if (!raw) return std::unexpected(raw.error());
  ResponseContent out;
  uint64_t offset = 0;
  if (*raw) {
    out = std::move((*raw)->first);
    offset = std::min((*raw)->second, size);
    normalize_response_headers(out.headers, file->path, size - offset);
  } else {
    out = plain_headers(file->path, size);
  }
  out.file_body = FileBodyRange{file, offset, size - offset};
  return out;
}

// One piece of a streamed body, read at `at`; an error when the file is no longer the one opened.
std::expected<std::string, std::string> read_piece(const OpenLocalFile& file, uint64_t at, std::size_t n) {
  std::string piece(n, '\0');
  auto got = read_at(file.fd, piece.data(), n, at);
  if (!got) return std::unexpected(got.error());
  if (*got < n) return std::unexpected(std::string("the file was cut short while it was sent"));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(errno_text(errno));
  if (stamp_of(st) != file.stamp) return std::unexpected(std::string("the file changed while it was sent"));
  return piece;
}

class FileRangeBody final : public http::BodyStream {
 public:
  explicit FileRangeBody(FileBodyRange range)
      : range_(std::move(range)), next_(range_.offset), remaining_(range_.length) {}

  boost::asio::awaitable<http::BodyResult> next_frame() override {
    if (failed_) co_return std::unexpected(*failed_);
    if (remaining_ == 0) co_return std::optional<http::BodyFrame>();
    const auto n =
        static_cast<std::size_t>(std::min<uint64_t>(remaining_, base::kMapLocalLimits.read_chunk_bytes));
    auto reading = base::run_blocking(
        base::blocking_pool(), [file = range_.file, at = next_, n] { return read_piece(*file, at, n); });
    auto piece = co_await std::move(reading);
    if (!piece) {
      map_local_log().error("Failed to send local file {}: {}", range_.file->path, piece.error());
      failed_ = http::TransportError::of(http::TransportError::Kind::Incomplete, piece.error());
      co_return std::unexpected(*failed_);
    }
    next_ += n;
    remaining_ -= n;
    co_return std::optional<http::BodyFrame>(http::BodyFrame::owned(std::move(*piece)));
  }
  bool is_end_stream() const override { return remaining_ == 0; }
  std::optional<std::uint64_t> exact_size() const override { return remaining_; }

 private:
  FileBodyRange range_;
  uint64_t next_;
  uint64_t remaining_;
  std::optional<http::TransportError> failed_;
};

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
  const auto separator = find_separator(text);
  if (!separator || separator->at == 0) return plain_file(std::move(bytes), path);
  auto out = parse_head(text.substr(0, separator->at));
  if (!out) return plain_file(std::move(bytes), path);
  const std::string_view body = text.substr(separator->at + separator->length);
  normalize_response_headers(out->headers, path, body.size());
  out->body = http::SharedBytes(std::string(body));
  return std::move(*out);
}

OpenLocalFile::~OpenLocalFile() {
  ::close(fd);
}

std::expected<std::shared_ptr<const OpenLocalFile>, std::string> open_regular_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO with no writer must not hold a pool thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(errno_text(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  return std::make_shared<const OpenLocalFile>(fd, path, stamp_of(st));
}

std::expected<ResponseContent, std::string> read_local_response(std::shared_ptr<const OpenLocalFile> file) {
  const uint64_t size = file->stamp.size;
  if (size > base::kMapLocalLimits.cached_file_bytes) return streamed_response(file);
  // The size taken at the open: a file that grows meanwhile gives what it had then, one cut gives
  // what is left.
  std::string bytes(static_cast<std::size_t>(size), '\0');
  auto got = read_at(file->fd, bytes.data(), bytes.size(), 0);
  if (!got) return std::unexpected(got.error());
  bytes.resize(*got);
  return parse_local_response(std::move(bytes), file->path);
}

http::ProxyBody file_range_body(FileBodyRange range) {
  return std::make_unique<FileRangeBody>(std::move(range));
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
  // A job that throws would never answer, and the exchange would wait for ever.
  auto loading = base::run_blocking(base::blocking_pool(),
                                    [self, path]() -> std::expected<ResponseContent, std::string> {
                                      try {
                                        return self->load(path);
                                      } catch (...) {
                                        return std::unexpected(std::string("background task failed"));
                                      }
                                    });
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    map_local_log().error("Failed to read local file {}: {}", path, loaded.error());
    co_return std::nullopt;
  }
  co_return std::move(*loaded);
}

std::expected<ResponseContent, std::string> LocalFileSource::load(const std::string& path) {
  // A change finished before this request reaches the cache before it is consulted.
  if (cache_.contains(path))
    if (auto* watcher = watcher_ready_.load()) watcher->deliver_pending();
  const std::optional<CachedFile> entry = cache_.get(path);
  auto opened = open_regular_file(path);
  if (!opened) {
    // A whole answer stays good while the file's time says so, though the file cannot be opened.
    struct stat st {};
    if (entry && !entry->streamed && entry->modified && ::stat(path.c_str(), &st) == 0 &&
        *entry->modified >= file_time(st))
      return entry->content;
    return std::unexpected(opened.error());
  }
  const auto& file = *opened;
  if (entry && entry->streamed && entry->streamed->stamp == file->stamp) {
    ResponseContent content = entry->content;
    const uint64_t offset = entry->streamed->offset;
    content.file_body = FileBodyRange{file, offset, file->stamp.size - offset};
    return content;
  }
  if (entry && !entry->streamed && entry->modified && *entry->modified >= file->stamp.modified)
    return entry->content;
  auto content = read_local_response(file);
  if (!content) return std::unexpected(content.error());
  // The time is the one taken before the read: a write during the read then leaves a time the next
  // look-up sees as newer.
  CachedFile fresh{*content, file->stamp.modified, std::nullopt};
  if (fresh.content.file_body) {
    fresh.streamed = CachedFile::Streamed{file->stamp, fresh.content.file_body->offset};
    fresh.content.file_body.reset();
  }
  remember(path, std::move(fresh));
  return content;
}

void LocalFileSource::remember(const std::string& path, CachedFile entry) {
  const uint64_t bytes = entry.held_bytes();
  if (bytes > 0) {
    const uint64_t before = cached_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    if (before + bytes > base::kMapLocalLimits.cache_bytes) {
      cached_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
      // No room: served from its own read. An older entry of the path goes too, as it is stale.
      forget(cache_.remove(path));
      return;
    }
  }
  forget(cache_.insert_or_assign(path, std::move(entry)));
}

void LocalFileSource::clear() {
  uint64_t freed = 0;
  cache_.erase_if([&](const std::string&, const CachedFile& entry) {
    freed += entry.held_bytes();
    return true;
  });
  cached_bytes_.fetch_sub(freed, std::memory_order_relaxed);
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
  forget(cache_.remove(path));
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
