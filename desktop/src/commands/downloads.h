#pragma once
// The body of "save_response_body": an exchange's response body written into the user's
// Downloads folder under a name taken from the answer's Content-Disposition, the request URL and
// the content type, with " (n)" added while the name is taken. An existing file is never opened.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/proxy_error.h"
#include "models/exchange.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::downloads {

using State = std::shared_ptr<state::AppState>;

// What a download needs of an exchange.
struct ResponseDownloadData {
  std::string url;
  std::optional<std::string> content_type;
  std::optional<std::string> content_disposition;
  models::Bytes body;  // never empty
};

// The user's Downloads folder, or why there is none.
using DownloadsFolder = std::function<std::expected<std::filesystem::path, std::string>()>;
// An environment variable's value; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// XDG_DOWNLOAD_DIR of the XDG user directories file ("user-dirs.dirs" in $XDG_CONFIG_HOME, else
// ~/.config), else "Downloads" in the home folder. The first reads the process environment.
std::expected<std::filesystem::path, std::string> user_downloads_folder();
std::expected<std::filesystem::path, std::string> downloads_folder_from(const EnvLookup& env);

std::expected<ResponseDownloadData, error::ProxyError> response_download_data_from_details(
    models::RequestDetails details);
// The live store, then the saved requests, then the traffic sessions: the first that holds the id decides.
boost::asio::awaitable<std::expected<ResponseDownloadData, error::ProxyError>> resolve_response_download_data(
    State state, std::string id);
std::string build_response_filename(std::string_view url, const std::optional<std::string>& content_type,
                                    const std::optional<std::string>& content_disposition);
std::filesystem::path download_candidate_path(const std::filesystem::path& folder, std::string_view file_name,
                                              uint32_t attempt);
// Exclusive creation, mode 0666 before the umask. A failed write removes the file it created, so
// the folder never holds a truncated body under a name that looks whole.
std::expected<std::filesystem::path, error::ProxyError> write_unique_download_file(
    const std::filesystem::path& folder, std::string_view file_name, const models::Bytes& body);

// Answers the new file's path (ill-formed UTF-8 replaced by U+FFFD).
boost::asio::awaitable<std::expected<std::string, error::ProxyError>> save_response_body(
    State state, std::string request_id, DownloadsFolder downloads = user_downloads_folder);

}  // namespace corvane::commands::downloads
