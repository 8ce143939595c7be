#pragma once
// Who the server says it is in its answer to `initialize`: the implementation record with its icon,
// the instructions text for agents, and the whole server information as JSON text.

#include <string>
#include <string_view>

namespace corvane::mcp::identity {

inline constexpr std::string_view kServerName = "corvanemcp";
inline constexpr std::string_view kServerTitle = "Corvane";
inline constexpr std::string_view kServerDescription =
    "Capture, mock, intercept, and replay HTTP/HTTPS traffic through the Corvane proxy debugger.";
inline constexpr std::string_view kWebsiteUrl = "https://corvane.app";

// The release number of the build, the one `corvane --version` and the bridge program print.
std::string_view version();

// "data:image/png;base64," and the built-in icon, encoded on the first call and kept for the process.
const std::string& icon_data_uri();

// The text agents read before their first call; one line.
std::string_view instructions();

// The Implementation object, compact: name, title, version, description, icons, websiteUrl.
std::string implementation_json();

// The `initialize` result, compact: protocolVersion, capabilities (tools only), serverInfo,
// instructions, in that order.
std::string server_info_json(std::string_view protocol_version);

}  // namespace corvane::mcp::identity
