// A record whose device turns its pages at scan-out (a DRM plane's
// "rotation"): the device asked, then the record remapped in the pages'
// new shape, as after a depth change.
#include <cerrno>

#include "device.h"
#include "messages.h"
#include "pixfmt.h"

namespace kvid_internal {

int plane_turn(kvid *fb, int degrees) {
    if (degrees == fb->plane_rotation) return 1;
    HoldSignals hold;
    if (device_turn(fb->fd, degrees) < 0) {
        if (errno == ENOTSUP) return 0;
        perror_msg("kvid ERROR: (kvid_set_rotation) THE PLANE'S ROTATION FAILED ");
        out("(%s)\n", fb->name);
        return -1;
    }
    fb->plane_rotation = degrees;
    // The pages are new: their shape, rows and mapping read again.
    int r = kvid_get_fb_var(fb) && kvid_get_fb_fix(fb);
    follow_line_length(fb);
    device_unmap(fb);
    if (!kvid_get_fb_mem(fb)) {
        device_unmap(fb);
        r = 0;
    }
    r &= build_tables(fb);
    return r ? 1 : -1;
}

}  // namespace kvid_internal
