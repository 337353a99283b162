// The two kinds of device behind the device layer: fbdev, whose operations
// are the system calls themselves, and DRM/KMS (kvid_drm).
#include "device_ops.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "drm_backend.h"

namespace kvid_device {
namespace {

// A descriptor number the system gives again was closed without the
// library: a DRM device it named is gone.
int fbdev_open(kvid *, const char *path) {
    int fd = ::open(path, O_RDWR);
    kvid_drm::forget(fd);
    return fd;
}
int fbdev_request(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
void *fbdev_map(int fd, size_t len) { return ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); }
int fbdev_unmap(int, void *mem, size_t len) { return ::munmap(mem, len); }
// A close that fails still frees the descriptor; the device has nothing to
// put back at close, so nothing is reported.
int fbdev_close(int fd) {
    ::close(fd);
    return 0;
}
int fbdev_abandon(int fd) { return fbdev_close(fd); }
int no_lut(int, uint16_t (*)[256], uint32_t *) { return errno = ENOTTY, -1; }
int no_lut_taken(int, const uint16_t (*)[256], uint32_t) { return errno = ENOTTY, -1; }

int drm_request(int fd, unsigned long request, void *arg) {
    switch (request) {
        case FBIOGET_VSCREENINFO: return kvid_drm::get_var(fd, static_cast<fb_var_screeninfo *>(arg));
        case FBIOPUT_VSCREENINFO:
        case FBIOPAN_DISPLAY: return kvid_drm::put_var(fd, static_cast<fb_var_screeninfo *>(arg));
        case FBIOGET_FSCREENINFO: return kvid_drm::get_fix(fd, static_cast<fb_fix_screeninfo *>(arg));
        case FBIOGETCMAP: return kvid_drm::get_cmap(fd, static_cast<fb_cmap *>(arg));
        case FBIOPUTCMAP: return kvid_drm::put_cmap(fd, static_cast<const fb_cmap *>(arg));
        default: errno = ENOTTY; return -1;
    }
}

constexpr Ops kFbdev = {fbdev_open, fbdev_request, fbdev_map, fbdev_unmap, fbdev_close, fbdev_abandon,
                        no_lut, no_lut_taken};
constexpr Ops kDrm = {kvid_drm::open_device, drm_request,       kvid_drm::map,      kvid_drm::unmap,
                      kvid_drm::close_device, kvid_drm::abandon, kvid_drm::found_lut, kvid_drm::take_found_lut};

}  // namespace

const Ops &for_path(const char *path) { return kvid_drm::is_drm_path(path) ? kDrm : kFbdev; }
const Ops &for_fd(int fd) { return kvid_drm::owns(fd) ? kDrm : kFbdev; }

}  // namespace kvid_device
