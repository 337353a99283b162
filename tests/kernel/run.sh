#!/usr/bin/env bash
# Boots Debian's kernel under QEMU (software emulation) and runs every test
# executable against the kernel's own framebuffer drivers: vfb, at the depths
# the tests set, and the bochs DRM framebuffer (one fixed 32-bit mode). Both
# boots run side by side. The kernel package is downloaded once into a cache
# folder and never installed; after that no network is needed.
#
# Environment:
#   KVID_KERNEL_CACHE    cache folder (default $XDG_CACHE_HOME/kvid-kernel,
#                        else /var/cache/kvid-kernel for root, else ~/.cache/kvid-kernel)
#   KVID_KERNEL_BUILD    a native build folder to take the tests from; by
#                        default build/ from the default preset, built here
#   KVID_KERNEL_RUNS     the boots to run (default "vfb bochs")
#   KVID_KERNEL_TIMEOUT  seconds one boot may take (default 900)
#   KVID_KERNEL_TEST_TIMEOUT  seconds one test executable may take in the guest (default 300)
#   KVID_KERNEL_APPEND   more kernel command line (NAME=value words become
#                        the tests' environment)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/kernel
build=${KVID_KERNEL_BUILD:-$root/build}
work=$build/kernel
boot_timeout=${KVID_KERNEL_TIMEOUT:-900}
test_timeout=${KVID_KERNEL_TEST_TIMEOUT:-300}
read -r -a runs <<<"${KVID_KERNEL_RUNS:-vfb bochs}"
started=$SECONDS

say() { echo "kernel: $*"; }
die() {
    echo "kernel: ERROR: $*" >&2
    exit 1
}

# Each boot: QEMU's display device, the driver to load, the depths the device
# check insists on, and the virtual framebuffer's options for the same device
# (the device check runs there too, and must get the same answers).
declare -A vga modprobe depths simulation
# The driver's own default memory size (1 MiB): room for every test mode,
# and little to copy for the tests that save and restore all of it.
vfb_memory=1048576
vga[vfb]=none
modprobe[vfb]="vfb vfb_enable=1 videomemorysize=$vfb_memory"
depths[vfb]="1 8 16 24 32"
simulation[vfb]="--layout kernel --size 640x480 --bpp 8 --memory $vfb_memory"
vga[bochs]=std
modprobe[bochs]="bochs"
depths[bochs]="32"
modules="vfb bochs"
for r in "${runs[@]}"; do
    [ -n "${vga[$r]:-}" ] || die "unknown run '$r' (known: ${!vga[*]})"
done

for tool in qemu-system-x86_64:qemu-system-x86 cpio:cpio dpkg-deb:dpkg apt-get:apt depmod:kmod cc:gcc \
    strip:binutils ldd:libc-bin timeout:coreutils; do
    command -v "${tool%%:*}" >/dev/null || die "${tool%%:*} is missing (Debian package ${tool#*:})"
done

if [ -n "${KVID_KERNEL_CACHE:-}" ]; then
    cache=$KVID_KERNEL_CACHE
elif [ -n "${XDG_CACHE_HOME:-}" ]; then
    cache=$XDG_CACHE_HOME/kvid-kernel
elif [ "$(id -u)" = 0 ]; then
    cache=/var/cache/kvid-kernel
else
    cache=$HOME/.cache/kvid-kernel
fi
mkdir -p "$cache"

# apt-get download as root: write straight into the cache folder.
apt_download() { (cd "$cache" && apt-get download -q -o APT::Sandbox::User=root "$@"); }

# The .deb file name apt-get download gives a package at its candidate version.
deb_name() {
    local pkg=$1 ver
    ver=$(apt-cache policy "$pkg" 2>/dev/null | awk '/Candidate:/ { print $2 }')
    [ -n "$ver" ] && [ "$ver" != "(none)" ] || return 1
    echo "${pkg}_${ver//:/%3a}_amd64.deb"
}

kernel_deb() {
    local pkg deb
    pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
    [ -n "$pkg" ] && deb=$(deb_name "$pkg") || return 1
    echo "$deb"
}

# Finds the kernel package the archive names now, downloads it when the cache
# lacks it, and falls back on the newest cached one when the archive cannot
# be reached.
fetch_kernel() {
    local deb=""
    deb=$(kernel_deb) || true
    if [ -z "$deb" ] || [ ! -f "$cache/$deb" ]; then
        if [ -n "$deb" ] && apt_download "${deb%%_*}" >&2; then
            :
        elif apt-get update -q >&2 && deb=$(kernel_deb) && { [ -f "$cache/$deb" ] || apt_download "${deb%%_*}" >&2; }; then
            :
        else
            # shellcheck disable=SC2012
            deb=$(cd "$cache" && ls -t linux-image-*-amd64_*.deb 2>/dev/null | head -n1) || true
            [ -n "$deb" ] || die "cannot download linux-image-amd64's kernel and none is cached in $cache"
            say "archive not reachable; using the cached $deb" >&2
        fi
    fi
    [ -f "$cache/$deb" ] || die "apt-get download did not leave $deb in $cache"
    echo "$deb"
}

# Unpacks the kernel and the modules the boots load (with what they depend
# on) into the cache, once per package and module list.
unpack_kernel() {
    local deb=$1 tree=$cache/${1%.deb} tmp kver m line f
    if [ -f "$tree/.modules" ] && [ "$(cat "$tree/.modules")" = "$modules" ]; then
        echo "$tree"
        return
    fi
    tmp=$(mktemp -d "$cache/unpack.XXXXXX")
    dpkg-deb -x "$cache/$deb" "$tmp/all"
    kver=$(ls "$tmp/all/lib/modules")
    depmod -b "$tmp/all" "$kver"
    mkdir -p "$tmp/tree/boot" "$tmp/tree/lib/modules/$kver"
    cp "$tmp/all/boot/vmlinuz-$kver" "$tmp/tree/boot/vmlinuz"
    local dep=$tmp/all/lib/modules/$kver/modules.dep
    : >"$tmp/tree/lib/modules/$kver/modules.dep"
    for m in $modules; do
        # modules.dep lists every module a module needs, however indirectly.
        line=$(grep -E "(^|/)$m\.ko(\.[a-z]+)?:" "$dep") || die "no module $m in $deb"
        for f in ${line//:/}; do
            if [ ! -f "$tmp/tree/lib/modules/$kver/$f" ]; then
                mkdir -p "$(dirname "$tmp/tree/lib/modules/$kver/$f")"
                cp "$tmp/all/lib/modules/$kver/$f" "$tmp/tree/lib/modules/$kver/$f"
                grep -E "^$f:" "$dep" >>"$tmp/tree/lib/modules/$kver/modules.dep"
            fi
        done
    done
    echo "$modules" >"$tmp/tree/.modules"
    # Older kernels in the cache are of no further use.
    find "$cache" -maxdepth 1 -name 'linux-image-*' ! -name "${deb%.deb}*" -exec rm -rf {} +
    rm -rf "$tree"
    mv "$tmp/tree" "$tree"
    rm -rf "$tmp"
    echo "$tree"
}

# A statically linked busybox: the installed busybox-static's, else one
# unpacked from the package into the cache.
find_busybox() {
    local bb deb
    if dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q "install ok installed"; then
        bb=$(dpkg-query -L busybox-static | grep -E '/bin/busybox$' | head -n1)
        [ -x "$bb" ] && echo "$bb" && return
    fi
    if [ ! -x "$cache/busybox/bin/busybox" ]; then
        if ! deb=$(deb_name busybox-static) || { [ ! -f "$cache/$deb" ] && ! apt_download busybox-static >&2; }; then
            die "cannot download busybox-static"
        fi
        rm -rf "$cache/busybox"
        dpkg-deb -x "$cache/$deb" "$cache/busybox"
    fi
    echo "$cache/busybox/bin/busybox"
}

deb=$(fetch_kernel)
tree=$(unpack_kernel "$deb")
kver=$(ls "$tree/lib/modules")
busybox=$(find_busybox)
say "kernel $kver from $deb, busybox $busybox"

if [ -z "${KVID_KERNEL_BUILD:-}" ]; then
    (cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default -j"$(nproc)")
fi
tests=() names=()
for src in "$root"/tests/test_*.cpp; do
    [ -e "$src" ] || continue
    exe=$build/tests/$(basename "$src" .cpp)
    [ -x "$exe" ] || die "$exe is missing: build the tests first"
    tests+=("$exe")
    names+=("$(basename "$exe")")
done

# The guest's root: busybox, the modules, the device check, and every test
# executable, tool and example program at the path it has here (so paths
# built into the tests hold in the guest too), with the shared libraries
# they load.
mkdir -p "$work"
stage=$work/root
rm -rf "$stage"
mkdir -p "$stage/bin" "$stage/kvid/runs"
cp "$busybox" "$stage/bin/busybox"
ln -s busybox "$stage/bin/sh"
install -m 755 "$here/init.sh" "$stage/init"
cp -a "$tree/lib" "$stage/lib"
cc -O2 -Wall -Wextra -static -o "$stage/kvid/fbcheck" "$here/fbcheck.c"
# The same check, dynamically linked so that the virtual framebuffer can be
# preloaded into it.
cc -O2 -Wall -Wextra -o "$work/fbcheck-host" "$here/fbcheck.c"

is_elf() { [ "$(head -c4 "$1" 2>/dev/null)" = $'\x7fELF' ]; }
dirs=()
for dir in "$build" "$build/tools" "$build/vfb" "$build/examples"; do
    [ -d "$dir" ] && dirs+=("$dir")
done
elves=("${tests[@]}")
while IFS= read -r f; do
    is_elf "$f" && elves+=("$f")
done < <(find "${dirs[@]}" -maxdepth 1 -type f \( -perm -u+x -o -name '*.so*' \))
for f in "${elves[@]}"; do
    mkdir -p "$stage$(dirname "$f")"
    strip --strip-debug -o "$stage$f" "$f"
    chmod --reference="$f" "$stage$f"
done
# The symbolic links beside shared libraries (libkvid.so -> libkvid.so.0 ...).
while IFS= read -r f; do
    mkdir -p "$stage$(dirname "$f")"
    cp -a "$f" "$stage$f"
done < <(find "${dirs[@]}" -maxdepth 1 -type l -name '*.so*')
ldd "${elves[@]}" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// && NF > 1 { print $1 }' | sort -u |
    while IFS= read -r lib; do
        [ -e "$stage$lib" ] && continue
        mkdir -p "$stage$(dirname "$lib")"
        cp -L "$lib" "$stage$lib"
    done
# Test data next to the sources, for tests that name files there.
mkdir -p "$stage$root"
tar -C "$root" --exclude=tests/kernel -cf - tests | tar -C "$stage$root" -xf -
printf '%s\n' "${tests[@]}" >"$stage/kvid/tests"
for r in "${runs[@]}"; do
    printf "MODPROBE='%s'\nDEPTHS='%s'\nTEST_TIMEOUT=%s\n" "${modprobe[$r]}" "${depths[$r]}" "$test_timeout" \
        >"$stage/kvid/runs/$r"
done
(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/initramfs.cpio"
say "initramfs $(du -h "$work/initramfs.cpio" | cut -f1), ${#tests[@]} test executables; booting: ${runs[*]}"

boot() {
    local r=$1
    rm -f "$work/$r".*
    set +e
    timeout -k 10 "$boot_timeout" qemu-system-x86_64 -accel tcg -m 1024 -smp 1 -nographic -monitor none \
        -no-reboot -nic none -vga "${vga[$r]}" \
        -kernel "$tree/boot/vmlinuz" -initrd "$work/initramfs.cpio" \
        -append "console=ttyS0 quiet panic=-1 KVID_RUN=$r ${KVID_KERNEL_APPEND:-}" \
        -serial "file:$work/$r.console" -serial "file:$work/$r.results" </dev/null >"$work/$r.qemu" 2>&1
    echo $? >"$work/$r.status"
}
for r in "${runs[@]}"; do
    boot "$r" &
done
wait

# Reads one boot's result markers and gtest's closing lines. Prints one line
# per executable and the output of those that failed; leaves "P F S" in
# $work/<run>.counts.
report() {
    local r=$1
    tr -d '\r' <"$work/$r.results" | awk -v run="$r" -v counts="$work/$r.counts" -v expected="fbcheck ${names[*]}" '
        function flush_failed() { printf "%s", out }
        /^@@kvid begin / { name = $3; out = ""; p = f = s = -1; ms = ""; inside = 1; next }
        /^@@kvid end / {
            rc = $4; inside = 0; done_tests[$3] = 1
            if (p < 0 && f < 0) { p = rc == 0; f = rc != 0; s = 0 }
            if (p < 0) p = 0; if (f < 0) f = 0; if (s < 0) s = 0
            if (rc != 0 && f == 0) f = 1
            why = rc == 143 || rc == 124 ? " (timed out)" : rc != 0 ? " (exit status " rc ")" : ms != "" ? " in " ms : ""
            printf "kernel: %s %s: %d passed, %d failed, %d skipped%s\n", run, $3, p, f, s, why
            if (f > 0) flush_failed()
            P += p; F += f; S += s; next
        }
        /^@@kvid boot / { booted = 1; next }
        /^@@kvid error / { sub(/^@@kvid error /, ""); printf "kernel: %s: ERROR: %s\n", run, $0; F++; next }
        /^@@kvid done/ { finished = 1; uptime = $3; next }
        inside {
            out = out "    " $0 "\n"
            if ($0 ~ /^\[==========\] .* ran\. \([0-9]+ ms total\)$/) { ms = $(NF - 2); sub(/^\(/, "", ms); ms = ms " ms" }
            if ($0 ~ /^\[  PASSED  \] [0-9]+ tests?\./) p = $4
            if ($0 ~ /^\[  FAILED  \] [0-9]+ tests?, listed below/) f = $4
            if ($0 ~ /^\[  SKIPPED \] [0-9]+ tests?, listed below/) s = $4
        }
        END {
            n = split(expected, want, " ")
            for (i = 1; booted && i <= n; i++)
                if (!(want[i] in done_tests) && !(inside && want[i] == name)) { printf "kernel: %s %s: did not run\n", run, want[i]; F++ }
            if (inside) { printf "kernel: %s %s: did not finish\n", run, name; flush_failed(); F++ }
            if (!booted) { printf "kernel: %s: the guest never reported\n", run; F++ }
            else if (!finished) { printf "kernel: %s: the guest stopped before the end of the run\n", run; F++ }
            else printf "kernel: %s: the guest was up %ss\n", run, uptime
            print P + 0, F + 0, S + 0, booted && finished >counts
        }'
}

# Runs the device check on the virtual framebuffer set up as the boot's
# device was, and compares its answers with the kernel's, line by line.
compare_with_simulation() {
    local r=$1 runner=$build/vfb/kvid-vfb
    if [ ! -x "$runner" ]; then
        say "$r simulation: $runner is missing"
        return 1
    fi
    tr -d '\r' <"$work/$r.results" | sed -n '/^@@kvid begin fbcheck$/,/^@@kvid end fbcheck /p' | grep -v '^@@kvid' \
        >"$work/$r.fbcheck-kernel"
    # shellcheck disable=SC2086
    "$runner" ${simulation[$r]} -- "$work/fbcheck-host" /dev/fb0 ${depths[$r]} >"$work/$r.fbcheck-simulation" 2>&1 || true
    if diff -u --label kernel --label simulation "$work/$r.fbcheck-kernel" "$work/$r.fbcheck-simulation" \
        >"$work/$r.fbcheck-diff"; then
        say "$r simulation: the virtual framebuffer answers the device check as the kernel does"
        return 0
    fi
    say "$r simulation: the virtual framebuffer answers the device check otherwise than the kernel:"
    sed 's/^/    /' "$work/$r.fbcheck-diff"
    return 1
}

total_p=0 total_f=0 total_s=0
for r in "${runs[@]}"; do
    [ -f "$work/$r.results" ] || : >"$work/$r.results"
    report "$r"
    read -r p f s finished <"$work/$r.counts"
    status=$(cat "$work/$r.status")
    if [ "$status" != 0 ]; then
        if [ "$status" = 124 ]; then
            say "$r: QEMU was stopped after ${boot_timeout}s"
        else
            say "$r: QEMU exited with status $status"
        fi
        f=$((f + 1))
    fi
    if [ "$status" != 0 ] || [ "$finished" != 1 ]; then
        say "$r: the last lines of the guest console ($work/$r.console):"
        tail -n 25 "$work/$r.console" 2>/dev/null | tr -d '\r' | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\x1bc//g; s/^/    /'
        echo
        sed 's/^/    /' "$work/$r.qemu"
    fi
    total_p=$((total_p + p)) total_f=$((total_f + f)) total_s=$((total_s + s))
    if [ -n "${simulation[$r]:-}" ] && [ "$finished" = 1 ]; then
        if compare_with_simulation "$r"; then total_p=$((total_p + 1)); else total_f=$((total_f + 1)); fi
    fi
done
say "took $((SECONDS - started))s; guest output in $work"
echo "kernel: $total_p passed, $total_f failed, $total_s skipped"
[ "$total_f" = 0 ]
