// Console graphics mode: /dev/tty0 is opened and closed within each call, so
// the library never holds the console open between calls.
#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "kvid_internal.h"

using kvid_internal::perror_msg;

int tty;
int tty_mode_was;

namespace {

int open_console() {
    tty = open("/dev/tty0", O_RDWR);
    if (tty < 0) {
        perror_msg("\nkvid ERROR: /dev/tty0 open failed");
        return 0;
    }
    return 1;
}

// Closes the console and gives result, so every path leaves it closed.
int close_console(int result) {
    close(tty);
    return result;
}

}  // namespace

int kvid_tty_graphics(void) {
    if (!open_console()) return 0;
    if (ioctl(tty, KDGETMODE, &tty_mode_was) < 0) {
        perror_msg("\nkvid ERROR: /dev/tty0 get mode failed");
        return close_console(0);
    }
    if (tty_mode_was == KD_GRAPHICS) return close_console(1);
    if (ioctl(tty, KDSETMODE, KD_GRAPHICS) < 0) {
        perror_msg("\nkvid ERROR: /dev/tty0 set graphics failed");
        return close_console(0);
    }
    return close_console(1);
}

int kvid_tty_text(void) {
    if (!open_console()) return 0;
    if (ioctl(tty, KDSETMODE, tty_mode_was) < 0) {
        perror_msg("\nkvid ERROR: /dev/tty0 reset mode failed");
        return close_console(0);
    }
    return close_console(1);
}
