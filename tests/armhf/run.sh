#!/usr/bin/env bash
# Builds the armhf preset and runs every one of its tests, with the same
# verdict on every host. The tests run under qemu-user where it runs the
# child of fork() in a dynamically linked ARM program; on some hosts that
# child dies inside qemu (static programs are fine), which fork-probe.c
# shows. There the test executables (death tests, tools and examples run as
# processes, the keyboard tests on a pseudo-terminal: they fork) run in an
# ARM system guest on their own virtual framebuffer (the armhf run of
# tests/kernel/run.sh), and the other tests, which fork no ARM program,
# under qemu-user as before. The last line then counts both.
#
# Environment:
#   KVID_ARMHF_RUNNER  qemu-user or guest: take that way whatever the probe says
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=$(nproc)
cmake --preset armhf >/dev/null
cmake --build --preset armhf -j"$jobs"

# The probe, run as cmake/armhf.cmake runs the tests.
probe() {
    local dir rc=0
    dir=$(mktemp -d)
    arm-linux-gnueabihf-gcc -O2 -o "$dir/fork-probe" tests/armhf/fork-probe.c
    timeout 60 qemu-arm -L /usr/arm-linux-gnueabihf "$dir/fork-probe" || rc=$?
    rm -rf "$dir"
    echo "$rc"
}

runner=${KVID_ARMHF_RUNNER:-}
if [ -z "$runner" ]; then
    answer=$(probe)
    if [ "$answer" = 3 ]; then
        runner=qemu-user
        echo "armhf: qemu-user runs the child of fork() (the probe exited 3): every test under qemu-user"
    else
        runner=guest
        echo "armhf: qemu-user does not run the child of fork() (the probe exited $answer, not 3):" \
            "the test executables in the ARM system guest"
    fi
else
    echo "armhf: KVID_ARMHF_RUNNER=$runner"
fi

case $runner in
    qemu-user)
        ctest --preset armhf -j"$jobs"
        ;;
    guest)
        log=$root/build-armhf/armhf-runs.log
        status=0
        ctest --preset armhf -j"$jobs" -E '^test_' | tee "$log" || status=1
        KVID_KERNEL_RUNS=armhf KVID_KERNEL_BUILD_ARMHF=$root/build-armhf tests/kernel/run.sh | tee -a "$log" || status=1
        # ctest's tests and the guest's executables (one ctest test each).
        read -r c_total c_failed < <(sed -n 's/.*tests passed, \([0-9]*\) tests\? failed out of \([0-9]*\).*/\2 \1/p' "$log" | tail -n1) || c_total=0 c_failed=0
        exes=$(find tests -maxdepth 1 -name 'test_*.cpp' | wc -l)
        g_passed=$(grep -cE '^kernel: armhf test_[a-z0-9_]+: [0-9]+ passed, 0 failed, [0-9]+ skipped( in [0-9]+ ms)?$' "$log" || true)
        passed=$((c_total - c_failed + g_passed)) failed=$((c_failed + exes - g_passed))
        echo "armhf: $((c_total + exes)) tests, $((c_total - c_failed)) under qemu-user and $g_passed in the ARM guest passed"
        echo "armhf: $passed passed, $failed failed"
        [ "$status" = 0 ] && [ "$failed" = 0 ]
        ;;
    *)
        echo "armhf: KVID_ARMHF_RUNNER is qemu-user or guest, not '$runner'" >&2
        exit 2
        ;;
esac
