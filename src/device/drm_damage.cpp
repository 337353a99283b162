// The DRM backend's damage: what changed on the shown page, kept as a few
// rectangles and sent by one DIRTYFB to drivers that want it, and to the
// damage feed when a watcher gave one (on every driver). A box that does
// not fit is merged into the kept one it grows least, so the report stays
// a fixed array: no allocation, a few dozen compares per box.
#include "drm_device.h"

#if KVID_HAVE_DRM

#include "damage_feed.h"
#include "device_ops.h"

namespace kvid_drm {

namespace {

// Whether anyone takes this device's reports: its driver, or the feed.
bool reported(const Device &d) { return d.dirty || kvid_feed::on(); }

}  // namespace

void set_dirty(Device &d, bool dirty) {
    if (d.dirty != dirty) kvid_device::g_watched += dirty ? 1 : -1;
    d.dirty = dirty;
}

// One DIRTYFB of the shown page with n clips. ENOSYS: the driver shows the
// buffer as it is written (no dirty hook), so nothing is sent again.
static int send_clips(Device &d, const drm_clip_rect *clips, unsigned n) {
    kvid_feed::publish_clips(d.page[d.shown].fb_id, clips, static_cast<int>(n));
    if (!d.dirty) return 0;  // the feed's alone
    drm_mode_fb_dirty_cmd cmd{};
    cmd.fb_id = d.page[d.shown].fb_id;
    cmd.num_clips = n;
    cmd.clips_ptr = ptr(clips);
    if (call(d.fd, DRM_IOCTL_MODE_DIRTYFB, &cmd) == 0) return 0;
    if (errno == ENOSYS) {
        set_dirty(d, false);
        d.has_damage = false;
        return 0;
    }
    return -1;
}

int send_clip(Device &d, const drm_clip_rect &clip) { return send_clips(d, &clip, 1); }

int send_damage(Device &d) {
    if (!reported(d) || !d.has_damage) return 0;
    d.has_damage = false;
    return send_clips(d, d.damage, d.damage_count);
}

namespace {

// Adds x1..x2, y1..y2 of the shown page (inclusive, ordered), clipped to it.
void add_damage(Device &d, long long x1, long long y1, long long x2, long long y2) {
    const long long w = fb_width(d), h = fb_height(d);
    x1 = x1 < 0 ? 0 : x1;
    y1 = y1 < 0 ? 0 : y1;
    x2 = x2 >= w ? w - 1 : x2;
    y2 = y2 >= h ? h - 1 : y2;
    if (x1 > x2 || y1 > y2) return;
    const drm_clip_rect c{static_cast<unsigned short>(x1), static_cast<unsigned short>(y1),
                          static_cast<unsigned short>(x2 + 1), static_cast<unsigned short>(y2 + 1)};
    if (!d.has_damage) d.damage_count = 0, d.has_damage = true;
    auto joined = [](const drm_clip_rect &a, const drm_clip_rect &b) {
        return drm_clip_rect{a.x1 < b.x1 ? a.x1 : b.x1, a.y1 < b.y1 ? a.y1 : b.y1, a.x2 > b.x2 ? a.x2 : b.x2,
                             a.y2 > b.y2 ? a.y2 : b.y2};
    };
    auto area = [](const drm_clip_rect &a) { return static_cast<long long>(a.x2 - a.x1) * (a.y2 - a.y1); };
    // Joined to the last box when that covers no more than the two do
    // (a pixel beside it, a box inside it): one compare for a run of pixels.
    if (d.damage_count) {
        drm_clip_rect &last = d.damage[d.damage_count - 1];
        const drm_clip_rect u = joined(last, c);
        if (area(u) <= area(last) + area(c)) {
            last = u;
            return;
        }
    }
    if (d.damage_count < Device::kDamageClips) {
        d.damage[d.damage_count++] = c;
        return;
    }
    unsigned best = 0;
    long long growth = -1;
    for (unsigned i = 0; i < d.damage_count; ++i) {
        const long long g = area(joined(d.damage[i], c)) - area(d.damage[i]);
        if (growth < 0 || g < growth) best = i, growth = g;
    }
    d.damage[best] = joined(d.damage[best], c);
}

// Where at lies in the shown page, in bytes; false outside the mapping.
bool offset_in_shown(const Device &d, const void *at, long long *off) {
    if (!d.base || !at) return false;
    const long long shown = static_cast<long long>(reinterpret_cast<uintptr_t>(d.base)) +
                            static_cast<long long>(d.page_bytes) * d.shown;
    *off = static_cast<long long>(reinterpret_cast<uintptr_t>(at)) - shown;
    return true;
}

}  // namespace

int flush(int fd) {
    Device *d = device_of(fd);
    if (!d || !reported(*d)) return 0;
    if (d->has_damage) return send_damage(*d);
    // Nothing seen: the caller may have written the memory itself.
    const drm_clip_rect whole{0, 0, static_cast<unsigned short>(fb_width(*d)), static_cast<unsigned short>(fb_height(*d))};
    return send_clips(*d, &whole, 1);
}

int set_auto_flush(int fd, bool on) {
    Device *d = device_of(fd);
    if (!d) return 0;
    d->manual = !on;
    return on ? send_damage(*d) : 0;
}

void damage(int fd, const void *first_row, long long x1, long long y1, long long x2, long long y2, bool send) {
    Device *d = device_of(fd);
    if (!d || !reported(*d)) return;
    long long off;
    // A page starts on a whole row; the hidden page lies outside the shown
    // one and is clipped away (its flip shows it whole).
    if (offset_in_shown(*d, first_row, &off) && d->pitch && off % d->pitch == 0) {
        const long long shift = off / d->pitch;
        const long long left = x1 < x2 ? x1 : x2, right = x1 < x2 ? x2 : x1;
        const long long top = (y1 < y2 ? y1 : y2) + shift, bottom = (y1 < y2 ? y2 : y1) + shift;
        // Drawing is not clipped: pixels past the row's bytes land in the
        // rows before or after, whole rows of them; past the picture but
        // within the row, in its padding.
        const long long cpp = kFormats[d->format].cpp, pitch = d->pitch;
        const long long lo = left * cpp, hi = right * cpp + cpp - 1;
        if (lo >= 0 && hi < pitch) {
            add_damage(*d, left, top, right, bottom);
        } else {
            const long long before = lo < 0 ? -((-lo + pitch - 1) / pitch) : lo / pitch;
            add_damage(*d, 0, top + before, fb_width(*d) - 1, bottom + hi / pitch);
        }
    }
    // Holding reports back is for a driver that shows only what it is told;
    // elsewhere the screen has the pixels already, and so gets the feed.
    if (send && (!d->manual || !d->dirty)) send_damage(*d);
}

void damage_bytes(int fd, const void *at, size_t len) {
    Device *d = device_of(fd);
    if (!d || !reported(*d)) return;
    long long off;
    if (len && d->pitch && offset_in_shown(*d, at, &off)) {
        long long end = off + static_cast<long long>(len);
        const long long page = static_cast<long long>(d->page_bytes);
        off = off < 0 ? 0 : off;
        end = end > page ? page : end;
        if (off < end) add_damage(*d, 0, off / d->pitch, fb_width(*d) - 1, (end - 1) / d->pitch);
    }
    if (!d->manual || !d->dirty) send_damage(*d);
}

}  // namespace kvid_drm

#endif
