# Sourced by the bench scripts. bench_needs NAME TOOL... stops the bench (status 1) when a tool it
# uses is not installed, naming each missing one, before the bench does anything: a bench never
# prints a figure that a missing tool kept it from measuring.

# The Debian package that brings a tool (scripts/setup.sh installs them all).
bench_package() {
    case "$1" in
        ip | tc) echo iproute2 ;;
        nft) echo nftables ;;
        wg) echo wireguard-tools ;;
        flock) echo util-linux ;;
        sysctl) echo procps ;;
        *) echo "$1" ;;
    esac
}

bench_needs() {
    local name="$1" tool missing=0
    shift
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 && continue
        echo "$name: needs $tool (package $(bench_package "$tool"); scripts/setup.sh installs it)" >&2
        missing=1
    done
    [ $missing -eq 0 ] || exit 1
}
