// Console graphics mode: /dev/tty0 is opened and closed within each call, so
// the library never holds the console open between calls.
#include <fcntl.h>
#include <linux/kd.h>
#include <unistd.h>

#include <cstdint>

#include "device.h"
#include "messages.h"

using kvid_internal::device_ioctl;
using kvid_internal::perror_msg;

int tty;
int tty_mode_was;

namespace {

int open_console() {
    tty = kvid_internal::device_open("/dev/tty0");
    if (tty < 0) {
        perror_msg("\nkvid ERROR: /dev/tty0 open failed");
        return 0;
    }
    return 1;
}

// KDSETMODE takes the mode itself as its argument.
int set_mode(int mode) { return device_ioctl(tty, KDSETMODE, reinterpret_cast<void *>(static_cast<intptr_t>(mode))); }

// Closes the console and gives result, so every path leaves it closed.
int close_console(int result) {
    close(tty);
    return result;
}

}  // namespace

int kvid_tty_graphics(void) {
    if (!open_console()) return 0;
    if (device_ioctl(tty, KDGETMODE, &tty_mode_was) < 0) {
        perror_msg("\nkvid ERROR: /dev/tty0 get mode failed");
        return close_console(0);
    }
    if (tty_mode_was == KD_GRAPHICS) return close_console(1);
    if (set_mode(KD_GRAPHICS) < 0) {
        perror_msg("\nkvid ERROR: /dev/tty0 set graphics failed");
        return close_console(0);
    }
    return close_console(1);
}

int kvid_tty_text(void) {
    if (!open_console()) return 0;
    if (set_mode(tty_mode_was) < 0) {
        perror_msg("\nkvid ERROR: /dev/tty0 reset mode failed");
        return close_console(0);
    }
    return close_console(1);
}
