// Message helpers: every message text of the library goes through these.
#include "messages.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <unistd.h>

namespace kvid_internal {

volatile int in_signal_trap = 0;

namespace {

// Whether the library's last message on standard error ended without a
// line end. Set from the signal trap too, hence a plain flag.
volatile sig_atomic_t line_open = 0;

void note_stderr(const char *text, size_t len) {
    if (len > 0) line_open = text[len - 1] != '\n';
}

void write_all(int fd, const char *text, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, text, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void vwrite_fd(int fd, const char *format, va_list args) {
    char buf[1024];
    int n = vsnprintf(buf, sizeof buf, format, args);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    write_all(fd, buf, len);
    if (fd == STDERR_FILENO) note_stderr(buf, len);
}

// The system's error texts, as the C locale has them, taken before the trap
// can run: strerror may translate, take locks or allocate, which the trap may
// not. Numbers without a text stay null.
constexpr int kErrorTexts = 256;
const char *error_texts[kErrorTexts];
bool error_texts_taken = false;

}  // namespace

void take_error_texts() {
    if (error_texts_taken) return;
    locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (!c) return;
    for (int e = 0; e < kErrorTexts; ++e) {
        // The texts are the C library's own constants, not the locale's, so
        // they outlive it. "Unknown error N" is made anew per call.
        const char *text = strerror_l(e, c);
        if (text && strncmp(text, "Unknown error", 13) != 0) error_texts[e] = text;
    }
    freelocale(c);
    error_texts_taken = true;
}

void msg(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vwrite_fd(STDERR_FILENO, format, args);
    va_end(args);
}

void perror_msg(const char *text) {
    int saved = errno;
    line_open = 0;  // perror's line ends with a line end
    if (!in_signal_trap) {
        errno = saved;
        perror(text);
        fflush(stderr);
        errno = saved;
        return;
    }
    const char *reason = saved >= 0 && saved < kErrorTexts ? error_texts[saved] : nullptr;
    if (!reason) reason = "Unknown error";
    write_all(STDERR_FILENO, text, strlen(text));
    write_all(STDERR_FILENO, ": ", 2);
    write_all(STDERR_FILENO, reason, strlen(reason));
    write_all(STDERR_FILENO, "\n", 1);
    errno = saved;
}

void out(const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (in_signal_trap) {
        vwrite_fd(STDOUT_FILENO, format, args);
    } else {
        vprintf(format, args);
    }
    va_end(args);
}

void stderr_fresh_line() {
    if (line_open) write_all(STDERR_FILENO, "\n", 1);
    line_open = 0;
}

int not_initialized(const char *operation, LineEnd end) {
    const char *before = end == LineEnd::before ? "\n" : "";
    const char *after = end == LineEnd::after ? "\n" : "";
    if (operation)
        msg("%skvid ERROR: (%s) FB NOT INITIALIZED%s", before, operation, after);
    else
        msg("%skvid ERROR: FB NOT INITIALIZED%s", before, after);
    return 0;
}

}  // namespace kvid_internal
