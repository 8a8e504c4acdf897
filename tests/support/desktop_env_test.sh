#!/usr/bin/env bash
: <<'LABELS'
// labels: root
LABELS
# The desktop environment wrapper itself: the command's exit status comes back, --netns joins a
# named network namespace (and refuses a missing one), and a TERM to the wrapper stops the account
# service cleanly, ends every process inside and removes the folder.
set -uo pipefail
env_sh=$(dirname "$(readlink -f "$0")")/desktop_env.sh
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root"; exit 0; fi
out=$(mktemp -d /var/tmp/velmora-envtest.XXXXXX)  # /tmp is another folder inside
wrapper=""
netns=velmora-envtest-$$
cleanup() {
  [ -n "$wrapper" ] && kill -KILL "$wrapper" 2>/dev/null
  ip netns del "$netns" 2>/dev/null
  rm -rf "$out" "/etc/netns/$netns"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$env_sh" --no-keyring -- bash -c 'exit 3'
[ $? = 3 ] || fail "exit status not passed on"

# A namespace of this test with an address of its own.
ip netns add "$netns" || fail "cannot make a network namespace"
ip -n "$netns" addr add 10.231.99.1/32 dev lo || fail "cannot set up the namespace"
mkdir -p "/etc/netns/$netns" && echo "nameserver 10.231.99.1" >"/etc/netns/$netns/resolv.conf"
"$env_sh" --no-keyring --netns "$netns" -- \
  bash -c 'ip -4 addr show lo | grep -q 10.231.99.1 && grep -q "nameserver 10.231.99.1" /etc/resolv.conf' \
  || fail "--netns did not join the namespace"
"$env_sh" --no-keyring --netns "$netns-missing" -- true 2>/dev/null
[ $? = 1 ] || fail "a missing namespace was not refused"
ip netns del "$netns"
rm -rf "/etc/netns/$netns"

"$env_sh" --account-service --keep-logs "$out/logs" -- \
  bash -c 'echo "$VELMORA_DESKTOP_DIR" >"$0/dir"; touch "$0/ready"; exec sleep 300' "$out" &
wrapper=$!
for _ in $(seq 300); do [ -f "$out/ready" ] && break; sleep 0.1; done
[ -f "$out/ready" ] || fail "environment did not come up"
dir=$(cat "$out/dir")
[ -d "$dir" ] || fail "no environment folder"
pgrep -f -- "$dir/pki/server.pem" >/dev/null || fail "account service not running"

kill -TERM "$wrapper"
for _ in $(seq 150); do kill -0 "$wrapper" 2>/dev/null || break; sleep 0.1; done
kill -0 "$wrapper" 2>/dev/null && fail "wrapper still running 15 s after TERM"
wait "$wrapper"; rc=$?
wrapper=""
[ $rc -ne 0 ] || fail "a terminated run reported success"
[ ! -e "$dir" ] || fail "environment folder left behind"
pgrep -f -- "$dir" >/dev/null && fail "processes of the environment left behind"
grep -q "SIGTERM, stopping" "$out/logs/account_service.log" || fail "account service not stopped by TERM"
echo PASS
