// The DRM/KMS backend: a KMS device made to look like a framebuffer device
// to the layers above. The pages are dumb buffers, shown by SETCRTC and
// exchanged by page flips that wait for their vblank event; at C8 the colour
// map is the CRTC's gamma LUT.
#include "drm_backend.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "device.h"
#include "drm_output.h"
#include "drm_uapi.h"
#include "messages.h"

namespace kvid_drm {

bool is_drm_path(const char *path) { return path && strncmp(path, "/dev/dri/", 9) == 0; }

#if !KVID_HAVE_DRM

// Built without the kernel's DRM headers: no DRM device can be opened.
bool owns(int) { return false; }
void forget(int) {}

namespace {

int refused(kvid *, const char *) { return errno = ENOTSUP, -1; }
int no_var(int, fb_var_screeninfo *) { return errno = EBADF, -1; }
int no_fix(int, fb_fix_screeninfo *) { return errno = EBADF, -1; }
int no_cmap(int, fb_cmap *) { return errno = EBADF, -1; }
int no_cmap_put(int, const fb_cmap *) { return errno = EBADF, -1; }
void *no_map(int, size_t) { return errno = EBADF, MAP_FAILED; }
int plain_unmap(int, void *mem, size_t len) { return munmap(mem, len); }
int no_close(int) { return errno = EBADF, -1; }
int plain_close(int fd) { return close(fd); }
int no_lut(int, uint16_t (*)[256], uint32_t *) { return errno = ENOTTY, -1; }
int no_lut_taken(int, const uint16_t (*)[256], uint32_t) { return errno = ENOTTY, -1; }
void no_damage(int, const void *, long long, long long, long long, long long, bool) {}
void no_damage_bytes(int, const void *, size_t) {}
int no_flush(int) { return 0; }
int no_auto_flush(int, bool) { return 0; }

constexpr kvid_device::Ops kOps = {
    refused, no_var, no_var,      no_fix,    no_cmap,    no_cmap_put,     no_map,   plain_unmap,
    no_close, plain_close, no_lut, no_lut_taken, no_damage, no_damage_bytes, no_flush, no_auto_flush,
};

}  // namespace

const kvid_device::Ops &ops() { return kOps; }

}  // namespace kvid_drm

#else

namespace {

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

int format_index(uint32_t fourcc) {
    for (int i = 0; i < kFormatCount; ++i)
        if (kFormats[i].fourcc == fourcc) return i;
    return -1;
}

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
    drm_clip_rect damage;  // what changed on the shown page since the last report
    char driver[16];
};

// One per device number a record can have; no allocation, so release works
// inside the signal trap.
Device g_devices[32];

Device *g_last;  // the last one looked up: a pixel's damage asks for it each time

Device *device_of(int fd) {
    if (fd < 0) return nullptr;
    if (g_last && g_last->owner && g_last->fd == fd) return g_last;
    for (Device &d : g_devices)
        if (d.owner && d.fd == fd) return g_last = &d;
    return nullptr;
}

Device *free_device() {
    for (Device &d : g_devices)
        if (!d.owner) return &d;
    return nullptr;
}

int fail(int err) {
    errno = err;
    return -1;
}

// The kernel restarts DRM calls interrupted by a signal (as drmIoctl does).
int call(int fd, unsigned long request, void *arg) {
    for (int tries = 0; tries < 64; ++tries) {
        int r = ioctl(fd, request, arg);
        if (r == 0 || (errno != EINTR && errno != EAGAIN)) return r;
    }
    return -1;
}

template <typename T>
uint64_t ptr(T *p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

void set_dirty(Device &d, bool dirty) {
    if (d.dirty != dirty) kvid_device::g_watched += dirty ? 1 : -1;
    d.dirty = dirty;
}

// One DIRTYFB of the shown page. ENOSYS: the driver shows the buffer as it
// is written (no dirty hook), so nothing is sent again.
int send_clip(Device &d, const drm_clip_rect &clip) {
    drm_mode_fb_dirty_cmd cmd{};
    cmd.fb_id = d.page[d.shown].fb_id;
    cmd.num_clips = 1;
    cmd.clips_ptr = ptr(&clip);
    if (call(d.fd, DRM_IOCTL_MODE_DIRTYFB, &cmd) == 0) return 0;
    if (errno == ENOSYS) {
        set_dirty(d, false);
        d.has_damage = false;
        return 0;
    }
    return -1;
}

int send_damage(Device &d) {
    if (!d.dirty || !d.has_damage) return 0;
    d.has_damage = false;
    return send_clip(d, d.damage);
}

// Adds x1..x2, y1..y2 of the shown page (inclusive, ordered), clipped to it.
void add_damage(Device &d, long long x1, long long y1, long long x2, long long y2) {
    const long long w = d.mode.hdisplay, h = d.mode.vdisplay;
    x1 = x1 < 0 ? 0 : x1;
    y1 = y1 < 0 ? 0 : y1;
    x2 = x2 >= w ? w - 1 : x2;
    y2 = y2 >= h ? h - 1 : y2;
    if (x1 > x2 || y1 > y2) return;
    const drm_clip_rect c{static_cast<unsigned short>(x1), static_cast<unsigned short>(y1),
                          static_cast<unsigned short>(x2 + 1), static_cast<unsigned short>(y2 + 1)};
    if (!d.has_damage) {
        d.damage = c;
        d.has_damage = true;
        return;
    }
    drm_clip_rect &u = d.damage;
    u.x1 = c.x1 < u.x1 ? c.x1 : u.x1;
    u.y1 = c.y1 < u.y1 ? c.y1 : u.y1;
    u.x2 = c.x2 > u.x2 ? c.x2 : u.x2;
    u.y2 = c.y2 > u.y2 ? c.y2 : u.y2;
}

// Where at lies in the shown page, in bytes; false outside the mapping.
bool offset_in_shown(const Device &d, const void *at, long long *off) {
    if (!d.base || !at) return false;
    const long long shown = static_cast<long long>(reinterpret_cast<uintptr_t>(d.base)) +
                            static_cast<long long>(d.page_bytes) * d.shown;
    *off = static_cast<long long>(reinterpret_cast<uintptr_t>(at)) - shown;
    return true;
}

size_t system_page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

uint64_t gcd(uint64_t a, uint64_t b) {
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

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
    const uint64_t page = system_page(), rows = d.mode.vdisplay;
    const uint64_t step = page / gcd(rows, page);  // pitch multiple that makes rows * pitch whole pages
    const uint64_t unit = step / gcd(step, f.cpp) * f.cpp;
    uint64_t pitch = (uint64_t{d.mode.hdisplay} * f.cpp + unit - 1) / unit * unit;
    for (int tries = 0; tries < 8; ++tries, pitch += unit) {
        if (pitch / f.cpp > 0xFFFFFFFFu) return fail(EINVAL);
        drm_mode_create_dumb create{};
        create.width = static_cast<uint32_t>(pitch / f.cpp);
        create.height = d.mode.vdisplay;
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
        add.width = d.mode.hdisplay;
        add.height = d.mode.vdisplay;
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

// The record follows a change of the number of pages: the mapping did not
// move, only its length.
void follow_pages(Device &d) {
    kvid *fb = d.owner;
    fb->fix.smem_len = static_cast<uint32_t>(d.page_bytes * static_cast<size_t>(d.pages));
    if (fb->mem == d.base && d.base) fb->mem_end = fb->mem + fb->fix.smem_len;
}

// Copies what the CRTC shows into page 0, so that opening changes nothing on
// the screen (and drawing lands on the console's picture, as on fbdev).
void copy_found_screen(Device &d) {
    if (!d.found.fb_id || !d.found.mode_valid || kFormats[d.format].fourcc != DRM_FORMAT_XRGB8888) return;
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
    uint32_t best = 0;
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
        best = mask ? mask : best;
        best_shows = shows && mask;
    }
    if (best) d.formats = best;
    // C8 needs a LUT to be its palette.
    if (d.gamma_size == 0 || d.gamma_size > 256) d.formats &= ~(1u << format_index(DRM_FORMAT_C8));
}

void fill_var(const Device &d, fb_var_screeninfo *v) {
    const Format &f = kFormats[d.format];
    const drm_mode_modeinfo &m = d.mode;
    memset(v, 0, sizeof *v);
    v->xres = v->xres_virtual = m.hdisplay;
    v->yres = m.vdisplay;
    v->yres_virtual = m.vdisplay * static_cast<uint32_t>(d.pages);
    v->yoffset = m.vdisplay * static_cast<uint32_t>(d.shown);
    v->bits_per_pixel = f.bpp;
    v->red = f.red;
    v->green = f.green;
    v->blue = f.blue;
    v->height = v->width = 0xFFFFFFFFu;
    v->pixclock = m.clock ? 1000000000u / m.clock : 0;
    v->left_margin = m.htotal - m.hsync_end;
    v->right_margin = m.hsync_start - m.hdisplay;
    v->hsync_len = m.hsync_end - m.hsync_start;
    v->upper_margin = m.vtotal - m.vsync_end;
    v->lower_margin = m.vsync_start - m.vdisplay;
    v->vsync_len = m.vsync_end - m.vsync_start;
    if (m.flags & DRM_MODE_FLAG_PHSYNC) v->sync |= FB_SYNC_HOR_HIGH_ACT;
    if (m.flags & DRM_MODE_FLAG_PVSYNC) v->sync |= FB_SYNC_VERT_HIGH_ACT;
    v->vmode = (m.flags & DRM_MODE_FLAG_INTERLACE) ? FB_VMODE_INTERLACED : FB_VMODE_NONINTERLACED;
}

bool cmap_range(const Device &d, const fb_cmap *c, uint32_t *n) {
    uint32_t entries = kFormats[d.format].fourcc == DRM_FORMAT_C8 ? d.gamma_size : 256;
    if (!c->len || c->start >= entries) return false;
    *n = c->len < entries - c->start ? c->len : entries - c->start;
    return true;
}

int flush(int fd);
int abandon(int fd);

bool g_flush_at_exit;

void flush_all_at_exit() {
    for (Device &d : g_devices)
        if (d.owner && d.opener == getpid()) flush(d.fd);
}

}  // namespace

bool owns(int fd) { return device_of(fd) != nullptr; }

void forget(int fd) {
    Device *d = device_of(fd);
    if (!d) return;
    set_dirty(*d, false);
    *d = Device{};
}

namespace {

// Opening: the steps in their order, each with its undo. A step that fails
// keeps its errno, which the open answers with once the others are undone.
struct Opening {
    const char *path;
    Device *d = nullptr;
    int err = 0;
};

int failed(Opening &o) {
    o.err = errno;
    return 0;
}

int open_file(Opening &o) {
    int fd = open(o.path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return failed(o);
    forget(fd);
    o.d = free_device();
    if (!o.d) {
        close(fd);
        o.err = EMFILE;
        return 0;
    }
    *o.d = Device{};
    o.d->fd = fd;
    return 1;
}
int close_file(Opening &o) {
    close(o.d->fd);
    *o.d = Device{};
    return 1;
}

// The first file of a device is its master already; asking again is how a
// process that dropped it (or root) takes it; EBUSY: another program (a
// display server) drives the display. A refusal still drops it, so that a
// file that was master leaves no master behind.
int take_master(Opening &o) {
    drm_set_client_cap universal{DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1};
    call(o.d->fd, DRM_IOCTL_SET_CLIENT_CAP, &universal);
    if (!call(o.d->fd, DRM_IOCTL_SET_MASTER, nullptr)) return 1;
    failed(o);
    call(o.d->fd, DRM_IOCTL_DROP_MASTER, nullptr);
    return 0;
}
int drop_master(Opening &o) {
    call(o.d->fd, DRM_IOCTL_DROP_MASTER, nullptr);
    return 1;
}

int choose_output(Opening &o) { return find_output(*o.d) ? failed(o) : 1; }

// The gamma LUT found (kept for the release), then the plane's formats and
// the first of them the pages start in.
int choose_format(Opening &o) {
    Device &d = *o.d;
    d.gamma_size = d.found.gamma_size;
    if (d.gamma_size && d.gamma_size <= 256) {
        drm_mode_crtc_lut g{};
        g.crtc_id = d.crtc;
        g.gamma_size = d.gamma_size;
        g.red = ptr(d.gamma_found[0]);
        g.green = ptr(d.gamma_found[1]);
        g.blue = ptr(d.gamma_found[2]);
        d.gamma_saved = call(d.fd, DRM_IOCTL_MODE_GETGAMMA, &g) == 0;
        memcpy(d.lut, d.gamma_found, sizeof d.lut);
    }
    if (!d.gamma_saved) d.gamma_size = 0;
    find_formats(d);
    d.format = -1;
    for (uint32_t want : {DRM_FORMAT_XRGB8888, DRM_FORMAT_RGB565, DRM_FORMAT_C8})
        if (d.format < 0 && (d.formats & (1u << format_index(want)))) d.format = format_index(want);
    if (d.format >= 0) return 1;
    o.err = ENODEV;
    return 0;
}

int make_first_page(Opening &o) {
    Device &d = *o.d;
    drm_version v{};
    v.name = d.driver;
    v.name_len = sizeof d.driver - 1;
    if (call(d.fd, DRM_IOCTL_VERSION, &v)) memcpy(d.driver, "drm", 4);
    d.pages = 1;
    if (make_page(d, kFormats[d.format], 0, &d.page[0], &d.pitch)) return failed(o);
    d.page_bytes = size_t{d.pitch} * d.mode.vdisplay;
    return 1;
}
int destroy_first_page(Opening &o) {
    destroy_page(*o.d, o.d->page[0]);
    return 1;
}

int show_first_page(Opening &o) {
    Device &d = *o.d;
    copy_found_screen(d);
    return set_crtc(d, d.page[0].fb_id, 0, 0, d.mode, true) ? failed(o) : 1;
}

constexpr kvid_internal::Step<Opening> kOpenSteps[] = {
    {open_file, close_file},             {take_master, drop_master},
    {choose_output, nullptr},            {choose_format, nullptr},
    {make_first_page, destroy_first_page}, {show_first_page, nullptr},
};

int open_device(kvid *fb, const char *path) {
    Opening o{path};
    if (!kvid_internal::run_steps(o, kOpenSteps)) return fail(o.err);
    Device &d = *o.d;
    const int fd = d.fd;
    d.owner = fb;
    d.opener = getpid();
    // Whether the driver wants DIRTYFB: its answer to one of the whole page,
    // which a driver that does is shown now anyway.
    set_dirty(d, true);
    send_clip(d, drm_clip_rect{0, 0, d.mode.hdisplay, d.mode.vdisplay});
    if (!g_flush_at_exit) {
        // A program that ends without a release (the text tool) still gets
        // its last drawing onto a display that needs DIRTYFB.
        g_flush_at_exit = atexit(flush_all_at_exit) == 0;
    }
    return fd;
}

int get_fix(int fd, fb_fix_screeninfo *fix) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    memset(fix, 0, sizeof *fix);
    // As the kernel's fbdev emulation names it, cut to the field.
    char id[sizeof d->driver + 8];
    snprintf(id, sizeof id, "%sdrmfb", d->driver);
    memcpy(fix->id, id, sizeof fix->id - 1);
    fix->smem_len = static_cast<uint32_t>(d->page_bytes * static_cast<size_t>(d->pages));
    fix->type = FB_TYPE_PACKED_PIXELS;
    fix->visual = kFormats[d->format].visual;
    fix->ypanstep = d->pages > 1 ? d->mode.vdisplay : 0;
    fix->line_length = d->pitch;
    fix->accel = FB_ACCEL_NONE;
    return 0;
}

int get_var(int fd, fb_var_screeninfo *var) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    fill_var(*d, var);
    return 0;
}

int put_var(int fd, fb_var_screeninfo *var) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    const uint32_t xres = d->mode.hdisplay, yres = d->mode.vdisplay;
    int format = -1;
    for (int i = 0; i < kFormatCount; ++i)
        if (kFormats[i].bpp == var->bits_per_pixel && (d->formats & (1u << i))) format = i;
    // No mode switching, no horizontal panning: only whole pages.
    if (format < 0 || var->xres != xres || var->yres != yres || var->xres_virtual != xres || var->xoffset)
        return fail(EINVAL);
    int pages = var->yres_virtual == yres ? 1 : var->yres_virtual == 2 * yres ? 2 : 0;
    if (!pages || var->yoffset % yres || var->yoffset / yres >= static_cast<uint32_t>(pages)) return fail(EINVAL);
    int target = static_cast<int>(var->yoffset / yres);
    if ((var->activate & FB_ACTIVATE_MASK) == FB_ACTIVATE_TEST) {
        Device probe = *d;
        probe.format = format;
        probe.pages = pages;
        probe.shown = target;
        fill_var(probe, var);
        return 0;
    }

    if (format != d->format) {
        // New pages in the new format, shown before the old ones go.
        Page fresh[2] = {};
        uint32_t pitch = 0;
        int err = 0;
        for (int i = 0; i < pages && !err; ++i)
            if (make_page(*d, kFormats[format], i ? pitch : 0, &fresh[i], &pitch)) err = errno;
        if (!err && set_crtc(*d, fresh[0].fb_id, 0, 0, d->mode, true)) err = errno;
        if (err) {
            for (Page &p : fresh) destroy_page(*d, p);
            return fail(err);
        }
        for (Page &p : d->page) destroy_page(*d, p);
        bool was_c8 = kFormats[d->format].fourcc == DRM_FORMAT_C8;
        if (was_c8 && d->gamma_changed && !set_gamma(*d, d->gamma_found)) {
            memcpy(d->lut, d->gamma_found, sizeof d->lut);
            d->gamma_changed = false;
        }
        d->page[0] = fresh[0];
        d->page[1] = fresh[1];
        d->format = format;
        d->pitch = pitch;
        d->page_bytes = size_t{pitch} * yres;
        d->pages = pages;
        d->shown = 0;
        d->has_damage = false;  // the SETCRTC showed the new page whole
        // The mapping still holds the old pages until the caller unmaps it.
        d->old_base = d->base;
        d->old_reserved = d->reserved;
        d->base = nullptr;
    } else if (pages != d->pages) {
        if (pages == 2) {
            uint32_t pitch = 0;
            if (make_page(*d, kFormats[format], d->pitch, &d->page[1], &pitch)) return -1;
            if (d->base && map_page(*d, 1, d->base + d->page_bytes)) {
                int err = errno;
                destroy_page(*d, d->page[1]);
                return fail(err);
            }
        } else {
            if (d->shown == 1 && flip_to(*d, 0)) return -1;
            unmap_page(*d, 1);
            destroy_page(*d, d->page[1]);
        }
        d->pages = pages;
        follow_pages(*d);
    }
    if (target != d->shown && flip_to(*d, target)) return -1;
    fill_var(*d, var);
    return 0;
}

int get_cmap(int fd, fb_cmap *cmap) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    uint32_t n;
    if (!cmap_range(*d, cmap, &n)) return fail(EINVAL);
    if (!cmap->red || !cmap->green || !cmap->blue) return fail(EFAULT);
    bool c8 = kFormats[d->format].fourcc == DRM_FORMAT_C8;
    uint16_t *to[4] = {cmap->red, cmap->green, cmap->blue, cmap->transp};
    for (int c = 0; c < 4; ++c) {
        if (!to[c]) continue;
        if (c == 3 && c8)
            memset(to[c], 0, n * sizeof(uint16_t));
        else
            memcpy(to[c], (c8 ? d->lut[c] : d->soft[c]) + cmap->start, n * sizeof(uint16_t));
    }
    return 0;
}

int put_cmap(int fd, const fb_cmap *cmap) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    uint32_t n;
    if (!cmap_range(*d, cmap, &n)) return fail(EINVAL);
    if (!cmap->red || !cmap->green || !cmap->blue) return fail(EFAULT);
    const uint16_t *from[4] = {cmap->red, cmap->green, cmap->blue, cmap->transp};
    if (kFormats[d->format].fourcc != DRM_FORMAT_C8) {
        for (int c = 0; c < 4; ++c)
            if (from[c]) memcpy(d->soft[c] + cmap->start, from[c], n * sizeof(uint16_t));
        return 0;
    }
    uint16_t lut[3][256];
    memcpy(lut, d->lut, sizeof lut);
    for (int c = 0; c < 3; ++c) memcpy(lut[c] + cmap->start, from[c], n * sizeof(uint16_t));
    if (set_gamma(*d, lut)) return -1;
    memcpy(d->lut, lut, sizeof lut);
    d->gamma_changed = true;
    return 0;
}

void *map(int fd, size_t len) {
    Device *d = device_of(fd);
    if (!d) return errno = EBADF, MAP_FAILED;
    if (len > d->page_bytes * static_cast<size_t>(d->pages)) return errno = EINVAL, MAP_FAILED;
    // Room for two pages, so that a second page maps right after the first.
    size_t reserve = 2 * d->page_bytes;
    void *area = mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return MAP_FAILED;
    uint8_t *base = static_cast<uint8_t *>(area);
    for (int i = 0; i < d->pages; ++i)
        if (map_page(*d, i, base + static_cast<size_t>(i) * d->page_bytes)) {
            int err = errno;
            munmap(area, reserve);
            return errno = err, MAP_FAILED;
        }
    d->base = base;
    d->reserved = reserve;
    return area;
}

int unmap(int fd, void *mem, size_t len) {
    Device *d = device_of(fd);
    if (d && d->base && mem == d->base) {
        d->base = nullptr;
        return munmap(mem, d->reserved);
    }
    if (d && d->old_base && mem == d->old_base) {
        // The mapping of the pages a depth change replaced.
        d->old_base = nullptr;
        return munmap(mem, d->old_reserved);
    }
    return munmap(mem, len);
}

// Each step that fails at release is reported as the fbdev calls it stands
// for are (the gamma as the colour map, the CRTC as the mode), and counts.
int close_device(int fd) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    if (d->opener != getpid()) return abandon(fd);
    send_damage(*d);
    set_dirty(*d, false);
    const char *name = d->owner ? d->owner->name : "";
    int err = 0;
    auto failed = [&err, name](const char *what, bool device_line) {
        if (!err) err = errno ? errno : EIO;
        kvid_internal::perror_msg(what);
        if (device_line) kvid_internal::out("(%s)\n", name);
    };
    if (d->gamma_changed && set_gamma(*d, d->gamma_found)) failed("\nkvid ERROR: FBIOPUTCMAP FAILED", false);
    // What the CRTC showed at open: the console's framebuffer and mode, or off.
    int shown = d->found.mode_valid && d->found.fb_id
                    ? set_crtc(*d, d->found.fb_id, d->found.x, d->found.y, d->found.mode, true)
                    : set_crtc(*d, 0, 0, 0, d->mode, false);
    if (shown) failed("kvid ERROR: FBIOPUT_VSCREENINFO failed ", true);
    if (d->base) munmap(d->base, d->reserved);
    if (d->old_base) munmap(d->old_base, d->old_reserved);
    for (Page &p : d->page) destroy_page(*d, p);
    if (call(d->fd, DRM_IOCTL_DROP_MASTER, nullptr)) failed("kvid ERROR: DRM_IOCTL_DROP_MASTER failed ", true);
    close(d->fd);
    *d = Device{};
    return err ? fail(err) : 0;
}

int abandon(int fd) {
    Device *d = device_of(fd);
    if (d && d->base) munmap(d->base, d->reserved);
    if (d && d->old_base) munmap(d->old_base, d->old_reserved);
    forget(fd);
    return close(fd);
}

int found_lut(int fd, uint16_t (*lut)[256], uint32_t *size) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    if (!d->gamma_size) return fail(ENOTTY);
    memcpy(lut, d->gamma_found, sizeof d->gamma_found);
    *size = d->gamma_size;
    return 0;
}

int take_found_lut(int fd, const uint16_t (*lut)[256], uint32_t size) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    if (!d->gamma_size || size != d->gamma_size) return fail(ENOTTY);
    uint16_t want[3][256];
    memcpy(want, lut, sizeof want);
    if (set_gamma(*d, want)) return -1;
    memcpy(d->gamma_found, want, sizeof want);
    memcpy(d->lut, want, sizeof want);
    d->gamma_changed = false;
    return 0;
}

int flush(int fd) {
    Device *d = device_of(fd);
    if (!d || !d->dirty) return 0;
    if (d->has_damage) return send_damage(*d);
    // Nothing seen: the caller may have written the memory itself.
    return send_clip(*d, drm_clip_rect{0, 0, d->mode.hdisplay, d->mode.vdisplay});
}

int set_auto_flush(int fd, bool on) {
    Device *d = device_of(fd);
    if (!d) return 0;
    d->manual = !on;
    return on ? send_damage(*d) : 0;
}

void damage(int fd, const void *first_row, long long x1, long long y1, long long x2, long long y2, bool send) {
    Device *d = device_of(fd);
    if (!d || !d->dirty) return;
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
            add_damage(*d, 0, top + before, d->mode.hdisplay - 1, bottom + hi / pitch);
        }
    }
    if (send && !d->manual) send_damage(*d);
}

void damage_bytes(int fd, const void *at, size_t len) {
    Device *d = device_of(fd);
    if (!d || !d->dirty) return;
    long long off;
    if (len && d->pitch && offset_in_shown(*d, at, &off)) {
        long long end = off + static_cast<long long>(len);
        const long long page = static_cast<long long>(d->page_bytes);
        off = off < 0 ? 0 : off;
        end = end > page ? page : end;
        if (off < end) add_damage(*d, 0, off / d->pitch, d->mode.hdisplay - 1, (end - 1) / d->pitch);
    }
    if (!d->manual) send_damage(*d);
}

constexpr kvid_device::Ops kOps = {
    open_device, get_var, put_var, get_fix, get_cmap, put_cmap, map,   unmap,
    close_device, abandon, found_lut, take_found_lut, damage, damage_bytes, flush, set_auto_flush,
};

}  // namespace

const kvid_device::Ops &ops() { return kOps; }

}  // namespace kvid_drm

#endif
