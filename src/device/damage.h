// Damage reports for displays that show their buffer only once told what
// changed (DRM DIRTYFB). Each public drawing call ends with one report of
// the rectangle it drew in; a lone pixel only adds to the next report. The
// test is one branch on a count that stays 0 while no such display is open
// (fbdev, and DRM drivers that scan out as written), so it costs nothing
// per pixel there.
#ifndef KVID_DAMAGE_H
#define KVID_DAMAGE_H

#include <cstddef>

#include "kvid.h"

namespace kvid_drm {

// Open devices whose driver wants DIRTYFB.
extern int g_watched;
// x1..x2, y1..y2 (inclusive, either order) of the page whose row 0 is at
// first_row changed; clipped to the shown page. send: report now (unless
// the record's automatic flush is off), else keep it for the next report.
void damage(kvid *fb, const void *first_row, long long x1, long long y1, long long x2, long long y2, bool send);
// len bytes of the mapping from at changed: the shown page's rows they touch.
void damage_bytes(kvid *fb, const void *at, size_t len);
// Row 0 of the visible (or the off-screen) page, null without one.
const void *page_start(const kvid *fb, bool off_screen);

}  // namespace kvid_drm

namespace kvid_internal {

// The visible page's x1..x2, y1..y2 changed: one report.
inline void damaged(kvid *fb, long long x1, long long y1, long long x2, long long y2) {
    if (__builtin_expect(kvid_drm::g_watched != 0, 0))
        kvid_drm::damage(fb, kvid_drm::page_start(fb, false), x1, y1, x2, y2, true);
}
// One pixel of the visible page: goes out with the next report.
inline void damaged_pixel(kvid *fb, int x, int y) {
    if (__builtin_expect(kvid_drm::g_watched != 0, 0))
        kvid_drm::damage(fb, kvid_drm::page_start(fb, false), x, y, x, y, false);
}
// A whole page, visible or off-screen.
inline void damaged_page(kvid *fb, bool off_screen) {
    if (__builtin_expect(kvid_drm::g_watched != 0, 0))
        kvid_drm::damage(fb, kvid_drm::page_start(fb, off_screen), 0, 0, fb->var.xres - 1LL, fb->var.yres - 1LL, true);
}
// Bytes of the mapping.
inline void damaged_bytes(kvid *fb, const void *at, size_t len) {
    if (__builtin_expect(kvid_drm::g_watched != 0, 0)) kvid_drm::damage_bytes(fb, at, len);
}

}  // namespace kvid_internal

#endif
