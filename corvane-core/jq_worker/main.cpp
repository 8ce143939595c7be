// corvane-jq-worker: runs one jq filter over one document and exits. The engine starts it for each
// run (see json_tools/jq_protocol.h) and kills it at its deadline; everything a filter may do wrong,
// looping, allocating without end, aborting inside libjq, costs only this process.

extern "C" {
#include <jq.h>
#include <jv.h>
}

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "json_tools/jq_protocol.h"
#include "jv_reader.h"
#include "jv_writer.h"

namespace proto = corvane::json_tools::jq_protocol;
namespace jq_worker = corvane::jq_worker;

namespace {

// Every field holds the value used when its argument is absent. max_bytes starts at 64 MiB
// (67108864) and counts output text only, without the frame headers.
struct Args {
  std::uint64_t deadline_ms = 5000;
  std::uint64_t max_outputs = 10000;
  std::uint64_t max_bytes = 64ull << 20;
  std::uint64_t memory_bytes = 0;  // 0: no limit of our own
  std::uint64_t cpu_seconds = 0;
  bool sort_keys = false;
  std::uint64_t indent = 0;  // 0: compact
  bool indent_tabs = false;
};

// Digits only: an empty text, a sign or a space is refused, and `out` is written only on success.
// "250" builds up as 2, 25, 250.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // False both for another argument's name and for a bad number after the right name. Either way
    // the chain below runs through to its end, and the whole command line is refused.
    const auto value = [&](std::string_view name, std::uint64_t& into) {
      return arg.starts_with(name) && parse_number(arg.substr(name.size()), into);
    };
    if (arg == proto::kArgSortKeys) {
      a.sort_keys = true;
    } else if (arg == proto::kArgIndentTabs) {
      a.indent_tabs = true;
    } else if (!value(proto::kArgIndent, a.indent) && !value(proto::kArgDeadlineMs, a.deadline_ms) &&
               !value(proto::kArgMaxOutputs, a.max_outputs) && !value(proto::kArgMaxBytes, a.max_bytes) &&
               !value(proto::kArgMemoryBytes, a.memory_bytes) &&
               !value(proto::kArgCpuSeconds, a.cpu_seconds)) {
      return std::nullopt;
    }
  }
  return a;
}

void limit(int resource, std::uint64_t soft, std::uint64_t hard) {
  const rlimit r{static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
  setrlimit(resource, &r);
}

// A pipe may deliver fewer bytes than asked for, so reading goes on until `n` have arrived. End of
// input before that is a failure; an `n` of 0 succeeds without reading.
bool read_exactly(std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = read(STDIN_FILENO, out.data() + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A block is an 8-byte length followed by that many bytes.
bool read_block(std::string& out) {
  std::string header;
  if (!read_exactly(header, 8)) return false;
  return read_exactly(out, static_cast<std::size_t>(proto::read_u64(header.data())));
}

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t r = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (r <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(r));
  }
  return true;
}

// The header announces the payload's size, so it goes first; if it cannot be written, the payload
// is not tried.
bool send(proto::Tag tag, std::string_view payload = {}) {
  return write_all(proto::frame_header(tag, payload.size())) && write_all(payload);
}

// The display text of a raised error: a string as it is, anything else as its JSON text.
std::string error_text(jv message) {
  // Takes over `message` on both paths: freed here for a string, consumed by jv_dump_string
  // otherwise. The length call consumes its argument too, hence the jv_copy. An object {"a":1}
  // reads as {"a":1} (not a string).
  if (jv_get_kind(message) == JV_KIND_STRING) {
    std::string text(jv_string_value(message),
                     static_cast<std::size_t>(jv_string_length_bytes(jv_copy(message))));
    jv_free(message);
    return text;
  }
  jv dumped = jv_dump_string(message, 0);
  std::string text = std::string(jv_string_value(dumped)) + " (not a string)";
  jv_free(dumped);
  return text;
}

struct LoadErrors {
  std::optional<std::string> first;
};

// libjq may report several errors for one filter; the first is kept, copied out before its jv is
// freed.
void on_error(void* data, jv message) {
  auto* errors = static_cast<LoadErrors*>(data);
  message = jq_format_error(message);
  if (!errors->first && jv_get_kind(message) == JV_KIND_STRING) errors->first = jv_string_value(message);
  jv_free(message);
}

// Returns 0 whenever the outcome reached the engine as a frame, even if that outcome is an error,
// and 2 when the input could not be read, jq could not start or a frame could not be written.
int run(const Args& args) {
  std::string filter;
  std::string document;
  if (!read_block(filter) || !read_block(document)) return 2;

  // Must live as long as the output loop: the layout below points at its `literals`, where the
  // marked numbers find their text.
  jq_worker::JvReader reader(document);
  auto read = reader.document();
  jv input = read ? *read : jv_parse_sized(document.data(), static_cast<int>(document.size()));
  document = std::string();
  if (!jv_is_valid(input)) {
    return send(proto::kInputError, error_text(jv_invalid_get_msg(input))) ? 0 : 2;
  }

  jq_state* jq = jq_init();
  if (jq == nullptr) return 2;
  LoadErrors errors;
  jq_set_error_cb(jq, on_error, &errors);
  // No library path. A filter naming a `search` folder would still reach the disk: the engine
  // refuses every import before a worker starts.
  jq_set_attr(jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
  if (!jq_compile(jq, filter.c_str())) {
    // jq_start, which would take over `input`, is not reached on this path, so it is freed here.
    jv_free(input);
    const bool sent = send(proto::kLoadError, errors.first.value_or(""));
    jq_teardown(&jq);
    return sent ? 0 : 2;
  }

  std::string text;  // one output's text, its buffer reused
  const jq_worker::JvLayout layout{args.indent_tabs ? '\t' : ' ', static_cast<std::uint32_t>(args.indent),
                                   args.sort_keys, &reader.literals};
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = std::chrono::milliseconds(args.deadline_ms);
  std::uint64_t outputs = 0;
  std::uint64_t bytes = 0;
  jq_start(jq, input, 0);
  bool sent = true;
  for (;;) {
    jv item = jq_next(jq);
    // jq_next returns an invalid value in two cases: without a message the filter has finished or
    // halted, with one it raised an error. The check consumes its argument, so it gets a copy.
    const bool ended = !jv_is_valid(item) && !jv_invalid_has_msg(jv_copy(item));
    if (ended) {
      jv_free(item);
      if (jq_halted(jq)) {
        jv code = jq_get_exit_code(jq);
        const std::int64_t exit_code =
            jv_get_kind(code) == JV_KIND_NUMBER ? static_cast<std::int64_t>(jv_number_value(code)) : 0;
        jv_free(code);
        jv message = jq_get_error_message(jq);
        std::string payload;
        // The payload is the exit code in 8 bytes, then the message text if there is one. A code
        // that is not a number is sent as 0.
        proto::append_u64(payload, static_cast<std::uint64_t>(exit_code));
        if (jv_is_valid(message) && jv_get_kind(message) != JV_KIND_NULL)
          payload += error_text(message);
        else
          jv_free(message);
        sent = send(proto::kHalted, payload);
      } else {
        sent = send(proto::kDone);
      }
      break;
    }
    // Tested after the end check, so a filter with exactly max_outputs results still finishes as
    // done. With a limit of 3, only a fourth item brings the truncated frame.
    if (outputs == args.max_outputs) {
      jv_free(item);
      sent = send(proto::kTruncated);
      break;
    }
    // Looked at only between items: a filter that loops without yielding stays inside jq_next and
    // never gets here.
    if (std::chrono::steady_clock::now() - start > deadline) {
      jv_free(item);
      sent = send(proto::kTimedOut);
      break;
    }
    if (!jv_is_valid(item)) {
      sent = send(proto::kRuntimeError, error_text(jv_invalid_get_msg(item)));
      break;
    }
    text.clear();
    jq_worker::append_jv(text, item, layout);
    // append_jv only borrows the item, so its reference is released here.
    jv_free(item);
    // An output that would pass the limit is dropped whole, never cut. With a limit of 100 and 60
    // bytes sent, a text of 40 still fits and one of 41 ends the run.
    if (bytes + text.size() > args.max_bytes) {
      sent = send(proto::kTruncated);
      break;
    }
    bytes += text.size();
    ++outputs;
    sent = send(proto::kOutput, text);
    if (!sent) break;
  }
  jq_teardown(&jq);
  return sent ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with the engine that started it, whatever happens to the engine.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Filters see an empty environment (`env`, `$ENV`); the engine passes only allocator settings.
  clearenv();
  // The death signal covers only a parent that dies after prctl. If it had gone before that, this
  // process already belongs to init and no signal would come, so it leaves by itself.
  if (getppid() == 1) return 2;
  const auto args = parse_args(argc, argv);
  if (!args) return 2;
  // The limits are set before run() reads anything, so the filter, the document and its parsed
  // form all count against them.
  if (args->memory_bytes != 0) limit(RLIMIT_AS, args->memory_bytes, args->memory_bytes);
  // The soft limit raises SIGXCPU; the hard one, a second later, kills the process even if that
  // signal were ignored.
  if (args->cpu_seconds != 0) limit(RLIMIT_CPU, args->cpu_seconds, args->cpu_seconds + 1);
  limit(RLIMIT_CORE, 0, 0);  // an abort inside libjq leaves no core file behind
  return run(*args);
}
