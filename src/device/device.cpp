// The framebuffer record's globals and the lowest layer over the device:
// existence tests, opening, mode queries and the memory mapping.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "device.h"
#include "device_ops.h"
#include "messages.h"
#include "pixfmt.h"
#include "rotation.h"

using kvid_internal::device_open;
using kvid_internal::out;
using kvid_internal::perror_msg;

kvid *valid_kvid[32];
int num_valid_kvid;

namespace kvid_internal {

namespace {

int putting_back;

// Tries a call again after EINTR, or after EAGAIN with a millisecond's pause
// (nanosleep is async-signal-safe), while something is being put back.
bool again(int tries) {
    constexpr int kTries = 5;
    if (!putting_back || tries >= kTries) return false;
    if (errno == EINTR) return true;
    if (errno != EAGAIN) return false;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
    errno = EAGAIN;
    return true;
}

}  // namespace

PuttingBack::PuttingBack() { ++putting_back; }
PuttingBack::~PuttingBack() { --putting_back; }

int device_open(const char *path, kvid *fb) {
    int fd;
    for (int tries = 1; (fd = kvid_device::for_path(path).open(fb, path)) < 0 && again(tries); ++tries) {
    }
    return fd;
}

namespace {

template <typename Arg>
int retried(int (*op)(int, Arg), int fd, Arg arg) {
    int r;
    for (int tries = 1; (r = op(fd, arg)) < 0 && again(tries); ++tries) {
    }
    return r;
}

}  // namespace

int device_get_var(int fd, fb_var_screeninfo *var) { return retried(kvid_device::for_fd(fd).get_var, fd, var); }
int device_put_var(int fd, fb_var_screeninfo *var) { return retried(kvid_device::for_fd(fd).put_var, fd, var); }
int device_get_fix(int fd, fb_fix_screeninfo *fix) { return retried(kvid_device::for_fd(fd).get_fix, fd, fix); }
int device_get_cmap(int fd, fb_cmap *cmap) { return retried(kvid_device::for_fd(fd).get_cmap, fd, cmap); }
int device_put_cmap(int fd, const fb_cmap *cmap) { return retried(kvid_device::for_fd(fd).put_cmap, fd, cmap); }

int device_found_lut(int fd, uint16_t (*lut)[256], uint32_t *size) {
    return kvid_device::for_fd(fd).found_lut(fd, lut, size);
}
int device_take_found_lut(int fd, const uint16_t (*lut)[256], uint32_t size) {
    return kvid_device::for_fd(fd).take_found_lut(fd, lut, size);
}
int device_turn(int fd, int degrees) { return kvid_device::for_fd(fd).turn(fd, degrees); }

int device_ioctl(int fd, unsigned long request, void *arg) {
    int r;
    for (int tries = 1; (r = ::ioctl(fd, request, arg)) < 0 && again(tries); ++tries) {
    }
    return r;
}

int device_close(kvid *fb) {
    int r = fb->fd >= 0 ? kvid_device::for_fd(fb->fd).close(fb->fd) : 0;
    fb->fd = -1;
    return r == 0;
}

void device_abandon(kvid *fb) {
    // The mapping is this process's own: unmapping it leaves the parent's.
    device_unmap(fb);
    if (fb->fd >= 0) kvid_device::for_fd(fb->fd).abandon(fb->fd);
    fb->fd = -1;
}

bool device_mapped(const kvid *fb) { return fb->mem && fb->mem != MAP_FAILED; }

void device_unmap(kvid *fb) {
    if (device_mapped(fb) && fb->mem_end > fb->mem) kvid_device::for_fd(fb->fd).unmap(fb->fd, fb->mem, static_cast<size_t>(fb->mem_end - fb->mem));
    fb->mem = nullptr;
    fb->mem16 = nullptr;
    fb->mem32 = nullptr;
    fb->mem_end = nullptr;
}

int request_mode(kvid *fb, const fb_var_screeninfo &before) {
    int written = kvid_set_fb_var(fb);
    int read = kvid_get_fb_var(fb);
    if (!written && !read) fb->var = before;
    return written & read;
}

void announce_holder(kvid *fb) {
    // Every kvid process locks the devices it opens; the lock goes with the
    // descriptor. Drawing is not refused: the second program is only told.
    if (flock(fb->fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
    msg("kvid WARNING: FRAME BUFFER %s IS IN USE BY ANOTHER PROGRAM\n", fb->name);
}

}  // namespace kvid_internal

int kvid_dev_exists(const char *path) {
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        perror_msg("kvid ERROR: FRAME BUFFER DOES NOT EXIST ");
        out("(%s) FAILED", path);
        return 0;
    }
    close(fd);
    return 1;
}

int kvid_num_exists(int n) {
    char path[16] = {0};
    // The 16-byte path holds a number of up to eight characters; a longer one
    // is reported as a device that does not exist, without a system call.
    int len = snprintf(path, sizeof path, "/dev/fb%d", n);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
        errno = ENOENT;
        perror_msg("kvid ERROR: FRAME BUFFER DOES NOT EXIST ");
        out("(/dev/fb%d) FAILED", n);
        return 0;
    }
    return kvid_dev_exists(path);
}

namespace {

// atoi-like: leading digits, 0 when there are none.
int leading_number(const char *s) {
    int value = 0;
    while (isdigit(static_cast<unsigned char>(*s))) {
        value = value * 10 + (*s - '0');
        ++s;
    }
    return value;
}

}  // namespace

int kvid_name_to_num(const char *path) {
    size_t len = strlen(path);
    if (len == 0) return 0;
    if (len >= 2 && isdigit(static_cast<unsigned char>(path[len - 2]))) return leading_number(path + len - 2);
    return leading_number(path + len - 1);
}

int kvid_open_fb(kvid *fb, const char *path) {
    fb->fd = device_open(path, fb);
    if (fb->fd < 0) {
        perror_msg("kvid ERROR: OPENING FILE DESCRIPTOR FAILED ");
        out("(%s)\n", path);
        return 0;
    }
    // name holds 11 characters; of a longer path (/dev/graphics/fb0) it keeps
    // the end, which still carries the device number.
    size_t len = strlen(path);
    const char *kept = len < sizeof fb->name ? path : path + len - (sizeof fb->name - 1);
    memcpy(fb->name, kept, strlen(kept) + 1);
    fb->num = kvid_name_to_num(fb->name);
    return 1;
}

int kvid_get_fb_var(kvid *fb) {
    if (kvid_internal::device_get_var(fb->fd, &fb->var) < 0) {
        perror_msg("kvid ERROR: FBIOGET_VSCREENINFO failed ");
        out("(%s)\n", fb->name);
        return 0;
    }
    if (!fb->initialized) {
        fb->xres_was = fb->var.xres;
        fb->yres_was = fb->var.yres;
        fb->xres_virtual_was = fb->var.xres_virtual;
        fb->yres_virtual_was = fb->var.yres_virtual;
        fb->xoffset_was = fb->var.xoffset;
        fb->yoffset_was = fb->var.yoffset;
        fb->bits_per_pixel_was = fb->var.bits_per_pixel;
    }
    kvid_internal::follow_rotation(fb);  // the viewer's: the panel's at rotation 0
    return 1;
}

int kvid_set_fb_var(kvid *fb) {
    if (kvid_internal::device_put_var(fb->fd, &fb->var) < 0) {
        perror_msg("kvid ERROR: FBIOPUT_VSCREENINFO failed ");
        out("(%s)\n", fb->name);
        return 0;
    }
    return 1;
}

int kvid_get_fb_fix(kvid *fb) {
    if (kvid_internal::device_get_fix(fb->fd, &fb->fix) < 0) {
        perror_msg("kvid ERROR: FBIOGET_FSCREENINFO failed ");
        out("(%s)\n", fb->name);
        return 0;
    }
    return 1;
}

uint32_t kvid_screen_mem_size(kvid *fb) {
    // Unsigned 32-bit arithmetic: the count and the bytes wrap alike.
    if (kvid_internal::rows_padded(fb)) return fb->stride * fb->var.yres_virtual;
    uint32_t pixels = fb->var.xres_virtual * fb->var.yres_virtual;
    return static_cast<uint32_t>(kvid_internal::pixel_bytes(pixels, fb->var.bits_per_pixel));
}

int kvid_get_fb_mem(kvid *fb) {
    void *mem = kvid_device::for_fd(fb->fd).map(fb->fd, fb->fix.smem_len);
    fb->mem = static_cast<uint8_t *>(mem);
    if (mem == MAP_FAILED) {
        perror_msg("kvid ERROR: MEMORY MAP FOR FRAME BUFFER DEVICE FAILED ");
        out("(%s)\n", fb->name);
        return 0;
    }
    fb->mem16 = static_cast<uint16_t *>(mem);
    fb->mem32 = static_cast<uint32_t *>(mem);
    fb->mem_end = fb->mem + fb->fix.smem_len;
    return 1;
}
