// A parent proxy for the desktop program's tests: listens on 127.0.0.1 at a port the system
// chooses, prints that port on its first line, then for each connection prints the request head it
// received (up to the blank line), grants it with "200 Connection established" and closes. Plain
// POSIX sockets, so none of the proxy's own code is on this side. Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("fake_parent");
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    timeval limit{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string head;
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && read(client, &byte, 1) == 1)
      head += byte;
    std::fputs(head.c_str(), stdout);
    std::fflush(stdout);
    static const char kGranted[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (write(client, kGranted, std::strlen(kGranted)) < 0) std::perror("fake_parent");
    close(client);
  }
}
