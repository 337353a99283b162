// The record's rotation, and single pixels in the viewer's coordinates.
#include "rotation.h"

#include "damage.h"
#include "messages.h"

namespace kvid_internal {

void damaged_viewer(kvid *fb, long long x0, long long y0, long long x1, long long y1) {
    if (__builtin_expect(kvid_drm::g_watched == 0, 1)) return;
    const Rotation r = rotation_of(fb);
    int64_t a0, b0, a1, b1;
    r.box(x0, y0, x1, y1, a0, b0, a1, b1);
    damaged(fb, a0, b0, a1, b1);
}

}  // namespace kvid_internal

using namespace kvid_internal;

int kvid_set_rotation(kvid *fb, int degrees) {
    if (!fb || !fb->initialized) return not_initialized("kvid_set_rotation");
    if (!valid_angle(degrees)) {
        msg("kvid ERROR: (kvid_set_rotation) ROTATION %d IS NOT 0, 90, 180 OR 270\n", degrees);
        return 0;
    }
    fb->rotation = degrees;
    follow_rotation(fb);
    return 1;
}

int kvid_get_rotation(const kvid *fb) { return fb ? fb->rotation : 0; }

int kvid_put_pixel(kvid *fb, int x, int y, uint32_t value) {
    if (!fb || !fb->put_pixel) return 0;
    const Rotation r = rotation_of(fb);
    if (!r.on()) return fb->put_pixel(fb, x, y, value);
    if (!r.inside(x, y)) return 1;
    int64_t px, py;
    r.point(x, y, px, py);
    return fb->put_pixel(fb, static_cast<int>(px), static_cast<int>(py), value);
}

uint32_t kvid_get_pixel(kvid *fb, int x, int y) {
    if (!fb || !fb->get_pixel) return 0;
    const Rotation r = rotation_of(fb);
    if (!r.on()) return fb->get_pixel(fb, x, y);
    if (!r.inside(x, y)) return 0;
    int64_t px, py;
    r.point(x, y, px, py);
    return fb->get_pixel(fb, static_cast<int>(px), static_cast<int>(py));
}
