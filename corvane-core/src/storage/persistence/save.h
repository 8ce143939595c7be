#pragma once
// Saving state files, in the background or now. Both kinds take their write sequence from the path's
// writer when the save is decided, so whatever order they finish in, the file ends with the content
// of the newest save that landed.
//
// A background save owns a copy of its value, turns it into text and writes it on the blocking pool,
// and only logs the outcome under its label: "Saved {} to disk", "Skipped stale {} write", the error
// text, or "Task panicked while saving {}: {}". A save now returns its error text, and warns when it
// was superseded.

#include "base/blocking_pool.h"
#include "storage/persistence/json_text.h"

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::storage::persistence {

namespace fs = std::filesystem;

// The handle of a background save. Dropping it detaches the save; nothing needs it but a test that
// waits for the outcome.
class SaveTask {
 public:
  explicit SaveTask(std::shared_future<void> done) : done_(std::move(done)) {}
  // Returns once the save has logged its outcome (or was dropped unrun).
  void wait() const { done_.wait(); }

 private:
  std::shared_future<void> done_;
};

namespace detail {
SaveTask save_async(fs::path path, std::move_only_function<Serialized()> serialize, std::string_view label,
                    base::BlockingPool& pool);
std::expected<void, std::string> write_sync(const fs::path& path, const Serialized& text,
                                            std::string_view label);
}  // namespace detail

// `write` turns the value into its file text: const T& -> Serialized. It runs on the blocking pool.
template <class T, class Writer>
requires std::is_invocable_r_v<Serialized, Writer&, const T&> SaveTask
save_json_async(fs::path path, T value, std::string_view label, Writer write,
                base::BlockingPool& pool = base::blocking_pool()) {
  return detail::save_async(
      std::move(path),
      [value = std::move(value), write = std::move(write)]() mutable { return write(value); }, label, pool);
}

// A value tree, written pretty with a two-space indent.
SaveTask save_json_async(fs::path path, nlohmann::json value, std::string_view label,
                         base::BlockingPool& pool = base::blocking_pool());

// Returns "Failed to serialize {label}: {}" or "Failed to write {label}: {}"; a superseded save is
// success. The text is made before the sequence is taken, so a save decided meanwhile counts as older.
template <class T, class Writer>
requires std::is_invocable_r_v<Serialized, Writer&, const T&> std::expected<void, std::string>
write_json_sync(const fs::path& path, const T& value, std::string_view label, Writer&& write) {
  return detail::write_sync(path, write(value), label);
}

std::expected<void, std::string> write_json_sync(const fs::path& path, const nlohmann::json& value,
                                                 std::string_view label);

}  // namespace corvane::storage::persistence
