#pragma once
// The order of the program's end. The engine shutdown runs on the first of the two run events
// (exit requested, exit), once; on exit then the window geometry is flushed, the engine's final
// flush runs, and an armed update installer runs last. Main thread only.

#include <functional>

#include "shell/shell.h"

namespace corvane::app {

struct ExitHooks {
  std::function<void()> shutdown;        // the engine shutdown
  std::function<void()> flush_geometry;  // only while a desktop state is registered
  std::function<void()> final_flush;     // the engine's final flush
  std::function<void()> run_installer;   // only while a desktop state is registered
};

class ExitSequence {
 public:
  explicit ExitSequence(ExitHooks hooks) : hooks_(std::move(hooks)) {}
  void on_run_event(shell::RunEvent event);
  bool shut_down() const { return shut_down_; }

 private:
  ExitHooks hooks_;
  bool shut_down_ = false;
  bool flushed_ = false;
};

}  // namespace corvane::app
