// The DRM backend's KMS requests: the devices it keeps, dumb-buffer pages,
// the CRTC, page flips that wait for their vblank event, the gamma LUT, and
// the search for an output and its plane's formats.
#include "drm_device.h"

#if KVID_HAVE_DRM

#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "damage_feed.h"
#include "drm_output.h"
#include "messages.h"

namespace kvid_drm {

Device g_devices[32];
Device *g_last;

int format_index(uint32_t fourcc) {
    for (int i = 0; i < kFormatCount; ++i)
        if (kFormats[i].fourcc == fourcc) return i;
    return -1;
}

Device *free_device() {
    for (Device &d : g_devices)
        if (!d.owner) return &d;
    return nullptr;
}

int call(int fd, unsigned long request, void *arg) {
    for (int tries = 0; tries < 64; ++tries) {
        int r = ioctl(fd, request, arg);
        if (r == 0 || (errno != EINTR && errno != EAGAIN)) return r;
    }
    return -1;
}

namespace {

size_t system_page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

uint64_t gcd(uint64_t a, uint64_t b) {
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

uint64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// Reads the events of the device until the flip marked `tag` completes, for
// at most a second (a driver that never completes a flip does not hang the
// program: the flip was taken, only its moment is unknown).
void wait_flip(Device &d, uint64_t tag) {
    const uint64_t end = now_ms() + 1000;
    for (;;) {
        uint64_t now = now_ms();
        if (now >= end) return;
        pollfd p{d.fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(end - now));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        alignas(8) char buf[1024];
        ssize_t n = read(d.fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        for (size_t at = 0; at + sizeof(drm_event) <= static_cast<size_t>(n);) {
            drm_event e;
            memcpy(&e, buf + at, sizeof e);
            if (e.length < sizeof e || at + e.length > static_cast<size_t>(n)) break;
            if (e.type == DRM_EVENT_FLIP_COMPLETE && e.length >= sizeof(drm_event_vblank)) {
                drm_event_vblank v;
                memcpy(&v, buf + at, sizeof v);
                if (v.user_data == tag) return;
            }
            at += e.length;
        }
    }
}

}  // namespace

void destroy_page(Device &d, Page &p) {
    if (p.fb_id) {
        uint32_t id = p.fb_id;
        call(d.fd, DRM_IOCTL_MODE_RMFB, &id);
    }
    if (p.handle) {
        drm_mode_destroy_dumb destroy{};
        destroy.handle = p.handle;
        call(d.fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
    }
    p = Page{};
}

// A dumb buffer of the mode's size in format f, and its framebuffer. The
// pitch is chosen so that a page is a whole number of memory pages: the
// second page then maps right after the first, and the rows of both lie
// pitch bytes apart. want_pitch (non-zero) must come out again.
int make_page(Device &d, const Format &f, uint32_t want_pitch, Page *out, uint32_t *pitch_out) {
    const uint64_t page = system_page(), rows = fb_height(d);
    const uint64_t step = page / gcd(rows, page);  // pitch multiple that makes rows * pitch whole pages
    const uint64_t unit = step / gcd(step, f.cpp) * f.cpp;
    uint64_t pitch = (uint64_t{fb_width(d)} * f.cpp + unit - 1) / unit * unit;
    for (int tries = 0; tries < 8; ++tries, pitch += unit) {
        if (pitch / f.cpp > 0xFFFFFFFFu) return fail(EINVAL);
        drm_mode_create_dumb create{};
        create.width = static_cast<uint32_t>(pitch / f.cpp);
        create.height = fb_height(d);
        create.bpp = f.bpp == 15 ? 16 : f.bpp;
        if (call(d.fd, DRM_IOCTL_MODE_CREATE_DUMB, &create)) return -1;
        Page p{create.handle, 0};
        bool whole = uint64_t{create.pitch} * rows % page == 0 && create.size >= uint64_t{create.pitch} * rows;
        if (!whole || (want_pitch && create.pitch != want_pitch)) {
            // The driver aligned the pitch its own way: try a wider buffer.
            destroy_page(d, p);
            continue;
        }
        drm_mode_fb_cmd2 add{};
        add.width = fb_width(d);
        add.height = fb_height(d);
        add.pixel_format = f.fourcc;
        add.handles[0] = create.handle;
        add.pitches[0] = create.pitch;
        if (call(d.fd, DRM_IOCTL_MODE_ADDFB2, &add)) {
            int err = errno;
            destroy_page(d, p);
            return fail(err);
        }
        p.fb_id = add.fb_id;
        *out = p;
        *pitch_out = create.pitch;
        return 0;
    }
    return fail(ENOMEM);
}

int set_crtc(Device &d, uint32_t fb_id, uint32_t x, uint32_t y, const drm_mode_modeinfo &mode, bool enable) {
    drm_mode_crtc set{};
    uint32_t connector = d.connector;
    set.crtc_id = d.crtc;
    if (enable) {
        set.fb_id = fb_id;
        set.x = x;
        set.y = y;
        set.mode = mode;
        set.mode_valid = 1;
        set.set_connectors_ptr = ptr(&connector);
        set.count_connectors = 1;
    }
    return call(d.fd, DRM_IOCTL_MODE_SETCRTC, &set);
}

// Shows page i at the next vblank and returns once it is shown. A driver
// without page flips gets the framebuffer by SETCRTC instead.
int flip_to(Device &d, int i) {
    // What changed on the page going away, as asked; the flip shows the new one whole.
    send_damage(d);
    const uint64_t tag = 0x6b766964000000ull | static_cast<uint64_t>(i);
    drm_mode_crtc_page_flip flip{};
    flip.crtc_id = d.crtc;
    flip.fb_id = d.page[i].fb_id;
    flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
    flip.user_data = tag;
    int r = call(d.fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip);
    if (r && errno == EBUSY) {
        // A flip of someone else's (or one lost track of) is on its way.
        wait_flip(d, ~0ull);
        r = call(d.fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip);
    }
    if (r) {
        if (set_crtc(d, d.page[i].fb_id, 0, 0, d.mode, true)) return -1;
    } else {
        wait_flip(d, tag);
    }
    d.shown = i;
    // A watcher sees the new page whole, even one it saw before the last flip.
    if (kvid_feed::on()) kvid_feed::publish(d.page[i].fb_id, 0, 0, fb_width(d), fb_height(d));
    return 0;
}

int set_gamma(Device &d, uint16_t (*lut)[256]) {
    drm_mode_crtc_lut g{};
    g.crtc_id = d.crtc;
    g.gamma_size = d.gamma_size;
    g.red = ptr(lut[0]);
    g.green = ptr(lut[1]);
    g.blue = ptr(lut[2]);
    return call(d.fd, DRM_IOCTL_MODE_SETGAMMA, &g);
}

// Maps page i of d at addr (inside the reserved area).
int map_page(Device &d, int i, uint8_t *addr) {
    drm_mode_map_dumb m{};
    m.handle = d.page[i].handle;
    if (call(d.fd, DRM_IOCTL_MODE_MAP_DUMB, &m)) return -1;
    void *p = mmap(addr, d.page_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, d.fd, static_cast<off_t>(m.offset));
    return p == MAP_FAILED ? -1 : 0;
}

// The second page's place in the mapping goes back to reserved address space.
void unmap_page(Device &d, int i) {
    if (!d.base) return;
    mmap(d.base + static_cast<size_t>(i) * d.page_bytes, d.page_bytes, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
}

// Copies what the CRTC shows into page 0, so that opening changes nothing on
// the screen (and drawing lands on the console's picture, as on fbdev).
void copy_found_screen(Device &d) {
    if (!d.found.fb_id || !d.found.mode_valid || d.turn || kFormats[d.format].fourcc != DRM_FORMAT_XRGB8888) return;
    drm_mode_fb_cmd info{};
    info.fb_id = d.found.fb_id;
    if (call(d.fd, DRM_IOCTL_MODE_GETFB, &info) || !info.handle) return;
    drm_mode_map_dumb from_map{}, to_map{};
    from_map.handle = info.handle;
    to_map.handle = d.page[0].handle;
    size_t from_len = size_t{info.pitch} * info.height;
    void *from = MAP_FAILED, *to = MAP_FAILED;
    if (info.bpp == 32 && info.depth == 24 && !call(d.fd, DRM_IOCTL_MODE_MAP_DUMB, &from_map) &&
        !call(d.fd, DRM_IOCTL_MODE_MAP_DUMB, &to_map)) {
        from = mmap(nullptr, from_len, PROT_READ, MAP_SHARED, d.fd, static_cast<off_t>(from_map.offset));
        to = mmap(nullptr, d.page_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, static_cast<off_t>(to_map.offset));
    }
    if (from != MAP_FAILED && to != MAP_FAILED) {
        uint32_t rows = d.mode.vdisplay, cols = d.mode.hdisplay;
        for (uint32_t y = 0; y < rows && d.found.y + y < info.height; ++y) {
            uint32_t n = d.found.x + cols <= info.width ? cols : (info.width > d.found.x ? info.width - d.found.x : 0);
            memcpy(static_cast<uint8_t *>(to) + size_t{y} * d.pitch,
                   static_cast<const uint8_t *>(from) + size_t{d.found.y + y} * info.pitch + size_t{d.found.x} * 4,
                   size_t{n} * 4);
        }
    }
    if (from != MAP_FAILED) munmap(from, from_len);
    if (to != MAP_FAILED) munmap(to, d.page_bytes);
    drm_gem_close close_handle{};
    close_handle.handle = info.handle;
    call(d.fd, DRM_IOCTL_GEM_CLOSE, &close_handle);
}

// Finds a connected connector with its CRTC and mode (the one named by
// kvid_set_drm_output, else the first): the one it shows, or else its
// preferred mode on the first CRTC its encoder can drive.
int find_output(Device &d) {
    uint32_t crtcs[32], connectors[32], encoders[32];
    drm_mode_card_res res{};
    res.crtc_id_ptr = ptr(crtcs);
    res.connector_id_ptr = ptr(connectors);
    res.encoder_id_ptr = ptr(encoders);
    res.count_crtcs = res.count_connectors = res.count_encoders = 32;
    if (call(d.fd, DRM_IOCTL_MODE_GETRESOURCES, &res)) return -1;
    uint32_t n_crtcs = res.count_crtcs < 32 ? res.count_crtcs : 32;
    uint32_t n_connectors = res.count_connectors < 32 ? res.count_connectors : 32;
    bool idle_found = false;
    Device idle{};
    for (uint32_t c = 0; c < n_connectors; ++c) {
        drm_mode_modeinfo modes[64];
        uint32_t enc[16];
        drm_mode_get_connector con{};
        con.connector_id = connectors[c];
        con.modes_ptr = ptr(modes);
        con.count_modes = 1;  // no probe: the modes known now
        con.encoders_ptr = ptr(enc);
        con.count_encoders = 16;
        if (call(d.fd, DRM_IOCTL_MODE_GETCONNECTOR, &con) || con.connection != 1) continue;
        if (!output_wanted(con.connector_type, con.connector_type_id)) continue;
        if (con.encoder_id) {
            drm_mode_get_encoder e{};
            e.encoder_id = con.encoder_id;
            drm_mode_crtc crtc{};
            if (!call(d.fd, DRM_IOCTL_MODE_GETENCODER, &e) && e.crtc_id) {
                crtc.crtc_id = e.crtc_id;
                if (!call(d.fd, DRM_IOCTL_MODE_GETCRTC, &crtc) && crtc.mode_valid) {
                    d.connector = connectors[c];
                    d.crtc = crtc.crtc_id;
                    d.mode = crtc.mode;
                    d.found = crtc;
                    return 0;
                }
            }
        }
        if (idle_found || con.count_encoders == 0) continue;
        // Connected but dark: its preferred mode (probing when none is known).
        uint32_t count = con.count_modes;
        drm_mode_get_connector again{};
        again.connector_id = connectors[c];
        again.modes_ptr = ptr(modes);
        again.count_modes = count > 64 ? 64 : count;
        if (call(d.fd, DRM_IOCTL_MODE_GETCONNECTOR, &again) || again.count_modes == 0) continue;
        uint32_t got = again.count_modes < 64 ? again.count_modes : 64, pick = 0;
        for (uint32_t m = 0; m < got; ++m)
            if (modes[m].type & DRM_MODE_TYPE_PREFERRED) {
                pick = m;
                break;
            }
        drm_mode_get_encoder e{};
        e.encoder_id = enc[0];
        if (call(d.fd, DRM_IOCTL_MODE_GETENCODER, &e)) continue;
        for (uint32_t i = 0; i < n_crtcs; ++i)
            if (e.possible_crtcs & (1u << i)) {
                idle.connector = connectors[c];
                idle.crtc = crtcs[i];
                idle.mode = modes[pick];
                idle.found.crtc_id = crtcs[i];
                call(d.fd, DRM_IOCTL_MODE_GETCRTC, &idle.found);
                idle_found = true;
                break;
            }
    }
    if (!idle_found) {
        if (chosen_output()[0]) kvid_internal::msg("kvid ERROR: NO CONNECTED DRM OUTPUT %s\n", chosen_output());
        return fail(ENODEV);
    }
    d.connector = idle.connector;
    d.crtc = idle.crtc;
    d.mode = idle.mode;
    d.found = idle.found;
    return 0;
}

// The formats of the CRTC's primary plane: the plane that shows the CRTC's
// framebuffer, else the first that can be on the CRTC. XRGB8888 alone when
// the driver lists no planes.
void find_formats(Device &d) {
    d.formats = 1u << format_index(DRM_FORMAT_XRGB8888);
    uint32_t crtcs[32];
    drm_mode_card_res res{};
    res.crtc_id_ptr = ptr(crtcs);
    res.count_crtcs = 32;
    if (call(d.fd, DRM_IOCTL_MODE_GETRESOURCES, &res)) return;
    uint32_t bit = 0;
    for (uint32_t i = 0; i < res.count_crtcs && i < 32; ++i)
        if (crtcs[i] == d.crtc) bit = 1u << i;
    uint32_t planes[32];
    drm_mode_get_plane_res pres{};
    pres.plane_id_ptr = ptr(planes);
    pres.count_planes = 32;
    if (call(d.fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &pres)) return;
    uint32_t best = 0, best_plane = 0;
    bool best_shows = false;
    for (uint32_t i = 0; i < pres.count_planes && i < 32; ++i) {
        uint32_t fourccs[64];
        drm_mode_get_plane p{};
        p.plane_id = planes[i];
        p.format_type_ptr = ptr(fourccs);
        p.count_format_types = 64;
        if (call(d.fd, DRM_IOCTL_MODE_GETPLANE, &p) || !(p.possible_crtcs & bit) || p.count_format_types > 64) continue;
        bool shows = d.found.fb_id && p.fb_id == d.found.fb_id;
        if (best && (best_shows || !shows)) continue;
        uint32_t mask = 0;
        for (uint32_t f = 0; f < p.count_format_types; ++f) {
            int k = format_index(fourccs[f]);
            if (k >= 0) mask |= 1u << k;
        }
        best_plane = mask ? planes[i] : best_plane;
        best = mask ? mask : best;
        best_shows = shows && mask;
    }
    if (best) d.formats = best;
    if (best_plane) find_rotation(d, best_plane);
    // C8 needs a LUT to be its palette.
    if (d.gamma_size == 0 || d.gamma_size > 256) d.formats &= ~(1u << format_index(DRM_FORMAT_C8));
}

}  // namespace kvid_drm

#endif
