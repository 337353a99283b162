# Sourced by run.sh: QEMU screendumps for the runs whose SCREENS list devices
# (see screens-guest.sh). The guest asks for each screendump on its results
# port; a watcher here takes it through QEMU's monitor and acknowledges it on
# a third serial port. Afterwards the pictures are compared:
#   - each device's picture after the drawing and after the page flip is the
#     same as on the first device (the same drawing, the same screen);
#   - after each release the display shows what it showed before (the console).

# The QEMU options of the two pipes (serial port 3 and the monitor).
screens_qemu_args() {
    local r=$1
    rm -f "$work/$r".ack.* "$work/$r".mon.* "$work/$r".shot-*.ppm
    mkfifo "$work/$r.ack.in" "$work/$r.ack.out" "$work/$r.mon.in" "$work/$r.mon.out"
    echo "-serial pipe:$work/$r.ack -monitor pipe:$work/$r.mon"  # after the console and results ports
}

# Runs while QEMU (process qemu_pid) does: answers every "@@kvid shot NAME"
# with a screendump into $work/<run>.shot-NAME.ppm and a line to the guest.
screens_watch() {
    local r=$1 qemu_pid=$2 line name file size last
    cat "$work/$r.ack.out" >/dev/null &
    cat "$work/$r.mon.out" >"$work/$r.mon.log" &
    exec 7>"$work/$r.mon.in" 8>"$work/$r.ack.in"
    # No filter between tail and the loop: it would hold lines in its buffer.
    tail --pid="$qemu_pid" -n +1 -F "$work/$r.results" 2>/dev/null | while read -r line; do
        line=${line%$'\r'}
        case $line in
            "@@kvid shot "*)
                name=${line#@@kvid shot }
                file=$work/$r.shot-$name.ppm
                echo "screendump $file ${screens_display[$r]:-}" >&7
                last=-1
                for _ in $(seq 100); do
                    sleep 0.1
                    size=$(stat -c %s "$file" 2>/dev/null || echo 0)
                    [ "$size" -gt 0 ] && [ "$size" = "$last" ] && break
                    last=$size
                done
                echo ok >&8
                ;;
        esac
    done
    exec 7>&- 8>&-
}

# The comparisons; prints one line each, leaves "passed failed" in
# $work/<run>.screens.
screens_check() {
    local r=$1 p=0 f=0 first="" dev name step
    check() {
        if "$@"; then p=$((p + 1)); else f=$((f + 1)); fi
    }
    same() {
        if cmp -s "$work/$r.shot-$1.ppm" "$work/$r.shot-$2.ppm"; then
            say "$r screens: $1 and $2 are the same picture"
        else
            say "$r screens: $1 and $2 differ (or one is missing)"
            return 1
        fi
    }
    differ() {
        [ -s "$work/$r.shot-$1.ppm" ] && ! cmp -s "$work/$r.shot-$1.ppm" "$work/$r.shot-$2.ppm" && return 0
        say "$r screens: $1 shows nothing new over $2"
        return 1
    }
    for dev in ${screens[$r]}; do
        name=$(basename "$dev")
        check differ "$name-drawn" console
        check differ "$name-flipped" "$name-drawn"
        check same "$name-released" console
        if [ -z "$first" ]; then
            first=$name
        else
            for step in drawn flipped; do check same "$first-$step" "$name-$step"; done
        fi
    done
    echo "$p $f" >"$work/$r.screens"
}
