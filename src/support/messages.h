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

// perror(text): text, ": ", the system's error text and a line end. Inside
// the signal trap the text is the C locale's ("Unknown error" for a number
// without one), taken by take_error_texts.
void perror_msg(const char *text);
// Takes the error texts the trap writes; once, before the trap is installed.
void take_error_texts();

// A message on standard output (stdio; write(2) inside the signal trap).
void out(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Many of the library's messages open with a line end and leave the line
// open after them. A program's own line starts on a fresh line with this:
// it writes a line end to standard error when the library's last message
// there left one open, and then takes the line as closed (the caller's line
// ends with its own line end).
void stderr_fresh_line();

// Where a message's line end goes: after it in the device, screen-memory
// and text code, before it in the colour-map, console, keyboard and bitmap
// code.
enum class LineEnd { after, before };

// The refusal of a call on a record that is not initialised:
// "kvid ERROR: (<operation>) FB NOT INITIALIZED" with its line end; a null
// operation leaves out "(<operation>) ". Returns 0, the caller's result.
int not_initialized(const char *operation, LineEnd end = LineEnd::after);

}  // namespace kvid_internal

#endif
