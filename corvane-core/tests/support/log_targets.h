#pragma once
// Which logger writes a line: the module loggers of the proxy's server, task registry, limits and
// exchange-pipeline steps, by a piece of text only their lines hold. A capture checks every line it
// sees against this table, so a line that slips back to another logger fails the test that saw it.

#include <optional>
#include <string_view>

namespace corvane::testing {

struct LineTarget {
  std::string_view part;  // found anywhere in the text, also behind a span's prefix
  std::string_view logger;
};

inline constexpr std::string_view kServerTarget = "corvane_core::proxy::server";
inline constexpr std::string_view kListenerTarget = "corvane_core::state::proxy";
inline constexpr std::string_view kTasksTarget = "corvane_core::proxy::tasks";
inline constexpr std::string_view kFdBudgetTarget = "corvane_core::proxy::fd_budget";
inline constexpr std::string_view kFdLimitTarget = "corvane_core::proxy::fd_limit::platform";
inline constexpr std::string_view kHelpersTarget = "corvane_core::proxy::helpers";
inline constexpr std::string_view kCompressTarget = "corvane_core::proxy::compress";
inline constexpr std::string_view kDecompressTarget = "corvane_core::proxy::decompress";

inline constexpr LineTarget kLineTargets[] = {
    // the listener and the accept loop
    {"Proxy server bound to ", kServerTarget},
    {"Proxy server listening on ", kServerTarget},
    {"Proxy server shutting down", kServerTarget},
    {"Accept failed transiently: ", kServerTarget},
    {"Out of file descriptors or buffers while accepting (", kServerTarget},
    {"Failed to accept connection: ", kServerTarget},
    {"Server stopping, rejecting new connection from ", kServerTarget},
    {"Rejecting connection from ", kServerTarget},
    {"Cannot move the connection from ", kServerTarget},
    {"Proxy server error: ", kListenerTarget},
    // the client connection task
    {"Failed to set TCP_NODELAY: ", kServerTarget},
    {"PROXY v1 header from ", kServerTarget},
    {"PROXY v1 UNKNOWN header from ", kServerTarget},
    {"Failed to read local addr: ", kServerTarget},
    {"New connection from ", kServerTarget},
    {"Connection closed from ", kServerTarget},
    {"Connection error from ", kServerTarget},
    // the task registry
    {"Proxy task ended with an unhandled error: ", kTasksTarget},
    {" open-ended proxy task(s) before drain", kTasksTarget},
    {" live proxy task(s) on shutdown (", kTasksTarget},
    {" task(s) still in flight", kTasksTarget},
    // the limits
    {"Tunnel budget sized to ", kFdBudgetTarget},
    {"Could not read RLIMIT_NOFILE", kFdLimitTarget},
    {"Raised open-file limit from ", kFdLimitTarget},
    {"Kernel refused an open-file soft limit of ", kFdLimitTarget},
    {"Keeping the inherited open-file limit of ", kFdLimitTarget},
    // the exchange-pipeline steps
    {"Request blocked by block list rule: ", kHelpersTarget},
    {"Map Local: serving replacement response for ", kHelpersTarget},
    {"Pass-through containment refused CONNECT tunnel to ", kHelpersTarget},
    {"Pass-through containment exempted Corvane's own service at ", kHelpersTarget},
    {"Pass-through containment denied ", kHelpersTarget},
    {"Failed to record a streamed request body: ", kHelpersTarget},
    {"request body capture cap of ", kHelpersTarget},
    {" bytes (preview dropped)", kHelpersTarget},
    {"TeeBody outcome channel closed without notification", kHelpersTarget},
    {"Request breakpoint triggered for: ", kHelpersTarget},
    {"Request breakpoint cancelled by user: ", kHelpersTarget},
    {"Response breakpoint triggered for: ", kHelpersTarget},
    {"Response breakpoint cancelled by user: ", kHelpersTarget},
    {"Skipping response scripts for ", kHelpersTarget},
    {"Ignoring invalid response status ", kHelpersTarget},
    {" matching request scripts", kHelpersTarget},
    {" matching response scripts", kHelpersTarget},
    {"Upstream response stream threw for request ", kHelpersTarget},
    {"Upstream response stream failed for request ", kHelpersTarget},
    {"Client closed streamed response early for request ", kHelpersTarget},
    {"Stopping retained response body capture for request ", kHelpersTarget},
    {"Response body copy for request ", kHelpersTarget},
    {"Refusing tunnel to ", kHelpersTarget},
    // the body codecs
    {"Compressed gzip: ", kCompressTarget},
    {"Compressed deflate: ", kCompressTarget},
    {"Compressed brotli: ", kCompressTarget},
    {"Compressed zstd: ", kCompressTarget},
    {"Decompressed ", kDecompressTarget},
    {"Unknown content-encoding: ", kDecompressTarget},
    {"Failed to decompress body, returning raw bytes", kDecompressTarget},
};

// The logger that must write `text`, when the table names one.
inline std::optional<std::string_view> module_of_line(std::string_view text) {
  for (const auto& row : kLineTargets)
    if (text.find(row.part) != std::string_view::npos) return row.logger;
  return std::nullopt;
}

}  // namespace corvane::testing
