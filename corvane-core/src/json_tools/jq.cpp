// Jq filters run in a worker program of our own (corvane-jq-worker, linked to libjq 1.6), one process per
// run.

#include "json_tools/jq.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "json_tools/document.h"
#include "json_tools/jq_protocol.h"
#include "platform/bridge_location.h"
#include "platform/owned_fd.h"

namespace corvane::json_tools::jq {
namespace {

namespace proto = jq_protocol;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWorkerName = "corvane-jq-worker";
constexpr std::size_t kStderrKeep = 4096;
constexpr int kPipeBytes = 1 << 20;

using platform::OwnedFd;

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

struct Child {
  pid_t pid = -1;
  OwnedFd in;   // the worker's standard input
  OwnedFd out;  // its standard output
  OwnedFd err;  // its standard error
};

std::optional<Child> spawn_worker(const std::filesystem::path& worker, const std::vector<std::string>& args) {
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  if (!in || !out || !err) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The worker starts with no signal blocked and every signal at its default, whatever this
  // thread has set.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  std::string program = worker.string();
  argv.push_back(program.data());
  std::vector<std::string> owned = args;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The only variable is read by the C library as the worker starts, and the worker clears it
  // before jq runs: huge pages and a large heap step make libjq's many small allocations of a
  // 16 MiB document fault in a fraction of the pages.
  char tunables[] = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.top_pad=67108864";
  char* envp[] = {tunables, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  for (int fd : {in->write.get(), out->read.get(), err->read.get()})
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Megabytes go each way; a larger pipe takes them in fewer wake-ups (best effort: the system's
  // per-user pipe allowance may refuse).
  for (int fd : {in->write.get(), out->read.get()}) fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
  return Child{pid, std::move(in->write), std::move(out->read), std::move(err->read)};
}

// What came back from one worker.
struct Exchange {
  std::vector<std::string> outputs;  // compact JSON texts
  std::optional<proto::Tag> closing;
  std::string closing_payload;
  bool timed_out = false;       // the wait ended first
  bool capped = false;          // this side stopped taking outputs
  bool protocol_error = false;  // the worker wrote something that is no frame
  std::string stderr_head;
  int status = 0;  // from waitpid
  bool reaped = false;
};

class Session {
 public:
  Session(Child child, const JqLimits& limits, Clock::time_point deadline)
      : child_(std::move(child)), limits_(limits), deadline_(deadline) {}

  Exchange run(std::vector<std::string_view> request) {
    request_ = std::move(request);
    // Writing to a worker that died must fail with EPIPE here, not raise SIGPIPE in the program.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    pump();
    finish();
    return std::move(ex_);
  }

 private:
  void pump() {
    bool out_open = true;
    bool err_open = true;
    while (out_open && !ex_.closing && !ex_.capped && !ex_.protocol_error) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ex_.timed_out = true;
        return;
      }
      std::array<pollfd, 3> fds{};
      std::size_t n = 0;
      const int in_index = child_.in.get() >= 0 ? static_cast<int>(n) : -1;
      if (in_index >= 0) fds[n++] = pollfd{child_.in.get(), POLLOUT, 0};
      const auto out_index = n;
      fds[n++] = pollfd{child_.out.get(), POLLIN, 0};
      const int err_index = err_open ? static_cast<int>(n) : -1;
      if (err_open) fds[n++] = pollfd{child_.err.get(), POLLIN, 0};
      const int timeout = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1000));
      const int ready = poll(fds.data(), n, timeout);
      if (ready < 0 && errno != EINTR) {
        ex_.protocol_error = true;
        return;
      }
      if (ready <= 0) continue;
      if (in_index >= 0 && fds[static_cast<std::size_t>(in_index)].revents != 0) write_request();
      if (err_index >= 0 && fds[static_cast<std::size_t>(err_index)].revents != 0) err_open = drain_stderr();
      if (fds[out_index].revents != 0) out_open = read_frames();
    }
  }

  void write_request() {
    while (next_piece_ < request_.size()) {
      std::string_view& piece = request_[next_piece_];
      if (piece.empty()) {
        ++next_piece_;
        continue;
      }
      const ssize_t w = write(child_.in.get(), piece.data(), piece.size());
      if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        break;  // the worker is gone; its answer, or its absence, tells why
      }
      piece.remove_prefix(static_cast<std::size_t>(w));
    }
    child_.in.reset();
  }

  bool drain_stderr() {
    char buf[4096];
    for (;;) {
      const ssize_t r = read(child_.err.get(), buf, sizeof buf);
      if (r > 0) {
        const auto keep = std::min<std::size_t>(static_cast<std::size_t>(r),
                                                kStderrKeep - std::min(kStderrKeep, ex_.stderr_head.size()));
        ex_.stderr_head.append(buf, keep);
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      return false;
    }
  }

  // False once the worker closed its output.
  bool read_frames() {
    char buf[65536];
    for (;;) {
      const ssize_t r = read(child_.out.get(), buf, sizeof buf);
      if (r > 0) {
        pending_.append(buf, static_cast<std::size_t>(r));
        parse_frames();
        if (ex_.closing || ex_.capped || ex_.protocol_error) return true;
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      return false;
    }
  }

  void parse_frames() {
    while (pending_.size() - consumed_ >= proto::kHeaderBytes) {
      const char* head = pending_.data() + consumed_;
      const auto tag = static_cast<proto::Tag>(head[0]);
      const std::uint64_t length = proto::read_u64(head + 1);
      if (length > limits_.max_rendered_bytes + proto::kHeaderBytes + (1u << 20)) {
        ex_.protocol_error = true;
        return;
      }
      if (pending_.size() - consumed_ - proto::kHeaderBytes < length) {
        // Room for the whole frame at once, not a chain of doublings of a large output.
        pending_.reserve(consumed_ + proto::kHeaderBytes + static_cast<std::size_t>(length));
        break;
      }
      std::string payload(head + proto::kHeaderBytes, static_cast<std::size_t>(length));
      consumed_ += proto::kHeaderBytes + static_cast<std::size_t>(length);
      if (tag == proto::kOutput) {
        output_bytes_ += payload.size();
        if (ex_.outputs.size() == limits_.max_outputs || output_bytes_ > limits_.max_rendered_bytes) {
          ex_.capped = true;
          return;
        }
        ex_.outputs.push_back(std::move(payload));
      } else {
        ex_.closing = tag;
        ex_.closing_payload = std::move(payload);
        return;
      }
    }
    if (consumed_ > (1u << 20)) {
      pending_.erase(0, consumed_);
      consumed_ = 0;
    }
  }

  // Reaps the worker. One that answered, ran out of time or broke the protocol is killed at once,
  // so its slot frees now; one that closed its output without a word is given until the deadline
  // to exit, so its status tells what happened.
  void finish() {
    child_.in.reset();
    if (ex_.closing || ex_.capped || ex_.timed_out || ex_.protocol_error) kill(child_.pid, SIGKILL);
    for (;;) {
      const pid_t r = waitpid(child_.pid, &ex_.status, WNOHANG);
      if (r == child_.pid) {
        ex_.reaped = true;
        break;
      }
      if (r < 0 && errno != EINTR) break;
      if (Clock::now() >= deadline_) {
        ex_.timed_out = !ex_.closing;
        kill(child_.pid, SIGKILL);
        while (waitpid(child_.pid, &ex_.status, 0) < 0 && errno == EINTR) {
        }
        ex_.reaped = true;
        break;
      }
      // Collect what the worker wrote to standard error before it ended.
      if (child_.err.get() >= 0 && !drain_stderr()) child_.err.reset();
      pollfd none{-1, 0, 0};
      poll(&none, 0, 2);
    }
    if (child_.err.get() >= 0) drain_stderr();
  }

  Child child_;
  const JqLimits& limits_;
  Clock::time_point deadline_;
  std::vector<std::string_view> request_;
  std::size_t next_piece_ = 0;
  std::string pending_;
  std::size_t consumed_ = 0;
  std::size_t output_bytes_ = 0;
  Exchange ex_;
};

std::vector<std::string> worker_args(const JqLimits& limits, const FormatOptions& options) {
  std::vector<std::string> args = {
      fmt::format("{}{}", proto::kArgDeadlineMs, limits.run_deadline.count()),
      fmt::format("{}{}", proto::kArgMaxOutputs, limits.max_outputs),
      fmt::format("{}{}", proto::kArgMaxBytes, limits.max_rendered_bytes),
      fmt::format("{}{}", proto::kArgMemoryBytes, limits.memory_bytes),
      fmt::format("{}{}", proto::kArgCpuSeconds, limits.cpu_seconds),
  };
  if (options.sort_keys) args.emplace_back(proto::kArgSortKeys);
  // The worker lays its outputs out as render() lays out a value, so they arrive ready to show.
  if (const auto unit = document::indent_unit(options)) {
    args.push_back(fmt::format("{}{}", proto::kArgIndent, unit->count));
    if (unit->character == '\t') args.emplace_back(proto::kArgIndentTabs);
  }
  return args;
}

JsonToolsResult<std::vector<std::string>> outcome(Exchange& ex, std::string_view filter,
                                                  const JqLimits& limits, bool& truncated) {
  truncated = false;
  if (ex.capped) {
    truncated = true;
    return std::move(ex.outputs);
  }
  if (ex.timed_out) return std::unexpected(JsonToolsError::timed_out());
  if (ex.closing) {
    switch (*ex.closing) {
      case proto::kDone:
        return std::move(ex.outputs);
      case proto::kTruncated:
        truncated = true;
        return std::move(ex.outputs);
      case proto::kTimedOut:
        return std::unexpected(JsonToolsError::timed_out());
      case proto::kRuntimeError:
        return std::unexpected(JsonToolsError::query_failed(base::to_utf8_lossy(ex.closing_payload)));
      case proto::kLoadError:
        return std::unexpected(load_error(ex.closing_payload, filter));
      case proto::kInputError:
        return std::unexpected(JsonToolsError::invalid_input(base::to_utf8_lossy(ex.closing_payload), 1, 1));
      case proto::kHalted: {
        if (ex.closing_payload.size() < 8) break;
        const auto code = static_cast<std::int64_t>(proto::read_u64(ex.closing_payload.data()));
        const std::string message = base::to_utf8_lossy(std::string_view(ex.closing_payload).substr(8));
        // `halt` ends the run as if the filter had ended; `halt_error` reports its message.
        if (code == 0 && message.empty()) return std::move(ex.outputs);
        if (!message.empty()) return std::unexpected(JsonToolsError::query_failed(message));
        return std::unexpected(
            JsonToolsError::query_failed(fmt::format("the filter halted with exit code {}", code)));
      }
      default:
        break;
    }
  }
  if (ex.stderr_head.find("cannot allocate memory") != std::string::npos) {
    return std::unexpected(JsonToolsError::query_failed(
        fmt::format("the query ran out of memory (its limit is {} MiB)", limits.memory_bytes >> 20)));
  }
  if (ex.reaped && WIFSIGNALED(ex.status) && WTERMSIG(ex.status) == SIGXCPU) {
    return std::unexpected(JsonToolsError::timed_out());
  }
  return std::unexpected(JsonToolsError::query_failed("the query stopped unexpectedly"));
}

// Where line `line` (from 1) of `text` starts, splitting at line feeds as libjq does.
std::optional<std::size_t> line_start(std::string_view text, std::size_t line) {
  std::size_t pos = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    pos = nl + 1;
  }
  return pos;
}

// libjq's location suffix: " at <top-level>, line N:\n" + the line + one space per column.
std::optional<std::size_t> located_offset(std::string_view location, std::string_view filter) {
  constexpr std::string_view kLine = ", line ";
  const auto at = location.find(kLine);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kLine.size();
  std::size_t line = 0;
  while (i < location.size() && location[i] >= '0' && location[i] <= '9')
    line = line * 10 + static_cast<std::size_t>(location[i++] - '0');
  if (location.substr(i, 2) != ":\n") return std::nullopt;
  const std::string_view shown = location.substr(i + 2);
  const auto start = line_start(filter, line);
  if (!start) return std::nullopt;
  const auto end = filter.find('\n', *start);
  const std::string_view text =
      filter.substr(*start, end == std::string_view::npos ? std::string_view::npos : end - *start);
  if (!shown.starts_with(text)) return std::nullopt;
  const std::string_view padding = shown.substr(text.size());
  if (padding.find_first_not_of(' ') != std::string_view::npos) return std::nullopt;
  const std::size_t offset = *start + padding.size();
  if (offset > filter.size()) return std::nullopt;
  return offset;
}

// "jq: 1 compile error", "jq: 2 compile errors".
bool is_error_count(std::string_view text) {
  constexpr std::string_view kJq = "jq: ";
  if (!text.starts_with(kJq)) return false;
  text.remove_prefix(kJq.size());
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return false;
  text.remove_prefix(digits);
  return text == " compile error" || text == " compile errors";
}

}  // namespace

JsonToolsError load_error(std::string_view message, std::string_view filter) {
  if (message.empty()) return JsonToolsError::invalid_query("the filter could not be loaded");
  constexpr std::string_view kPrefix = "jq: error: ";
  if (message.starts_with(kPrefix)) message.remove_prefix(kPrefix.size());
  std::optional<std::size_t> offset;
  constexpr std::string_view kAt = " at <top-level>";
  if (const auto at = message.find(kAt); at != std::string_view::npos) {
    offset = located_offset(message.substr(at + kAt.size()), filter);
    message = message.substr(0, at);
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.remove_suffix(1);
  const std::string text = base::to_utf8_lossy(message);

  constexpr std::string_view kSyntax = "syntax error, unexpected ";
  if (text.starts_with(kSyntax)) {
    std::string_view rest = std::string_view(text).substr(kSyntax.size());
    if (const auto q = rest.find(" (Unix shell quoting issues?)"); q != std::string_view::npos)
      rest = rest.substr(0, q);
    constexpr std::string_view kExpecting = ", expecting ";
    const auto e = rest.find(kExpecting);
    if (e != std::string_view::npos)
      return JsonToolsError::invalid_query(fmt::format("expected {}", rest.substr(e + kExpecting.size())),
                                           offset);
    // INVALID_CHARACTER is the token libjq's lexer makes of what it cannot read.
    if (rest.starts_with("INVALID_CHARACTER"))
      return JsonToolsError::invalid_query("could not read the filter", offset);
    return JsonToolsError::invalid_query("could not parse the filter", offset);
  }
  constexpr std::string_view kUndefined = " is not defined";
  if (text.ends_with(kUndefined)) {
    std::string_view name = std::string_view(text).substr(0, text.size() - kUndefined.size());
    std::string_view kind = "filter";
    if (name.starts_with("$*label-")) {
      kind = "label";
      name.remove_prefix(8);
    } else if (name.starts_with("$")) {
      kind = "variable";
      name.remove_prefix(1);
    } else if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
      name = name.substr(0, slash);
    }
    return JsonToolsError::invalid_query(fmt::format("undefined {} `{}`", kind, name), offset);
  }
  if (text.starts_with("module ")) return JsonToolsError::invalid_query(text);
  // libjq's lexer reports bad escapes and literals in its own words.
  if (text.starts_with("Invalid ")) return JsonToolsError::invalid_query("could not read the filter", offset);
  // The count libjq reports after the errors themselves, when it reported none before it.
  if (is_error_count(text)) return JsonToolsError::invalid_query("the filter could not be compiled");
  // Everything else libjq's parser refuses in its own words ("Division by zero?", "Top-level program
  // not given"): the filter reads, but does not parse as a program.
  return JsonToolsError::invalid_query("could not parse the filter", offset);
}

namespace {

// Whether a filter opens with a `module`, `import` or `include` directive: jq allows
// them only before the filter's first definition or expression, after white space and comments.
// libjq reads a module or a JSON data file from any folder an import's `search` names, whatever its
// library path, so a filter that loads anything is refused before libjq sees it: a filter reads
// only the document it is given.
bool leading_directive(std::string_view filter) {
  std::size_t at = 0;
  for (;;) {
    while (at < filter.size() && (filter[at] == ' ' || filter[at] == '\t' || filter[at] == '\n' ||
                                  filter[at] == '\r' || filter[at] == '\f' || filter[at] == '\v'))
      ++at;
    if (at >= filter.size() || filter[at] != '#') break;
    while (at < filter.size() && filter[at] != '\n' && filter[at] != '\r') ++at;
  }
  const auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::size_t end = at;
  while (end < filter.size() && word_char(filter[end])) ++end;
  const std::string_view word = filter.substr(at, end - at);
  return word == "module" || word == "import" || word == "include";
}

}  // namespace

JqRunner::JqRunner(std::filesystem::path worker, JqLimits limits)
    : worker_(std::move(worker)), limits_(limits) {}

JsonToolsResult<QueryResult> JqRunner::run_jq(std::string_view input, std::string_view filter,
                                              const FormatOptions& options, Clock::time_point started) const {
  if (auto error = document::check(input)) return std::unexpected(std::move(*error));
  if (base::trim_white_space(filter).empty())
    return std::unexpected(JsonToolsError::invalid_query("the filter is empty"));
  // libjq takes the filter as a C string: its lexer would never see what follows a NUL.
  if (const auto nul = filter.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(JsonToolsError::invalid_query("could not read the filter", nul));
  }
  if (leading_directive(filter)) {
    return std::unexpected(JsonToolsError::invalid_query(
        "module files cannot be loaded: a filter reads only the document it is given"));
  }
  auto child = spawn_worker(worker_, worker_args(limits_, options));
  if (!child) {
    spdlog::warn("json tools: cannot start the jq worker {}: {}", worker_.string(), std::strerror(errno));
    return std::unexpected(JsonToolsError::query_failed("could not start the query"));
  }
  std::string filter_header;
  proto::append_u64(filter_header, filter.size());
  std::string input_header;
  proto::append_u64(input_header, input.size());
  Session session(std::move(*child), limits_, started + limits_.wait);
  Exchange ex = session.run({filter_header, filter, input_header, input});
  bool truncated = false;
  auto outputs = outcome(ex, filter, limits_, truncated);
  if (!outputs) return std::unexpected(outputs.error());
  QueryResult result;
  result.truncated = truncated;
  std::size_t total = 0;
  for (std::string& text : *outputs) {
    std::string rendered = base::is_valid_utf8(text) ? std::move(text) : base::to_utf8_lossy(text);
    total += rendered.size();
    if (total > limits_.max_rendered_bytes) {
      result.truncated = true;
      break;
    }
    result.matches.push_back(QueryMatch{std::nullopt, std::move(rendered)});
  }
  return result;
}

std::optional<JsonToolsError> JqRunner::start(std::string input, std::string filter, FormatOptions options,
                                              Done done) {
  // The check and the increment are one step, so two callers can never both take the last slot.
  if (in_flight_.fetch_add(1) >= limits_.max_runs) {
    in_flight_.fetch_sub(1);
    return JsonToolsError::busy();
  }
  try {
    std::thread([this, input = std::move(input), filter = std::move(filter), options,
                 done = std::move(done)]() mutable {
      pthread_setname_np(pthread_self(), "corvane-json-jq");
      auto result = run_jq(input, filter, options, Clock::now());
      in_flight_.fetch_sub(1);
      done(std::move(result));
    }).detach();
  } catch (const std::system_error& e) {
    in_flight_.fetch_sub(1);
    spdlog::warn("json tools: cannot start a jq thread: {}", e.what());
    return JsonToolsError::query_failed("could not start the query");
  }
  return std::nullopt;
}

JqRunner& default_runner() {
  static JqRunner* runner = [] {
    const auto self = platform::linux_bridge_location()->executable_path();
    const auto folder = self ? self->parent_path() : std::filesystem::path(".");
    return new JqRunner(folder / kWorkerName);  // never destroyed: detached runs may still hold it
  }();
  return *runner;
}

}  // namespace corvane::json_tools::jq
