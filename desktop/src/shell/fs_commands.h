#pragma once
// The file-system commands of the shell ("plugin:fs|..."), confined to the home folder and the data
// directory: a path is checked as written and again with its links resolved, so a link inside the
// scope cannot lead out of it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::shell {

struct FsRoots {
  std::filesystem::path home;
  std::filesystem::path data_dir;
};

// The path as written when it lies inside the scope both as written and with its links resolved;
// else the scope's refusal text.
std::expected<std::filesystem::path, std::string> fs_scoped_path(const std::string& path,
                                                                 const FsRoots& roots);

// The open readers of "read_text_file_lines", each answering its file's next line per call until
// the file ends, which closes it; "resources|close" closes one early.
class FsLineReaders {
 public:
  // Opens the file at args.path within the scope; the reader's id.
  std::expected<uint64_t, std::string> open(const nlohmann::json& args, const FsRoots& roots);
  // The reader args.rid's next line as {"line": text, "done": false}, the line without its "\n" or
  // "\r\n"; once the file has ended {"line": null, "done": true}. A failed read closes the reader.
  std::expected<std::string, std::string> next(const nlohmann::json& args);
  bool close(uint64_t rid);
  std::size_t open_count() const;

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<std::ifstream>> readers_;
  uint64_t next_rid_ = 1;
};

// Whether a command of this name is served; `run_fs_command` answers JSON text or an error text.
bool serves_fs_command(std::string_view command);
std::expected<std::string, std::string> run_fs_command(std::string_view command, const nlohmann::json& args,
                                                       const FsRoots& roots);

}  // namespace corvane::shell
