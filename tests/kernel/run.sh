#!/usr/bin/env bash
# Boots Debian's kernels under QEMU (software emulation) and runs every test
# executable against the kernel's own framebuffer drivers:
#   vfb     x86-64, the virtual framebuffer driver, at the depths the tests set
#   bochs   x86-64, the bochs DRM driver's fbdev emulation (one fixed 32-bit mode)
#   cirrus  x86-64, cirrusfb: a hardware palette at 8 bpp, and 1, 16, 24 bpp
#   clcd    32-bit ARM (vexpress-a9), the PL111 controller's amba-clcd driver
#   virtio  32-bit ARM (vexpress-a9), virtio-gpu's fbdev emulation
#   armhf   32-bit ARM (vexpress-a9) without a driver: the armhf build's tests
#           on their own virtual framebuffer, as qemu-user runs them (not in
#           the default runs; tests/armhf/run.sh boots it where qemu-user
#           cannot run them)
# The ARM boots run the armhf build of the tests. All boots run side by side.
# The kernel packages are downloaded once into a cache folder and never
# installed; after that no network is needed.
#
# Environment:
#   KVID_KERNEL_CACHE    cache folder (default $XDG_CACHE_HOME/kvid-kernel,
#                        else /var/cache/kvid-kernel for root, else ~/.cache/kvid-kernel)
#   KVID_KERNEL_BUILD    a native build folder to take the tests from; by
#                        default build/ from the default preset, built here
#   KVID_KERNEL_BUILD_ARMHF  the same for the ARM boots; by default
#                        build-armhf/ from the armhf preset, built here
#   KVID_KERNEL_RUNS     the boots to run (default "vfb bochs cirrus clcd virtio")
#   KVID_KERNEL_TIMEOUT  seconds one boot may take (default 900)
#   KVID_KERNEL_TEST_TIMEOUT  seconds one test executable may take in the guest (default 300)
#   KVID_KERNEL_APPEND   more kernel command line (NAME=value words become
#                        the tests' environment)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/kernel
build=${KVID_KERNEL_BUILD:-$root/build}
build_armhf=${KVID_KERNEL_BUILD_ARMHF:-$root/build-armhf}
work=$build/kernel
boot_timeout=${KVID_KERNEL_TIMEOUT:-900}
test_timeout=${KVID_KERNEL_TEST_TIMEOUT:-300}
read -r -a runs <<<"${KVID_KERNEL_RUNS:-vfb bochs cirrus clcd virtio virtio-pc}"
started=$SECONDS

say() { echo "kernel: $*"; }
die() {
    echo "kernel: ERROR: $*" >&2
    exit 1
}
# shellcheck source=tests/kernel/screens.sh
. "$here/screens.sh"

# The boots, one row each: the guest's architecture, QEMU's machine and
# display options, the drivers to load (modprobe commands, comma-separated),
# the depths the device check insists on, and the virtual framebuffer's
# options for the same device (the device check runs there too, and must get
# the same answers; empty: the driver is not simulated).
declare -A arch machine modprobe depths simulation screens screens_display virtual smp
# The vfb driver's own default memory size (1 MiB): room for every test
# mode, and little to copy for the tests that save and restore all of it.
vfb_memory=1048576
arch[vfb]=x86_64 machine[vfb]="-vga none"
# uinput and evdev: kvid-vnc's keyboard through /dev/uinput, read back by its test.
modprobe[vfb]="vfb vfb_enable=1 videomemorysize=$vfb_memory,uinput,evdev"
depths[vfb]="1 8 16 24 32"
simulation[vfb]="--layout kernel --size 640x480 --bpp 8 --memory $vfb_memory"
arch[bochs]=x86_64 machine[bochs]="-vga std" modprobe[bochs]="bochs" depths[bochs]="32"
simulation[bochs]="--driver drm-emulation --id bochs-drmdrmfb --size 1280x800"
arch[cirrus]=x86_64 machine[cirrus]="-vga cirrus" modprobe[cirrus]="cirrusfb" depths[cirrus]="1 8 16 24"
simulation[cirrus]="--driver cirrus"
arch[clcd]=arm machine[clcd]="-M vexpress-a9 -dtb @dtb-clcd.dtb" modprobe[clcd]="" depths[clcd]="8 16 32"
simulation[clcd]="--driver clcd"
arch[virtio]=arm machine[virtio]="-M vexpress-a9 -dtb @dtb-vexpress.dtb -global virtio-mmio.force-legacy=false -device virtio-gpu-device,id=gpu"
modprobe[virtio]="virtio_mmio,virtio_gpu" depths[virtio]="32"
simulation[virtio]="--driver drm-emulation --id virtio_gpudrmfb --size 1280x800"
arch[armhf]=arm machine[armhf]="-M vexpress-a9 -dtb @dtb-vexpress.dtb" modprobe[armhf]="" depths[armhf]="" virtual[armhf]=1
# Its tests run side by side on up to 4 processors (the board's most).
smp[armhf]=$(($(nproc) < 4 ? $(nproc) : 4))
arch[virtio-pc]=x86_64 machine[virtio-pc]="-vga virtio" modprobe[virtio-pc]="virtio_pci,virtio_gpu" depths[virtio-pc]="32"
# The same drawing on the DRM device and on its fbdev emulation, compared by
# QEMU screendumps (screens.sh); virtio-gpu shows a DRM buffer only after DIRTYFB.
screens[bochs]="/dev/fb0 /dev/dri/card0"
screens[virtio]="/dev/fb0 /dev/dri/card0" screens_display[virtio]=gpu  # not the board's own CLCD
screens[virtio-pc]="/dev/fb0 /dev/dri/card0"

# Per architecture: the kernel package, Debian's architecture, the QEMU
# program, the serial ports (console, results, screendump answers), the module files the boots
# load, and the build the tests come from.
declare -A kernel_pkg deb_arch qemu serial modules tests_from
kernel_pkg[x86_64]=linux-image-amd64 deb_arch[x86_64]=amd64 qemu[x86_64]=qemu-system-x86_64
serial[x86_64]="ttyS0 ttyS1 ttyS2" modules[x86_64]="vfb bochs cirrusfb virtio_pci virtio-gpu uinput evdev" tests_from[x86_64]=$build
kernel_pkg[arm]=linux-image-armmp deb_arch[arm]=armhf qemu[arm]=qemu-system-arm
serial[arm]="ttyAMA0 ttyAMA1 ttyAMA2" modules[arm]="virtio_mmio virtio-gpu" tests_from[arm]=$build_armhf

arches=()
for r in "${runs[@]}"; do
    [ -n "${arch[$r]:-}" ] || die "unknown run '$r' (known: ${!arch[*]})"
    [[ " ${arches[*]} " == *" ${arch[$r]} "* ]] || arches+=("${arch[$r]}")
done

tools=(cpio:cpio dpkg-deb:dpkg apt-get:apt depmod:kmod cc:gcc strip:binutils ldd:libc-bin timeout:coreutils)
for a in "${arches[@]}"; do
    case $a in
        x86_64) tools+=(qemu-system-x86_64:qemu-system-x86) ;;
        arm) tools+=(qemu-system-arm:qemu-system-arm arm-linux-gnueabihf-gcc:gcc-arm-linux-gnueabihf
                     arm-linux-gnueabihf-readelf:binutils-arm-linux-gnueabihf fdtput:device-tree-compiler) ;;
    esac
done
for tool in "${tools[@]}"; do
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

# apt for one Debian architecture. The machine's own uses the system's
# package lists; another gets lists of its own in the cache, so the
# machine's apt setup is left alone.
apt_opts() {
    local da=$1
    [ "$da" = "$(dpkg --print-architecture)" ] && return
    local d=$cache/apt-$da
    mkdir -p "$d/lists/partial" "$d/archives/partial"
    printf '%s\n' -o "APT::Architecture=$da" -o "APT::Architectures::=$da" -o "Dir::State::Lists=$d/lists" \
        -o "Dir::Cache=$d" -o "Dir::Cache::archives=$d/archives" -o "Dir::State::status=/dev/null"
}
apt_update() {
    local -a o
    mapfile -t o < <(apt_opts "$1")
    apt-get "${o[@]}" -o APT::Sandbox::User=root update -q >&2
}
# apt-get download as root: write straight into the cache folder.
apt_download() {
    local da=$1
    local -a o
    shift
    mapfile -t o < <(apt_opts "$da")
    (cd "$cache" && apt-get "${o[@]}" download -q -o APT::Sandbox::User=root "$@")
}

# The .deb file name apt-get download gives a package at its candidate version.
deb_name() {
    local da=$1 pkg=$2 ver
    local -a o
    mapfile -t o < <(apt_opts "$da")
    ver=$(apt-cache "${o[@]}" policy "$pkg" 2>/dev/null | awk '/Candidate:/ { print $2 }')
    [ -n "$ver" ] && [ "$ver" != "(none)" ] || return 1
    echo "${pkg}_${ver//:/%3a}_$da.deb"
}

# The versioned package a meta package (linux-image-amd64) points to now.
kernel_deb() {
    local da=$1 meta=$2 pkg
    local -a o
    mapfile -t o < <(apt_opts "$da")
    pkg=$(apt-cache "${o[@]}" depends "$meta" 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
    [ -n "$pkg" ] && deb_name "$da" "$pkg"
}

# Finds the package the archive names now, downloads it when the cache lacks
# it, and falls back on the newest cached one when the archive cannot be
# reached. $3 names the package itself ("") or the meta package ("kernel").
fetch_deb() {
    local da=$1 pkg=$2 how=$3 deb="" find=deb_name
    [ "$how" = kernel ] && find=kernel_deb
    deb=$($find "$da" "$pkg") || true
    if [ -z "$deb" ] || [ ! -f "$cache/$deb" ]; then
        if [ -n "$deb" ] && apt_download "$da" "${deb%%_*}" >&2; then
            :
        elif apt_update "$da" && deb=$($find "$da" "$pkg") && { [ -f "$cache/$deb" ] || apt_download "$da" "${deb%%_*}" >&2; }; then
            :
        else
            local glob="${pkg}_*_$da.deb"
            [ "$how" = kernel ] && glob="linux-image-*-*_*_$da.deb"
            # shellcheck disable=SC2010,SC2012,SC2086
            deb=$(cd "$cache" && ls -t $glob 2>/dev/null | grep -v -- '-dbg_' | head -n1) || true
            [ -n "$deb" ] || die "cannot download $pkg ($da) and none is cached in $cache"
            say "archive not reachable; using the cached $deb" >&2
        fi
    fi
    [ -f "$cache/$deb" ] || die "apt-get download did not leave $deb in $cache"
    echo "$deb"
}

# Unpacks the kernel and the modules the boots load (with what they depend
# on) into the cache, once per package and module list. The ARM package's
# device trees come along.
unpack_kernel() {
    # The tree is named by its module list too, so that runs of trees with
    # other lists (other branches, at the same time) never replace it.
    local deb=$1 mods=$2 tree tmp kver m line f
    tree=$cache/${1%.deb}.$(printf '%s' "$2" | md5sum | cut -c1-8)
    if [ -f "$tree/.modules" ] && [ "$(cat "$tree/.modules")" = "$mods" ]; then
        echo "$tree"
        return
    fi
    tmp=$(mktemp -d "$cache/unpack.XXXXXX")
    dpkg-deb -x "$cache/$deb" "$tmp/all"
    kver=$(ls "$tmp/all/lib/modules")
    depmod -b "$tmp/all" "$kver"
    mkdir -p "$tmp/tree/boot" "$tmp/tree/lib/modules/$kver"
    cp "$tmp/all/boot/vmlinuz-$kver" "$tmp/tree/boot/vmlinuz"
    if [ -d "$tmp/all/usr/lib/linux-image-$kver" ]; then
        cp "$tmp/all/usr/lib/linux-image-$kver"/vexpress-*.dtb "$tmp/tree/boot/"
    fi
    local dep=$tmp/all/lib/modules/$kver/modules.dep
    : >"$tmp/tree/lib/modules/$kver/modules.dep"
    for m in $mods; do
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
    echo "$mods" >"$tmp/tree/.modules"
    # Older kernels of this architecture in the cache are of no further use.
    find "$cache" -maxdepth 1 -name "linux-image-*_${deb##*_}" ! -name "${deb%.deb}*" -delete
    local arch=${deb##*_}
    find "$cache" -maxdepth 1 -type d -name "linux-image-*_${arch%.deb}*" -prune ! -name "${deb%.deb}*" -exec rm -rf {} +
    # A run that made the same tree meanwhile wins; its tree is the same.
    mv -T "$tmp/tree" "$tree" 2>/dev/null || true
    rm -rf "$tmp"
    echo "$tree"
}

# A statically linked busybox: on the machine's own architecture the
# installed busybox-static's, else one unpacked from the package into the cache.
find_busybox() {
    local da=$1 bb deb
    if [ "$da" = "$(dpkg --print-architecture)" ] &&
        dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q "install ok installed"; then
        bb=$(dpkg-query -L busybox-static | grep -E '/bin/busybox$' | head -n1)
        [ -x "$bb" ] && echo "$bb" && return
    fi
    if [ ! -x "$cache/busybox-$da/bin/busybox" ]; then
        deb=$(fetch_deb "$da" busybox-static "")
        rm -rf "$cache/busybox-$da"
        dpkg-deb -x "$cache/$deb" "$cache/busybox-$da"
    fi
    echo "$cache/busybox-$da/bin/busybox"
}

# Debian's vexpress device tree connects the PL111 controller to a DVI
# bridge, which the amba-clcd driver cannot use (its probe fails with
# -ENOENT). The copy for the clcd boot connects it to a plain 640x480 panel
# instead, and drops the memory bandwidth limit that keeps it at 16 bpp.
clcd_dtb() {
    local from=$1 to=$2 clcd=/clcd@10020000 ep phandle t
    cp "$from" "$to"
    ep=$(fdtget -t x "$to" $clcd/port/endpoint phandle)
    # A phandle above every one in the tree.
    phandle=$(dtc -q -I dtb -O dts "$to" | sed -n 's/.*phandle = <0x\([0-9a-f]*\)>.*/\1/p' | sort -u |
        while read -r h; do echo $((16#$h)); done | sort -n | tail -n1)
    phandle=$(printf '%x' $((phandle + 1)))
    fdtput -c "$to" /panel /panel/port /panel/port/endpoint /panel/panel-timing
    fdtput -t s "$to" /panel compatible panel-dpi
    fdtput -t x "$to" /panel/port/endpoint phandle "$phandle"
    fdtput -t x "$to" /panel/port/endpoint remote-endpoint "$ep"
    fdtput -t x "$to" $clcd/port/endpoint remote-endpoint "$phandle"
    # The VESA 640x480 timing at 60 Hz.
    for t in clock-frequency:25175000 hactive:640 vactive:480 hfront-porch:16 hback-porch:48 hsync-len:96 \
        vfront-porch:10 vback-porch:33 vsync-len:2; do
        fdtput -t u "$to" /panel/panel-timing "${t%%:*}" "${t#*:}"
    done
    fdtput -d "$to" $clcd max-memory-bandwidth
}

# The guest's root for one architecture: busybox, the modules, the device
# check, and every test executable, tool and example program at the path it
# has here (so paths built into the tests hold in the guest too), with the
# shared libraries they load. Leaves $work/initramfs-<arch>.cpio.
is_elf() { [ "$(head -c4 "$1" 2>/dev/null)" = $'\x7fELF' ]; }

# The ARM programs' libraries from the cross toolchain's sysroot, found by
# the names the programs and libraries need, into the guest's /lib.
arm_libs() {
    local stage=$1 sysroot=/usr/arm-linux-gnueabihf/lib f name
    shift
    local -a todo=("$@")
    cp -L "$sysroot/ld-linux-armhf.so.3" "$stage/lib/"
    while [ ${#todo[@]} -gt 0 ]; do
        f=${todo[0]}
        todo=("${todo[@]:1}")
        while read -r name; do
            [ -e "$stage/lib/$name" ] && continue
            # The build's own libraries are staged at their paths already.
            find "$stage$build_armhf" -maxdepth 2 -name "$name" | grep -q . && continue
            [ -e "$sysroot/$name" ] || die "$f needs $name, which is not in $sysroot"
            cp -L "$sysroot/$name" "$stage/lib/$name"
            todo+=("$stage/lib/$name")
        done < <(arm-linux-gnueabihf-readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    done
}

stage_root() {
    local a=$1 from=${tests_from[$1]} stage=$work/root-$1 src exe f r
    local -a tests=() elves=() dirs=()
    for src in "$root"/tests/test_*.cpp; do
        [ -e "$src" ] || continue
        exe=$from/tests/$(basename "$src" .cpp)
        [ -x "$exe" ] || die "$exe is missing: build the tests first"
        tests+=("$exe")
    done
    rm -rf "$stage"
    mkdir -p "$stage/bin" "$stage/kvid/runs"
    cp "${busybox[$a]}" "$stage/bin/busybox"
    ln -s busybox "$stage/bin/sh"
    install -m 755 "$here/init.sh" "$stage/init"
    install -m 644 "$here/screens-guest.sh" "$stage/kvid/screens-guest.sh"
    cp -a "${tree[$a]}/lib" "$stage/lib"
    if [ "$a" = arm ]; then
        arm-linux-gnueabihf-gcc -O2 -Wall -Wextra -static -o "$stage/kvid/fbcheck" "$here/fbcheck.c"
    else
        cc -O2 -Wall -Wextra -static -o "$stage/kvid/fbcheck" "$here/fbcheck.c"
    fi
    for dir in "$from" "$from/tools" "$from/vfb" "$from/examples"; do
        [ -d "$dir" ] && dirs+=("$dir")
    done
    elves=("${tests[@]}")
    while IFS= read -r f; do
        is_elf "$f" && elves+=("$f")
    done < <(find "${dirs[@]}" -maxdepth 1 -type f \( -perm -u+x -o -name '*.so*' \))
    local strip=strip
    [ "$a" = arm ] && strip=arm-linux-gnueabihf-strip
    for f in "${elves[@]}"; do
        mkdir -p "$stage$(dirname "$f")"
        $strip --strip-debug -o "$stage$f" "$f"
        chmod --reference="$f" "$stage$f"
    done
    # The symbolic links beside shared libraries (libkvid.so -> libkvid.so.0 ...).
    while IFS= read -r f; do
        mkdir -p "$stage$(dirname "$f")"
        cp -a "$f" "$stage$f"
    done < <(find "${dirs[@]}" -maxdepth 1 -type l -name '*.so*')
    if [ "$a" = arm ]; then
        arm_libs "$stage" "${elves[@]}"
    else
        ldd "${elves[@]}" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// && NF > 1 { print $1 }' |
            sort -u | while IFS= read -r lib; do
                [ -e "$stage$lib" ] && continue
                mkdir -p "$stage$(dirname "$lib")"
                cp -L "$lib" "$stage$lib"
            done
    fi
    # Test data next to the sources, for tests that name files there.
    mkdir -p "$stage$root"
    tar -C "$root" --exclude=tests/kernel -cf - tests | tar -C "$stage$root" -xf -
    printf '%s\n' "${tests[@]}" >"$stage/kvid/tests"
    read -r -a ports <<<"${serial[$a]}"
    for r in "${runs[@]}"; do
        [ "${arch[$r]}" = "$a" ] || continue
        printf "MODPROBE='%s'\nDEPTHS='%s'\nTEST_TIMEOUT=%s\nRESULTS=/dev/%s\nVIRTUAL=%s\n" "${modprobe[$r]}" \
            "${depths[$r]}" "$test_timeout" "${ports[1]}" "${virtual[$r]:-0}" >"$stage/kvid/runs/$r"
        printf "SCREENS='%s'\nACK=/dev/%s\nPAGES=%s\n" "${screens[$r]:-}" "${ports[2]}" "$from/examples/pages" \
            >>"$stage/kvid/runs/$r"
    done
    (cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/initramfs-$a.cpio"
    say "$a initramfs $(du -h "$work/initramfs-$a.cpio" | cut -f1), ${#tests[@]} test executables"
}

declare -A tree busybox names
for a in "${arches[@]}"; do
    deb=$(fetch_deb "${deb_arch[$a]}" "${kernel_pkg[$a]}" kernel)
    tree[$a]=$(unpack_kernel "$deb" "${modules[$a]}")
    busybox[$a]=$(find_busybox "${deb_arch[$a]}")
    say "$a: kernel $(ls "${tree[$a]}/lib/modules") from $deb, busybox ${busybox[$a]}"
done

# The native build also runs the simulation of every boot.
need_native=
for r in "${runs[@]}"; do
    [ "${arch[$r]}" = arm ] && [ -z "${simulation[$r]:-}" ] || need_native=1
done
if [ -n "$need_native" ] && [ -z "${KVID_KERNEL_BUILD:-}" ]; then
    (cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default -j"$(nproc)")
fi
if [[ " ${arches[*]} " == *" arm "* ]] && [ -z "${KVID_KERNEL_BUILD_ARMHF:-}" ]; then
    (cd "$root" && cmake --preset armhf >/dev/null && cmake --build --preset armhf -j"$(nproc)")
fi
# The names of the test executables every guest must report on.
for src in "$root"/tests/test_*.cpp; do
    [ -e "$src" ] && names[all]+=" $(basename "$src" .cpp)"
done

mkdir -p "$work"
# The same device check, dynamically linked so that the virtual framebuffer
# can be preloaded into it.
cc -O2 -Wall -Wextra -o "$work/fbcheck-host" "$here/fbcheck.c"
for a in "${arches[@]}"; do
    stage_root "$a"
done
if [[ " ${arches[*]} " == *" arm "* ]]; then
    dtb=${tree[arm]}/boot/vexpress-v2p-ca9.dtb
    cp "$dtb" "$work/dtb-vexpress.dtb"
    clcd_dtb "$dtb" "$work/dtb-clcd.dtb"
fi
say "booting: ${runs[*]}"

boot() {
    local r=$1 a=${arch[$1]} m extra="-monitor none" qemu_pid watch_pid=""
    read -r -a ports <<<"${serial[$a]}"
    # shellcheck disable=SC2206
    m=(${machine[$r]//@/$work/})
    rm -f "$work/$r".*
    [ -z "${screens[$r]:-}" ] || extra=$(screens_qemu_args "$r")
    : >"$work/$r.results"
    set +e
    # shellcheck disable=SC2086
    QEMU_AUDIO_DRV=none timeout -k 10 "$boot_timeout" "${qemu[$a]}" -accel tcg -m 1024 -smp "${smp[$r]:-1}" -nographic \
        -no-reboot -nic none "${m[@]}" \
        -kernel "${tree[$a]}/boot/vmlinuz" -initrd "$work/initramfs-$a.cpio" \
        -append "console=${ports[0]} quiet panic=-1 KVID_RUN=$r ${KVID_KERNEL_APPEND:-}" \
        -serial "file:$work/$r.console" -serial "file:$work/$r.results" $extra </dev/null >"$work/$r.qemu" 2>&1 &
    qemu_pid=$!
    if [ -n "${screens[$r]:-}" ]; then
        screens_watch "$r" "$qemu_pid" &
        watch_pid=$!
    fi
    wait "$qemu_pid"
    echo $? >"$work/$r.status"
    [ -z "$watch_pid" ] || wait "$watch_pid"
    echo $((SECONDS - boot_started)) >"$work/$r.seconds"
}
boot_started=$SECONDS
for r in "${runs[@]}"; do
    boot "$r" &
done
wait

# Reads one boot's result markers and gtest's closing lines. Prints one line
# per executable and the output of those that failed; leaves "P F S" in
# $work/<run>.counts.
report() {
    local r=$1 expected="fbcheck${names[all]}"
    [ -z "${virtual[$r]:-}" ] || expected=${names[all]# }
    tr -d '\r' <"$work/$r.results" | awk -v run="$r" -v counts="$work/$r.counts" -v expected="$expected" -v wall="$(cat "$work/$r.seconds" 2>/dev/null)" '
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
            else printf "kernel: %s: the guest was up %ss (%ss in QEMU)\n", run, uptime, wall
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
    if [ -n "${screens[$r]:-}" ] && [ "$finished" = 1 ]; then
        screens_check "$r"
        read -r sp sf <"$work/$r.screens"
        total_p=$((total_p + sp)) total_f=$((total_f + sf))
    fi
    if [ -n "${simulation[$r]:-}" ] && [ "$finished" = 1 ]; then
        if compare_with_simulation "$r"; then total_p=$((total_p + 1)); else total_f=$((total_f + 1)); fi
    fi
done
say "took $((SECONDS - started))s; guest output in $work"
echo "kernel: $total_p passed, $total_f failed, $total_s skipped"
[ "$total_f" = 0 ]
