// corvane-mcp: relays an MCP agent's standard input and output, unchanged, over the Corvane app's
// MCP Unix domain socket. Standard output carries the relayed stream alone.
#include <csignal>
#include <string_view>
#include <vector>

#include "args.h"
#include "connect.h"
#include "contract.h"
#include "diag.h"
#include "relay.h"

int main(int argc, char** argv) {
  using namespace corvane_mcp;
  // A reader that went away must come back as a write failure with its text, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto invocation = parse_args(args);
  if (!invocation) {
    diagnostic(invocation.error());
    return 1;
  }
  switch (invocation->action) {
    case Invocation::Action::kHelp:
      write_stderr(usage() + "\n");
      return 0;
    case Invocation::Action::kVersion:
      write_stderr(std::string(contract::kVersionText) + "\n");
      return 0;
    case Invocation::Action::kRelay:
      break;
  }

  const auto path = choose_socket(invocation->socket);
  if (!path) {
    diagnostic(no_socket_message());
    return 1;
  }
  auto socket = connect_waiting(*path);
  if (!socket) {
    diagnostic(socket.error());
    return 1;
  }
  if (auto relayed = relay(std::move(*socket)); !relayed) {
    diagnostic(relayed.error());
    return 1;
  }
  return 0;
}
