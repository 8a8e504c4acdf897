#!/usr/bin/env bash
: <<'LABELS'
// labels: root
LABELS
# The desktop user of the application's end-to-end tests outlives a rewrite of the host's
# /etc/passwd and /etc/group by rename (as a package adding a system user does) while the test
# runs. The "host" here is a mount namespace of this test whose /etc is a copy: the machine's own
# files are never written.
#
#   (no argument)  the driver: a mount namespace with a copy of /etc, then --host in it
#   --host WORK    there: the desktop environment running --inside, and the rewrite
#   --inside WORK  in the desktop environment: the user made as the tests make it, then checked
set -uo pipefail
self="$(readlink -f "$0")"
SRC="${VELMORA_SOURCE_DIR:-$(cd "$(dirname "$self")/../.." && pwd)}"

case "${1:-}" in
--inside)
    work="$2"
    source "$SRC/tests/e2e/app_e2e_common.sh"
    export VELMORA_ROOT="$VELMORA_DESKTOP_DIR/root"
    _app_e2e_make_user || { echo "cannot make the desktop user" >&2; exit 1; }
    getent passwd "$APP_E2E_USER" >"$work/user-before" || exit 1
    touch "$work/made"
    for _ in $(seq 300); do [ -e "$work/replaced" ] && break; sleep 0.1; done
    [ -e "$work/replaced" ] || { echo "the host did not rewrite its files" >&2; exit 1; }
    getent passwd "$APP_E2E_USER" >"$work/user-after" || { echo "the user vanished" >&2; exit 1; }
    [ "$(getent group velmora | cut -d: -f3)" = "$APP_E2E_GID" ] || { echo "the group velmora vanished" >&2; exit 1; }
    cmp -s "$work/user-before" "$work/user-after" || { echo "the user changed" >&2; exit 1; }
    exit 0
    ;;
--host)
    work="$2"
    # Never go on with the machine's own /etc.
    mount --bind "$work/etc" /etc && mountpoint -q /etc || { echo "cannot lay the copy of /etc" >&2; exit 1; }
    bash "$SRC/tests/support/desktop_env.sh" --no-keyring -- bash "$self" --inside "$work" &
    env_pid=$!
    for _ in $(seq 300); do [ -e "$work/made" ] && break; kill -0 "$env_pid" 2>/dev/null || break; sleep 0.1; done
    if [ -e "$work/made" ]; then
        for f in passwd group; do
            cp -p "/etc/$f" "/etc/$f+" || exit 1
            [ $f = passwd ] && echo "velmora-e2e-host:x:64999:64999::/nonexistent:/usr/sbin/nologin" >>"/etc/passwd+"
            [ $f = group ] && echo "velmora-e2e-host:x:64999:" >>"/etc/group+"
            mv "/etc/$f+" "/etc/$f" || exit 1
        done
        getent passwd velmora-e2e-host >/dev/null || { echo "the host's view was not rewritten" >&2; exit 1; }
        touch "$work/replaced"
    fi
    wait "$env_pid"
    exit $?
    ;;
esac

if [ "$(id -u)" -ne 0 ]; then echo "SKIP app_e2e_user_test: needs root (namespaces)"; exit 0; fi
command -v unshare >/dev/null || { echo "SKIP app_e2e_user_test: needs unshare"; exit 0; }
WORK="$(mktemp -d /var/tmp/velmora-user-test.XXXXXX)"  # /tmp is another folder inside
trap 'rm -rf "$WORK"' EXIT
sum_before="$(cat /etc/passwd /etc/group | sha256sum)"
cp -a /etc "$WORK/etc" || { echo "FAIL app_e2e_user_test: cannot copy /etc" >&2; exit 1; }
unshare --mount --propagation private bash "$self" --host "$WORK"
rc=$?
[ "$(cat /etc/passwd /etc/group | sha256sum)" = "$sum_before" ] \
    || { echo "FAIL app_e2e_user_test: the machine's passwd or group changed" >&2; exit 1; }
if [ $rc -ne 0 ]; then
    echo "FAIL app_e2e_user_test: the desktop user did not outlive the host's rewrite ($rc)" >&2
    exit 1
fi
echo "ok: the desktop user and the group velmora outlive the host's rename of passwd and group"
echo "PASS app_e2e_user_test"
