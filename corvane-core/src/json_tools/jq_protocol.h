#pragma once
// What the engine and the jq worker program say to each other over pipes. Both sides include this
// header alone, so the worker links nothing of the engine.
//
// The engine starts the worker by argv with only GLIBC_TUNABLES in its environment (the worker
// clears it at once) and writes one request to its
// standard input: the filter's length (8 bytes, little-endian), the filter, the document's length
// and the document text, then closes the pipe. The worker answers on standard output with frames
// (a tag byte, an 8-byte little-endian length, the payload): any number of outputs, then exactly
// one closing frame. Its standard error carries only what libjq prints on its own.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace corvane::json_tools::jq_protocol {

enum Tag : char {
  kOutput = 'O',        // one output, JSON text laid out as asked (numbers as jq's doubles)
  kDone = 'D',          // closing: the filter ended by itself
  kTruncated = 'T',     // closing: stopped at the output count or byte cap
  kLoadError = 'L',     // closing: the filter did not load or compile; payload libjq's first message
  kInputError = 'I',    // closing: libjq's reader refused the document; payload its message
  kRuntimeError = 'R',  // closing: the filter raised an error; payload its display text
  kTimedOut = 'X',      // closing: an output came after the deadline
  kHalted = 'H',        // closing: halt or halt_error; payload the exit code (8 bytes) and the message
};

inline constexpr std::size_t kHeaderBytes = 9;

// Arguments, each "--name=value".
inline constexpr std::string_view kArgDeadlineMs = "--deadline-ms=";
inline constexpr std::string_view kArgMaxOutputs = "--max-outputs=";
inline constexpr std::string_view kArgMaxBytes = "--max-bytes=";
inline constexpr std::string_view kArgMemoryBytes = "--memory-bytes=";
inline constexpr std::string_view kArgCpuSeconds = "--cpu-seconds=";
inline constexpr std::string_view kArgSortKeys = "--sort-keys";
inline constexpr std::string_view kArgIndent = "--indent=";  // units per level; 0 or absent: compact
inline constexpr std::string_view kArgIndentTabs = "--indent-tabs";

inline void append_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline std::uint64_t read_u64(const char* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

inline std::string frame_header(Tag tag, std::uint64_t length) {
  std::string out(1, static_cast<char>(tag));
  append_u64(out, length);
  return out;
}

}  // namespace corvane::json_tools::jq_protocol
