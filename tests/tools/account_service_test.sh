#!/usr/bin/env bash
: <<'LABELS'
// labels: desktop
// desktop-env: --account-service --no-keyring
LABELS
# The test account service through curl: discovery, a whole sign-in with PKCE and the
# "kelvo_token" member, configuration download, refresh, sign-out, and the faults.
# Runs inside tests/support/desktop_env.sh --account-service (VELMORA_ACCOUNT_* set there);
# run directly, it brings that environment up itself.
set -euo pipefail
if [ -z "${VELMORA_ACCOUNT_URL:-}" ]; then
  exec "$(dirname "$0")/../support/desktop_env.sh" --account-service --no-keyring -- bash "$0" "$@"
fi
base=$VELMORA_ACCOUNT_URL
client=$VELMORA_ACCOUNT_CLIENT_ID
jar=$(mktemp)
trap 'rm -f "$jar"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
c() { curl -sS --max-time 60 "$@"; }
control() { c -X POST -H 'Content-Type: application/json' -d "$1" "$base/test-control/faults" >/dev/null; }
# the raw Location of an answer, made absolute when it is a path
hop() {
  local l
  l=$(c -c "$jar" -b "$jar" -D - -o /dev/null "$@" | sed -n 's/^[Ll]ocation: //p' | tr -d '\r')
  [[ $l == /* ]] && l=$base$l
  printf '%s' "$l"
}
# The first member NAME (text without escapes, or a number) of the compact JSON on stdin.
field() { grep -oE "\"$1\":(\"[^\"]*\"|[0-9]+)" | head -n 1 | sed -E "s/^\"$1\"://; s/^\"(.*)\"$/\1/"; }

echo "== discovery"
disc=$(c "$base/api/v1/kelvo/network_aliases/velmora/.well-known/oauth-authorization-server")
for k in issuer authorization_endpoint token_endpoint logout_endpoint travo_configs; do
  [ -n "$(field "$k" <<<"$disc")" ] || fail "discovery lacks $k"
done
auth=$(field authorization_endpoint <<<"$disc")
token=$(field token_endpoint <<<"$disc")
configs=$(field travo_configs <<<"$disc")
logout=$(field logout_endpoint <<<"$disc")
code=$(c -o /dev/null -w '%{http_code}' "$base/api/v1/kelvo/network_aliases/Velmora/.well-known/oauth-authorization-server")
[ "$code" = 404 ] || fail "unknown organisation gave $code"

signin() {  # prints the authorisation code
  local verifier=$1 challenge loc
  challenge=$(printf '%s' "$verifier" | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '=')
  rm -f "$jar"
  loc=$(hop -G "$auth" --data-urlencode "client_id=$client" \
    --data-urlencode "redirect_uri=skyvane://oauth-callback" --data-urlencode "response_type=code" \
    --data-urlencode "scope=travo" --data-urlencode "state=s1" --data-urlencode "code_challenge=$challenge" \
    --data-urlencode "code_challenge_method=S256" --data-urlencode "login_hint=velmora")
  [[ $loc == */interaction/* ]] || fail "no sign-in page: $loc"
  c -c "$jar" -b "$jar" "$loc" | grep -q 'id="username"' || fail "sign-in page has no form"
  loc=$(hop --data-urlencode "username=$VELMORA_ACCOUNT_USER" \
    --data-urlencode "password=$VELMORA_ACCOUNT_PASSWORD" "$loc/login")
  while [[ $loc == https://* ]]; do
    loc=$(hop "$loc")
  done
  [[ $loc == skyvane://oauth-callback\?code=* ]] || fail "no redirect with a code: $loc"
  [[ $loc == *state=s1* ]] || fail "state lost: $loc"
  sed -e 's/.*[?&]code=\([^&]*\).*/\1/' <<<"$loc"
}
exchange() {  # code verifier -> token response (status on the first line)
  c -w '\n%{http_code}' --data-urlencode grant_type=authorization_code --data-urlencode "code=$1" \
    --data-urlencode "code_verifier=$2" --data-urlencode "client_id=$client" \
    --data-urlencode "redirect_uri=skyvane://oauth-callback" "$token"
}

echo "== sign-in without PKCE is refused"
loc=$(hop -G "$auth" --data-urlencode "client_id=$client" \
  --data-urlencode "redirect_uri=skyvane://oauth-callback" --data-urlencode "response_type=code" --data-urlencode "scope=travo")
[[ $loc == skyvane://oauth-callback\?error=invalid_request* ]] || fail "no PKCE accepted: $loc"

echo "== sign-in, code exchange"
verifier=$(openssl rand -hex 32)
code=$(signin "$verifier")
resp=$(exchange "$code" "$verifier")
[ "$(tail -n1 <<<"$resp")" = 200 ] || fail "exchange: $resp"
resp=$(head -n -1 <<<"$resp")
access=$(field access_token <<<"$resp")
refresh=$(field refresh_token <<<"$resp")
[ "$(field kelvo_token <<<"$resp")" = "$VELMORA_ACCOUNT_AGENT_TOKEN" ] || fail "kelvo_token missing: $resp"
[ "$(field scope <<<"$resp")" = travo ] || fail "scope: $resp"

echo "== configuration download"
cfg=$(c -H "Authorization: Bearer $access" "$configs")
[ "$(field kelvo_ip <<<"$cfg")" = "$VELMORA_ACCOUNT_GATEWAY_IP" ] || fail "config: $cfg"
field fpm_public_key <<<"$cfg" | grep -q "BEGIN PUBLIC KEY" || fail "no public key"
[ "$(c -o /dev/null -w '%{http_code}' "$configs")" = 401 ] || fail "download without a token allowed"
[ "$(c -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer nope' "$configs")" = 401 ] || fail "bad token allowed"

echo "== refresh carries kelvo_token"
resp=$(c --data-urlencode grant_type=refresh_token --data-urlencode "refresh_token=$refresh" \
  --data-urlencode "client_id=$client" "$token")
[ "$(field kelvo_token <<<"$resp")" = "$VELMORA_ACCOUNT_AGENT_TOKEN" ] || fail "refresh: $resp"
refresh=$(field refresh_token <<<"$resp")
access=$(field access_token <<<"$resp")

echo "== sign-out revokes the grant"
code=$(c -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $access" \
  -H $'Content-Type: application/x-www-form-urlencoded\u200b' \
  --data-urlencode "client_id=$client" --data-urlencode "token=$refresh" "$logout")
[ "$code" = 200 ] || fail "logout gave $code"
resp=$(c --data-urlencode grant_type=refresh_token --data-urlencode "refresh_token=$refresh" \
  --data-urlencode "client_id=$client" "$token")
[ "$(field error <<<"$resp")" = invalid_grant ] || fail "refresh after sign-out: $resp"
[ "$(c -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $access" "$configs")" = 401 ] || fail "token alive after sign-out"

echo "== faults"
verifier=$(openssl rand -hex 32)
control '{"set":["token-402:1"]}'
resp=$(exchange "$(signin "$verifier")" "$verifier")
[ "$(tail -n1 <<<"$resp")" = 402 ] || fail "token-402: $resp"
code=$(signin "$verifier")
resp=$(head -n -1 <<<"$(exchange "$code" "$verifier")")
refresh=$(field refresh_token <<<"$resp")
access=$(field access_token <<<"$resp")
control '{"set":["refresh-invalid-grant:1"]}'
resp=$(c -w '\n%{http_code}' --data-urlencode grant_type=refresh_token --data-urlencode "refresh_token=$refresh" \
  --data-urlencode "client_id=$client" "$token")
[ "$(tail -n1 <<<"$resp")" = 400 ] && grep -q invalid_grant <<<"$resp" || fail "refresh-invalid-grant: $resp"
control '{"set":["config-401:1","config-400:1"]}'
[ "$(c -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $access" "$configs")" = 400 ] || fail "config-400"
[ "$(c -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $access" "$configs")" = 401 ] || fail "config-401"
[ "$(c -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $access" "$configs")" = 200 ] || fail "faults not spent"
control '{"set":["missing-field:1"]}'
c -H "Authorization: Bearer $access" "$configs" | grep -q fpm_public_key && fail "missing-field kept the key"
control '{"set":["broken-json:1"]}'
c -H "Authorization: Bearer $access" "$configs" | python3 -c 'import json,sys; json.load(sys.stdin)' 2>/dev/null \
  && fail "broken-json parsed"
control '{"set":["redirect:1"]}'
[ "$(c -o /dev/null -w '%{http_code}' "$base/api/v1/kelvo/network_aliases/velmora/.well-known/oauth-authorization-server")" = 302 ] \
  || fail "redirect"
out=$(c -X POST "$base/test-control/revoke")
[ "$(field revoked <<<"$out")" -ge 1 ] || fail "revoke: $out"
[ "$(c -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $access" "$configs")" = 401 ] || fail "revoked token alive"
resp=$(c --data-urlencode grant_type=refresh_token --data-urlencode "refresh_token=$refresh" \
  --data-urlencode "client_id=$client" "$token")
[ "$(field error <<<"$resp")" = invalid_grant ] || fail "refresh after revoke: $resp"
control '{"set":["slow:1"]}'
start=$(date +%s%N)
c -o /dev/null "$base/api/v1/kelvo/network_aliases/velmora/.well-known/oauth-authorization-server"
[ $(( ($(date +%s%N) - start) / 1000000 )) -ge "$VELMORA_ACCOUNT_SLOW_MS" ] || fail "slow answered early"
echo "PASS"
