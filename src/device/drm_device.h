// The DRM backend's own pieces, shared by its files: the formats it takes,
// the state it keeps per device, and the KMS requests (drm_kms.cpp), the
// framebuffer view (drm_view.cpp), damage (drm_damage.cpp) and opening and
// closing (drm_open.cpp) call one another by. Only with the DRM headers.
#ifndef KVID_DRM_DEVICE_H
#define KVID_DRM_DEVICE_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "drm_uapi.h"
#include "kvid.h"

#if KVID_HAVE_DRM

namespace kvid_drm {

struct Format {
    uint32_t fourcc, bpp, cpp, visual;
    fb_bitfield red, green, blue;
};

// The depths a request may ask for, and the format each becomes.
constexpr Format kFormats[] = {
    {DRM_FORMAT_XRGB8888, 32, 4, FB_VISUAL_TRUECOLOR, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}},
    {DRM_FORMAT_RGB888, 24, 3, FB_VISUAL_TRUECOLOR, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}},
    {DRM_FORMAT_RGB565, 16, 2, FB_VISUAL_TRUECOLOR, {11, 5, 0}, {5, 6, 0}, {0, 5, 0}},
    {DRM_FORMAT_XRGB1555, 15, 2, FB_VISUAL_TRUECOLOR, {10, 5, 0}, {5, 5, 0}, {0, 5, 0}},
    {DRM_FORMAT_C8, 8, 1, FB_VISUAL_PSEUDOCOLOR, {0, 8, 0}, {0, 8, 0}, {0, 8, 0}},
};
constexpr int kFormatCount = sizeof kFormats / sizeof kFormats[0];

int format_index(uint32_t fourcc);

struct Page {
    uint32_t handle, fb_id;
};

struct Device {
    kvid *owner;  // null: a free slot
    int fd;
    pid_t opener;  // a forked child has a copy of the slot, not the device
    uint32_t connector, crtc;
    drm_mode_modeinfo mode;
    drm_mode_crtc found;  // the CRTC as found, put back at release
    uint32_t formats;     // bit i: the plane takes kFormats[i]
    uint32_t gamma_size;
    bool gamma_saved, gamma_changed;
    uint16_t gamma_found[3][256];
    uint16_t lut[3][256];   // the gamma LUT as last written
    uint16_t soft[4][256];  // the colour map of the true-colour formats, not shown
    int format;             // index into kFormats
    uint32_t pitch;
    size_t page_bytes;
    int pages, shown;
    Page page[2];
    uint8_t *base;  // the mapping: page 0, then page 1 (or a reserved gap)
    size_t reserved;
    uint8_t *old_base;  // the mapping of the pages before a depth change
    size_t old_reserved;
    bool dirty;   // the driver wants DIRTYFB (it did not answer ENOSYS)
    bool manual;  // automatic flush off: damage waits for kvid_flush
    bool has_damage;
    // What changed on the shown page since the last report: a few boxes
    // (DIRTYFB takes several), valid while has_damage.
    static constexpr unsigned kDamageClips = 64;
    unsigned damage_count;
    drm_clip_rect damage[kDamageClips];
    char driver[16];
    // The primary plane and its "rotation" property (0: none): the
    // DRM_MODE_ROTATE_* bits it offers, its value found at open and now;
    // turn: the degrees clockwise the plane turns the pages by.
    uint32_t plane, rotation_prop, rotations;
    uint64_t rotation_found, rotation_now;
    int turn;
};

// The pages' shape: the mode's, turned by a quarter where the plane turns them.
inline bool quarter(int degrees) { return degrees == 90 || degrees == 270; }
inline uint32_t fb_width(const Device &d) { return quarter(d.turn) ? d.mode.vdisplay : d.mode.hdisplay; }
inline uint32_t fb_height(const Device &d) { return quarter(d.turn) ? d.mode.hdisplay : d.mode.vdisplay; }

// One per device number a record can have; no allocation, so release works
// inside the signal trap.
extern Device g_devices[32];
extern Device *g_last;  // the last one looked up: a pixel's damage asks for it each time

inline Device *device_of(int fd) {
    if (fd < 0) return nullptr;
    if (g_last && g_last->owner && g_last->fd == fd) return g_last;
    for (Device &d : g_devices)
        if (d.owner && d.fd == fd) return g_last = &d;
    return nullptr;
}

inline int fail(int err) {
    errno = err;
    return -1;
}

template <typename T>
uint64_t ptr(T *p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

// KMS requests (drm_kms.cpp).
Device *free_device();
// The kernel restarts DRM calls interrupted by a signal (as drmIoctl does).
int call(int fd, unsigned long request, void *arg);
// A dumb buffer of the mode's size in format f, and its framebuffer, with a
// pitch that makes a page whole memory pages; want_pitch (non-zero) must
// come out again.
int make_page(Device &d, const Format &f, uint32_t want_pitch, Page *out, uint32_t *pitch_out);
void destroy_page(Device &d, Page &p);
int set_crtc(Device &d, uint32_t fb_id, uint32_t x, uint32_t y, const drm_mode_modeinfo &mode, bool enable);
// Shows page i at the next vblank and returns once it is shown.
int flip_to(Device &d, int i);
int set_gamma(Device &d, uint16_t (*lut)[256]);
// Page i mapped at addr, inside the reserved area; and its place given back.
int map_page(Device &d, int i, uint8_t *addr);
void unmap_page(Device &d, int i);
// What the CRTC shows, copied into page 0.
void copy_found_screen(Device &d);
// The connector, CRTC and mode to drive; the formats of its plane.
int find_output(Device &d);
void find_formats(Device &d);

// Damage (drm_damage.cpp).
void set_dirty(Device &d, bool dirty);
int send_clip(Device &d, const drm_clip_rect &clip);
int send_damage(Device &d);
int flush(int fd);
int set_auto_flush(int fd, bool on);
void damage(int fd, const void *first_row, long long x1, long long y1, long long x2, long long y2, bool send);
void damage_bytes(int fd, const void *at, size_t len);

// The framebuffer view (drm_view.cpp).
int get_fix(int fd, fb_fix_screeninfo *fix);
int get_var(int fd, fb_var_screeninfo *var);
int put_var(int fd, fb_var_screeninfo *var);
int get_cmap(int fd, fb_cmap *cmap);
int put_cmap(int fd, const fb_cmap *cmap);
void *map(int fd, size_t len);
int unmap(int fd, void *mem, size_t len);
int found_lut(int fd, uint16_t (*lut)[256], uint32_t *size);
int take_found_lut(int fd, const uint16_t (*lut)[256], uint32_t size);

// Opening and closing (drm_open.cpp).
int abandon(int fd);

// The plane's rotation (drm_plane.cpp).
// Its "rotation" property, found with the plane.
void find_rotation(Device &d, uint32_t plane);
// The pages turned by degrees clockwise at scan-out (Ops::turn).
int turn(int fd, int degrees);
// The CRTC showing fb_id at x, y in mode (enable false: off) with the plane
// turned by value (DRM_MODE_ROTATE_*); set_crtc alone where the plane has
// no "rotation" or has that value already.
int show_turned(Device &d, uint64_t value, uint32_t fb_id, uint32_t x, uint32_t y, const drm_mode_modeinfo &mode,
                bool enable);

}  // namespace kvid_drm

#endif

#endif
