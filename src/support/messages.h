// The library's messages: every text it writes goes through these, also
// from inside the signal trap. Not installed.
#ifndef KVID_MESSAGES_H
#define KVID_MESSAGES_H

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

}  // namespace kvid_internal

#endif
