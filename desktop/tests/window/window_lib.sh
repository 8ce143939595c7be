# Shared by the window tests that run the real program: sourced after $home and $log are set.

# wait_for <regex> <tenths of a second>: until the program's log has a line matching it.
wait_for() {
  for _ in $(seq "$2"); do
    grep -qE "$1" "$log" && return 0
    sleep 0.1
  done
  return 1
}

# configure_port: a port free now as the configured one, so the proxy the page starts is this
# run's alone; sets $port. It is below the range the system hands out to outgoing connections: a
# port from bind(0) lies in that range, and on a busy machine another program's next connection can
# take it as its own end before the page starts the proxy there.
configure_port() {
  port=$(python3 -c '
import random, socket
first = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    candidate = random.randint(10000, first - 1)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", candidate))
        print(candidate)
        break
    except OSError:
        pass
    finally:
        s.close()
else:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])
')
  local data="$home/Library/Application Support/com.halvik.corvane"
  mkdir -p "$data"
  printf '{"allowLan":false,"port":%s,"tlsPassthroughHosts":[]}' "$port" >"$data/proxy_settings.json"
}

# start_origin <body>: a local origin answering every GET with the body, so no exchange leaves the
# machine; sets $origin (its process) and $origin_port.
start_origin() {
  local port_file="$home/origin-port"
  python3 -c '
import http.server, socketserver, sys
body = sys.argv[2].encode()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Type", "text/plain"); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = socketserver.TCPServer(("127.0.0.1", 0), H)
open(sys.argv[1], "w").write(str(s.server_address[1]))
s.serve_forever()' "$port_file" "$1" &
  origin=$!
  for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.1; done
  origin_port=$(cat "$port_file" 2>/dev/null || true)
  [ -n "$origin_port" ]
}
