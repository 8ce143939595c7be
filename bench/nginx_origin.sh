# Sourced by the proxy and interception benchmarks: an nginx origin of their own, the origins'
# certificates, and the core pinning, the proxy's start and the readings the benchmarks share.
#
# start_nginx_origin <dir> <cert.pem> <key.pem>
#   Starts nginx as the calling user (2 workers, its default settings apart from keep-alive, which
#   is unlimited) under <dir> with a configuration of its own, on 127.0.0.1 only: plain HTTP/1.1 on
#   $nginx_http_port and HTTP/2 and HTTP/1.1 over TLS (by ALPN) on $nginx_tls_port with the given
#   certificate. It serves "/small" (the 13 bytes our origins answer), "/bytes/64" (64 bytes, as our
#   plain origin's "/bytes/<n>") and "/1m" (one MiB). Sets $nginx_pid; returns 1 when nginx is
#   missing or does not start (its error log goes to stderr).
# $(pinned <cpu-list>) <command...>
#   The prefix that runs a command on the cores listed (taskset's form, "0-1"); nothing when the list
#   is empty. A prefix rather than a wrapper function, so `$!` of a command started with `&` is the
#   command's own pid.

pinned() {
  [ -z "$1" ] || echo taskset -c "$1"
}

# cpu_ticks <pid>
#   The CPU time a process has used so far, user and system, in clock ticks (getconf CLK_TCK a
#   second): every thread of it, those that ended included (its stat sums them), the children it
#   reaped, and its live descendants, found through each of its threads' list of children. Read
#   before and after a run, it gives what the run cost the proxy however many threads it used.
cpu_ticks() {
  local pid=$1 ticks child
  ticks=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{print $12 + $13 + $14 + $15}')
  ticks=${ticks:-0}
  for child in $(cat "/proc/$pid"/task/*/children 2>/dev/null); do
    ticks=$((ticks + $(cpu_ticks "$child")))
  done
  echo "$ticks"
}

# per_exchange <ticks> <exchanges>
#   Microseconds of CPU an exchange, from a difference of cpu_ticks.
per_exchange() {
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0)}'
}

# profile_proxy <pid> <report> <command...>
#   Samples the process's stacks (perf record, 999 Hz, every thread) while the command (a load)
#   runs, and writes where its CPU went to <report>: self time by library and by function, and
#   inclusive time by function above 3%. The samples stay beside it, in <report>.data, for perf
#   report's other views.
profile_proxy() {
  # The samples' name is not "data": the command runs inside this function and sees its locals.
  local pid=$1 report=$2 samples=$2.data perf_pid
  shift 2
  mkdir -p "$(dirname "$report")"
  perf record -q -F 999 -g -p "$pid" -o "$samples" 2>/dev/null &
  perf_pid=$!
  sleep 0.5
  "$@" >/dev/null
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null || true
  {
    echo "# self time by library"
    perf report -i "$samples" --stdio --no-children --sort dso --percent-limit 0.5 -g none 2>/dev/null |
      grep -v '^#' | grep -v '^$'
    echo "# self time by function"
    perf report -i "$samples" --stdio --no-children --sort dso,symbol --percent-limit 0.4 -g none \
      2>/dev/null | grep -v '^#' | grep -v '^$' | cut -c1-160
    echo "# inclusive time by function"
    perf report -i "$samples" --stdio --children --sort symbol --percent-limit 3 -g none 2>/dev/null |
      grep -v '^#' | grep -v '^$' | cut -c1-160
  } >"$report"
}

# pick_syscall_counter
#   Sets $syscall_tool to what count_syscalls counts with: perf's tracepoint where perf can place it,
#   else strace (which slows the proxy down: give it a shorter run), else none.
pick_syscall_counter() {
  if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter -o /dev/null -- true 2>/dev/null; then
    syscall_tool=perf
  elif command -v strace >/dev/null; then
    syscall_tool=strace
  else
    syscall_tool=none
  fi
}

# count_syscalls <pid> <command...>
#   Runs the command (a load) while the process's system calls are counted, every thread's, with
#   the tool pick_syscall_counter chose. Sets $syscalls to the count (0 with no tool).
count_syscalls() {
  local pid=$1 counter
  shift
  syscalls=0
  case ${syscall_tool:-none} in
    perf)
      perf stat -x, -o "$out/syscalls.csv" -e raw_syscalls:sys_enter -p "$pid" &
      counter=$!
      ;;
    strace)
      strace -c -f -q -o "$out/syscalls.txt" -p "$pid" &
      counter=$!
      ;;
    *)
      "$@"
      return 0
      ;;
  esac
  sleep 0.5
  "$@"
  kill -INT "$counter"
  wait "$counter" 2>/dev/null || true
  if [ "$syscall_tool" = perf ]; then
    syscalls=$(awk -F, '$3 == "raw_syscalls:sys_enter" {print $1 + 0}' "$out/syscalls.csv")
  else
    syscalls=$(awk '$1 == "100.00" {print $4 + 0}' "$out/syscalls.txt")
  fi
  syscalls=${syscalls:-0}
}

# place_hop_probe <corvane binary>
#   Counts the hops of the program's exchanges: a uprobe on the event loops' scheduler, whose
#   do_run_one runs one queued handler per call (a completion, a post, a strand's turn; the polls of
#   the reactor between them are not calls of their own). Sets $hop_event to the probe's perf event,
#   empty (with a note) when the binary has no such symbol or the probe cannot be placed (root or
#   perf_event_paranoid <= 1 is needed). remove_hop_probe takes it away again.
hop_event=
place_hop_probe() {
  local sym
  sym=$(nm "$1" 2>/dev/null | awk '$3 ~ /scheduler10do_run_one/ && $2 ~ /^[TtWw]$/ && !s {s = $3} END {print s}')
  if [ -z "$sym" ]; then
    echo "no scheduler symbol in $1: hops are not counted" >&2
    return 0
  fi
  local group=corvane_hops_$$
  if ! perf probe -q --no-demangle -x "$1" -a "$group:run_one=$sym" >/dev/null 2>&1; then
    echo "cannot place a uprobe in $1 (root needed): hops are not counted" >&2
    return 0
  fi
  hop_event=$group:run_one
}
remove_hop_probe() {
  [ -z "$hop_event" ] || perf probe -q -d "$hop_event" >/dev/null 2>&1 || true
  hop_event=
}

# peak <pid>
#   Sets $peak_now to the proxy's peak memory ("N MiB", empty when it cannot be read) and raises
#   $peak_mib, the largest seen, for the bench's last line.
peak_mib=0
peak_now=
peak() {
  local mib
  peak_now=
  [ -n "$1" ] || return 0
  mib=$(awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$1/status" 2>/dev/null)
  [ -n "$mib" ] || return 0
  [ "$mib" -gt "$peak_mib" ] && peak_mib=$mib
  peak_now="$mib MiB"
}

# lost_bodies <proxy log>
#   Prints a mark when the log says the spool took no more bodies (the disk at its reserve): figures
#   taken then measure a proxy that cuts bodies, not comparable with those of one recording them all.
lost_bodies() {
  grep -q "The body spool takes no bodies" "$1" 2>/dev/null && printf "  (bodies cut: the spool took no more)"
  return 0
}

# make_origin_certs <dir>
#   Writes a certificate authority of the bench's own (<dir>/ca.crt, ca.key) and its leaf for
#   localhost and 127.0.0.1 (<dir>/leaf.crt, leaf.key), both EC P-256 and valid for two days.
make_origin_certs() {
  local dir=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/ca.key" -out "$dir/ca.crt" \
    -subj "/CN=Corvane Bench Origin CA" -days 2 -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/leaf.key" -out "$dir/leaf.csr" \
    -subj /CN=localhost >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/leaf.ext"
  openssl x509 -req -in "$dir/leaf.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/leaf.ext" -out "$dir/leaf.crt" >/dev/null 2>&1
}

# wait_for_proxy <port file> <log>
#   Waits up to 10 s for a corvane started with --print-port to write its port, then sets $proxy to
#   its address; when it does not, prints the end of its log and ends the bench.
wait_for_proxy() {
  for _ in $(seq 100); do [ -s "$1" ] && break; sleep 0.1; done
  if [ ! -s "$1" ]; then
    echo "the proxy did not start; the end of its log:" >&2
    tail -5 "$2" >&2
    exit 1
  fi
  proxy="127.0.0.1:$(head -1 "$1")"
}

start_nginx_origin() {
  local dir=$1 cert=$2 key=$3 nginx=${NGINX:-}
  [ -n "$nginx" ] || nginx=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx" ] || { echo "nginx is missing: scripts/install-deps.sh installs it" >&2; return 1; }
  mkdir -p "$dir/www" "$dir/temp"
  printf 'hello, world\n' >"$dir/www/small"
  head -c $((1 << 20)) /dev/zero | tr '\0' x >"$dir/www/1m"
  mkdir -p "$dir/www/bytes"
  head -c 64 /dev/zero | tr '\0' b >"$dir/www/bytes/64"
  # nginx cannot report a port it was given 0 for: try free-looking ports until one binds.
  local attempt
  for attempt in 1 2 3 4 5 6 7 8; do
    nginx_http_port=$((20000 + RANDOM % 20000))
    nginx_tls_port=$((nginx_http_port + 1))
    cat >"$dir/nginx.conf" <<CONF
worker_processes 2;
daemon off;
user $(id -un) $(id -gn);
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events {}
http {
  default_type application/octet-stream;
  access_log $dir/access.log;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  keepalive_requests ${NGINX_KEEPALIVE_REQUESTS:-1000000000};
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$nginx_http_port;
    root $dir/www;
  }
  server {
    listen 127.0.0.1:$nginx_tls_port ssl http2;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    root $dir/www;
  }
}
CONF
    : >"$dir/error.log"
    $(pinned "${ORIGIN_CPUS:-}") "$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
    nginx_pid=$!
    local _
    for _ in $(seq 50); do
      if curl -sf -o /dev/null "http://127.0.0.1:$nginx_http_port/small" &&
        curl -sfk -o /dev/null "https://127.0.0.1:$nginx_tls_port/small"; then
        return 0
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
    grep -q "in use" "$dir/error.log" || break
  done
  echo "nginx did not start:" >&2
  cat "$dir/error.log" >&2
  return 1
}
