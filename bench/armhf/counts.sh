#!/usr/bin/env bash
# The armhf instruction-count tables: bench_counts under qemu-arm with
# count_plugin.so, on a core with NEON (the library's NEON loops, then its
# baseline ones forced) and on a Cortex-R5F, which has no NEON (the
# baseline for both the library and pixman). Prints; asserts nothing.
#
#   bench/armhf/counts.sh BUILD_DIR/bench/armhf
set -euo pipefail
dir=${1:?usage: counts.sh BUILD_DIR/bench/armhf}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
run() {
    local title=$1 cpu=$2
    shift 2
    echo "== $title (qemu-arm -cpu $cpu)"
    qemu-arm -cpu "$cpu" -L /usr/arm-linux-gnueabihf -plugin "$dir/count_plugin.so,out=$tmp/counts" \
        "$dir/bench_counts" --counts="$tmp/counts" "$@"
    echo
}
run "NEON core, the library's choice" max
run "NEON core, the baseline loops forced" max --baseline
run "core without NEON" cortex-r5f
