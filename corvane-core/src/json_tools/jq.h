#pragma once
// jq filters run in a worker program of our own (corvane-jq-worker, linked to libjq 1.6), one
// process per run: started by argv with an environment holding only C library allocator settings
// (cleared before the filter runs, so filters see none), limited in memory and CPU, fed the
// document and filter through a pipe, and killed when the caller's wait ends. libjq cannot be
// interrupted, so only a process boundary gives a real deadline and keeps an abort inside libjq
// away from the program.
//
// Outputs carry jq 1.6's numbers, which are doubles: 1.50 comes back as 1.5 and a 40-digit integer
// as 1.2345678901234568e+39. The other tools walk the document's own value and keep the text.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json_tools/error.h"
#include "json_tools/results.h"

namespace corvane::json_tools::jq {

struct JqLimits {
  std::size_t max_runs = 4;                      // live runs; one more is "busy"
  std::chrono::milliseconds wait{6000};          // the caller's wait, from the run's start
  std::chrono::milliseconds run_deadline{5000};  // checked by the worker at each output
  std::size_t max_outputs = 10'000;
  std::size_t max_rendered_bytes = 64ull << 20;  // outputs past this total are cut: "truncated"
  std::uint64_t memory_bytes = 2ull << 30;       // the worker's address space
  std::uint32_t cpu_seconds = 10;                // a backstop should the wait itself fail
};

// libjq 1.6's first load or compile message as "invalidQuery". Its messages give a line and, by the
// padding after the quoted line, a column, so the offset is exact wherever libjq names a place.
JsonToolsError load_error(std::string_view message, std::string_view filter);

class JqRunner {
 public:
  using Done = std::move_only_function<void(JsonToolsResult<QueryResult>)>;

  explicit JqRunner(std::filesystem::path worker, JqLimits limits = {});
  JqRunner(const JqRunner&) = delete;
  JqRunner& operator=(const JqRunner&) = delete;

  // One run on the calling thread: the document is checked first, then the filter; the worker is
  // killed once `limits.wait` has passed since `started`.
  JsonToolsResult<QueryResult> run_jq(std::string_view input, std::string_view filter,
                                      const FormatOptions& options,
                                      std::chrono::steady_clock::time_point started) const;

  // Takes a slot ("busy" when all are taken), starts a thread named "corvane-json-jq" that runs
  // run_jq and hands its result to `done`, and frees the slot as soon as the worker is gone, before
  // `done` is called. Returns the error instead when no run was started; `done` is then not called.
  std::optional<JsonToolsError> start(std::string input, std::string filter, FormatOptions options,
                                      Done done);

  std::size_t runs_in_flight() const { return in_flight_.load(); }
  const JqLimits& limits() const { return limits_; }

 private:
  std::filesystem::path worker_;
  JqLimits limits_;
  std::atomic<std::size_t> in_flight_{0};
};

// The process's runner: the worker program beside the running program.
JqRunner& default_runner();

}  // namespace corvane::json_tools::jq
