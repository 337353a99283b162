// Message helpers: every message text of the library goes through these.
#include "messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace kvid_internal {

volatile int in_signal_trap = 0;

namespace {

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
}

}  // namespace

void msg(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vwrite_fd(STDERR_FILENO, format, args);
    va_end(args);
}

void perror_msg(const char *text) {
    int saved = errno;
    if (!in_signal_trap) {
        errno = saved;
        perror(text);
        fflush(stderr);
        errno = saved;
        return;
    }
    // strerrordesc_np needs no locale data and allocates nothing.
    const char *reason = strerrordesc_np(saved);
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

int not_initialized(const char *operation) {
    msg("kvid ERROR: (%s) FB NOT INITIALIZED\n", operation);
    return 0;
}

}  // namespace kvid_internal
