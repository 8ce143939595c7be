#pragma once
// HAR 1.2 export: one captured exchange becomes one HAR entry, and entries stream into a file that
// only appears at its target once it is complete. The file is written under a hidden name beside the
// target, through an 8 KiB buffer, flushed to storage and then renamed over the target; a writer
// dropped before that removes its staging file, so a failed or abandoned export leaves nothing.
//
// Memory stays bounded by one page of stored entries (itself bounded by its bodies) and one entry's
// JSON, however large the session. A page with few body bytes is turned into text by several pool
// threads while the next page is read; only such a page is held as text, beside the next one. Every
// file operation runs on the blocking pool, through the persistence layer's FileOps, so tests can fail
// any single step.
//
// (`export` is a keyword, hence the trailing underscore.)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "har/model.h"
#include "models/exchange.h"
#include "storage/session_entry.h"
#include "storage/sqlite/sqlite.h"

namespace corvane::base {
class BlockingPool;
}

namespace corvane::har::export_ {

namespace fs = std::filesystem;

inline constexpr std::string_view kCreatorName = "Corvane";
inline constexpr std::size_t kOutputBufferBytes = 8192;
// Stored entries are read this many at a time, in sequence order...
inline constexpr uint64_t kPageEntries = 200;
// ...and a page ends early once its bodies pass this many bytes.
inline constexpr uint64_t kPageBodyBudgetBytes = 32ull * 1024 * 1024;

inline constexpr std::string_view kStreamedBodyComment =
    "Body was streamed through Corvane without being stored.";
inline constexpr std::string_view kCutBodyComment =
    "Body cut short: Corvane's memory for captured bodies was spent, so only its first bytes were stored.";
inline constexpr std::string_view kRemovedBodyComment =
    "Body removed: Corvane could not check it for credentials when sanitizing.";

struct EncodedBody {
  std::optional<std::string> text;
  std::optional<std::string> encoding;
  std::optional<std::string> comment;
  friend bool operator==(const EncodedBody&, const EncodedBody&) = default;
};

// The entry of one exchange, sanitised (credentials masked or removed, cookies and the client name
// dropped) when asked. Never fails: input it cannot use falls back to the HAR form of "unknown".
model::HarEntry entry_from_details(const models::RequestDetails& details, bool sanitize);

// A body as HAR text: UTF-8 as it is, other bytes as Base64. Sanitising redacts it, or removes it
// with a comment where it cannot be checked.
EncodedBody encode_body(std::span<const uint8_t> body, std::optional<std::string_view> content_type,
                        bool sanitize);

model::HarCookie plain_cookie(std::string name, std::string value);

// Appends "," and the entry's JSON, with each ill-formed UTF-8 sequence as U+FFFD.
void append_entry_json(std::string& out, const model::HarEntry& entry);

// In the target's folder: ".", the target's file name ("export.har" when it has none), ".", a fresh
// UUID and ".tmp". The name is shortened at a character boundary so the whole fits NAME_MAX.
fs::path staging_path(const fs::path& target);

// One export's file. Blocking: run it on the blocking pool. Movable, so an export can hand it to a
// pool job and take it back; whoever holds it last while it is uncommitted removes the staging file.
class HarFileWriter {
 public:
  // Creates the staging file (exclusively, never following a link; mode 0666 before the umask) and
  // writes the log's text up to the opening of "entries". The comment, when given, is the log's.
  static std::expected<HarFileWriter, std::error_code> create(const fs::path& target,
                                                              std::optional<std::string_view> comment);

  HarFileWriter(HarFileWriter&&) noexcept;
  HarFileWriter& operator=(HarFileWriter&&) noexcept;
  ~HarFileWriter();

  // The entry's JSON, after a comma unless it is the first. Text that is not UTF-8 (a header can carry
  // any byte) is written with each ill-formed sequence as U+FFFD, so the file is always valid JSON.
  std::expected<void, std::error_code> write(const model::HarEntry& entry);
  // One entry as append_entry_json gave it, so that entries can be turned into text elsewhere.
  std::expected<void, std::error_code> write_json(std::string_view entry_json);
  // Closes the log, flushes the buffer and the file to storage, renames the file over the target and
  // flushes the folder. Returns the number of entries written. A failure before the rename leaves the
  // target as it was; the writer then still removes its staging file when dropped.
  std::expected<uint64_t, std::error_code> commit();

  uint64_t entries_written() const;
  const fs::path& staging() const;

 private:
  struct State;
  explicit HarFileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Why an export failed: a file operation, or reading the stored entries.
using ExportFailure = std::variant<std::error_code, storage::sqlite::Error>;

// The next at most `limit` stored entries after `after_sequence`, in sequence order, with bodies.
using EntryPageReader =
    std::function<boost::asio::awaitable<storage::sqlite::Result<std::vector<storage::StoredEntry>>>(
        uint64_t after_sequence, uint64_t limit)>;

// Reads pages of up to 200 entries, each after the last sequence of the one before, until a page comes
// back empty, and writes every entry. Returns the number of entries written.
boost::asio::awaitable<std::expected<uint64_t, ExportFailure>> export_entry_pages(
    base::BlockingPool& pool, EntryPageReader read_page, fs::path target, std::optional<std::string> comment,
    bool sanitize);

// Where the exchanges of a picked export come from.
struct ExchangeSource {
  // The capture sequence of a stored exchange, read in place; none when the id is not stored.
  std::function<std::optional<uint64_t>(std::string_view id)> capture_sequence;
  // A full copy with bodies (may read files: called on the blocking pool); none once it is gone.
  std::function<std::optional<models::RequestDetails>(std::string_view id)> copy;
};

// Writes the stored exchanges among `ids` oldest capture first (ids given twice, twice), copying one
// at a time. Ids that are not stored, or no longer by the time they are copied, are skipped.
boost::asio::awaitable<std::expected<uint64_t, std::error_code>> export_exchanges(
    base::BlockingPool& pool, ExchangeSource source, std::vector<std::string> ids, fs::path target,
    bool sanitize);

}  // namespace corvane::har::export_
