/*
 * Turns a raw JSON message from a page into an answered call. `route` checks the message's shape,
 * its key and the page's origin, then splits the traffic: plugin commands pass a permission check
 * and are answered here by `serve_plugin`, while other commands go to the handler given at
 * construction. `serve_plugin` picks a branch by family and passes file pickers and window queries
 * to two helpers. Some state outlives a call: a file pick widens the file scope that later calls
 * are held to, and an open line reader is found again by its id. Replies are JSON text, handed to
 * the responder.
 */
#include "shell/router.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <expected>
#include <filesystem>

#include "base/log_url.h"
#include "context/permissions.h"
#include "ipc/dispatcher.h"
#include "state/app_state_services.h"

namespace corvane::shell {

namespace {

// Responders take ready JSON, so a plain string must pass through here to be quoted and escaped,
// while literals such as null, true or a number are handed over as they are.
std::string text(std::string_view s) {
  return ipc::detail::text_json(s);
}

// A constant-time comparison, so a page cannot learn the key a byte at a time.
bool same_key(std::string_view a, std::string_view b) {
  // The early return reveals only that the lengths differ. The loop below then visits every byte
  // and gathers the differences in `diff`, so its running time does not depend on where the first
  // mismatch lies.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The kernel release as `uname` reports it, not the version of the distribution; empty when the
// call fails.
std::string os_version() {
  utsname u{};
  return uname(&u) == 0 ? u.release : "";
}

std::string os_arch() {
  utsname u{};
  return uname(&u) == 0 ? u.machine : "";
}

// Derives a language tag from the environment. The first variable that is set and not empty
// decides, in the order in which POSIX ranks them for messages. For example, "de_DE.UTF-8" loses
// its encoding and becomes "de-DE", and "C.UTF-8" is cut to "C" and so answers "en-US".
std::string os_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    // An empty variable counts as unset, so the search moves on to the next one.
    if (value == nullptr || *value == '\0') continue;
    std::string tag(value);
    tag = tag.substr(0, tag.find('.'));
    for (char& c : tag)
      if (c == '_') c = '-';
    return tag == "C" || tag == "POSIX" ? "en-US" : tag;
  }
  return "en-US";
}

using Ordered = nlohmann::ordered_json;

// The ordered JSON type keeps the keys in the order written here, where the default type would
// sort them by name.
Ordered position_json(PhysicalPosition p) {
  return {{"x", p.x}, {"y", p.y}};
}

Ordered size_json(PhysicalSize s) {
  return {{"width", s.width}, {"height", s.height}};
}

// The nested braces become JSON objects only because each inner list is a pair that starts with a
// string; an entry of another shape would turn the whole list into an array.
Ordered monitor_json(const MonitorInfo& m) {
  return {{"name", m.name},
          {"position", position_json(m.position)},
          {"size", size_json(m.size)},
          {"workArea",
           {{"position", position_json(m.work_area_position)}, {"size", size_json(m.work_area_size)}}},
          {"scaleFactor", m.scale_factor}};
}

std::string bool_text(bool b) {
  return b ? "true" : "false";
}

// The options of "dialog|open" and "dialog|save", under "options" as the client sends them.
std::expected<FileDialogSpec, std::string> dialog_spec(const nlohmann::json& args, bool save) {
  // Static, because `options` may be bound to it by reference. Absent and null options both end up
  // here and give a spec with its default values.
  static const nlohmann::json kNone = nlohmann::json::object();
  const auto it = args.find("options");
  const nlohmann::json& options = it != args.end() && !it->is_null() ? *it : kNone;
  if (!options.is_object()) return std::unexpected("invalid dialog options: expected an object");
  FileDialogSpec spec;
  spec.save = save;
  // Returns false only for a value of the wrong type. A missing or null option returns true and
  // leaves `out` at its default.
  const auto text = [&](const char* key, std::string& out) -> bool {
    const auto v = options.find(key);
    if (v == options.end() || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  const auto flag = [&](const char* key, bool& out) -> bool {
    const auto v = options.find(key);
    if (v == options.end() || v->is_null()) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  };
  // The four options are all read while this list is built, and the loop then reports the first
  // bad one in list order. For a save dialog `save ||` skips the last two, so "multiple" and
  // "directory" are neither read nor type-checked and the spec keeps its defaults for them.
  for (const auto& [key, ok] : {std::pair{"title", text("title", spec.title)},
                                {"defaultPath", text("defaultPath", spec.default_path)},
                                {"multiple", save || flag("multiple", spec.multiple)},
                                {"directory", save || flag("directory", spec.directory)}})
    if (!ok) return std::unexpected(fmt::format("invalid dialog option `{}`", key));
  if (const auto filters = options.find("filters"); filters != options.end() && !filters->is_null()) {
    if (!filters->is_array()) return std::unexpected("invalid dialog option `filters`");
    for (const auto& f : *filters) {
      FileDialogFilter filter;
      // `find` is called only on an object; otherwise the end iterator stands in. The test below
      // checks for the object and the end iterator before it dereferences anything, so the order
      // of its conditions matters.
      const auto name = f.is_object() ? f.find("name") : f.end();
      const auto extensions = f.is_object() ? f.find("extensions") : f.end();
      if (!f.is_object() || name == f.end() || !name->is_string() || extensions == f.end() ||
          !extensions->is_array())
        return std::unexpected("invalid dialog option `filters`");
      filter.name = name->get<std::string>();
      // One extension that is not a string refuses the whole dialog instead of being dropped. An
      // empty list is accepted and gives a filter without extensions.
      for (const auto& e : *extensions) {
        if (!e.is_string()) return std::unexpected("invalid dialog option `filters`");
        filter.extensions.push_back(e.get<std::string>());
      }
      spec.filters.push_back(std::move(filter));
    }
  }
  return spec;
}

}  // namespace

// Sixteen random bytes are written as 32 lowercase hex digits. The `02x` format pads small values,
// so byte 10 gives "0a" and the length never varies.
std::string new_invoke_key() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();  // no key, no door
  std::string hex;
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

// Sets up what the path and file commands depend on. `base_dirs_` must be filled before the
// downloads folder is resolved from it, and the roots of the file scope come last because they use
// that result.
CallRouter::CallRouter(std::string invoke_key, Shell& shell, const context::AppContext& context,
                       Opener& opener, Shell::InvokeHandler handler)
    : key_(std::move(invoke_key)),
      shell_(shell),
      context_(context),
      opener_(opener),
      handler_(std::move(handler)) {
  const auto env = process_env();
  const auto home = env("HOME");
  const auto data_dir = state::default_data_dir();
  std::error_code ec;
  // The link names the running executable on Linux. The `error_code` overload keeps a failed read
  // from throwing; the folder is then left empty.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  base_dirs_ = {env, context_.identifier(), data_dir, ec ? std::filesystem::path() : exe.parent_path()};
  const auto downloads = resolve_base_directory(static_cast<int>(BaseDirectory::Download), base_dirs_);
  // A home or downloads folder that could not be found is passed as an empty path, so the list has
  // three entries in a fixed order in every case.
  fs_scope_.set_roots({home ? std::filesystem::path(*home) : std::filesystem::path(),
                       downloads ? *downloads : std::filesystem::path(), data_dir});
}

// The checks run from cheapest to most specific: shape, key and page origin, payload, then the
// command itself. Each failure rejects the responder and returns, so nothing is executed for a
// refused message.
void CallRouter::route(std::string_view message_json, std::string window_label, std::string_view page_uri,
                       ipc::Responder responder) {
  // With exceptions switched off, unparsable text gives a discarded value, which is not an object
  // and so is caught by the next test.
  auto message = nlohmann::json::parse(message_json, nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    responder.reject(text("malformed IPC message"));
    return;
  }
  const std::string name = message["cmd"].get<std::string>();
  // A missing key, a key that is not a string and a wrong key are treated alike. The log line
  // tells a bad key from a foreign page, but the page gets the same refusal text for both.
  const auto key = message.find("key");
  const bool keyed = key != message.end() && key->is_string() && same_key(key->get<std::string>(), key_);
  if (!keyed || !is_our_page(page_uri, context_.configuration.dev_page_origin())) {
    spdlog::warn("Refused the IPC call {} from {} in window {}: {}", base::LogText{name},
                 base::LogUrl{page_uri}, base::LogText{window_label},
                 keyed ? "not a page of ours" : "wrong invoke key");
    responder.reject(text(context::acl_refusal(name)));
    return;
  }
  ipc::Payload args = nlohmann::json::object();
  // A "bytes" array takes precedence over "args". If "bytes" is present but not an array, "args"
  // is used, and with neither the command sees an empty object.
  if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_array()) {
    ipc::Bytes raw;
    raw.reserve(bytes->size());
    // Each element must be a byte: 256 or "x" taken as some other byte would hand the command
    // data the page never sent.
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      const auto& b = (*bytes)[i];
      // The parser stores only integers without a minus sign as unsigned, so -1 and 1.0 fail the
      // first half of the test and 256 fails the second. The narrowing cast below relies on this.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
        responder.reject(
            text(fmt::format("malformed IPC message: bytes payload element {} is not a byte", i)));
        return;
      }
      raw.push_back(static_cast<uint8_t>(b.get<std::uint64_t>()));
    }
    args = std::move(raw);
  } else if (auto a = message.find("args"); a != message.end()) {
    args = std::move(*a);
  }
  // Plugin commands end inside this block, whether refused or served, and so never reach
  // `handler_`. The permission check must stay ahead of `serve_plugin`, which does not repeat it.
  if (name.starts_with(context::kPluginPrefix)) {
    if (auto refused = context::check_plugin_command(name, window_label, context::Caller::Local)) {
      responder.reject(text(*refused));
      return;
    }
    static const nlohmann::json kEmpty = nlohmann::json::object();
    // Plugin commands look their arguments up by key, so a bytes payload or JSON that is not an
    // object is replaced by an empty object.
    const auto* object = std::get_if<nlohmann::json>(&args);
    serve_plugin(name, object != nullptr && object->is_object() ? *object : kEmpty, window_label, responder);
    return;
  }
  // The label and the responder are moved into the call, so from here on only `call` may be used
  // to answer. `name` is copied because the rejection below still needs it.
  ipc::Call call{name, std::move(args), std::move(window_label), std::move(responder)};
  // A handler that returns false must have left the call unanswered, since the rejection that
  // follows uses the same responder.
  if (handler_ && handler_(call)) return;
  call.responder.reject(text(command_not_found(name)));
}

void CallRouter::serve_plugin(std::string_view name, const nlohmann::json& args,
                              const std::string& window_label, ipc::Responder& responder) {
  const std::string_view rest = name.substr(context::kPluginPrefix.size());
  // Splits the rest at the first bar: "window|title" gives the family "window" and the command
  // "title". Without a bar the whole rest is the family and the command is empty.
  const auto bar = rest.find('|');
  const std::string_view family = rest.substr(0, bar);
  const std::string_view command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  // Missing arguments and arguments of the wrong type both read as an empty string, so a branch
  // that must tell them apart has to look at `args` itself.
  const auto str = [&](const char* key) -> std::string {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string{};
  };
  // For shell and opener calls that return an optional error: no value means success and answers
  // null.
  const auto answer_error = [&](const std::optional<std::string>& error) {
    if (error)
      responder.reject(text(*error));
    else
      responder.resolve("null");
  };

  if (family == "event") {
    // Hands out a new number per call from a counter that the router keeps between calls.
    if (command == "listen") return responder.resolve(std::to_string(next_listener_++));
    if (command == "unlisten") return responder.resolve("null");
    if (command == "emit" || command == "emit_to") {
      const auto payload = args.find("payload");
      return answer_error(shell_.emit(str("event"), payload == args.end() ? "null" : payload->dump()));
    }
  } else if (family == "app") {
    if (command == "name") return responder.resolve(text(context_.product_name()));
    if (command == "version") return responder.resolve(text(context_.version().to_string()));
    if (command == "identifier") return responder.resolve(text(context_.identifier()));
    if (command == "shell_version") return responder.resolve(text(context_.version().to_string()));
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
      // A missing code, or one that is not an integer, exits with 0.
      shell_.exit(code != args.end() && code->is_number_integer() ? code->get<int>() : 0);
      return responder.resolve("null");
    }
    if (command == "restart") {
      // The reply goes out before the restart is requested.
      responder.resolve("null");
      return shell_.restart();
    }
  } else if (family == "opener") {
    if (command == "open_url") {
      const std::string url = str("url");
      if (!context::opener_url_allowed(url))
        return responder.reject(text(fmt::format("Not allowed to open url {}", url)));
      return answer_error(opener_.open_url(url));
    }
    if (command == "reveal_item_in_dir") {
      // Paths are held to the file-system scope: the opener's own scope names URLs only.
      std::vector<std::string> written;
      // An array in "paths" wins over a single "path". One element that is not a string rejects
      // the request as a whole.
      if (const auto paths = args.find("paths"); paths != args.end() && paths->is_array()) {
        for (const auto& p : *paths)
          if (p.is_string())
            written.push_back(p.get<std::string>());
          else
            return responder.reject(text("invalid path in `paths`"));
      } else if (const auto path = args.find("path"); path != args.end() && path->is_string()) {
        written.push_back(path->get<std::string>());
      }
      if (written.empty()) return responder.reject(text("missing path"));
      std::vector<std::filesystem::path> shown;
      // All paths are checked before the first is shown, so one that is out of scope or missing
      // means that none is revealed. The path handed on is the one the scope check returned, not
      // the text the page wrote.
      for (const auto& w : written) {
        auto scoped = fs_scope_.check(w, FsAccess::Read);
        if (!scoped) return responder.reject(text(scoped.error()));
        std::error_code ec;
        if (!std::filesystem::exists(*scoped, ec))
          return responder.reject(text(fmt::format("failed to access {}: No such file or directory", w)));
        shown.push_back(std::move(*scoped));
      }
      // A failure here stops the loop, but items revealed before it stay revealed.
      for (const auto& p : shown)
        if (auto error = opener_.reveal(p)) return responder.reject(text(*error));
      return responder.resolve("null");
    }
  } else if (family == "fs") {
    if (serves_fs_command(command)) {
      auto result = run_fs_command(command, args, fs_scope_);
      // A successful result is already JSON and is passed on unquoted; only the error needs
      // `text`.
      return result ? responder.resolve(std::move(*result)) : responder.reject(text(result.error()));
    }
    if (command == "read_text_file_lines") {
      // The id returned here is what the page sends back to fetch further lines, and to
      // "resources|close" to end the reader.
      auto rid = line_readers_.open(args, fs_scope_);
      return rid ? responder.resolve(std::to_string(*rid)) : responder.reject(text(rid.error()));
    }
    if (command == "read_text_file_lines_next") {
      auto line = line_readers_.next(args);
      return line ? responder.resolve(std::move(*line)) : responder.reject(text(line.error()));
    }
  } else if (family == "resources") {
    // The line readers are the resources held for pages.
    if (command == "close") {
      const auto rid = args.find("rid");
      // Ids are non-negative integers, so a negative number or a string is answered as if no id
      // had been given.
      if (rid == args.end() || !rid->is_number_unsigned()) return responder.reject(text("missing rid"));
      if (!line_readers_.close(rid->get<uint64_t>()))
        return responder.reject(text(fmt::format("no open resource with id {}", rid->get<uint64_t>())));
      return responder.resolve("null");
    }
  } else if (family == "clipboard-manager") {
    if (command == "read_text") {
      auto clip = shell_.read_clipboard_text();
      // No text at all is an error, while an empty string on the clipboard is a valid answer.
      return clip ? responder.resolve(text(*clip)) : responder.reject(text("The clipboard holds no text"));
    }
    if (command == "write_text") {
      shell_.write_clipboard_text(str("text"));
      return responder.resolve("null");
    }
  } else if (family == "dialog") {
    if (command == "message" || command == "ask" || command == "confirm") {
      const bool yes = shell_.message_dialog(window_label, command, str("title"), str("message"));
      // A plain message has nothing to decide, so the button's result is dropped and null
      // returned; the other two commands report it as a boolean.
      return responder.resolve(command == "message" ? "null" : (yes ? "true" : "false"));
    }
    if (command == "open" || command == "save")
      return serve_file_dialog(command, args, window_label, responder);
  } else if (family == "path") {
    // A missing path becomes an empty one. Most answers below are worked out from the text alone,
    // without looking at the disk, so ".." is folded without following links.
    const std::filesystem::path p = str("path");
    if (command == "basename") return responder.resolve(text(p.filename().string()));
    if (command == "dirname") return responder.resolve(text(p.parent_path().string()));
    if (command == "extname") {
      const std::string ext = p.extension().string();
      // Drops the leading dot: "a.tar.gz" gives "gz". A name such as ".profile" has no extension,
      // and the empty string is returned before `substr(1)` could throw.
      return responder.resolve(text(ext.empty() ? ext : ext.substr(1)));
    }
    if (command == "is_absolute") return responder.resolve(p.is_absolute() ? "true" : "false");
    if (command == "normalize") return responder.resolve(text(p.lexically_normal().string()));
    // Appending an absolute part discards what came before it, so "a" and "/b" join to "/b". Parts
    // that are not strings are skipped here, whereas "resolve" rejects them.
    if (command == "join") {
      std::filesystem::path joined;
      const auto paths = args.find("paths");
      if (paths != args.end() && paths->is_array())
        for (const auto& part : *paths)
          if (part.is_string()) joined /= part.get<std::string>();
      return responder.resolve(text(joined.lexically_normal().string()));
    }
    if (command == "resolve") {
      std::error_code ec;
      // Starts from the working directory, so relative parts give an absolute result, and an
      // absolute part starts over from itself.
      std::filesystem::path resolved = std::filesystem::current_path(ec);
      const auto paths = args.find("paths");
      if (paths != args.end() && !paths->is_array()) return responder.reject(text("invalid args `paths`"));
      if (paths != args.end())
        for (const auto& part : *paths) {
          if (!part.is_string()) return responder.reject(text("invalid path in `paths`"));
          resolved /= part.get<std::string>();
        }
      std::string out = resolved.lexically_normal().string();
      // Normalising can leave a trailing slash: "/a/b/.." becomes "/a/", which is cut to "/a". The
      // size test keeps the root "/" intact.
      if (out.size() > 1 && out.back() == '/') out.pop_back();
      return responder.resolve(text(out));
    }
    if (command == "resolve_directory") {
      const auto directory = args.find("directory");
      if (directory == args.end() || !directory->is_number_integer())
        return responder.reject(text("missing directory"));
      auto base = resolve_base_directory(directory->get<int>(), base_dirs_);
      if (!base) return responder.reject(text(base.error()));
      // Appending an absolute path would replace the base folder altogether, so it is refused
      // first.
      if (p.is_absolute()) return responder.reject(text("the path must be relative to the base folder"));
      std::string out = (p.empty() ? *base : *base / p).lexically_normal().string();
      if (out.size() > 1 && out.back() == '/') out.pop_back();
      return responder.resolve(text(out));
    }
  } else if (family == "window") {
    // The label is that of the calling window, not an argument, so a page can only operate on its
    // own window here.
    if (command == "minimize" || command == "close" || command == "toggle_maximize" ||
        command == "internal_toggle_maximize" || command == "start_dragging")
      return answer_error(shell_.window_operation(window_label, command));
    if (command == "get_all_windows") {
      auto labels = nlohmann::json::array();
      for (const auto& label : shell_.window_labels()) labels.push_back(label);
      return responder.resolve(labels.dump());
    }
    // The helper answers or rejects whatever is left of this family, so control must not fall
    // through to the rejection below.
    return serve_window_query(command, args, window_label, responder);
  }
  // Granted, but nothing in this build serves it yet.
  responder.reject(text(command_not_found(name)));
}

void CallRouter::serve_file_dialog(std::string_view command, const nlohmann::json& args,
                                   const std::string& window_label, ipc::Responder& responder) {
  auto spec = dialog_spec(args, command == "save");
  if (!spec) return responder.reject(text(spec.error()));
  const auto chosen = shell_.file_dialog(window_label, *spec);
  // An empty choice means the picker was cancelled: the page gets null and no path is granted.
  if (chosen.empty()) return responder.resolve("null");
  // What the user chose is what the page may then read, or write when it was a file to save.
  fs_scope_.grant_picked(*spec, chosen);
  // The request, not the number of files, sets the shape of the answer: with "multiple" even a
  // single file comes back as an array, otherwise as a plain string.
  if (!spec->multiple) return responder.resolve(text(chosen.front()));
  return responder.resolve(nlohmann::json(chosen).dump());
}

// Monitor and pointer queries come first because they need no window. Everything after the state
// lookup describes the calling window, so for an unknown window even an unknown command answers
// "window not found".
void CallRouter::serve_window_query(std::string_view command, const nlohmann::json& args,
                                    const std::string& window_label, ipc::Responder& responder) {
  const auto answer = [&](const Ordered& value) { responder.resolve(value.dump()); };
  if (command == "available_monitors") {
    auto all = Ordered::array();
    for (const auto& m : shell_.monitors()) all.push_back(monitor_json(m));
    return answer(all);
  }
  if (command == "primary_monitor") {
    const auto monitors = shell_.monitors();
    const auto it =
        std::find_if(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.primary; });
    // If no monitor is marked as primary, the first one listed stands in; null is returned only
    // when there are none.
    if (it != monitors.end()) return answer(monitor_json(*it));
    return monitors.empty() ? responder.resolve("null") : answer(monitor_json(monitors.front()));
  }
  if (command == "monitor_from_point") {
    const auto x = args.find("x"), y = args.find("y");
    if (x == args.end() || !x->is_number() || y == args.end() || !y->is_number())
      return responder.reject(text("missing x or y"));
    const double px = x->get<double>(), py = y->get<double>();
    // The left and top edges belong to a monitor, the right and bottom edges do not. With one that
    // starts at 0 and is 1920 wide, x = 1919 is inside and x = 1920 falls to a neighbour, so a
    // shared edge never matches both.
    for (const auto& m : shell_.monitors())
      if (px >= m.position.x && px < m.position.x + m.size.width && py >= m.position.y &&
          py < m.position.y + m.size.height)
        return answer(monitor_json(m));
    return responder.resolve("null");
  }
  if (command == "cursor_position") {
    const auto at = shell_.cursor_position();
    return at ? answer(position_json(*at)) : responder.reject(text("no pointer on this display"));
  }
  const auto state = shell_.window_state(window_label);
  if (!state) return responder.reject(text("window not found"));
  const WindowState& w = *state;
  if (command == "inner_position") return answer(position_json(w.inner_position));
  if (command == "outer_position") return answer(position_json(w.outer_position));
  if (command == "inner_size") return answer(size_json(w.inner_size));
  if (command == "outer_size") return answer(size_json(w.outer_size));
  if (command == "scale_factor") return answer(w.scale_factor);
  if (command == "title") return answer(w.title);
  if (command == "theme") return w.theme ? answer(*w.theme) : responder.resolve("null");
  if (command == "current_monitor") {
    // The window state holds only the monitor's name, so the details are looked up by it. A window
    // without a monitor, or with a name no longer listed, gives null.
    for (const auto& m : shell_.monitors())
      if (w.monitor && m.name == *w.monitor) return answer(monitor_json(m));
    return responder.resolve("null");
  }
  // Maps each yes-or-no query to the field that answers it. Another such query needs only a row
  // here, provided its field is a plain bool of `WindowState`.
  static constexpr std::pair<std::string_view, bool WindowState::*> kFlags[] = {
      {"is_maximized", &WindowState::maximized},     {"is_minimized", &WindowState::minimized},
      {"is_fullscreen", &WindowState::fullscreen},   {"is_focused", &WindowState::focused},
      {"is_decorated", &WindowState::decorated},     {"is_resizable", &WindowState::resizable},
      {"is_visible", &WindowState::visible},         {"is_enabled", &WindowState::enabled},
      {"is_closable", &WindowState::closable},       {"is_maximizable", &WindowState::maximizable},
      {"is_minimizable", &WindowState::minimizable}, {"is_always_on_top", &WindowState::always_on_top},
  };
  for (const auto& [name, member] : kFlags)
    if (command == name) return responder.resolve(bool_text(w.*member));
  // Granted, but nothing in this build serves it yet.
  responder.reject(text(command_not_found(fmt::format("plugin:window|{}", command))));
}

}  // namespace corvane::shell
