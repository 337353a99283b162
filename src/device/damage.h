// Damage reports for displays that show their buffer only once told what
// changed (DRM DIRTYFB). Each public drawing call ends with one report of
// the rectangles it drew in (a line: a few boxes along it); a lone pixel
// only adds to the next report. The
// test is one branch on a count that stays 0 while no such display is open
// (fbdev, and DRM drivers that scan out as written), so it costs nothing
// per pixel there.
#ifndef KVID_DAMAGE_H
#define KVID_DAMAGE_H

#include <cstddef>

#include "device_ops.h"
#include "kvid.h"

namespace kvid_internal {

// Whether any open display wants damage reports: a caller whose rectangle
// costs work to find tests this first.
inline bool damage_wanted() { return __builtin_expect(kvid_device::g_watched != 0, 0); }

// The visible page's x1..x2, y1..y2 changed: one report.
inline void damaged(kvid *fb, long long x1, long long y1, long long x2, long long y2) {
    if (damage_wanted()) kvid_device::damage(fb, false, x1, y1, x2, y2, true);
}
// Part of a call's report: kept, and sent with the call's last box.
inline void damaged_part(kvid *fb, long long x1, long long y1, long long x2, long long y2) {
    if (damage_wanted()) kvid_device::damage(fb, false, x1, y1, x2, y2, false);
}
// One pixel of the visible page: goes out with the next report.
inline void damaged_pixel(kvid *fb, int x, int y) {
    if (damage_wanted()) kvid_device::damage(fb, false, x, y, x, y, false);
}
// A whole page, visible or off-screen.
inline void damaged_page(kvid *fb, bool off_screen) {
    if (damage_wanted()) kvid_device::damage(fb, off_screen, 0, 0, fb->var.xres - 1LL, fb->var.yres - 1LL, true);
}
// Bytes of the mapping.
inline void damaged_bytes(kvid *fb, const void *at, size_t len) {
    if (damage_wanted()) kvid_device::damage_bytes(fb, at, len);
}

}  // namespace kvid_internal

#endif
