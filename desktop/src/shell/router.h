#pragma once
// The shell's door for page calls, the same for every toolkit: a call must carry this run's invoke
// key and come from a page of ours, else it is refused with the ACL text and nothing runs. A
// "plugin:" command is checked against the window's grants and served here; every other name goes
// to the program's handler (the IPC dispatcher), and one it does not take is "Command {} not
// found".

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "context/app_context.h"
#include "ipc/call.h"
#include "shell/base_dirs.h"
#include "shell/fs_commands.h"
#include "shell/navigation.h"
#include "shell/shell.h"

namespace corvane::shell {

// A fresh random key for one run, as hex.
std::string new_invoke_key();

class CallRouter {
 public:
  CallRouter(std::string invoke_key, Shell& shell, const context::AppContext& context, Opener& opener,
             Shell::InvokeHandler handler);

  // One page message, {"cmd", "key", and "args" (an object) or "bytes" (an array of byte values)},
  // from the window `window_label` showing `page_uri`.
  void route(std::string_view message_json, std::string window_label, std::string_view page_uri,
             ipc::Responder responder);

  const std::string& invoke_key() const { return key_; }
  // Where the fs commands and the opener's reveal may reach besides the files picked in this
  // router's dialogs: the download folder and the exports of this run's HOME unless set.
  void set_fs_roots(const FsRoots& roots) { fs_scope_.set_roots(roots); }
  // Where the base folders are looked up: this process's environment unless set.
  void set_base_dir_sources(BaseDirSources sources) { base_dirs_ = std::move(sources); }
  const FsLineReaders& line_readers() const { return line_readers_; }

 private:
  void serve_plugin(std::string_view name, const nlohmann::json& args, const std::string& window_label,
                    ipc::Responder& responder);
  void serve_window_query(std::string_view command, const nlohmann::json& args,
                          const std::string& window_label, ipc::Responder& responder);
  void serve_file_dialog(std::string_view command, const nlohmann::json& args,
                         const std::string& window_label, ipc::Responder& responder);

  std::string key_;
  Shell& shell_;
  const context::AppContext& context_;
  Opener& opener_;
  Shell::InvokeHandler handler_;
  std::atomic<uint64_t> next_listener_{1};
  FsScope fs_scope_;
  FsLineReaders line_readers_;
  BaseDirSources base_dirs_;
};

}  // namespace corvane::shell
