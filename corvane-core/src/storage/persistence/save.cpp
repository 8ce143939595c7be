// Saving state files, in the background or now.

#include "storage/persistence/save.h"

#include "storage/persistence/log.h"
#include "storage/persistence/path_writer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <variant>

namespace corvane::storage::persistence {

namespace {

// What one background save owns from the moment it is decided.
struct SaveJob {
  std::string label;
  fs::path path;
  std::move_only_function<Serialized()> serialize;
  std::shared_ptr<PathWriter> writer;
  std::uint64_t sequence = 0;
  std::promise<void> done;
  bool ran = false;

  SaveJob() = default;
  SaveJob(const SaveJob&) = delete;
  SaveJob& operator=(const SaveJob&) = delete;

  ~SaveJob() {
    // Dropped by the pool without running (it was stopped): the save is lost, so say so.
    if (!ran)
      logger()->error("Task panicked while saving {}: {}", label, "the save was cancelled before it ran");
  }

  void run() {
    ran = true;
    try {
      std::variant<CommitOutcome, std::string> result;
      if (auto text = serialize(); !text) {
        result = fmt::format("Failed to serialize {}: {}", label, text.error());
      } else if (auto committed = writer->commit(sequence, path, *text); !committed) {
        result = fmt::format("Failed to write {}: {}", label, committed.error().message());
      } else {
        result = *committed;
      }
      // The value and its text go before the outcome is told, as the save is then over.
      serialize = nullptr;
      if (const auto* error = std::get_if<std::string>(&result)) {
        logger()->error("{}", *error);
      } else if (std::get<CommitOutcome>(result) == CommitOutcome::Written) {
        logger()->info("Saved {} to disk", label);
      } else {
        logger()->info("Skipped stale {} write", label);
      }
    } catch (const std::exception& e) {
      logger()->error("Task panicked while saving {}: {}", label, e.what());
    } catch (...) {
      logger()->error("Task panicked while saving {}: {}", label, "unknown exception");
    }
    done.set_value();
  }
};

}  // namespace

namespace detail {

SaveTask save_async(fs::path path, std::move_only_function<Serialized()> serialize, std::string_view label,
                    base::BlockingPool& pool) {
  auto job = std::make_unique<SaveJob>();
  job->label = std::string(label);
  job->writer = path_writer(path);
  // Taken now, on the caller's thread: the order of the calls is the order of the saves.
  job->sequence = job->writer->take_sequence();
  job->path = std::move(path);
  job->serialize = std::move(serialize);
  SaveTask task(job->done.get_future().share());
  pool.post([job = std::move(job)]() mutable { job->run(); });
  return task;
}

std::expected<void, std::string> write_sync(const fs::path& path, const Serialized& text,
                                            std::string_view label) {
  if (!text) return std::unexpected(fmt::format("Failed to serialize {}: {}", label, text.error()));
  const auto writer = path_writer(path);
  const auto committed = writer->commit(writer->take_sequence(), path, *text);
  if (!committed)
    return std::unexpected(fmt::format("Failed to write {}: {}", label, committed.error().message()));
  if (*committed == CommitOutcome::Superseded) warn_superseded(label);
  return {};
}

}  // namespace detail

SaveTask save_json_async(fs::path path, nlohmann::json value, std::string_view label,
                         base::BlockingPool& pool) {
  return detail::save_async(
      std::move(path), [value = std::move(value)] { return to_pretty_json(value); }, label, pool);
}

std::expected<void, std::string> write_json_sync(const fs::path& path, const nlohmann::json& value,
                                                 std::string_view label) {
  return detail::write_sync(path, to_pretty_json(value), label);
}

}  // namespace corvane::storage::persistence
