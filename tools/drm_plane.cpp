// A KMS plane's turn: see drm_plane.h.
#include "drm_plane.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>

#include <stddef.h>

#include "drm_props.h"
#include "drm_uapi.h"

namespace kvid_tools {

#if !KVID_HAVE_DRM

// Finds how the plane that shows a framebuffer is rotated, and copies boxes of pixels to where
// that rotation puts them on the panel. plane_rotation asks the kernel, while the other functions
// only test or apply the value's bits, so a caller can read it once and reuse it. Without DRM
// support the stubs report no turn and scan_out_box copies nothing, so plane_turns has to be asked
// first.
uint64_t plane_rotation(int, uint32_t) { return 1; }
bool plane_turns(uint64_t) { return false; }
bool plane_turns_quarter(uint64_t) { return false; }
void scan_out_box(uint64_t, uint32_t, uint32_t, unsigned, const uint8_t *, uint8_t *, int *, int *, int *, int *) {}

#else

namespace {

int call(int fd, unsigned long request, void *arg) {
    for (int tries = 0; tries < 64; ++tries) {
        int r = ioctl(fd, request, arg);
        if (r == 0 || (errno != EINTR && errno != EAGAIN)) return r;
    }
    return -1;
}

template <typename T>
void turn_box(uint64_t rotation, uint32_t fw, uint32_t fh, const uint8_t *from, uint8_t *to, int x1, int y1, int x2,
              int y2) {
    // Row length of the panel's picture, whose width is fh after a quarter turn.
    const uint32_t w = plane_turns_quarter(rotation) ? fh : fw;
    for (uint32_t y = static_cast<uint32_t>(y1); y < static_cast<uint32_t>(y2); ++y)
        for (uint32_t x = static_cast<uint32_t>(x1); x < static_cast<uint32_t>(x2); ++x) {
            uint32_t px, py;
            // In a picture 4 wide turned by 90, the top right pixel (3, 0) goes to px = 0, py = 4
            // - 1 - 3 = 0, the top left. The last branch takes whatever is neither 90 nor 180 as
            // 270, so rotation must be one that plane_turns accepts.
            if (rotation & DRM_MODE_ROTATE_90) px = y, py = fw - 1 - x;
            else if (rotation & DRM_MODE_ROTATE_180) px = fw - 1 - x, py = fh - 1 - y;
            else px = fh - 1 - y, py = x;
            memcpy(to + (size_t{py} * w + px) * sizeof(T), from + (size_t{y} * fw + x) * sizeof(T), sizeof(T));
        }
}

}  // namespace

uint64_t plane_rotation(int fd, uint32_t fb_id) {
    // Without this capability the kernel lists overlay planes only, and the primary plane that
    // usually shows the framebuffer would not be found.
    drm_set_client_cap universal{DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1};
    call(fd, DRM_IOCTL_SET_CLIENT_CAP, &universal);
    uint32_t planes[32];
    drm_mode_get_plane_res res{};
    res.plane_id_ptr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(planes));
    res.count_planes = 32;
    if (call(fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &res)) return DRM_MODE_ROTATE_0;
    for (uint32_t i = 0; i < res.count_planes && i < 32; ++i) {
        drm_mode_get_plane p{};
        p.plane_id = planes[i];
        if (call(fd, DRM_IOCTL_MODE_GETPLANE, &p) || p.fb_id != fb_id) continue;
        uint32_t id;
        uint64_t value;
        // The first plane that shows fb_id settles the answer, and one without the property counts
        // as unturned.
        return kvid_drm::object_property(fd, planes[i], DRM_MODE_OBJECT_PLANE, "rotation", &id, &value) ? value
                                                                                                  : DRM_MODE_ROTATE_0;
    }
    return DRM_MODE_ROTATE_0;
}

bool plane_turns(uint64_t rotation) {
    return rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_180 | DRM_MODE_ROTATE_270);
}

bool plane_turns_quarter(uint64_t rotation) { return rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270); }

void scan_out_box(uint64_t rotation, uint32_t fw, uint32_t fh, unsigned bytes, const uint8_t *from, uint8_t *to,
                  int *x1, int *y1, int *x2, int *y2) {
    if (*x1 >= *x2 || *y1 >= *y2) return;
    if (bytes == 4) turn_box<uint32_t>(rotation, fw, fh, from, to, *x1, *y1, *x2, *y2);
    else if (bytes == 2) turn_box<uint16_t>(rotation, fw, fh, from, to, *x1, *y1, *x2, *y2);
    else turn_box<uint8_t>(rotation, fw, fh, from, to, *x1, *y1, *x2, *y2);
    // The corners, exclusive ends mapped as the last pixels they bound.
    const int w = static_cast<int>(fw), h = static_cast<int>(fh);
    // Copies, because the results overwrite the corners they are computed from.
    const int a = *x1, b = *y1, c = *x2, d = *y2;
    // With w = 100 at 90, columns 10..19 (x1 = 10, x2 = 20) become rows y1 = 100 - 20 = 80 to y2 =
    // 100 - 10 = 90, again with an exclusive end.
    if (rotation & DRM_MODE_ROTATE_90) *x1 = b, *x2 = d, *y1 = w - c, *y2 = w - a;
    else if (rotation & DRM_MODE_ROTATE_180) *x1 = w - c, *x2 = w - a, *y1 = h - d, *y2 = h - b;
    else if (rotation & DRM_MODE_ROTATE_270) *x1 = h - d, *x2 = h - b, *y1 = a, *y2 = c;
}

#endif

}  // namespace kvid_tools
