#!/usr/bin/env bash
# The bench scripts' tool checks. Run with a PATH of stubs (each records that it ran) with one
# tool left out, a bench exits non-zero naming the missing tool before it runs anything; and
# scripts/setup.sh installs the package of every tool a bench checks for.
set -uo pipefail
SRC="${VELMORA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
BASH_BIN="$(command -v bash)"
DIRNAME_BIN="$(command -v dirname)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
FAILED=0
fail() { echo "FAIL bench needs_test: $*" >&2; FAILED=1; }
ok() { echo "ok: $*"; }

# Every tool the benches or the harness may run before doing real work, as stubs that fail.
stubs=(ip tc flock sysctl nft iperf3 wireguard-go wg python3 openssl id mktemp cat awk sed getconf tail)

# run_without BENCH TOOL: the bench with the stubs but TOOL on its PATH (dirname is the real one).
run_without() {
    local bench="$1" missing="$2" bin="$WORK/bin-$1-$2" t
    mkdir -p "$bin"
    for t in "${stubs[@]}"; do
        [ "$t" = "$missing" ] && continue
        printf '#!%s\necho "%s" >>"%s/ran"\nexit 1\n' "$BASH_BIN" "$t" "$WORK" >"$bin/$t"
        chmod +x "$bin/$t"
    done
    ln -s "$DIRNAME_BIN" "$bin/dirname"
    rm -f "$WORK/ran"
    env -i PATH="$bin" HOME="$WORK" "$BASH_BIN" "$SRC/bench/$bench.sh" >"$WORK/out" 2>&1
}

cases=(
    "e2e_throughput nft"
    "e2e_throughput iperf3"
    "e2e_throughput wireguard-go"
    "e2e_throughput wg"
    "e2e_throughput tc"
    "e2e_throughput python3"
    "many_flows python3"
    "many_flows ip"
    "many_flows sysctl"
)
for c in "${cases[@]}"; do
    read -r bench tool <<<"$c"
    run_without "$bench" "$tool"
    rc=$?
    if [ $rc -eq 0 ]; then
        fail "$bench without $tool exited 0: $(head -c 300 "$WORK/out")"
    elif ! grep -q "^$bench: needs $tool (package .*scripts/setup.sh installs it)" "$WORK/out"; then
        fail "$bench without $tool (status $rc) did not say so: $(head -c 300 "$WORK/out")"
    elif [ -s "$WORK/ran" ]; then
        fail "$bench without $tool ran $(tr '\n' ' ' <"$WORK/ran")before stopping"
    else
        ok "$bench stops without $tool"
    fi
done

# Each tool a bench checks for comes with a package that scripts/setup.sh installs.
source "$SRC/bench/needs.sh"
packages=" $(sed -n '/^packages=(/,/^)/p' "$SRC/scripts/setup.sh" | sed 's/#.*//' | tr -s ' \n' '  ') "
checked=0
for script in "$SRC"/bench/*.sh; do
    while read -r _ name tools; do
        for t in $tools; do
            checked=$((checked + 1))
            p="$(bench_package "$t")"
            [[ "$packages" == *" $p "* ]] || fail "$name needs $t, but scripts/setup.sh does not install $p"
        done
    done < <(grep '^bench_needs ' "$script")
done
[ $checked -gt 0 ] || fail "no bench checks its tools"
[ $FAILED -eq 0 ] && ok "scripts/setup.sh installs the $checked tools the benches check for"
exit $FAILED
