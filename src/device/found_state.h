// The state a program found on a device, kept while it runs in a small file
// under /run/kvid (one per device: "fb<minor>", "card<minor>", else
// "c<major>-<minor>"), so that what a SIGKILL leaves behind (a mode, a
// palette or gamma, the console in graphics mode) is put back by the next
// kvid program on that device or by kvid-reset. Not installed.
//
// Safety: the directory is made 0700 and used only when it is a directory
// (not a link) owned by the effective user and closed to others; records
// are opened without following links, taken only when they are a regular
// file of ours with one link, of the exact size, version and check, for the
// same device and with sane values. A record is written to a temporary file
// created exclusively beside it, then renamed over it. When /run/kvid cannot
// be made or used (not root, no /run), nothing is recorded and nothing said.
//
// The format is fixed: 32-bit fields and 16-bit arrays only, in the host's
// byte order, so 32- and 64-bit programs of one machine read each other's.
#ifndef KVID_FOUND_STATE_H
#define KVID_FOUND_STATE_H

#include <cstdint>

#include "kvid.h"

namespace kvid_internal {

struct FoundRecord {
    char magic[8];  // "kvidfnd"
    uint32_t version, size;
    uint32_t dev_major, dev_minor;
    int32_t pid;                  // the program that found it
    uint32_t start_lo, start_hi;  // its start time (/proc/<pid>/stat), 0 when unknown
    uint32_t xres, yres, xres_virtual, yres_virtual, xoffset, yoffset, bits_per_pixel;
    int32_t console;   // KD_TEXT or KD_GRAPHICS; -1: the console was not switched
    uint32_t palette;  // 0 none, 1 the colour map, 2 the CRTC's gamma LUT
    uint32_t entries;  // of the palette, 1 to 256
    uint16_t red[256], green[256], blue[256];
    uint32_t check;  // FNV-1a of the bytes before it
};

// What /run/kvid holds for a device.
enum class Previous { None, Alive, Gone };

// The record's name for the device open on fd; false when fd is not a
// character device.
bool record_name(int fd, char (&name)[16]);
// Looks for the record of name (of the device open on fd); fills *rec when
// there is a good one. Alive: its program still runs (or is this one).
Previous previous_record(int fd, const char *name, FoundRecord *rec);
// Puts the recorded mode (depth, sizes, offsets) and palette or gamma back on
// the device of fb (open and queried, not initialised: the _was fields follow);
// failures are reported as the device calls are. 1 when all went back.
int put_back_record(kvid *fb, const FoundRecord &rec);
// Records what fb found (its _was fields, console mode when console is
// nonzero, the device's palette or gamma now) as this process's; false when
// nothing could be written.
bool write_record(kvid *fb, const char *name, bool console);
// Removes the record (async-signal-safe).
void remove_record(const char *name);

}  // namespace kvid_internal

#endif
