#!/usr/bin/env bash
# Installs every Debian package Corvane needs to build, test, benchmark and fuzz.
# Idempotent: does nothing when all packages are present; runs `apt-get update` at most once.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git lld
  clang-19 libclang-rt-19-dev libfuzzer-19-dev
  # engine libraries
  libboost1.81-dev libssl-dev libnghttp2-dev libc-ares-dev nlohmann-json3-dev
  libsqlite3-dev libspdlog-dev libfmt-dev libidn2-dev libre2-dev libjq-dev
  libsodium-dev libqrencode-dev libplist-dev libpng-dev libcurl4-openssl-dev libsecret-1-dev
  zlib1g-dev libbrotli-dev libzstd-dev
  # the desktop program's allocator
  libjemalloc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev curl openssl nghttp2-client wrk
  # the CA trust in the browsers' NSS stores (certutil)
  libnss3-tools
  # backtraces of a crash in the soak (scripts/soak.sh)
  gdb
  # the source format check (scripts/check-format.sh)
  clang-format
  # the desktop shell: GTK 3 with WebKitGTK, the tray, notifications and the global shortcut
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libkeybinder-3.0-dev
  # window tests on a virtual display, and reading back the certificate server's QR code
  xvfb xauth librsvg2-bin zbar-tools
  # the updater's signatures in tests, and the origin the speed benchmarks measure against
  minisign nginx-light
)
# The MCP SDK client test of corvane-mcp: a node already on the machine serves, else Debian's.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

echo "install-deps: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
