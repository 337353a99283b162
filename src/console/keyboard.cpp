// Keyboard input on standard input: single keys in hot mode (no echo, no
// line buffering, non-blocking), edited lines, and numbers and words read in
// the terminal's ordinary mode.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kvid.h"
#include "messages.h"

struct termios saved_termios;
int stdin_was = 0;
int stdin_was_changed = 0;

namespace {

constexpr int kEscape = 27;
constexpr int kBackspace = 8;
constexpr int kLineEnd = 10;
constexpr useconds_t kKeyPollMicros = 5000;

// One registration is enough: the restore does nothing outside hot mode, and
// registering on every entry would fill the exit-handler table of a program
// that enters hot mode in a loop.
bool restore_registered = false;
// The process that set hot mode: a forked child shares the terminal, and its
// exit must not put the parent's keyboard back.
pid_t hot_pid;

void restore_at_exit() {
    if (getpid() == hot_pid) kvid_restore_kb();
}

int wait_for_byte() {
    int c;
    while ((c = kvid_kb_hit()) == 0) usleep(kKeyPollMicros);
    return c;
}

// After a failed number read, drop the rest of the line so that a caller
// asking again in a loop sees new input instead of the same bad characters.
void discard_line() {
    int c;
    do {
        c = getchar();
    } while (c != '\n' && c != EOF);
}

// Numbers are read in the terminal's ordinary mode; 0 when none can be read.
template <typename Number>
Number read_number(const char *format) {
    kvid_restore_kb();
    Number value = 0;
    int got = scanf(format, &value);
    if (got == 1) return value;
    if (got == 0) discard_line();
    return 0;
}

}  // namespace

int kvid_set_kb_hot(void) {
    if (stdin_was_changed == 1) return 0;
    if (!isatty(STDIN_FILENO)) {
        kvid_internal::perror_msg("\nkvid ERROR: not a terminal");
        return 0;
    }
    tcgetattr(STDIN_FILENO, &saved_termios);
    if (!restore_registered) restore_registered = atexit(restore_at_exit) == 0;
    hot_pid = getpid();

    // Marked changed before anything changes: a signal (Ctrl-C, once the
    // terminal is raw) may end the process between the two calls below, and
    // the exit handler must then put back what was saved.
    stdin_was = fcntl(STDIN_FILENO, F_GETFL);
    stdin_was_changed = 1;
    // The flags are replaced, not added to: hot mode is O_NONBLOCK alone.
    fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);

    struct termios hot;
    tcgetattr(STDIN_FILENO, &hot);
    hot.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    hot.c_cc[VMIN] = 1;
    hot.c_cc[VTIME] = 0;
    // TCSAFLUSH: keys typed before hot mode are not taken as answers.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &hot);
    return 1;
}

// Also runs among the exit handlers, possibly after the signal trap: both
// calls are async-signal-safe.
void kvid_restore_kb(void) {
    if (stdin_was_changed != 1) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    fcntl(STDIN_FILENO, F_SETFL, stdin_was);
    stdin_was_changed = 0;
}

int kvid_kb_hit(void) {
    if (stdin_was_changed == 0) kvid_set_kb_hot();
    unsigned char byte = 0;
    if (read(STDIN_FILENO, &byte, 1) != 1) return 0;
    return byte;
}

int kvid_wait_4_key(void) {
    wait_for_byte();
    return 1;
}

int kvid_get_key(void) {
    int key = wait_for_byte();
    if (key != kEscape) return key;
    // A terminal sends an escape sequence in one burst; what is not there
    // now was not part of it.
    int second = kvid_kb_hit();
    int third = kvid_kb_hit();
    return kEscape + (second << 8) + (third << 16);
}

int kvid_get_line(char *buf, int len) {
    int p = 0;
    for (;;) {
        int key = kvid_get_key();
        if (key == kLineEnd || p >= len) break;
        buf[p] = static_cast<char>(key & 0xff);
        fputc(key & 0xff, stdout);
        fflush(stdout);
        if (key == kBackspace && p > 0) {
            --p;
        } else {
            ++p;
        }
    }
    buf[p] = '\0';
    return 1;
}

int kvid_get_int(void) { return read_number<int>("%d"); }

float kvid_get_float(void) { return read_number<float>("%f"); }

int kvid_get_chars(char *buf) {
    kvid_restore_kb();
    // At most KVID_GET_CHARS_SIZE - 1 characters and the terminator.
    static_assert(KVID_GET_CHARS_SIZE == 256, "the width below must be KVID_GET_CHARS_SIZE - 1");
    return scanf("%255s", buf);
}
