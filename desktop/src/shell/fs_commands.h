#pragma once
// The file-system commands of the shell ("plugin:fs|..."), confined to what the page needs: the
// files the user picked in a file dialog, the user's download folder and the data directory's
// exports. The rest of the home folder, the shell's and the desktop's start-up files among it, is
// out of reach, so a fault of the page can never become a write there. A path is checked as
// written and, in the folders, again with its links resolved; then it is opened one folder at a
// time from the scope's folder without following a link, so what is opened is what was checked: a
// link inside (dangling, or put there after the check) can never lead out. Only regular files are
// read and written (a FIFO, a device or a socket is refused without waiting on it), and a write
// puts a new file in the name's place, so a hard link to a file elsewhere is never written through.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {

struct FileDialogSpec;

// Where the folders of the scope are.
struct FsRoots {
  std::filesystem::path home;       // bounds the download folder, never in the scope itself
  std::filesystem::path downloads;  // the user's download folder (XDG_DOWNLOAD_DIR)
  std::filesystem::path data_dir;   // the program's data directory: its "exports" folder is in
};

inline constexpr std::string_view kExportsFolder = "exports";

enum class FsAccess { Read, Write };

// Where an admitted path is opened: `base` as any path is (its links followed: the folder itself may
// be reached through one), then each name of `below` beneath it without following a link, the last
// name a link followed only when `follow_last` (a file the user picked, as named).
struct FsPlace {
  std::filesystem::path written;  // as the page wrote it, for the messages
  std::filesystem::path base;
  std::vector<std::string> below;  // never empty
  bool follow_last = false;
};

class FsScope {
 public:
  // The folders whose contents the page reads and writes: the download folder unless it is the
  // home folder or holds it (a desktop that names the home folder as its downloads would open all
  // of it again), and the data directory's exports.
  void set_roots(const FsRoots& roots);
  // What the user chose in a picker: a file to save may be written and read, a file to open read,
  // and a folder to open read with what lies below it. For the rest of the run.
  void grant_picked(const FileDialogSpec& spec, const std::vector<std::string>& chosen);
  // The path as written when the scope admits it for `access`; else the scope's refusal text.
  std::expected<std::filesystem::path, std::string> check(const std::string& written, FsAccess access) const;
  // Where the admitted path is opened; else the scope's refusal text.
  std::expected<FsPlace, std::string> place(const std::string& written, FsAccess access) const;

 private:
  struct Pick {
    std::filesystem::path path;
    FsAccess access;
    bool below;  // a folder: what lies below it, for reading
  };
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
  std::vector<Pick> picks_;
};

// The open readers of "read_text_file_lines", each answering its file's next line per call until
// the file ends, which closes it; "resources|close" closes one early.
class FsLineReaders {
 public:
  // Opens the file at args.path within the scope; the reader's id.
  std::expected<uint64_t, std::string> open(const nlohmann::json& args, const FsScope& scope);
  // The reader args.rid's next line as {"line": text, "done": false}, the line without its "\n" or
  // "\r\n"; once the file has ended {"line": null, "done": true}. A failed read closes the reader.
  std::expected<std::string, std::string> next(const nlohmann::json& args);
  bool close(uint64_t rid);
  std::size_t open_count() const;

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<std::FILE>> readers_;
  uint64_t next_rid_ = 1;
};

// Whether a command of this name is served; `run_fs_command` answers JSON text or an error text.
bool serves_fs_command(std::string_view command);
std::expected<std::string, std::string> run_fs_command(std::string_view command, const nlohmann::json& args,
                                                       const FsScope& scope);
// The same at a place the scope has already admitted (the command's path argument is not read).
std::expected<std::string, std::string> run_fs_command_at(std::string_view command,
                                                          const nlohmann::json& args, const FsPlace& place);

// The text refusing a path on which a link stands where none is followed.
std::string fs_link_refusal(const std::filesystem::path& path);

}  // namespace corvane::shell
