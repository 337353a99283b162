// The fbdev table, whose operations are the system calls themselves; the
// choice of a table; the record's damage and flushes, handed to its table.
#include "device_ops.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "drm_backend.h"
#include "messages.h"
#include "pixfmt.h"
#include "row_views.h"

namespace kvid_device {

int g_watched;

namespace {

// A descriptor number the system gives again was closed without the
// library: a DRM device it named is gone.
int fbdev_open(kvid *, const char *path) {
    int fd = ::open(path, O_RDWR);
    kvid_drm::forget(fd);
    return fd;
}
int fbdev_get_var(int fd, fb_var_screeninfo *var) { return ::ioctl(fd, FBIOGET_VSCREENINFO, var); }
int fbdev_put_var(int fd, fb_var_screeninfo *var) { return ::ioctl(fd, FBIOPUT_VSCREENINFO, var); }
int fbdev_get_fix(int fd, fb_fix_screeninfo *fix) { return ::ioctl(fd, FBIOGET_FSCREENINFO, fix); }
int fbdev_get_cmap(int fd, fb_cmap *cmap) { return ::ioctl(fd, FBIOGETCMAP, cmap); }
// The kernel only reads the map it is given.
int fbdev_put_cmap(int fd, const fb_cmap *cmap) { return ::ioctl(fd, FBIOPUTCMAP, const_cast<fb_cmap *>(cmap)); }
void *fbdev_map(int fd, size_t len) { return ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); }
int fbdev_unmap(int, void *mem, size_t len) { return ::munmap(mem, len); }
// A close that fails still frees the descriptor; the device has nothing to
// put back at close, so nothing is reported.
int fbdev_close(int fd) {
    ::close(fd);
    return 0;
}

constexpr Ops kFbdev = {
    fbdev_open, fbdev_get_var, fbdev_put_var, fbdev_get_fix, fbdev_get_cmap, fbdev_put_cmap,
    fbdev_map,  fbdev_unmap,   fbdev_close,   fbdev_close,   none::found_lut, none::take_found_lut,
    none::damage, none::damage_bytes, none::flush, none::set_auto_flush,
    none::turn,
};

// Row 0 of the visible (or the off-screen) page, null without one.
// A depth without rows is looked up through the byte view.
const void *page_start(const kvid *fb, bool off_screen) {
    const kvid_internal::RowView v = kvid_internal::row_view(fb->var.bits_per_pixel);
    const void *start = nullptr;
    kvid_internal::with_row_view(v == kvid_internal::RowView::None ? kvid_internal::RowView::Byte : v,
                                 [&](const auto &view) {
                                     auto **rows = off_screen ? fb->*view.off_page : fb->*view.page;
                                     start = rows ? rows[0] : nullptr;
                                 });
    return start;
}

}  // namespace

const Ops &for_path(const char *path) { return kvid_drm::is_drm_path(path) ? kvid_drm::ops() : kFbdev; }
const Ops &for_fd(int fd) { return kvid_drm::owns(fd) ? kvid_drm::ops() : kFbdev; }

void damage(kvid *fb, bool off_screen, long long x1, long long y1, long long x2, long long y2, bool send) {
    if (fb && fb->initialized) for_fd(fb->fd).damage(fb->fd, page_start(fb, off_screen), x1, y1, x2, y2, send);
}

void damage_bytes(kvid *fb, const void *at, size_t len) {
    if (fb && fb->initialized) for_fd(fb->fd).damage_bytes(fb->fd, at, len);
}

}  // namespace kvid_device

int kvid_flush(kvid *fb) {
    if (!fb || !fb->initialized) return kvid_internal::not_initialized("kvid_flush");
    return kvid_device::for_fd(fb->fd).flush(fb->fd) == 0;
}

int kvid_set_auto_flush(kvid *fb, int on) {
    if (!fb || !fb->initialized) return kvid_internal::not_initialized("kvid_set_auto_flush");
    return kvid_device::for_fd(fb->fd).set_auto_flush(fb->fd, on != 0) == 0;
}
