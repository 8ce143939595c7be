// The program's end in its fixed order: engine shutdown once, then the flushes and the installer.
#include "app/exit_sequence.h"

#include <spdlog/spdlog.h>

namespace corvane::app {

void ExitSequence::on_run_event(shell::RunEvent event) {
  if (!shut_down_) {
    spdlog::info("App exiting, cleaning up resources...");
    if (hooks_.shutdown) hooks_.shutdown();
    shut_down_ = true;
  }
  if (event != shell::RunEvent::Exit || flushed_) return;
  flushed_ = true;
  if (hooks_.flush_geometry) hooks_.flush_geometry();
  if (hooks_.final_flush) hooks_.final_flush();
  if (hooks_.run_installer) hooks_.run_installer();
}

}  // namespace corvane::app
