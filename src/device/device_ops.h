// The device layer's operations: one table per kind of display device
// (fbdev, DRM/KMS), chosen by the device path at open and by the descriptor
// afterwards. Each operation answers like the system call it stands for (0
// or a result; -1 with errno), so the code above keeps its messages.
#ifndef KVID_DEVICE_OPS_H
#define KVID_DEVICE_OPS_H

#include <cstddef>
#include <cstdint>

#include "kvid.h"

namespace kvid_device {

struct Ops {
    int (*open)(kvid *fb, const char *path);  // a descriptor, or -1
    // The framebuffer requests: FBIOGET_VSCREENINFO, FBIOPUT_VSCREENINFO
    // (set mode, pan or flip), FBIOGET_FSCREENINFO, FBIOPAN_DISPLAY,
    // FBIOGETCMAP, FBIOPUTCMAP.
    int (*request)(int fd, unsigned long request, void *arg);
    void *(*map)(int fd, size_t len);  // MAP_FAILED on failure
    int (*unmap)(int fd, void *mem, size_t len);
    int (*close)(int fd);  // release: what the device showed at open comes back
    // A forked child's copy of the descriptor: closed, nothing put back.
    int (*abandon)(int fd);
    // The gamma LUT found at open, and one taken as found (and written);
    // ENOTTY where the colour map is the device's only palette (fbdev).
    int (*found_lut)(int fd, uint16_t (*lut)[256], uint32_t *size);
    int (*take_found_lut)(int fd, const uint16_t (*lut)[256], uint32_t size);
};

const Ops &for_path(const char *path);
const Ops &for_fd(int fd);

inline int open(kvid *fb, const char *path) { return for_path(path).open(fb, path); }
inline int request(int fd, unsigned long r, void *arg) { return for_fd(fd).request(fd, r, arg); }
inline void *map(int fd, size_t len) { return for_fd(fd).map(fd, len); }
inline int unmap(int fd, void *mem, size_t len) { return for_fd(fd).unmap(fd, mem, len); }
inline int close(int fd) { return for_fd(fd).close(fd); }
inline int abandon(int fd) { return for_fd(fd).abandon(fd); }

}  // namespace kvid_device

#endif
