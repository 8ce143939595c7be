// The desktop program. Until its shell, proxy and IPC land it only reports what it is.
#include <cstdio>
#include <cstring>

#include "base/logging.h"
#include "corvane_version.h"

namespace {

constexpr const char* kHelp =
    "Corvane " CORVANE_VERSION " - HTTP and HTTPS debugging proxy\n"
    "\n"
    "Usage: corvane [--help | --version]\n"
    "\n"
    "This build holds the engine's foundation only (records, errors, the shared toolkit).\n"
    "The proxy listener, the desktop window and the MCP server are not built yet, so\n"
    "starting it prints this status and exits.\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("corvane %s\n", CORVANE_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    std::fprintf(stderr, "corvane: unknown argument '%s'\n\n%s", argv[i], kHelp);
    return 2;
  }
  corvane::base::init_logging();
  std::fputs(kHelp, stdout);
  return 0;
}
