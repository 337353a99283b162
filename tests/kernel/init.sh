#!/bin/sh
# /init of the test guest: loads one framebuffer driver, runs the device check
# and every test executable against /dev/fb0, and powers off. The run's name
# comes from the kernel command line (KVID_RUN=...); its settings from
# /kvid/runs/<name>. Results go to the second serial port, one marker line
# per event, so kernel messages on the console cannot garble them.
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts -o ptmxmode=0666 devpts /dev/pts
# kvid programs record the state they found in /run/kvid, as on a system.
mkdir -p /run
mount -t tmpfs -o mode=0755 tmpfs /run
chmod 1777 /tmp
# The loopback interface, for the servers the tests start (kvid-vnc).
ip link set lo up 2>/dev/null || ifconfig lo 127.0.0.1 up

# The run's settings come first: they name the results port.
conf=/kvid/runs/$KVID_RUN
RESULTS=/dev/ttyS1
# shellcheck disable=SC1090
[ -f "$conf" ] && . "$conf"
exec 3>"$RESULTS"
stty -F "$RESULTS" raw -echo 2>/dev/null
mark() { echo "@@kvid $*" >&3; }
finish() {
    mark "done" "$(cut -d' ' -f1 /proc/uptime)"
    sync
    poweroff -f
}

mark boot "$KVID_RUN" "$(uname -r)"
if [ ! -f "$conf" ]; then
    mark error "no settings for the run '$KVID_RUN'"
    finish
fi

# The drivers to load, one modprobe command each (comma-separated); none
# for a driver built into the kernel.
IFS=,
for cmd in $MODPROBE; do
    unset IFS
    # shellcheck disable=SC2086
    if ! modprobe $cmd >&3 2>&1; then
        mark error "modprobe $cmd failed"
        finish
    fi
    IFS=,
done
unset IFS
# A run without a driver (VIRTUAL=1): the tests on their own virtual
# framebuffer, the build's programs run as they are (no emulator here).
# They run side by side, a share for each processor, and their output goes
# to the results port in the list's order once all have ended.
if [ "${VIRTUAL:-0}" = 1 ]; then
    export KVID_TEST_NATIVE=1
    cpus=$(grep -c ^processor /proc/cpuinfo)
    out=/tmp/kvid-out
    mkdir -p $out
    k=0
    while [ $k -lt "$cpus" ]; do
        (
            i=0
            while read -r exe; do
                if [ $((i % cpus)) = $k ]; then
                    cd "$(dirname "$exe")" && timeout "$TEST_TIMEOUT" "$exe" --gtest_color=no </dev/null >$out/$i 2>&1
                    echo $? >$out/$i.rc
                fi
                i=$((i + 1))
            done </kvid/tests
        ) &
        k=$((k + 1))
    done
    wait
    i=0
    while read -r exe; do
        mark begin "$(basename "$exe")"
        cat $out/$i >&3 2>/dev/null
        mark end "$(basename "$exe")" "$(cat $out/$i.rc 2>/dev/null || echo 1)"
        i=$((i + 1))
    done </kvid/tests
    finish
fi

i=0
while [ ! -c /dev/fb0 ] && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
done
if [ ! -c /dev/fb0 ]; then
    mark error "no /dev/fb0 (modprobe: ${MODPROBE:-none})"
    finish
fi
# The framebuffer console would redraw its text into the device memory on
# every mode change; the tests compare the driver, not the console.
for vtcon in /sys/class/vtconsole/vtcon*; do
    if grep -q "frame buffer" "$vtcon/name" 2>/dev/null; then
        echo 0 >"$vtcon/bind" || mark error "could not unbind $(cat "$vtcon/name")"
    fi
done

run() {
    name=$1
    shift
    mark begin "$name"
    # shellcheck disable=SC2068
    timeout "$TEST_TIMEOUT" "$@" </dev/null >&3 2>&1
    mark end "$name" $?
}

if [ -n "${SCREENS:-}" ]; then
    . /kvid/screens-guest.sh
    screens "$PAGES"
fi
# shellcheck disable=SC2086
run fbcheck /kvid/fbcheck /dev/fb0 $DEPTHS
export KVID_TEST_KERNEL_FB=/dev/fb0
while read -r exe; do
    cd "$(dirname "$exe")" || mark error "no $exe in the guest"
    run "$(basename "$exe")" "$exe" --gtest_color=no
done </kvid/tests
finish
