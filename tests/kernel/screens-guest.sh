# Sourced by the guest's /init for a run that lists SCREENS (device paths):
# the same drawing (examples/pages) on each device, with a QEMU screendump of
# the display before it, after the first picture, after the page flip and
# after the release. "@@kvid shot NAME" asks the host for a screendump; the
# host answers with a line on the acknowledgement port when it is written.
screens() {
    pages=$1
    ack=$ACK
    stty -F "$ack" raw -echo 2>/dev/null
    # The fbdev emulation's deferred I/O and the damage of a dirty rectangle
    # reach the display a little later.
    shot() {
        sleep 0.3
        mark shot "$1"
    }
    shot console
    timeout 60 head -n 1 "$ack" >/dev/null || mark error "no screendump of the console"
    for dev in $SCREENS; do
        name=$(basename "$dev")
        mark begin "screens-$name"
        # Each step of pages waits for a line: the screendump's acknowledgement.
        { timeout 120 "$pages" --steps "$dev" <"$ack" 2>&3; echo "status $?"; } | while read -r step; do
            case $step in
                "status "*) mark end "screens-$name" "${step#status }" ;;
                drawn | flipped | released) shot "$name-$step" ;;
                *) echo "$step" >&3 ;;  # the library's own lines on standard output
            esac
        done
    done
}
