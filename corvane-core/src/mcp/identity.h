#pragma once
// Who the server says it is in its answer to `initialize`: the implementation record with its icon,
// the instructions text for agents, and the whole server information as JSON text.

#include <string>
#include <string_view>
#include <vector>

#include "models/json_form.h"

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

struct Icon {
  std::string src;
  std::string mime_type;
  std::vector<std::string> sizes;

  static constexpr std::string_view kName = "Icon";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"src"}, self.src);
    visit(Field{"mimeType"}, self.mime_type);
    visit(Field{"sizes"}, self.sizes);
  }
  friend bool operator==(const Icon&, const Icon&) = default;
};

// The server's identity, the protocol's Implementation object.
struct Implementation {
  std::string name;
  std::string title;
  std::string version;
  std::string description;
  std::vector<Icon> icons;
  std::string website_url;

  static constexpr std::string_view kName = "Implementation";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"name"}, self.name);
    visit(Field{"title"}, self.title);
    visit(Field{"version"}, self.version);
    visit(Field{"description"}, self.description);
    visit(Field{"icons"}, self.icons);
    visit(Field{"websiteUrl"}, self.website_url);
  }
  friend bool operator==(const Implementation&, const Implementation&) = default;
};

// The server offers tools, and says nothing more of them (no "listChanged").
struct ToolsCapability {
  static constexpr std::string_view kName = "ToolsCapability";
  template <class Self, class V>
  static void json_fields(Self&, V&&) {}
  friend bool operator==(const ToolsCapability&, const ToolsCapability&) = default;
};

struct ServerCapabilities {
  ToolsCapability tools;

  static constexpr std::string_view kName = "ServerCapabilities";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"tools"}, self.tools);
  }
  friend bool operator==(const ServerCapabilities&, const ServerCapabilities&) = default;
};

// The `initialize` result.
struct ServerInformation {
  std::string protocol_version;
  ServerCapabilities capabilities;
  Implementation server_info;
  std::string instructions;

  static constexpr std::string_view kName = "ServerInformation";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"protocolVersion"}, self.protocol_version);
    visit(Field{"capabilities"}, self.capabilities);
    visit(Field{"serverInfo"}, self.server_info);
    visit(Field{"instructions"}, self.instructions);
  }
  friend bool operator==(const ServerInformation&, const ServerInformation&) = default;
};

// A new identity on every call; only the icon's "src" comes from the shared data URI.
Implementation implementation();
// Its JSON text, compact: name, title, version, description, icons, websiteUrl.
std::string implementation_json();

// The `initialize` result, new on every call, with `protocol_version`.
ServerInformation server_information(std::string_view protocol_version);
// Its JSON text, compact: protocolVersion, capabilities (tools only), serverInfo, instructions.
std::string server_info_json(std::string_view protocol_version);

}  // namespace corvane::mcp::identity
