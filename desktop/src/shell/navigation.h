#pragma once
// Where a page may go. Every frame of every window stays on our asset scheme: the pages there are
// the only ones given the command client. A web, mail or telephone link goes to the system's
// opener instead (under the opener's scope), and every other scheme is refused, so no page of the
// internet is ever loaded where it could reach the commands.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::shell {

enum class Navigation { Allow, OpenExternally, Refuse };

// `dev_origin` ("http://127.0.0.1:1420" in the dev-server mode, else empty) names the one other
// origin whose pages are ours.
Navigation decide_navigation(std::string_view uri, std::string_view dev_origin = {});

// The scheme of a URI, lower-cased; empty when it has none.
std::string uri_scheme(std::string_view uri);

// Whether a page at `uri` is one of ours: served by the asset scheme, or by the dev server at
// exactly `dev_origin` when that is given.
bool is_our_page(std::string_view uri, std::string_view dev_origin = {});

// Opens a URL in the system's default handler.
class Opener {
 public:
  virtual ~Opener() = default;
  // An error text when it could not be started.
  virtual std::optional<std::string> open_url(const std::string& url) = 0;
  // Shows an existing file or folder selected in the system's file manager.
  virtual std::optional<std::string> reveal(const std::filesystem::path& path) = 0;
};

// Runs "xdg-open" with the URL as its one argument, never through a shell. A file is revealed by
// the desktop's file manager service (org.freedesktop.FileManager1), else its folder is opened.
class XdgOpener : public Opener {
 public:
  std::optional<std::string> open_url(const std::string& url) override;
  std::optional<std::string> reveal(const std::filesystem::path& path) override;
};

// A "file://" URI of an absolute path, every byte but the unreserved ones and "/" escaped.
std::string file_uri(const std::filesystem::path& path);

}  // namespace corvane::shell
