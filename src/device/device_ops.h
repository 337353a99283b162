// The device layer's operations: one table per kind of display device
// (fbdev, DRM/KMS), chosen by the device path at open and by the descriptor
// afterwards. Everything reaches a backend through its table, damage
// included; a new operation is one member here and one entry per table.
// Each answers like the system call it stands for (0 or a result; -1 with
// errno), so the code above keeps its messages.
#ifndef KVID_DEVICE_OPS_H
#define KVID_DEVICE_OPS_H

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "kvid.h"

namespace kvid_device {

struct Ops {
    int (*open)(kvid *fb, const char *path);  // a descriptor, or -1
    // FBIOGET_VSCREENINFO; FBIOPUT_VSCREENINFO: a mode, or a pan (a flip on
    // DRM) when only the offsets change; FBIOGET_FSCREENINFO.
    int (*get_var)(int fd, fb_var_screeninfo *var);
    int (*put_var)(int fd, fb_var_screeninfo *var);
    int (*get_fix)(int fd, fb_fix_screeninfo *fix);
    // FBIOGETCMAP, FBIOPUTCMAP: the colour map (the gamma LUT at C8 on DRM).
    int (*get_cmap)(int fd, fb_cmap *cmap);
    int (*put_cmap)(int fd, const fb_cmap *cmap);
    void *(*map)(int fd, size_t len);  // MAP_FAILED on failure
    int (*unmap)(int fd, void *mem, size_t len);
    int (*close)(int fd);  // release: what the device showed at open comes back
    // A forked child's copy of the descriptor: closed, nothing put back.
    int (*abandon)(int fd);
    // The gamma LUT found at open, and one taken as found (and written);
    // ENOTTY where the colour map is the device's only palette (fbdev).
    int (*found_lut)(int fd, uint16_t (*lut)[256], uint32_t *size);
    int (*take_found_lut)(int fd, const uint16_t (*lut)[256], uint32_t size);
    // x1..x2, y1..y2 (inclusive, either order) of the page whose row 0 is at
    // first_row changed; send: report now (unless automatic flush is off),
    // else keep it for the next report. Only devices counted in g_watched
    // are told.
    void (*damage)(int fd, const void *first_row, long long x1, long long y1, long long x2, long long y2, bool send);
    // len bytes of the mapping from at changed.
    void (*damage_bytes)(int fd, const void *at, size_t len);
    // The damage kept (or the whole page) reported now; automatic reports
    // after each drawing call on or off. 0 where nothing needs telling.
    int (*flush)(int fd);
    int (*set_auto_flush)(int fd, bool on);
    // The picture turned by degrees clockwise at scan-out (a DRM plane's
    // "rotation"): pages anew in the turned shape, the picture kept where it
    // is on the panel. ENOTSUP where the device cannot (fbdev always).
    int (*turn)(int fd, int degrees);
};

// Entries of a backend whose colour map is its only palette and whose
// device shows what is written (fbdev's deferred I/O tracks the writes).
namespace none {
inline int found_lut(int, uint16_t (*)[256], uint32_t *) { return errno = ENOTTY, -1; }
inline int take_found_lut(int, const uint16_t (*)[256], uint32_t) { return errno = ENOTTY, -1; }
inline void damage(int, const void *, long long, long long, long long, long long, bool) {}
inline void damage_bytes(int, const void *, size_t) {}
inline int flush(int) { return 0; }
inline int set_auto_flush(int, bool) { return 0; }
inline int turn(int, int) { return errno = ENOTSUP, -1; }
}  // namespace none

const Ops &for_path(const char *path);
const Ops &for_fd(int fd);

// Open devices whose driver wants damage reports (DRM DIRTYFB); kept by the
// backends. While it is 0 drawing tests one count and reports nothing.
extern int g_watched;

// The record's damage to its device (nothing before it is initialised).
void damage(kvid *fb, bool off_screen, long long x1, long long y1, long long x2, long long y2, bool send);
void damage_bytes(kvid *fb, const void *at, size_t len);

}  // namespace kvid_device

#endif
