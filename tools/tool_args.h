// Command-line helpers shared by kvid-show, kvid-shot and kvid-reset: one
// place for their number parsing and the shape of their messages.
#ifndef KVID_TOOLS_TOOL_ARGS_H
#define KVID_TOOLS_TOOL_ARGS_H

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "messages.h"  // the library's message state (libkvid.a)

namespace kvid_tools {

// A whole decimal number in [min, max], nothing after it.
inline bool parse_int(const char *text, long min, long max, long *value) {
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < min || v > max) return false;
    *value = v;
    return true;
}

// A rotation of the drawing: 0, 90, 180 or 270 degrees.
inline bool parse_rotation(const char *text, int *degrees) {
    long v;
    if (!parse_int(text, 0, 270, &v) || v % 90) return false;
    *degrees = static_cast<int>(v);
    return true;
}

// Seconds, whole or with a fraction, from 0 to a day.
inline bool parse_seconds(const char *text, double *value) {
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || end == text || *end || !(v >= 0 && v <= 86400)) return false;
    *value = v;
    return true;
}

// "<tool>: <what>" as one line on standard error, on a line of its own
// also after a library message that left its line open.
#define KVID_TOOL_SAY(tool, ...)                  \
    do {                                          \
        fflush(stdout);                           \
        kvid_internal::stderr_fresh_line();       \
        fprintf(stderr, "%s: ", tool);            \
        fprintf(stderr, __VA_ARGS__);             \
        fputc('\n', stderr);                      \
    } while (0)

}  // namespace kvid_tools

#endif
