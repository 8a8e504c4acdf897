#!/usr/bin/env bash
# Runs a command in a desktop test environment of its own and tears it all down afterwards:
#
#   desktop_env.sh [options] [--] COMMAND [ARG...]
#
#   --account-service      start tools/account_service with a certificate authority made for
#                          this run, trusted only inside (its own /etc/ssl/certs, an NSS database
#                          under HOME); "accounts.velmora.test" resolves to 127.0.0.1
#   --service-arg ARG      one more switch for the account service (repeatable), for example
#                          --service-arg --fault --service-arg config-401:1
#   --keyring MODE         unlocked (default): gnome-keyring-daemon on the session bus, unlocked
#                          with a password made for the run; locked: the same, its default
#                          collection locked; none: no Secret Service on the bus
#   --no-keyring           the same as --keyring none
#   --xvfb                 start Xvfb and set DISPLAY
#   --keep-logs DIR        copy the environment's logs (account service, keyring, Xvfb) to DIR
#   --netns NAME           join the existing named network namespace NAME (ip netns) in place of
#                          a new one: its addresses, routes and loopback are the command's, and
#                          the files of /etc/netns/NAME (resolv.conf) replace those in /etc
#
# The command runs as root in its own network namespace (only lo, up; or the --netns one), mount namespace (own
# /tmp, /etc/hosts and /etc/ssl/certs; /etc an overlay of the host's whose changes stay inside)
# and PID namespace (every process started inside ends
# with it), on a private D-Bus session bus that activates no services, with HOME,
# XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME in a temporary folder.
# It sees VELMORA_DESKTOP_DIR (that folder), and with --account-service VELMORA_ACCOUNT_URL,
# VELMORA_ACCOUNT_UNTRUSTED_URL (same service, certificate from an authority nobody trusts),
# VELMORA_ACCOUNT_CA, VELMORA_ACCOUNT_CLIENT_ID, VELMORA_ACCOUNT_USER,
# VELMORA_ACCOUNT_PASSWORD, VELMORA_ACCOUNT_AGENT_TOKEN, VELMORA_ACCOUNT_GATEWAY_IP,
# VELMORA_ACCOUNT_SLOW_MS and VELMORA_ACCOUNT_LOG. The fault switches can also be changed while
# it runs: POST {"set": ["NAME[:COUNT]"], "clear": true} to $VELMORA_ACCOUNT_URL/test-control/faults,
# POST $VELMORA_ACCOUNT_URL/test-control/revoke revokes every grant, POST .../test-control/token
# gives {"access_token": ..., "refresh_token": ...} for the test account without the browser flow,
# POST .../test-control/release sends the answers the faults hold-token, hold-refresh and hold-config hold.
#
# Exit status: the command's; 77 (skipped) when not root; 2 for a usage error; 1 when the
# environment could not be brought up.
set -uo pipefail

self=$(readlink -f "$0")
source_dir=$(cd "$(dirname "$self")/../.." && pwd)
service_dir=$source_dir/tools/account_service
account_host=accounts.velmora.test
account_port=8443
untrusted_port=8444
client_id=KelvoClientLinuxTest0123456789abcdefghijkl
gateway_ip=10.231.2.2
slow_ms=3000

orig_args=("$@")
account_service=0
keyring=unlocked
xvfb=0
keep_logs=""
netns=""
service_args=()
usage() { sed -n '2,/^[^#]/p' "$self" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --account-service) account_service=1 ;;
    --service-arg) [ $# -ge 2 ] || usage; service_args+=("$2"); shift ;;
    --keyring) [ $# -ge 2 ] || usage; keyring=$2; shift ;;
    --keyring=*) keyring=${1#--keyring=} ;;
    --no-keyring) keyring=none ;;
    --xvfb) xvfb=1 ;;
    --keep-logs) [ $# -ge 2 ] || usage; keep_logs=$(readlink -f "$2"); shift ;;
    --netns) [ $# -ge 2 ] || usage; netns=$2; shift ;;
    --) shift; break ;;
    -*) echo "desktop_env: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || usage
case $keyring in unlocked|locked|none) ;; *) echo "desktop_env: bad keyring mode $keyring" >&2; usage ;; esac

log() { echo "desktop_env: $*" >&2; }
die() { log "$*"; exit 1; }

# ---------------------------------------------------------------- stage 1: outside
if [ -z "${_VELMORA_DESKTOP_STAGE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: desktop tests need root (namespaces); run them as root" >&2
    exit 77
  fi
  need=(unshare ip dbus-run-session dbus-send)
  [ -n "$netns" ] && need+=(nsenter)
  [ "$keyring" != none ] && need+=(gnome-keyring-daemon)
  [ $account_service = 1 ] && need+=(node npm openssl curl)
  [ $xvfb = 1 ] && need+=(Xvfb)
  for t in "${need[@]}"; do
    command -v "$t" >/dev/null || die "$t is missing (scripts/setup.sh installs it)"
  done
  launcher=(unshare --net)
  if [ -n "$netns" ]; then
    [ -e "/run/netns/$netns" ] || die "no network namespace $netns"
    launcher=(nsenter "--net=/run/netns/$netns" unshare)
  fi
  # npm ci when the packages are missing or older than the lock file; the npm registry is
  # reachable only from here, before the network namespace
  stale() { [ ! -f "$service_dir/node_modules/.package-lock.json" ] ||
            [ "$service_dir/package-lock.json" -nt "$service_dir/node_modules/.package-lock.json" ]; }
  if [ $account_service = 1 ] && stale; then
    log "installing the account service's packages (npm ci)"
    ( flock 9 && { stale || exit 0; cd "$service_dir" && npm ci --no-audit --no-fund >&2; } ) \
      9>"$service_dir/.npm-ci.lock" || die "npm ci failed in $service_dir"
  fi
  dir=$(mktemp -d /var/tmp/velmora-desktop.XXXXXX) || die "no temporary folder"
  child=""
  # unshare ignores TERM while it waits: stop the namespaces' first process (it tears down and
  # ends, and every process inside ends with it), or at last kill unshare, which kills it.
  on_signal() {
    [ -n "$child" ] || exit 143
    local init
    init=$(pgrep -P "$child" | head -n 1)
    [ -n "$init" ] && kill -TERM "$init" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$child" 2>/dev/null || return; sleep 0.1; done
    kill -KILL "$child" 2>/dev/null
  }
  trap on_signal INT TERM
  _VELMORA_DESKTOP_STAGE=inside _VELMORA_DESKTOP_DIR=$dir \
    "${launcher[@]}" --mount --pid --fork --kill-child --mount-proc --propagation private \
    bash "$self" "${orig_args[@]}" &
  child=$!
  wait "$child"; rc=$?
  [ $rc -gt 128 ] && wait "$child" 2>/dev/null  # interrupted wait: collect the child
  if [ -n "$keep_logs" ]; then  # from here: inside, /tmp is another folder
    mkdir -p "$keep_logs" && cp -r "$dir/logs/." "$keep_logs/"
  fi
  rm -rf "$dir"
  exit $rc
fi

dir=$_VELMORA_DESKTOP_DIR
mkdir -p "$dir/logs"

# ---------------------------------------------------------------- stage 3: on the session bus
if [ "$_VELMORA_DESKTOP_STAGE" = bus ]; then
  keyring_pid=""
  if [ "$keyring" != none ]; then
    password=$(openssl rand -hex 16 2>/dev/null || head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
    printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
      >"$dir/logs/keyring.log" 2>&1 &
    keyring_pid=$!
    owned=0
    for _ in $(seq 100); do
      if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
           org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
        owned=1; break
      fi
      kill -0 "$keyring_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ $owned = 1 ] || { cat "$dir/logs/keyring.log" >&2; die "gnome-keyring-daemon did not start"; }
    if [ "$keyring" = locked ]; then
      dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default >/dev/null \
        || die "could not lock the keyring"
    fi
  fi
  "$@" &
  command_pid=$!
  trap 'kill -TERM "$command_pid" 2>/dev/null' TERM INT
  wait "$command_pid"
  rc=$?
  if [ $rc -gt 128 ] && kill -0 "$command_pid" 2>/dev/null; then wait "$command_pid"; rc=$?; fi
  if [ -n "$keyring_pid" ]; then
    kill "$keyring_pid" 2>/dev/null
    wait "$keyring_pid" 2>/dev/null
  fi
  exit $rc
fi

# ---------------------------------------------------------------- stage 2: in the namespaces
pids=()
teardown() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  pids=()
}
trap 'teardown; exit 143' TERM INT
ip link set lo up || die "cannot bring lo up"

# own /tmp (Xvfb's sockets and locks, the tests' own temporary files); a checkout, build folder or
# command that lives under /tmp stays visible at its own path
mkdir -p "$dir/tmp" && chmod 1777 "$dir/tmp" || die "cannot make /tmp"
for p in "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)" "${VELMORA_SOURCE_DIR:-}" "${VELMORA_BINARY_DIR:-}" \
         "$PWD" "$(readlink -f "$1" 2>/dev/null)"; do
  case "$p" in
    /tmp/?*)
      top=${p#/tmp/}; top=/tmp/${top%%/*}
      if [ -d "$top" ] && [ ! -d "$dir$top" ]; then
        mkdir -p "$dir$top" && mount --bind "$top" "$dir$top" || die "cannot keep $top"
      fi ;;
  esac
done
mount --rbind "$dir/tmp" /tmp || die "cannot mount /tmp"
export HOME=$dir/home XDG_RUNTIME_DIR=$dir/run
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
export VELMORA_DESKTOP_DIR=$dir
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS SSL_CERT_FILE SSL_CERT_DIR

# own /etc: the host's with a layer on top (tmpfs) that takes what is changed inside, such as a
# test user added to passwd and group. A file bind-mounted over one of the host's would be
# unmounted here when the host replaces that file by a rename (a package adding a system user
# does). The host's mounts inside /etc (a container's hosts, resolv.conf) are carried over.
etc_mounts=$(awk '$5 ~ "^/etc/" { print $5 }' /proc/self/mountinfo)
mkdir -p "$dir/etc-host" "$dir/etc-layer" && mount --rbind /etc "$dir/etc-host" \
  && mount -t tmpfs -o mode=0755 velmora-etc "$dir/etc-layer" && mkdir "$dir/etc-layer/upper" "$dir/etc-layer/work" \
  && mount -t overlay velmora-etc -o "lowerdir=/etc,upperdir=$dir/etc-layer/upper,workdir=$dir/etc-layer/work" /etc \
  || die "cannot lay a layer of its own on /etc"
for m in $etc_mounts; do
  mount --bind "$dir/etc-host${m#/etc}" "$m" || die "cannot carry $m over"
done

# trust: only what this run made (no host certificate authority is read inside)
mkdir -p "$dir/certs"
cp /etc/hosts "$dir/hosts"
if [ $account_service = 1 ]; then
  "$service_dir/make_certs.sh" "$dir/pki" "$account_host" || die "cannot make certificates"
  cp "$dir/pki/ca.pem" "$dir/certs/velmora-test-ca.pem"
  cp "$dir/pki/ca.pem" "$dir/certs/ca-certificates.crt"
  ln -s velmora-test-ca.pem "$dir/certs/$(openssl x509 -hash -noout -in "$dir/pki/ca.pem").0"
  echo "127.0.0.1 $account_host" >>"$dir/hosts"
  if command -v certutil >/dev/null; then
    mkdir -p "$HOME/.pki/nssdb"
    certutil -N -d "sql:$HOME/.pki/nssdb" --empty-password \
      && certutil -A -d "sql:$HOME/.pki/nssdb" -n "Velmora test CA" -t "C,," -i "$dir/pki/ca.pem" \
      || die "cannot make the NSS database"
  fi
fi
mount --bind "$dir/certs" /etc/ssl/certs || die "cannot mount /etc/ssl/certs"
mount --bind "$dir/hosts" /etc/hosts || die "cannot mount /etc/hosts"
# a named namespace's own files (its resolv.conf), as ip netns exec puts them in place
if [ -n "$netns" ] && [ -d "/etc/netns/$netns" ]; then
  for f in "/etc/netns/$netns"/*; do
    [ -f "$f" ] && [ -e "/etc/${f##*/}" ] || continue
    mount --bind "$f" "/etc/${f##*/}" || die "cannot mount $f"
  done
fi

if [ $account_service = 1 ]; then
  agent_token=$(openssl rand -base64 32)
  printf '%s\n' "$agent_token" >"$dir/pki/agent_token"
  export VELMORA_ACCOUNT_URL=https://$account_host:$account_port
  export VELMORA_ACCOUNT_UNTRUSTED_URL=https://$account_host:$untrusted_port
  export VELMORA_ACCOUNT_CA=$dir/pki/ca.pem
  export VELMORA_ACCOUNT_CLIENT_ID=$client_id
  export VELMORA_ACCOUNT_USER=tester
  export VELMORA_ACCOUNT_PASSWORD=$(openssl rand -hex 8)
  export VELMORA_ACCOUNT_AGENT_TOKEN=$agent_token
  export VELMORA_ACCOUNT_GATEWAY_IP=$gateway_ip
  export VELMORA_ACCOUNT_SLOW_MS=$slow_ms
  export VELMORA_ACCOUNT_LOG=$dir/logs/account_service.log
  node "$service_dir/server.mjs" --cert "$dir/pki/server.pem" --key "$dir/pki/server.key" \
    --port $account_port --base-url "$VELMORA_ACCOUNT_URL" \
    --untrusted-port $untrusted_port --untrusted-cert "$dir/pki/untrusted-server.pem" \
    --untrusted-key "$dir/pki/untrusted-server.key" --client-id "$client_id" \
    --user "$VELMORA_ACCOUNT_USER" --password "$VELMORA_ACCOUNT_PASSWORD" --gateway-ip "$gateway_ip" \
    --agent-token-file "$dir/pki/agent_token" --slow-ms $slow_ms --control "${service_args[@]}" \
    >"$VELMORA_ACCOUNT_LOG" 2>&1 &
  pids+=($!)
  ready=0
  for _ in $(seq 150); do
    kill -0 "${pids[-1]}" 2>/dev/null || break
    if curl -s -o /dev/null --max-time 2 "$VELMORA_ACCOUNT_URL/oauth/.well-known/openid-configuration"; then
      ready=1; break
    fi
    sleep 0.1
  done
  if [ $ready = 0 ]; then
    cat "$VELMORA_ACCOUNT_LOG" >&2
    teardown
    die "the account service did not start"
  fi
fi

if [ $xvfb = 1 ]; then
  Xvfb :1 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$dir/logs/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -S /tmp/.X11-unix/X1 ] && break; sleep 0.1; done
  [ -S /tmp/.X11-unix/X1 ] || { teardown; die "Xvfb did not start"; }
  export DISPLAY=:1
fi

# a session bus that activates nothing: only what this script starts is on it
source "$(dirname "$self")/dbus_config.sh"
mkdir -p "$dir/dbus"
dbus_config "$dir/dbus/session.conf" "unix:dir=$XDG_RUNTIME_DIR" || die "cannot write the bus configuration"
_VELMORA_DESKTOP_STAGE=bus dbus-run-session --config-file="$dir/dbus/session.conf" -- \
  bash "$self" --keyring "$keyring" -- "$@" &
pids+=($!)
wait "${pids[-1]}"
rc=$?
unset 'pids[-1]' 
if [ $rc -ne 0 ] && [ $account_service = 1 ]; then
  log "command failed ($rc); account service log (last lines):"
  tail -n 20 "$VELMORA_ACCOUNT_LOG" >&2
fi
teardown
exit $rc
