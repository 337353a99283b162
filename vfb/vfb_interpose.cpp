// The interposer: open, ioctl, mmap and close for /dev/fbN, /dev/fb/N,
// /dev/graphics/fbN (always another name of device N) and /dev/tty0,
// answered from the device directory named by KVID_VFB_DIR (read at each
// open). Without that variable every call goes straight to the system.
// Linked into an executable or preloaded, it takes the calls first and
// reaches the system's own functions through dlsym(RTLD_NEXT).

// Both the plain and the 64-bit-offset names are defined here, so the
// project-wide 64-bit offset setting must not rename them.
#undef _FILE_OFFSET_BITS

#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <signal.h>
#include <linux/kd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vfb_drm.h"
#include "vfb_model.h"
#include "vfb_shot.h"

#define KVID_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kvid_vfb;

namespace {

enum Kind { KindNone, KindFb, KindTty };

struct Entry {
    int kind;
    int num;
    int state_fd;  // the device or console state file, bound at open
};

// Descriptors at or above this are refused for devices (EMFILE).
constexpr int kMaxFd = 1024;
Entry g_entries[kMaxFd];

template <typename F>
F next_fn(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(type, name)                                                \
    static type real_##name = nullptr;                                  \
    if (!real_##name) real_##name = next_fn<type>(#name)

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using open2_fn = int (*)(const char *, int);
using openat2_fn = int (*)(int, const char *, int);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using mmap_fn = void *(*)(void *, size_t, int, int, int, off_t);
using mmap64_fn = void *(*)(void *, size_t, int, int, int, off64_t);

int sys_open(const char *path, int flags, int mode = 0) {
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
void sys_close(int fd) { syscall(SYS_close, fd); }

// The device directory, or null when the calls are the system's.
const char *device_dir() {
    const char *dir = getenv("KVID_VFB_DIR");
    return dir && *dir ? dir : nullptr;
}

// /dev/tty0, /dev/fbN, /dev/fb/N or /dev/graphics/fbN (the Android name); form 1, 2 or 4.
Kind parse_path(const char *path, int *num, int *form) {
    if (!path) return KindNone;
    if (!strcmp(path, "/dev/tty0")) return KindTty;
    const char *p;
    if (!strncmp(path, "/dev/fb", 7)) {
        p = path + 7;
        *form = 1;
        if (*p == '/') {
            ++p;
            *form = 2;
        }
    } else if (!strncmp(path, "/dev/graphics/fb", 16)) {
        p = path + 16;
        *form = 4;
    } else {
        return KindNone;
    }
    if (!isdigit(static_cast<unsigned char>(*p))) return KindNone;
    long value = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        if (value > 9999) return KindNone;
    }
    if (*p) return KindNone;
    *num = static_cast<int>(value);
    return KindFb;
}

void log_open(const char *dir, const char *path, int err) {
    char file[4096];
    if (snprintf(file, sizeof file, "%s/opens", dir) >= static_cast<int>(sizeof file)) return;
    int fd = sys_open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[512];
    int n = snprintf(line, sizeof line, "%s %d\n", path, err);
    if (n > 0 && n < static_cast<int>(sizeof line)) {
        ssize_t ignored = write(fd, line, static_cast<size_t>(n));
        (void)ignored;
    }
    sys_close(fd);
}

template <typename State>
bool read_state(int fd, State *state) {
    return pread(fd, state, sizeof *state, 0) == static_cast<ssize_t>(sizeof *state) && state->magic == kMagic &&
           state->size == sizeof *state;
}

template <typename State>
void write_state(int fd, const State &state) {
    ssize_t ignored = pwrite(fd, &state, sizeof state, 0);
    (void)ignored;
}

// Registers fd as a device; refuses descriptors beyond the table.
int bind(int fd, Kind kind, int num, int state_fd) {
    if (fd >= kMaxFd) {
        sys_close(fd);
        sys_close(state_fd);
        errno = EMFILE;
        return -1;
    }
    g_entries[fd] = Entry{kind, num, state_fd};
    return fd;
}

int fail(int state_fd, int err) {
    if (state_fd >= 0) sys_close(state_fd);
    errno = err;
    return -1;
}

int open_fb(const char *dir, int num, int form, int flags) {
    char path[4096];
    if (!device_file(path, sizeof path, dir, num, "")) return fail(-1, ENAMETOOLONG);
    int state_fd = sys_open(path, O_RDWR | O_CLOEXEC);
    if (state_fd < 0) return fail(-1, ENOENT);
    DeviceState dev;
    if (!read_state(state_fd, &dev) || !((dev.cfg.forms | 4u) & static_cast<uint32_t>(form))) return fail(state_fd, ENOENT);
    int err = take_fault(dev.faults, CallOpen);
    write_state(state_fd, dev);
    if (err) return fail(state_fd, err);
    if (!device_file(path, sizeof path, dir, num, ".mem")) return fail(state_fd, ENAMETOOLONG);
    // The memory file stands for the device: read, write and mmap reach the
    // device memory. Creation and truncation flags mean nothing to a device.
    int fd = sys_open(path, flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK));
    if (fd < 0) return fail(state_fd, errno == ENOENT ? ENODEV : errno);
    fd = bind(fd, KindFb, num, state_fd);
    if (int sig = fd >= 0 ? fault_signal(dev.faults, CallOpen) : 0) raise(sig);
    return fd;
}

int open_tty(const char *dir, int flags) {
    char path[4096];
    if (!console_file(path, sizeof path, dir)) return fail(-1, ENAMETOOLONG);
    int state_fd = sys_open(path, O_RDWR | O_CLOEXEC);
    if (state_fd < 0) return fail(-1, ENOENT);
    ConsoleState con;
    if (!read_state(state_fd, &con)) return fail(state_fd, ENOENT);
    int err = take_fault(con.faults, CallTtyOpen);
    write_state(state_fd, con);
    if (err) return fail(state_fd, err);
    // Reads and writes of the console go nowhere.
    int fd = sys_open("/dev/null", flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK));
    if (fd < 0) return fail(state_fd, errno);
    fd = bind(fd, KindTty, 0, state_fd);
    if (int sig = fd >= 0 ? fault_signal(con.faults, CallTtyOpen) : 0) raise(sig);
    return fd;
}

// -1 when path is not a device of the directory (the system's call is made), else the result.
bool virtual_open(const char *path, int flags, int *result) {
    const char *dir = device_dir();
    if (!dir) return false;
    int num = 0, form = 0;
    if (drm_path(path, &num)) {
        *result = drm_open(dir, num, flags);
        int saved = errno;
        log_open(dir, path, *result < 0 ? saved : 0);
        errno = saved;
        return true;
    }
    Kind kind = parse_path(path, &num, &form);
    if (kind == KindNone) return false;
    *result = kind == KindFb ? open_fb(dir, num, form, flags) : open_tty(dir, flags);
    int saved = errno;
    log_open(dir, path, *result < 0 ? saved : 0);
    errno = saved;
    return true;
}

bool absolute(const char *path) { return path && path[0] == '/'; }

int fb_ioctl(const Entry &e, unsigned long request, void *arg) {
    DeviceState dev;
    if (!read_state(e.state_fd, &dev)) {
        errno = ENODEV;
        return -1;
    }
    Call call;
    switch (request) {
        case FBIOGET_VSCREENINFO: call = CallGetVar; break;
        case FBIOPUT_VSCREENINFO: call = CallPutVar; break;
        case FBIOGET_FSCREENINFO: call = CallGetFix; break;
        case FBIOGETCMAP: call = CallGetCmap; break;
        case FBIOPUTCMAP: call = CallPutCmap; break;
        case FBIOPAN_DISPLAY: call = CallPan; break;
        case FBIO_CURSOR: errno = EINVAL; return -1;
        case FBIOBLANK: errno = EINVAL; return -1;  // the driver has no blanking
        default: errno = ENOTTY; return -1;
    }
    int ret = -take_fault(dev.faults, call);
    if (!ret && !arg) ret = -EFAULT;
    if (!ret) {
        switch (call) {
            case CallGetVar: memcpy(arg, &dev.var, sizeof dev.var); break;
            case CallGetFix: memcpy(arg, &dev.fix, sizeof dev.fix); break;
            case CallPutVar: {
                fb_var_screeninfo var;
                memcpy(&var, arg, sizeof var);
                ret = put_var(dev, &var);
                if (!ret) memcpy(arg, &var, sizeof var);
                break;
            }
            case CallPan: {
                fb_var_screeninfo var;
                memcpy(&var, arg, sizeof var);
                ret = pan_display(dev, &var);
                break;
            }
            case CallGetCmap: ret = get_cmap(dev, static_cast<fb_cmap *>(arg)); break;
            case CallPutCmap: ret = put_cmap(dev, static_cast<const fb_cmap *>(arg)); break;
            default: break;
        }
    }
    write_state(e.state_fd, dev);
    // A signal that comes just as the call returns: the device has changed,
    // the caller does not know yet.
    if (int sig = fault_signal(dev.faults, call)) raise(sig);
    if (ret) {
        errno = -ret;
        return -1;
    }
    return 0;
}

int tty_ioctl(const Entry &e, int fd, unsigned long request, void *arg, ioctl_fn real) {
    if (request != KDGETMODE && request != KDSETMODE) return real(fd, request, arg);
    ConsoleState con;
    if (!read_state(e.state_fd, &con)) {
        errno = ENODEV;
        return -1;
    }
    Call call = request == KDGETMODE ? CallKdGetMode : CallKdSetMode;
    int ret = -take_fault(con.faults, call);
    if (!ret) {
        if (request == KDGETMODE) {
            if (arg)
                *static_cast<int *>(arg) = con.mode;
            else
                ret = -EFAULT;
        } else {
            int from = con.mode;
            ret = kd_set_mode(con, reinterpret_cast<unsigned long>(arg));
            if (!ret) shot_on_console(from, con.mode);
        }
    }
    write_state(e.state_fd, con);
    if (int sig = fault_signal(con.faults, call)) raise(sig);
    if (ret) {
        errno = -ret;
        return -1;
    }
    return 0;
}

const Entry *entry(int fd) {
    if (fd < 0 || fd >= kMaxFd || g_entries[fd].kind == KindNone) return nullptr;
    return &g_entries[fd];
}

// Checks a mapping of the device as the driver does (remap_vmalloc_range):
// it must lie within the device memory rounded up to whole pages.
// *sig: the signal to raise once the mapping is made.
bool mmap_refused(const Entry &e, size_t len, off64_t off, int *sig) {
    DeviceState dev;
    if (!read_state(e.state_fd, &dev)) {
        errno = ENODEV;
        return true;
    }
    int err = take_fault(dev.faults, CallMmap);
    *sig = fault_signal(dev.faults, CallMmap);
    write_state(e.state_fd, dev);
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t area = (static_cast<uint64_t>(dev.fix.smem_len) + page - 1) / page * page;
    uint64_t size = (static_cast<uint64_t>(len) + page - 1) / page * page;
    // A DRM driver's fbdev emulation maps through deferred I/O, which checks
    // no size (an access past the memory faults instead).
    if (!err && dev.cfg.driver != DriverDrm &&
        (off < 0 || static_cast<uint64_t>(off) > area || size > area - static_cast<uint64_t>(off)))
        err = EINVAL;
    if (err) errno = err;
    return err != 0;
}

}  // namespace

// The mode argument of the open family, present only when a file may be made.
#define MODE_ARG(flags)                                                        \
    int mode = 0;                                                              \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                     \
        va_list ap;                                                            \
        va_start(ap, flags);                                                   \
        mode = va_arg(ap, int);                                                \
        va_end(ap);                                                            \
    }

KVID_EXPORT int open(const char *path, int flags, ...) {
    MODE_ARG(flags);
    int result;
    if (virtual_open(path, flags, &result)) return result;
    REAL(open_fn, open);
    return real_open(path, flags, mode);
}

KVID_EXPORT int open64(const char *path, int flags, ...) {
    MODE_ARG(flags);
    int result;
    if (virtual_open(path, flags, &result)) return result;
    REAL(open_fn, open64);
    return real_open64(path, flags, mode);
}

// With an absolute path the directory descriptor plays no part.
KVID_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    MODE_ARG(flags);
    int result;
    if (absolute(path) && virtual_open(path, flags, &result)) return result;
    REAL(openat_fn, openat);
    return real_openat(dirfd, path, flags, mode);
}

KVID_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    MODE_ARG(flags);
    int result;
    if (absolute(path) && virtual_open(path, flags, &result)) return result;
    REAL(openat_fn, openat64);
    return real_openat64(dirfd, path, flags, mode);
}

// The checked variants a fortified build calls.
KVID_EXPORT int __open_2(const char *path, int flags) {
    int result;
    if (virtual_open(path, flags, &result)) return result;
    REAL(open2_fn, __open_2);
    return real___open_2(path, flags);
}

KVID_EXPORT int __open64_2(const char *path, int flags) {
    int result;
    if (virtual_open(path, flags, &result)) return result;
    REAL(open2_fn, __open64_2);
    return real___open64_2(path, flags);
}

KVID_EXPORT int __openat_2(int dirfd, const char *path, int flags) {
    int result;
    if (absolute(path) && virtual_open(path, flags, &result)) return result;
    REAL(openat2_fn, __openat_2);
    return real___openat_2(dirfd, path, flags);
}

KVID_EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
    int result;
    if (absolute(path) && virtual_open(path, flags, &result)) return result;
    REAL(openat2_fn, __openat64_2);
    return real___openat64_2(dirfd, path, flags);
}

KVID_EXPORT int close(int fd) {
    drm_close(fd);
    if (fd >= 0 && fd < kMaxFd && g_entries[fd].kind != KindNone) {
        sys_close(g_entries[fd].state_fd);
        g_entries[fd] = Entry{KindNone, 0, -1};
    }
    REAL(close_fn, close);
    return real_close(fd);
}

KVID_EXPORT int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL(ioctl_fn, ioctl);
    if (drm_fd(fd)) return drm_ioctl(fd, request, arg);
    const Entry *e = entry(fd);
    if (!e) return real_ioctl(fd, request, arg);
    if (e->kind == KindFb) return fb_ioctl(*e, request, arg);
    return tty_ioctl(*e, fd, request, arg, real_ioctl);
}

KVID_EXPORT void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) __THROW {
    if (drm_fd(fd)) return drm_mmap(addr, len, prot, flags, fd, off);
    const Entry *e = entry(fd);
    int sig = 0;
    if (e && e->kind == KindFb && mmap_refused(*e, len, off, &sig)) return MAP_FAILED;
    REAL(mmap_fn, mmap);
    void *mapped = real_mmap(addr, len, prot, flags, fd, off);
    if (sig) raise(sig);
    return mapped;
}

KVID_EXPORT void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) __THROW {
    if (drm_fd(fd)) return drm_mmap(addr, len, prot, flags, fd, off);
    const Entry *e = entry(fd);
    int sig = 0;
    if (e && e->kind == KindFb && mmap_refused(*e, len, off, &sig)) return MAP_FAILED;
    REAL(mmap64_fn, mmap64);
    void *mapped = real_mmap64(addr, len, prot, flags, fd, off);
    if (sig) raise(sig);
    return mapped;
}

// Holding signals off marks the start of a kvid program's release (see vfb_shot.h).
using sigmask_fn = int (*)(int, const sigset_t *, sigset_t *);

KVID_EXPORT int sigprocmask(int how, const sigset_t *set, sigset_t *old) __THROW {
    if (set && how == SIG_BLOCK) shot_on_hold();
    REAL(sigmask_fn, sigprocmask);
    return real_sigprocmask(how, set, old);
}

KVID_EXPORT int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) __THROW {
    if (set && how == SIG_BLOCK) shot_on_hold();
    REAL(sigmask_fn, pthread_sigmask);
    return real_pthread_sigmask(how, set, old);
}
