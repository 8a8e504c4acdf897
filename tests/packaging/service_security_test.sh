#!/usr/bin/env bash
# The agent's systemd unit as configured by the build keeps systemd's exposure score at or below
# 3.0 (`systemd-analyze security --offline=yes`), and keeps what the agent needs to run.
set -euo pipefail

unit="${VELMORA_BINARY_DIR:?run through ctest}/packaging/com.velmora.skyvane.agent.extension.service"
limit="3.0"

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is not installed"
  exit 0
fi
[ -f "$unit" ] || { echo "FAIL: no configured unit at $unit"; exit 1; }

# Offline analysis reads the unit file alone; it must not depend on the installed socket unit.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$unit" "$work/"
report="$(systemd-analyze security --offline=yes --no-pager "$work/$(basename "$unit")" 2>&1)" || {
  if grep -q "unrecognized option\|Unknown option" <<<"$report"; then
    echo "SKIP: this systemd-analyze has no offline security analysis"
    exit 0
  fi
}
score="$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")"
[ -n "$score" ] || { echo "FAIL: no score in:"; echo "$report"; exit 1; }
echo "exposure score: $score (limit $limit)"

failed=0
if ! awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s <= l) }'; then
  echo "FAIL: score $score is above $limit"
  grep '✗' <<<"$report" || true
  failed=1
fi

# What the agent does must stay allowed.
need() {
  if ! grep -qx "$1" "$unit"; then
    echo "FAIL: the unit lacks: $1"
    failed=1
  fi
}
need "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW"
need "DeviceAllow=/dev/net/tun rw"
need "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK AF_PACKET"
need "ReadWritePaths=/var/log/velmora /etc/velmora -/run/velmora"
if grep -q '^ProtectKernelTunables=yes' "$unit"; then
  echo "FAIL: ProtectKernelTunables blocks the write to disable_ipv6 of the tunnel device"
  failed=1
fi
exit "$failed"
