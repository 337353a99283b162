// The DRM backend's opening and closing, and its operations table. Opening
// is a list of named steps, each with its undo; closing shows again what
// the CRTC showed at open and reports each step that fails.
#include "drm_device.h"

#if KVID_HAVE_DRM

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/mman.h>
#include <unistd.h>

#include "damage_feed.h"
#include "device.h"
#include "drm_backend.h"
#include "messages.h"

namespace kvid_drm {

bool owns(int fd) { return device_of(fd) != nullptr; }

void forget(int fd) {
    Device *d = device_of(fd);
    if (!d) return;
    set_dirty(*d, false);
    *d = Device{};
}

int abandon(int fd) {
    Device *d = device_of(fd);
    if (d && d->base) munmap(d->base, d->reserved);
    if (d && d->old_base) munmap(d->old_base, d->old_reserved);
    forget(fd);
    return close(fd);
}

namespace {

bool g_flush_at_exit;

void flush_all_at_exit() {
    for (Device &d : g_devices)
        if (d.owner && d.opener == getpid()) flush(d.fd);
}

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
    d.page_bytes = size_t{d.pitch} * fb_height(d);
    return 1;
}
int destroy_first_page(Opening &o) {
    destroy_page(*o.d, o.d->page[0]);
    return 1;
}

int show_first_page(Opening &o) {
    Device &d = *o.d;
    copy_found_screen(d);
    // The pages start unturned, whatever turn the plane was found with.
    return show_turned(d, DRM_MODE_ROTATE_0, d.page[0].fb_id, 0, 0, d.mode, true) ? failed(o) : 1;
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
    kvid_feed::open_once();  // before the first report, which is of the whole page
    // Whether the driver wants DIRTYFB: its answer to one of the whole page,
    // which a driver that does is shown now anyway.
    set_dirty(d, true);
    send_clip(d, drm_clip_rect{0, 0, static_cast<unsigned short>(fb_width(d)), static_cast<unsigned short>(fb_height(d))});
    if (!g_flush_at_exit) {
        // A program that ends without a release (the text tool) still gets
        // its last drawing onto a display that needs DIRTYFB.
        g_flush_at_exit = atexit(flush_all_at_exit) == 0;
    }
    return fd;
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
    // What the CRTC showed at open: the console's framebuffer and mode, or
    // off; the plane turned as found.
    int shown = d->found.mode_valid && d->found.fb_id
                    ? show_turned(*d, d->rotation_found, d->found.fb_id, d->found.x, d->found.y, d->found.mode, true)
                    : show_turned(*d, d->rotation_found, 0, 0, 0, d->mode, false);
    if (shown) failed("kvid ERROR: FBIOPUT_VSCREENINFO failed ", true);
    if (d->base) munmap(d->base, d->reserved);
    if (d->old_base) munmap(d->old_base, d->old_reserved);
    for (Page &p : d->page) destroy_page(*d, p);
    if (call(d->fd, DRM_IOCTL_DROP_MASTER, nullptr)) failed("kvid ERROR: DRM_IOCTL_DROP_MASTER failed ", true);
    close(d->fd);
    *d = Device{};
    return err ? fail(err) : 0;
}

constexpr kvid_device::Ops kOps = {
    open_device, get_var, put_var, get_fix, get_cmap, put_cmap, map,   unmap,
    close_device, abandon, found_lut, take_found_lut, damage, damage_bytes, flush, set_auto_flush,
    turn,
};

}  // namespace

const kvid_device::Ops &ops() { return kOps; }

}  // namespace kvid_drm

#endif
