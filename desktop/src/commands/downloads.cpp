// The body of "save_response_body".

#include "commands/downloads.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/limits.h"
#include "base/unicode.h"
#include "base/url.h"
#include "commands/blocking_job.h"
#include "state/app_state_services.h"
#include "state/sessions/app_state_sessions.h"
#include "state/traffic/traffic_store.h"

namespace corvane::commands::downloads {

namespace {

state::AppStateServices& services(const State& state) {
  return state::part_of<state::AppStateServices>(*state);
}
state::AppStateSessions& recorded(const State& state) {
  return state::part_of<state::AppStateSessions>(*state);
}

using error::ProxyError;

constexpr std::string_view kFallbackName = "response";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::optional<std::string> first_header(const models::HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (ascii_iequals(key, name)) return value;
  return std::nullopt;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool is_reserved(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Every reserved character becomes "_"; ill-formed bytes become U+FFFD first.
std::string replace_reserved(std::string_view text) {
  const std::string lossy = base::decode_utf8_lossy(text).to_string();
  std::string out;
  for (std::size_t at = 0; at < lossy.size();) {
    const auto step = base::decode_utf8_step(lossy, at);
    if (is_reserved(step.value))
      out.push_back('_');
    else
      append_utf8(out, step.value);
    at += step.length;
  }
  return out;
}

// White space (the Unicode property) and "." removed from both ends.
std::string_view trim_name(std::string_view name) {
  for (;;) {
    const auto trimmed = base::trim_white_space(name);
    std::string_view dotless = trimmed;
    while (!dotless.empty() && dotless.front() == '.') dotless.remove_prefix(1);
    while (!dotless.empty() && dotless.back() == '.') dotless.remove_suffix(1);
    if (dotless.size() == name.size()) return name;
    name = dotless;
  }
}

std::string_view trim_ascii_space(std::string_view text) {
  // The whitespace of header parameters: the Unicode property, which holds ASCII's.
  return base::trim_white_space(text);
}

std::string_view unquote(std::string_view value) {
  value = trim_ascii_space(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-encoded text: "%XX" a byte, "+" a space, "&" the end; read as lossy UTF-8.
std::string form_decode(std::string_view text) {
  text = text.substr(0, text.find('&'));
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return base::decode_utf8_lossy(bytes).to_string();
}

std::optional<std::string> name_from_disposition(std::string_view value) {
  std::optional<std::string> name;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t end = std::min(value.find(';', start), value.size());
    const std::string_view param = trim_ascii_space(value.substr(start, end - start));
    start = end + 1;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = param.substr(0, eq);
    const std::string_view raw = param.substr(eq + 1);
    if (ascii_iequals(key, "filename")) {
      name = std::string(unquote(raw));
    } else if (ascii_iequals(key, "filename*")) {
      std::string_view text = unquote(raw);
      if (const auto first = text.find('\''); first != std::string_view::npos) {
        const auto second = text.find('\'', first + 1);
        if (second == std::string_view::npos || second + 1 == text.size()) continue;
        text = text.substr(second + 1);
      }
      return form_decode(text);
    }
  }
  return name;
}

std::optional<std::string> last_segment(std::string_view path) {
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) last = std::string(path.substr(start, end - start));
    start = end + 1;
  }
  return last;
}

std::optional<std::string> name_from_url(std::string_view url) {
  if (auto parsed = base::parse_url(url)) {
    if (parsed->has_opaque_path()) return std::nullopt;
    return last_segment(parsed->path());
  }
  return last_segment(url.substr(0, url.find_first_of("?#")));
}

std::optional<std::string> extension_for(std::string_view content_type) {
  const std::string essence =
      ascii_lower(base::trim_white_space(content_type.substr(0, content_type.find(';'))));
  if (essence == "application/json" || essence == "text/json" || ends_with(essence, "+json")) return "json";
  if (essence == "text/html" || essence == "application/xhtml+xml") return "html";
  if (essence == "text/css") return "css";
  if (essence == "text/xml" || essence == "application/xml" || ends_with(essence, "+xml")) return "xml";
  if (essence == "text/javascript" || essence == "text/ecmascript" || essence == "application/javascript" ||
      essence == "application/ecmascript")
    return "js";
  if (essence == "text/plain") return "txt";
  const std::size_t slash = essence.find('/');
  if (slash == std::string::npos) return std::nullopt;
  if (essence == "image/jpeg") return "jpg";
  if (essence == "application/pdf") return "pdf";
  if (essence == "application/zip" || essence == "application/x-zip-compressed") return "zip";
  if (essence == "application/gzip") return "gz";
  if (essence == "application/wasm") return "wasm";
  if (essence == "application/octet-stream") return "bin";
  std::string_view subtype = std::string_view(essence).substr(slash + 1);
  subtype = subtype.substr(0, subtype.find('+'));
  while (subtype.starts_with("x-")) subtype.remove_prefix(2);
  return std::string(subtype);
}

std::string lossy_path_text(const std::filesystem::path& path) {
  return base::decode_utf8_lossy(path.native()).to_string();
}

std::string errno_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

bool write_all(int fd, const models::Bytes& body, int& err) {
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<std::filesystem::path, std::string> downloads_folder_from(const EnvLookup& env) {
  const auto home = env("HOME");
  if (!home || home->empty())
    return std::unexpected(std::string("the home folder is unknown (HOME is not set)"));
  const std::filesystem::path home_dir(*home);
  const auto config_home = env("XDG_CONFIG_HOME");
  const std::filesystem::path config = config_home && !config_home->empty() && config_home->front() == '/'
                                           ? std::filesystem::path(*config_home)
                                           : home_dir / ".config";
  std::ifstream dirs(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(dirs, line)) {
    std::string_view text = base::trim_white_space(line);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!text.starts_with(kKey)) continue;
    text.remove_prefix(kKey.size());
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') continue;
    text = text.substr(1, text.size() - 2);
    // The file's own forms: "$HOME/…" or an absolute path. "$HOME" alone disables the folder.
    if (text.starts_with("$HOME/") && text.size() > 6) return home_dir / std::string(text.substr(6));
    if (text.starts_with("/")) return std::filesystem::path(std::string(text));
  }
  return home_dir / "Downloads";
}

std::expected<std::filesystem::path, std::string> user_downloads_folder() {
  return downloads_folder_from([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::expected<ResponseDownloadData, ProxyError> response_download_data_from_details(
    models::RequestDetails details) {
  if (!details.response) return std::unexpected(ProxyError::invalid_input("Response not found"));
  auto& response = *details.response;
  if (!response.body || response.body->empty())
    return std::unexpected(ProxyError::invalid_input("Response body is empty"));
  return ResponseDownloadData{std::move(details.request.url), first_header(response.headers, "content-type"),
                              first_header(response.headers, "content-disposition"),
                              std::move(*response.body)};
}

boost::asio::awaitable<std::expected<ResponseDownloadData, ProxyError>> resolve_response_download_data(
    State state, std::string id) {
  // A live body may lie in the spool file: the copy is read on the blocking pool.
  auto copying = run_job(services(state).blocking_pool(),
                         [state, id] { return services(state).traffic().get_request_details(id); });
  auto live = co_await std::move(copying);
  if (!live) co_return std::unexpected(ProxyError::internal(std::move(live.error())));
  if (*live) co_return response_download_data_from_details(std::move(**live));
  auto saving = recorded(state).get_saved_request_details(id);
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(ProxyError::internal(std::move(saved.error())));
  if (*saved) co_return response_download_data_from_details(std::move(**saved));
  auto recording = recorded(state).get_session_request_details(id);
  auto session = co_await std::move(recording);
  if (!session) co_return std::unexpected(ProxyError::internal(std::move(session.error())));
  if (*session) co_return response_download_data_from_details(std::move(**session));
  co_return std::unexpected(ProxyError::invalid_input("Request not found"));
}

std::string build_response_filename(std::string_view url, const std::optional<std::string>& content_type,
                                    const std::optional<std::string>& content_disposition) {
  std::optional<std::string> extension;
  if (content_type && !base::trim_white_space(*content_type).empty())
    extension = extension_for(*content_type);
  std::optional<std::string> name;
  if (content_disposition) name = name_from_disposition(*content_disposition);
  if (!name) name = name_from_url(url);
  std::string cleaned = replace_reserved(name.value_or(std::string(kFallbackName)));
  std::string stem(trim_name(cleaned));
  if (stem.empty()) stem = kFallbackName;
  if (extension && !extension->empty() && stem.find('.') == std::string::npos)
    return fmt::format("{}.{}", stem, replace_reserved(*extension));
  return stem;
}

std::filesystem::path download_candidate_path(const std::filesystem::path& folder, std::string_view file_name,
                                              uint32_t attempt) {
  if (attempt == 0) return folder / std::string(file_name);
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return folder / fmt::format("{} ({})", file_name, attempt);
  std::string_view stem = file_name.substr(0, dot);
  if (stem.empty()) stem = kFallbackName;
  return folder / fmt::format("{} ({}).{}", stem, attempt, file_name.substr(dot + 1));
}

std::expected<std::filesystem::path, ProxyError> write_unique_download_file(
    const std::filesystem::path& folder, std::string_view file_name, const models::Bytes& body) {
  const uint32_t attempts = base::kCommandLimits.download_name_attempt_count;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    const auto path = download_candidate_path(folder, file_name, attempt);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(ProxyError::io_error(errno_text(errno)));
    }
    int err = 0;
    bool ok = write_all(fd, body, err);
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      // A partial body must not stay behind under a name that looks complete.
      ::unlink(path.c_str());
      return std::unexpected(ProxyError::io_error(errno_text(err)));
    }
    return path;
  }
  return std::unexpected(ProxyError::io_error(
      fmt::format("Failed to allocate a unique download filename after {} attempts", attempts)));
}

boost::asio::awaitable<std::expected<std::string, ProxyError>> save_response_body(State state,
                                                                                  std::string request_id,
                                                                                  DownloadsFolder downloads) {
  auto resolving = resolve_response_download_data(state, std::move(request_id));
  auto data = co_await std::move(resolving);
  if (!data) co_return std::unexpected(std::move(data.error()));
  auto folder = downloads();
  if (!folder)
    co_return std::unexpected(
        ProxyError::io_error(fmt::format("Failed to resolve Downloads folder: {}", folder.error())));
  std::string name = build_response_filename(data->url, data->content_type, data->content_disposition);
  auto writing =
      run_job(services(state).blocking_pool(),
              [folder = std::move(*folder), name = std::move(name),
               body = std::move(data->body)]() -> std::expected<std::filesystem::path, ProxyError> {
                std::error_code ec;
                std::filesystem::create_directories(folder, ec);
                if (ec) return std::unexpected(ProxyError::from_io(ec));
                return write_unique_download_file(folder, name, body);
              });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(ProxyError::io_error(std::move(written.error())));
  if (!*written) co_return std::unexpected(std::move(written->error()));
  co_return lossy_path_text(**written);
}

}  // namespace corvane::commands::downloads
