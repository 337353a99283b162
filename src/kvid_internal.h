// Helpers shared by the library's source files. Not installed.
#ifndef KVID_INTERNAL_H
#define KVID_INTERNAL_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kvid.h"

namespace kvid_internal {

// Set while the signal trap runs: release then sticks to async-signal-safe
// calls (write(2) instead of stdio, no free()).
extern volatile int in_signal_trap;

// A message on standard error, flushed at once. Formats into a stack buffer
// and writes it with write(2), so it is also safe inside the signal trap.
void msg(const char *format, ...) __attribute__((format(printf, 1, 2)));

// perror(text): text, ": ", the system's error text and a line end.
void perror_msg(const char *text);

// A message on standard output (stdio; write(2) inside the signal trap).
void out(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "kvid ERROR: (<operation>) FB NOT INITIALIZED\n"
int not_initialized(const char *operation);

enum class Channel { red, green, blue };

// The 8-bit value of one channel of a screen pixel value at the record's
// depth: at 24 and 32 bits the channel's byte at its offset, at 15 and 16 its
// bits moved to the top of the byte with the top bits repeated below them, at
// 8 the 3-3-2 levels scaled to 0-255; 0 at any other depth.
uint32_t channel_value(const kvid *fb, uint32_t value, Channel channel);

}  // namespace kvid_internal

#endif
