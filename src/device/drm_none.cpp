// The DRM backend of a build without the kernel's DRM headers: no DRM
// device can be opened, and no descriptor is one.
#include "drm_backend.h"

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

#include "drm_uapi.h"

#if !KVID_HAVE_DRM

namespace kvid_drm {

bool owns(int) { return false; }
void forget(int) {}

namespace {

namespace none = kvid_device::none;

int refused(kvid *, const char *) { return errno = ENOTSUP, -1; }
int no_var(int, fb_var_screeninfo *) { return errno = EBADF, -1; }
int no_fix(int, fb_fix_screeninfo *) { return errno = EBADF, -1; }
int no_cmap(int, fb_cmap *) { return errno = EBADF, -1; }
int no_cmap_put(int, const fb_cmap *) { return errno = EBADF, -1; }
void *no_map(int, size_t) { return errno = EBADF, MAP_FAILED; }
int plain_unmap(int, void *mem, size_t len) { return munmap(mem, len); }
int no_close(int) { return errno = EBADF, -1; }
int plain_close(int fd) { return close(fd); }

constexpr kvid_device::Ops kOps = {
    refused,  no_var,      no_var,          no_fix,          no_cmap,      no_cmap_put,        no_map,      plain_unmap,
    no_close, plain_close, none::found_lut, none::take_found_lut, none::damage, none::damage_bytes, none::flush,
    none::set_auto_flush, none::turn,
};

}  // namespace

const kvid_device::Ops &ops() { return kOps; }

}  // namespace kvid_drm

#endif
