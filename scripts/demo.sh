#!/usr/bin/env bash
# Installs what is needed, builds, and shows a user signing in with the tray application and their
# traffic going through the tunnel: four network namespaces (client, router, gateway, server), the
# test secure gateway and servers, the test account service, and in the client namespace a
# desktop of its own (Xvfb, trayer, dunst, gnome-keyring) where KelvoClient activates the agent,
# takes the organisation and the credentials (typed with xdotool), downloads the configuration and
# starts the tunnel; a page from the server comes through it; signing out stops it. A screenshot
# of each step goes to BUILD/demo-screens/. Nothing leaves the namespaces; everything is torn
# down at the end. Needs root (namespaces, TUN, routes). scripts/demo_agent.sh shows the agent alone.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo_build.sh

SCREENS="$PWD/$BUILD/demo-screens"
echo
echo "== Signing in with KelvoClient and carrying traffic through the tunnel"
VELMORA_SOURCE_DIR="$PWD" VELMORA_BINARY_DIR="$PWD/$BUILD" APP_E2E_ARTIFACTS="$SCREENS" \
    bash tests/e2e/kelvo_client_sign_in_test.sh 2>&1 | grep -v "^account service: \|^oidc-provider WARNING\|^dbus-daemon\[" | tee "$PWD/$BUILD/demo.log" || true
rc=0
grep -q "^PASS " "$PWD/$BUILD/demo.log" || rc=1  # a SKIP line is no demo either
echo
echo "Screenshots of each step and the logs: $SCREENS"
ls "$SCREENS"/*.png 2>/dev/null | sed 's|^.*/|  |'
[ $rc -eq 0 ] && echo "demo: done" || echo "demo: failed (status $rc)" >&2
exit $rc
