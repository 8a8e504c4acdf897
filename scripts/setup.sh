#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need, without the packages
# they only recommend (wireguard-tools' would bring a kernel image): what is needed of those is
# named here.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev libjsoncpp-dev libasio-dev libpcap-dev libmnl-dev libplist-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld
  iproute2 iputils-ping procps psmisc kmod util-linux
  curl openssl python3 iperf3 wireguard-go wireguard-tools
  # the benches' tools beside those above (bench/e2e_throughput.sh counts its burst's frames with nft)
  nftables
  # the tray application and its desktop tests
  qt6-base-dev qt6-webengine-dev qtkeychain-qt6-dev libsecret-1-dev qt6-tools-dev
  qt6-tools-dev-tools qt6-l10n-tools
  xvfb xauth xdotool imagemagick gnome-keyring dbus-x11 trayer libnss3-tools dunst nodejs
  x11-xserver-utils libx11-dev
  # the X session manager (xsm) that ends a session in the tray application's tests
  x11-session-utils
  systemd
  # only recommended by git, curl and Debian's nodejs, but npm ci over HTTPS needs it
  ca-certificates
)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's nodejs comes without npm (a nodejs of another build may carry its own)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The test account service's npm packages, pinned by its lock file.
if [ ! -d tools/account_service/node_modules ] || [ tools/account_service/package-lock.json -nt tools/account_service/node_modules ]; then
  (cd tools/account_service && npm ci --no-audit --no-fund --loglevel=error)
fi
