#include "shell/router.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/utsname.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "context/permissions.h"
#include "ipc/dispatcher.h"
#include "state/app_state.h"

namespace corvane::shell {

namespace {

std::string text(std::string_view s) {
  return ipc::detail::text_json(s);
}

// A constant-time comparison, so a page cannot learn the key a byte at a time.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string os_version() {
  utsname u{};
  return uname(&u) == 0 ? u.release : "";
}

std::string os_arch() {
  utsname u{};
  return uname(&u) == 0 ? u.machine : "";
}

std::string os_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value == nullptr || *value == '\0') continue;
    std::string tag(value);
    tag = tag.substr(0, tag.find('.'));
    for (char& c : tag)
      if (c == '_') c = '-';
    return tag == "C" || tag == "POSIX" ? "en-US" : tag;
  }
  return "en-US";
}

}  // namespace

std::string new_invoke_key() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();  // no key, no door
  std::string hex;
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

CallRouter::CallRouter(std::string invoke_key, Shell& shell, const context::AppContext& context,
                       Opener& opener, Shell::InvokeHandler handler)
    : key_(std::move(invoke_key)),
      shell_(shell),
      context_(context),
      opener_(opener),
      handler_(std::move(handler)) {}

void CallRouter::route(std::string_view message_json, std::string window_label, std::string_view page_uri,
                       ipc::Responder responder) {
  auto message = nlohmann::json::parse(message_json, nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    responder.reject(text("malformed IPC message"));
    return;
  }
  const std::string name = message["cmd"].get<std::string>();
  const auto key = message.find("key");
  const bool keyed = key != message.end() && key->is_string() && same_key(key->get<std::string>(), key_);
  if (!keyed || !is_our_page(page_uri)) {
    spdlog::warn("Refused the IPC call {} from {} in window {}: {}", name, page_uri, window_label,
                 keyed ? "not a page of ours" : "wrong invoke key");
    responder.reject(text(context::acl_refusal(name)));
    return;
  }
  ipc::Payload args = nlohmann::json::object();
  if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_array()) {
    ipc::Bytes raw;
    for (const auto& b : *bytes)
      raw.push_back(b.is_number_unsigned() ? static_cast<uint8_t>(b.get<unsigned>()) : 0);
    args = std::move(raw);
  } else if (auto a = message.find("args"); a != message.end()) {
    args = std::move(*a);
  }
  if (name.starts_with(context::kPluginPrefix)) {
    if (auto refused = context::check_plugin_command(name, window_label, context::Caller::Local)) {
      responder.reject(text(*refused));
      return;
    }
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const auto* object = std::get_if<nlohmann::json>(&args);
    serve_plugin(name, object != nullptr && object->is_object() ? *object : kEmpty, window_label, responder);
    return;
  }
  ipc::Call call{name, std::move(args), std::move(window_label), std::move(responder)};
  if (handler_ && handler_(call)) return;
  call.responder.reject(text(command_not_found(name)));
}

void CallRouter::serve_plugin(std::string_view name, const nlohmann::json& args,
                              const std::string& window_label, ipc::Responder& responder) {
  const std::string_view rest = name.substr(context::kPluginPrefix.size());
  const auto bar = rest.find('|');
  const std::string_view family = rest.substr(0, bar);
  const std::string_view command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  const auto str = [&](const char* key) -> std::string {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string{};
  };
  const auto answer_error = [&](const std::optional<std::string>& error) {
    if (error)
      responder.reject(text(*error));
    else
      responder.resolve("null");
  };

  if (family == "event") {
    if (command == "listen") return responder.resolve(std::to_string(next_listener_++));
    if (command == "unlisten") return responder.resolve("null");
    if (command == "emit" || command == "emit_to") {
      const auto payload = args.find("payload");
      return answer_error(shell_.emit(str("event"), payload == args.end() ? "null" : payload->dump()));
    }
  } else if (family == "app") {
    if (command == "name") return responder.resolve(text(context_.product_name));
    if (command == "version") return responder.resolve(text(context_.version.to_string()));
    if (command == "identifier") return responder.resolve(text(context_.identifier));
    if (command == "shell_version") return responder.resolve(text(context_.version.to_string()));
    if (command == "bundle_type") return responder.resolve("null");
    if (command == "register_listener" || command == "remove_listener") return responder.resolve("null");
  } else if (family == "os") {
    if (command == "platform" || command == "os_type") return responder.resolve(text("linux"));
    if (command == "family") return responder.resolve(text("unix"));
    if (command == "arch") return responder.resolve(text(os_arch()));
    if (command == "exe_extension") return responder.resolve(text(""));
    if (command == "version") return responder.resolve(text(os_version()));
    if (command == "locale") return responder.resolve(text(os_locale()));
  } else if (family == "process") {
    if (command == "exit") {
      const auto code = args.find("code");
      shell_.exit(code != args.end() && code->is_number_integer() ? code->get<int>() : 0);
      return responder.resolve("null");
    }
  } else if (family == "opener") {
    if (command == "open_url") {
      const std::string url = str("url");
      if (!context::opener_url_allowed(url))
        return responder.reject(text(fmt::format("Not allowed to open url {}", url)));
      return answer_error(opener_.open_url(url));
    }
  } else if (family == "fs") {
    if (serves_fs_command(command)) {
      auto result = run_fs_command(command, args, fs_roots_);
      return result ? responder.resolve(std::move(*result)) : responder.reject(text(result.error()));
    }
  } else if (family == "clipboard-manager") {
    if (command == "read_text") {
      auto clip = shell_.read_clipboard_text();
      return clip ? responder.resolve(text(*clip)) : responder.reject(text("The clipboard holds no text"));
    }
    if (command == "write_text") {
      shell_.write_clipboard_text(str("text"));
      return responder.resolve("null");
    }
  } else if (family == "dialog") {
    if (command == "message" || command == "ask" || command == "confirm") {
      const bool yes = shell_.message_dialog(window_label, command, str("title"), str("message"));
      return responder.resolve(command == "message" ? "null" : (yes ? "true" : "false"));
    }
  } else if (family == "path") {
    const std::filesystem::path p = str("path");
    if (command == "basename") return responder.resolve(text(p.filename().string()));
    if (command == "dirname") return responder.resolve(text(p.parent_path().string()));
    if (command == "extname") {
      const std::string ext = p.extension().string();
      return responder.resolve(text(ext.empty() ? ext : ext.substr(1)));
    }
    if (command == "is_absolute") return responder.resolve(p.is_absolute() ? "true" : "false");
    if (command == "normalize") return responder.resolve(text(p.lexically_normal().string()));
    if (command == "join") {
      std::filesystem::path joined;
      const auto paths = args.find("paths");
      if (paths != args.end() && paths->is_array())
        for (const auto& part : *paths)
          if (part.is_string()) joined /= part.get<std::string>();
      return responder.resolve(text(joined.lexically_normal().string()));
    }
  } else if (family == "window") {
    if (command == "minimize" || command == "close" || command == "toggle_maximize" ||
        command == "internal_toggle_maximize" || command == "start_dragging")
      return answer_error(shell_.window_operation(window_label, command));
    if (command == "get_all_windows") {
      auto labels = nlohmann::json::array();
      for (const auto& label : shell_.window_labels()) labels.push_back(label);
      return responder.resolve(labels.dump());
    }
  }
  // Granted, but nothing in this build serves it yet.
  responder.reject(text(command_not_found(name)));
}

}  // namespace corvane::shell
