// The MCP stdio bridge. Until the engine's MCP server lands it only reports what it is.
#include <cstdio>
#include <cstring>

#include "corvane_version.h"

namespace {

constexpr const char* kHelp =
    "corvane-mcp " CORVANE_VERSION
    " - bridges an MCP client's standard input and output to Corvane\n"
    "\n"
    "Usage: corvane-mcp [--socket PATH] [-h | --help] [-V | --version]\n"
    "\n"
    "The relay to the running application's MCP socket is not built yet; this build only\n"
    "answers --help and --version and exits with status 1 otherwise.\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-V") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("corvane-mcp %s\n", CORVANE_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  std::fputs("corvane-mcp: the MCP relay is not available in this build\n", stderr);
  return 1;
}
