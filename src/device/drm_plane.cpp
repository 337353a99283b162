// The DRM backend's plane rotation: the primary plane's "rotation"
// property, found at open, set to turn the pages at scan-out, and put back
// as found at release. Only the legacy requests: the property is set on
// the plane (OBJ_SETPROPERTY), and a turn that changes the pages' shape
// takes the CRTC off meanwhile, since a plane may not scale.
#include "drm_device.h"

#if KVID_HAVE_DRM

#include <cstring>
#include <sys/mman.h>

#include "drm_props.h"

namespace kvid_drm {

namespace {

// The property's bit for the viewer's clockwise turn: DRM counts its
// angles counter-clockwise.
uint64_t rotate_bit(int degrees) {
    switch (degrees) {
        case 90: return DRM_MODE_ROTATE_270;
        case 180: return DRM_MODE_ROTATE_180;
        case 270: return DRM_MODE_ROTATE_90;
        default: return DRM_MODE_ROTATE_0;
    }
}

bool quarter_bits(uint64_t value) { return value & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270); }

int set_rotation(Device &d, uint64_t value) {
    drm_mode_obj_set_property p{};
    p.value = value;
    p.prop_id = d.rotation_prop;
    p.obj_id = d.plane;
    p.obj_type = DRM_MODE_OBJECT_PLANE;
    if (call(d.fd, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &p)) return -1;
    d.rotation_now = value;
    return 0;
}

// The panel's pixel (of the mode's w x h) that pixel (x, y) of pages
// turned by degrees lands on, and back.
void to_panel(int degrees, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint32_t &px, uint32_t &py) {
    switch (degrees) {
        case 90: px = w - 1 - y, py = x; break;
        case 180: px = w - 1 - x, py = h - 1 - y; break;
        case 270: px = y, py = h - 1 - x; break;
        default: px = x, py = y; break;
    }
}
void from_panel(int degrees, uint32_t w, uint32_t h, uint32_t px, uint32_t py, uint32_t &x, uint32_t &y) {
    switch (degrees) {
        case 90: x = py, y = w - 1 - px; break;
        case 180: x = w - 1 - px, y = h - 1 - py; break;
        case 270: x = h - 1 - py, y = px; break;
        default: x = px, y = py; break;
    }
}

// The pictures of the old pages (mapped at d.base, turned by `from`) into
// the fresh ones (turned by d.turn), each pixel where it stays on the panel.
void carry(Device &d, int from, uint32_t from_pitch, size_t from_bytes, const Page *fresh, uint32_t pitch) {
    if (!d.base) return;
    const uint32_t cpp = kFormats[d.format].cpp, w = d.mode.hdisplay, h = d.mode.vdisplay;
    const uint32_t fw = fb_width(d), fh = fb_height(d);
    const size_t bytes = size_t{pitch} * fh;
    for (int i = 0; i < d.pages; ++i) {
        drm_mode_map_dumb m{};
        m.handle = fresh[i].handle;
        if (call(d.fd, DRM_IOCTL_MODE_MAP_DUMB, &m)) continue;
        void *to = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, static_cast<off_t>(m.offset));
        if (to == MAP_FAILED) continue;
        const uint8_t *old = d.base + static_cast<size_t>(i) * from_bytes;
        for (uint32_t y = 0; y < fh; ++y) {
            uint8_t *row = static_cast<uint8_t *>(to) + size_t{y} * pitch;
            for (uint32_t x = 0; x < fw; ++x) {
                uint32_t px, py, ox, oy;
                to_panel(d.turn, w, h, x, y, px, py);
                from_panel(from, w, h, px, py, ox, oy);
                memcpy(row + size_t{x} * cpp, old + size_t{oy} * from_pitch + size_t{ox} * cpp, cpp);
            }
        }
        munmap(to, bytes);
    }
}

}  // namespace

void find_rotation(Device &d, uint32_t plane) {
    d.plane = plane;
    d.rotation_prop = d.rotations = 0;
    uint32_t id;
    uint64_t value;
    if (!object_property(d.fd, plane, DRM_MODE_OBJECT_PLANE, "rotation", &id, &value)) return;
    // The angles offered: the bitmask's enums are their bit numbers.
    drm_mode_property_enum enums[64];
    drm_mode_get_property p{};
    p.prop_id = id;
    p.enum_blob_ptr = ptr(enums);
    p.count_enum_blobs = 64;
    if (call(d.fd, DRM_IOCTL_MODE_GETPROPERTY, &p) || !(p.flags & DRM_MODE_PROP_BITMASK) || p.count_enum_blobs > 64)
        return;
    uint32_t offered = 0;
    for (uint32_t e = 0; e < p.count_enum_blobs; ++e)
        if (enums[e].value < 32) offered |= 1u << enums[e].value;
    d.rotation_prop = id;
    d.rotations = offered;
    d.rotation_found = d.rotation_now = value;
}

int show_turned(Device &d, uint64_t value, uint32_t fb_id, uint32_t x, uint32_t y, const drm_mode_modeinfo &mode,
                bool enable) {
    if (!d.rotation_prop || value == d.rotation_now) return set_crtc(d, fb_id, x, y, mode, enable);
    const bool reshape = quarter_bits(value) != quarter_bits(d.rotation_now);
    if ((reshape || !enable) && set_crtc(d, 0, 0, 0, d.mode, false)) return -1;
    if (set_rotation(d, value)) return -1;
    return enable ? set_crtc(d, fb_id, x, y, mode, true) : 0;
}

int turn(int fd, int degrees) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    if (degrees == d->turn) return 0;
    const uint64_t want = rotate_bit(degrees), was_value = d->rotation_now;
    if (!d->rotation_prop || !(d->rotations & want)) return fail(ENOTSUP);
    const int was = d->turn;
    const uint32_t was_pitch = d->pitch;
    const size_t was_bytes = d->page_bytes;
    d->turn = degrees;
    Page fresh[2] = {};
    uint32_t pitch = 0;
    int err = 0;
    for (int i = 0; i < d->pages && !err; ++i)
        if (make_page(*d, kFormats[d->format], i ? pitch : 0, &fresh[i], &pitch)) err = errno;
    if (!err) {
        carry(*d, was, was_pitch, was_bytes, fresh, pitch);
        if (show_turned(*d, want, fresh[d->shown].fb_id, 0, 0, d->mode, true)) {
            err = errno;
            // The pages as they were, turned as they were.
            show_turned(*d, was_value, d->page[d->shown].fb_id, 0, 0, d->mode, true);
        }
    }
    if (err) {
        for (Page &p : fresh) destroy_page(*d, p);
        d->turn = was;
        return fail(err);
    }
    for (Page &p : d->page) destroy_page(*d, p);
    d->page[0] = fresh[0];
    d->page[1] = fresh[1];
    d->pitch = pitch;
    d->page_bytes = size_t{pitch} * fb_height(*d);
    d->has_damage = false;  // the SETCRTC showed the new page whole
    // As after a depth change: the mapping holds the old pages until the
    // caller unmaps it and maps the new ones.
    if (d->old_base) munmap(d->old_base, d->old_reserved);
    d->old_base = d->base;
    d->old_reserved = d->reserved;
    d->base = nullptr;
    return 0;
}

}  // namespace kvid_drm

#endif
