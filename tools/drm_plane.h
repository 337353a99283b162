// A KMS plane's turn at scan-out ("rotation"), and pictures turned as the
// plane shows them: shared by kvid-shot and kvid-vnc.
#ifndef KVID_TOOLS_DRM_PLANE_H
#define KVID_TOOLS_DRM_PLANE_H

#include <stdint.h>

namespace kvid_tools {

// The "rotation" (DRM_MODE_ROTATE_* bits) of the plane that shows
// framebuffer fb_id: how it is turned at scan-out; ROTATE_0 (1) where no
// plane says otherwise.
uint64_t plane_rotation(int fd, uint32_t fb_id);
// Whether that rotation turns the picture, and by a quarter (the panel's
// sides are then the framebuffer's swapped).
bool plane_turns(uint64_t rotation);
bool plane_turns_quarter(uint64_t rotation);
// Pixels x1..x2-1, y1..y2-1 of a fw x fh picture `from` (bytes 1, 2 or 4 a
// pixel, rows packed) put into `to`, the panel's picture as the plane
// scans it out (rows packed); the box is turned to the panel's in place.
void scan_out_box(uint64_t rotation, uint32_t fw, uint32_t fh, unsigned bytes, const uint8_t *from, uint8_t *to,
                  int *x1, int *y1, int *x2, int *y2);

}  // namespace kvid_tools

#endif
