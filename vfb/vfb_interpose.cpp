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
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <signal.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <signal.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "vfb_dri_nodes.h"
#include "vfb_drm.h"
#include "vfb_model.h"
#include "vfb_shot.h"
#include "vfb_sys.h"

#define KVID_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kvid_vfb;

namespace {

enum Kind { KindNone, KindFb, KindTty };

struct Entry {
    int kind;
    int num;       // the device number, or the console (1-based) the descriptor is bound to
    int state_fd;  // the device or console state file, bound at open
    int origin;    // the descriptor open() returned; dup() copies share it
};

// Descriptors at or above this are refused for devices (EMFILE).
constexpr int kMaxFd = 1024;
Entry g_entries[kMaxFd];
// Per origin: the descriptors that share one open file (dup, dup2, F_DUPFD).
int g_refs[kMaxFd];
// Per console: the master side of the terminal a console's descriptors read
// and write (kept open, so reads wait as on an idle console).
int g_masters[kConsoles + 1];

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

// The simulation's own descriptors (state files, terminal masters) move out
// of the way: a program that closed 0, 1 and 2 and opens a console expects
// it to come back as 0, as it would from the kernel.
constexpr int kOwnFds = 600;
int sys_open_own(const char *path, int flags) {
    int fd = sys_open(path, flags | O_CLOEXEC);
    if (fd < 0 || fd >= kOwnFds) return fd;
    int high = sys_fcntl(fd, F_DUPFD_CLOEXEC, kOwnFds);
    sys_close(fd);
    return high;
}

// The device directory, or null when the calls are the system's.
const char *device_dir() {
    const char *dir = getenv("KVID_VFB_DIR");
    return dir && *dir ? dir : nullptr;
}

// /dev/ttyN (N 0 ... 63), /dev/fbN, /dev/fb/N or /dev/graphics/fbN (the
// Android name); form 1, 2 or 4.
Kind parse_path(const char *path, int *num, int *form) {
    if (!path) return KindNone;
    const char *p;
    if (!strncmp(path, "/dev/tty", 8) && isdigit(static_cast<unsigned char>(path[8]))) {
        p = path + 8;
        int n = 0;
        for (; isdigit(static_cast<unsigned char>(*p)) && n <= kConsoles; ++p) n = n * 10 + (*p - '0');
        if (*p || n > kConsoles || (n && path[8] == '0')) return KindNone;
        *num = n;
        return KindTty;
    }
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

// path: the file, for the reason of a refusal (checked at open; null after).
template <typename State>
bool read_state(int fd, State *state, const char *path = nullptr) {
    return read_state_file(fd, path, state, kMagic, sizeof *state);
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
    g_entries[fd] = Entry{kind, num, state_fd, fd};
    g_refs[fd] = 1;
    return fd;
}

// A console's terminal: the slave side of a pseudo-terminal whose master
// this process keeps (also across exec, so that a program started on the
// console keeps it), so that termios calls work and reads wait for input
// that never comes, as on a console nobody types at. /dev/null when there
// are no pseudo-terminals. *pts: its number, or -1.
int console_terminal(int vc, int flags, int *pts) {
    flags &= O_ACCMODE | O_CLOEXEC | O_NONBLOCK;
    *pts = -1;
    if (g_masters[vc] <= 0) {
        int m = sys_open_own("/dev/ptmx", O_RDWR | O_NOCTTY);
        if (m >= 0) sys_fcntl(m, F_SETFD, 0);
        int unlock = 0;
        if (m >= 0 && sys_ioctl(m, TIOCSPTLCK, &unlock) != 0) {
            sys_close(m);
            m = -1;
        }
        g_masters[vc] = m >= 0 ? m : -1;
    }
    if (g_masters[vc] > 0) {
        unsigned n;
        if (sys_ioctl(g_masters[vc], TIOCGPTN, &n) == 0) {
            char name[32];
            snprintf(name, sizeof name, "/dev/pts/%u", n);
            int fd = sys_open(name, flags);
            if (fd >= 0) {
                *pts = static_cast<int>(n);
                return fd;
            }
        }
    }
    return sys_open("/dev/null", flags);
}

// One more or one less descriptor open on a console.
void count_open(int state_fd, int vc, int delta) {
    ConsoleState con;
    if (!read_state(state_fd, &con)) return;
    con.vt[vc].opens += delta;
    if (con.vt[vc].opens < 0) con.vt[vc].opens = 0;
    write_state(state_fd, con);
}

int fail(int state_fd, int err) {
    if (state_fd >= 0) sys_close(state_fd);
    errno = err;
    return -1;
}

int open_fb(const char *dir, int num, int form, int flags) {
    char path[4096];
    if (!device_file(path, sizeof path, dir, num, "")) return fail(-1, ENAMETOOLONG);
    int state_fd = sys_open_own(path, O_RDWR);
    if (state_fd < 0) return fail(-1, ENOENT);
    DeviceState dev;
    if (!read_state(state_fd, &dev, path) || !((dev.cfg.forms | 4u) & static_cast<uint32_t>(form)))
        return fail(state_fd, ENOENT);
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

// /dev/ttyN; N 0 is the console in the foreground now, and the descriptor
// stays bound to it, as the kernel's /dev/tty0 is.
int open_tty(const char *dir, int num, int flags) {
    char path[4096];
    if (!console_file(path, sizeof path, dir)) return fail(-1, ENAMETOOLONG);
    int state_fd = sys_open_own(path, O_RDWR);
    if (state_fd < 0) return fail(-1, ENOENT);
    ConsoleState con;
    if (!read_state(state_fd, &con, path)) return fail(state_fd, ENOENT);
    int err = take_fault(con.faults, CallTtyOpen);
    int vc = num ? num : con.active;
    if (!err) ++con.vt[vc].opens;
    write_state(state_fd, con);
    if (err) return fail(state_fd, err);
    // Reads and writes of /dev/tty0 go nowhere; the numbered consoles are terminals.
    int pts = -1;
    int fd = num ? console_terminal(vc, flags, &pts) : sys_open("/dev/null", flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK));
    if (fd < 0) {
        err = errno;
        count_open(state_fd, vc, -1);
        return fail(state_fd, err);
    }
    if (pts >= 0 && read_state(state_fd, &con)) {
        con.vt[vc].pts = pts;
        write_state(state_fd, con);
    }
    fd = bind(fd, KindTty, vc, state_fd);
    if (int sig = fd >= 0 ? fault_signal(con.faults, CallTtyOpen) : 0) raise(sig);
    return fd;
}

// /run/kvid, where kvid programs record the state they found, is the
// directory's run-kvid: each device directory is a machine of its own.
bool run_path(const char *dir, const char *path, char *out, size_t size) {
    constexpr char kRun[] = "/run/kvid";
    const size_t n = sizeof kRun - 1;
    if (!dir || !path || strncmp(path, kRun, n) || (path[n] && path[n] != '/')) return false;
    int len = snprintf(out, size, "%s/run-kvid%s", dir, path + n);
    return len > 0 && static_cast<size_t>(len) < size;
}

// -1 when path is not a device of the directory (the system's call is made), else the result.
bool virtual_open(const char *path, int flags, int *result) {
    const char *dir = device_dir();
    if (!dir) return false;
    char run[4096];
    if (run_path(dir, path, run, sizeof run)) {
        *result = sys_open(run, flags, 0600);
        return true;
    }
    int num = 0, form = 0;
    if (drm_path(path, &num)) {
        *result = drm_open(dir, num, flags);
        int saved = errno;
        log_open(dir, path, *result < 0 ? saved : 0);
        errno = saved;
        return true;
    }
    char node[4096];
    if (dri_node_path(dir, path, node, sizeof node)) {
        *result = sys_open(node, flags & ~(O_CREAT | O_TRUNC | O_TMPFILE));
        return true;
    }
    Kind kind = parse_path(path, &num, &form);
    if (kind == KindNone) return false;
    *result = kind == KindFb ? open_fb(dir, num, form, flags) : open_tty(dir, num, flags);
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
        case FBIOGET_CON2FBMAP: {
            // Every console is on framebuffer 0, as fbcon maps them by default.
            fb_con2fbmap *map = static_cast<fb_con2fbmap *>(arg);
            if (!map) {
                errno = EFAULT;
                return -1;
            }
            if (map->console < 1 || map->console > static_cast<uint32_t>(kConsoles)) {
                errno = EINVAL;
                return -1;
            }
            map->framebuffer = 0;
            return 0;
        }
        case FBIOBLANK: errno = EINVAL; return -1;  // the driver has no blanking
        default: errno = ENOTTY; return -1;
    }
    int ret = -take_fault(dev.faults, call);
    if (!ret && !arg) ret = -EFAULT;
    if (!ret) {
        switch (call) {
            case CallGetVar: memcpy(arg, &dev.var, sizeof dev.var); break;
            case CallGetFix: {
                fb_fix_screeninfo fix = to_kernel(dev.fix);
                memcpy(arg, &fix, sizeof fix);
                break;
            }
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

// Waits until console n is in the foreground (VT_WAITACTIVE): -EINTR when a
// signal comes first, as in the kernel.
int wait_active(int state_fd, int n) {
    for (;;) {
        ConsoleState con;
        if (!read_state(state_fd, &con)) return -ENODEV;
        if (con.active == n) return 0;
        struct timespec t = {0, 5 * 1000 * 1000};
        if (nanosleep(&t, nullptr) != 0 && errno == EINTR) return -EINTR;
    }
}

// The console calls of the kernel's vt layer (vt_ioctl.c). The caller is
// taken to own the console (or to hold CAP_SYS_TTY_CONFIG): no EPERM. Other
// requests (termios) go to the console's terminal.
int tty_ioctl(const Entry &e, int fd, unsigned long request, void *arg, ioctl_fn real) {
    switch (request) {
        case KDGETMODE: case KDSETMODE: case KDGKBMODE: case KDSKBMODE: case VT_GETSTATE: case VT_OPENQRY:
        case VT_GETMODE: case VT_SETMODE: case VT_ACTIVATE: case VT_WAITACTIVE: case VT_RELDISP: break;
        default: return real(fd, request, arg);
    }
    ConsoleState con;
    if (!read_state(e.state_fd, &con)) {
        errno = ENODEV;
        return -1;
    }
    int ret = 0;
    const bool kd = request == KDGETMODE || request == KDSETMODE;
    const Call call = request == KDGETMODE ? CallKdGetMode : CallKdSetMode;
    if (kd) ret = -take_fault(con.faults, call);
    const unsigned long value = reinterpret_cast<unsigned long>(arg);
    const bool pointer = request == KDGETMODE || request == KDGKBMODE || request == VT_GETSTATE ||
                         request == VT_OPENQRY || request == VT_GETMODE || request == VT_SETMODE;
    if (!ret && pointer && !arg) ret = -EFAULT;
    Vt &vt = con.vt[e.num];
    VtSignal signal = {0, 0};
    int wait_for = 0;
    if (!ret) {
        switch (request) {
            case KDGETMODE: *static_cast<int *>(arg) = vt.mode; break;
            case KDSETMODE: {
                int from = vt.mode;
                ret = kd_set_mode(con, e.num, value);
                if (!ret) shot_on_console(from, vt.mode);
                break;
            }
            case KDGKBMODE: *static_cast<int *>(arg) = vt.kbmode; break;
            case KDSKBMODE: ret = kd_set_kbmode(con, e.num, value); break;
            case VT_GETSTATE: {
                // Bit N: console N is open; /dev/tty0 (bit 0) always is. Only 16 fit.
                vt_stat *st = static_cast<vt_stat *>(arg);
                st->v_active = static_cast<unsigned short>(con.active);
                unsigned short state = 1;
                for (int i = 1; i < 16; ++i)
                    if (con.vt[i].opens > 0) state = static_cast<unsigned short>(state | (1u << i));
                st->v_state = state;
                break;
            }
            case VT_OPENQRY: {
                int i = 1;
                while (i <= kConsoles && con.vt[i].opens > 0) ++i;
                *static_cast<int *>(arg) = i <= kConsoles ? i : -1;
                break;
            }
            case VT_GETMODE: memcpy(arg, &vt.vtmode, sizeof vt.vtmode); break;
            case VT_SETMODE: {
                vt_mode mode;
                memcpy(&mode, arg, sizeof mode);
                ret = set_vt_mode(con, e.num, mode, static_cast<int32_t>(getpid()));
                break;
            }
            case VT_ACTIVATE:
                if (value == 0 || value > static_cast<unsigned long>(kConsoles))
                    ret = -ENXIO;
                else
                    signal = change_console(con, static_cast<int>(value));
                break;
            case VT_WAITACTIVE:
                if (value == 0 || value > static_cast<unsigned long>(kConsoles))
                    ret = -ENXIO;
                else
                    wait_for = static_cast<int>(value);
                break;
            case VT_RELDISP: ret = release_display(con, e.num, value, &signal); break;
            default: break;
        }
    }
    write_state(e.state_fd, con);
    if (int sig = kd ? fault_signal(con.faults, call) : 0) raise(sig);
    if (signal.pid && signal.sig) kill(signal.pid, signal.sig);
    if (!ret && wait_for) ret = wait_active(e.state_fd, wait_for);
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

namespace {

// Forgets fd; the last descriptor of an open console closes it.
void unbind(int fd) {
    if (fd < 0 || fd >= kMaxFd || g_entries[fd].kind == KindNone) return;
    Entry &e = g_entries[fd];
    // Descriptors taken over from before exec were counted by their opener.
    if (e.origin >= 0 && --g_refs[e.origin] <= 0 && e.kind == KindTty) count_open(e.state_fd, e.num, -1);
    sys_close(e.state_fd);
    e = Entry{KindNone, 0, -1, 0};
}

// newfd now shares the open file of oldfd.
int bind_copy(int oldfd, int newfd) {
    if (newfd < 0 || oldfd < 0 || oldfd >= kMaxFd || g_entries[oldfd].kind == KindNone) return newfd;
    if (newfd >= kMaxFd) {
        sys_close(newfd);
        errno = EMFILE;
        return -1;
    }
    Entry copy = g_entries[oldfd];
    copy.state_fd = sys_fcntl(copy.state_fd, F_DUPFD_CLOEXEC, kOwnFds);
    g_entries[newfd] = copy;
    if (copy.origin >= 0) ++g_refs[copy.origin];
    return newfd;
}

// At start: descriptors this program got from before exec (a shell that
// opened a console or the device, then ran it) are the devices again. A
// console's descriptor is the pseudo-terminal recorded for it; the device's
// is its memory file.
__attribute__((constructor)) void adopt_inherited() {
    const char *dir = device_dir();
    if (!dir) return;
    char path[4096], link[4096], want[4096], real_dir[4096];
    if (!realpath(dir, real_dir)) return;
    dir = real_dir;
    ConsoleState con;
    int con_fd = console_file(path, sizeof path, dir) ? sys_open_own(path, O_RDWR) : -1;
    bool have_con = con_fd >= 0 && read_state(con_fd, &con);
    for (int fd = 0; fd < 256; ++fd) {
        if (sys_fcntl(fd, F_GETFD) < 0 || g_entries[fd].kind != KindNone) continue;
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(path, link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = 0;
        unsigned pts;
        char tail;
        if (have_con && sscanf(link, "/dev/pts/%u%c", &pts, &tail) == 1) {
            for (int vc = 1; vc <= kConsoles; ++vc)
                if (con.vt[vc].pts == static_cast<int>(pts)) {
                    g_entries[fd] = Entry{KindTty, vc, sys_fcntl(con_fd, F_DUPFD_CLOEXEC, kOwnFds), -1};
                    break;
                }
            continue;
        }
        for (int num = 0; num < 100; ++num) {
            if (!device_file(want, sizeof want, dir, num, ".mem") || strcmp(link, want)) continue;
            if (device_file(want, sizeof want, dir, num, "")) {
                int state_fd = sys_open_own(want, O_RDWR);
                if (state_fd >= 0) g_entries[fd] = Entry{KindFb, num, state_fd, -1};
            }
            break;
        }
    }
    if (con_fd >= 0) sys_close(con_fd);
}

}  // namespace

KVID_EXPORT int close(int fd) {
    drm_close(fd);
    unbind(fd);
    REAL(close_fn, close);
    return real_close(fd);
}

using dup_fn = int (*)(int);
using dup2_fn = int (*)(int, int);
using dup3_fn = int (*)(int, int, int);
using fcntl_fn = int (*)(int, int, ...);

KVID_EXPORT int dup(int fd) {
    REAL(dup_fn, dup);
    return bind_copy(fd, real_dup(fd));
}

KVID_EXPORT int dup2(int fd, int newfd) {
    REAL(dup2_fn, dup2);
    if (fd == newfd) return real_dup2(fd, newfd);
    int got = real_dup2(fd, newfd);
    if (got >= 0) {
        unbind(got);
        got = bind_copy(fd, got);
    }
    return got;
}

KVID_EXPORT int dup3(int fd, int newfd, int flags) {
    REAL(dup3_fn, dup3);
    int got = real_dup3(fd, newfd, flags);
    if (got >= 0) {
        unbind(got);
        got = bind_copy(fd, got);
    }
    return got;
}

namespace {

int fcntl_with(fcntl_fn real, int fd, int cmd, void *arg) {
    int got = real(fd, cmd, arg);
    if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && got >= 0) got = bind_copy(fd, got);
    return got;
}

}  // namespace

// The third argument is an int or a pointer; passed on as a pointer-sized word.
KVID_EXPORT int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL(fcntl_fn, fcntl);
    return fcntl_with(real_fcntl, fd, cmd, arg);
}

KVID_EXPORT int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL(fcntl_fn, fcntl64);
    return fcntl_with(real_fcntl64, fd, cmd, arg);
}

namespace {

// access() and chown() of a device path: it exists when the directory has it.
bool virtual_path(const char *path, bool *exists) {
    const char *dir = device_dir();
    int num = 0, form = 0;
    if (!dir) return false;
    char node[4096];
    if (drm_path(path, &num)) {
        *exists = drm_device_exists(dir, num);
        return true;
    }
    if (dri_node_path(dir, path, node, sizeof node)) {
        *exists = sys_exists(node);
        return true;
    }
    Kind kind = parse_path(path, &num, &form);
    if (kind == KindNone) return false;
    char file[4096];
    bool named = kind == KindFb ? device_file(file, sizeof file, dir, num, "") : console_file(file, sizeof file, dir);
    *exists = named && sys_exists(file);
    return true;
}

}  // namespace

using mkdir_fn = int (*)(const char *, mode_t);

KVID_EXPORT int mkdir(const char *path, mode_t mode) {
    char run[4096];
    REAL(mkdir_fn, mkdir);
    return real_mkdir(run_path(device_dir(), path, run, sizeof run) ? run : path, mode);
}

using access_fn = int (*)(const char *, int);
using faccessat_fn = int (*)(int, const char *, int, int);
using chown_fn = int (*)(const char *, uid_t, gid_t);

KVID_EXPORT int access(const char *path, int mode) {
    bool exists;
    if (virtual_path(path, &exists)) {
        if (exists) return 0;
        errno = ENOENT;
        return -1;
    }
    REAL(access_fn, access);
    return real_access(path, mode);
}

KVID_EXPORT int faccessat(int dirfd, const char *path, int mode, int flags) {
    bool exists;
    if (absolute(path) && virtual_path(path, &exists)) {
        if (exists) return 0;
        errno = ENOENT;
        return -1;
    }
    REAL(faccessat_fn, faccessat);
    return real_faccessat(dirfd, path, mode, flags);
}

KVID_EXPORT int chown(const char *path, uid_t owner, gid_t group) {
    bool exists;
    if (virtual_path(path, &exists)) {
        if (exists) return 0;
        errno = ENOENT;
        return -1;
    }
    REAL(chown_fn, chown);
    return real_chown(path, owner, group);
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

// A console's name and its device numbers (major 4, minor N), and the
// framebuffer's (major 29, minor N), as programs that check what their
// terminal or device is see them on a real system.
namespace {

template <typename Stat>
void as_device(Stat *st, Kind kind, int num) {
    st->st_mode = (st->st_mode & 07777) | S_IFCHR;
    st->st_rdev = kind == KindTty ? makedev(4, num) : makedev(29, num);
    st->st_size = 0;
}

// A KMS device node /dev/dri/cardN: major 226, open to all as udev makes it.
template <typename Stat>
void as_drm_device(Stat *st, int num) {
    st->st_mode = S_IFCHR | 0666;
    st->st_rdev = makedev(kDrmMajor, num);
    st->st_size = 0;
}

// -2: not a device path; else the result of stat() on it, made by
// real_stat on the state file.
template <typename Stat, typename RealStat>
int virtual_stat(const char *path, Stat *st, RealStat real_stat) {
    const char *dir = device_dir();
    int num = 0, form = 0;
    if (!dir || !st) return -2;
    char file[4096];
    if (drm_path(path, &num)) {
        int n = snprintf(file, sizeof file, "%s/card%d", dir, num);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof file || !drm_device_exists(dir, num) || real_stat(file, st)) {
            errno = ENOENT;
            return -1;
        }
        as_drm_device(st, num);
        return 0;
    }
    if (dri_node_path(dir, path, file, sizeof file)) return real_stat(file, st);
    Kind kind = parse_path(path, &num, &form);
    bool exists;
    if (kind == KindNone || !virtual_path(path, &exists)) return -2;
    if (!exists || !(kind == KindFb ? device_file(file, sizeof file, dir, num, "") : console_file(file, sizeof file, dir)) ||
        real_stat(file, st) != 0) {
        errno = ENOENT;
        return -1;
    }
    as_device(st, kind, num);
    return 0;
}

}  // namespace

using stat_fn = int (*)(const char *, struct stat *);
using fstat_fn = int (*)(int, struct stat *);
using stat64_fn = int (*)(const char *, struct stat64 *);
using fstat64_fn = int (*)(int, struct stat64 *);
using xstat_fn = int (*)(int, const char *, struct stat *);
using fxstat_fn = int (*)(int, int, struct stat *);
using ttyname_r_fn = int (*)(int, char *, size_t);

KVID_EXPORT int stat(const char *path, struct stat *st) {
    REAL(stat_fn, stat);
    int ret = virtual_stat(path, st, real_stat);
    return ret != -2 ? ret : real_stat(path, st);
}

KVID_EXPORT int stat64(const char *path, struct stat64 *st) {
    REAL(stat64_fn, stat64);
    int ret = virtual_stat(path, st, real_stat64);
    return ret != -2 ? ret : real_stat64(path, st);
}

KVID_EXPORT int __xstat(int ver, const char *path, struct stat *st) {
    REAL(xstat_fn, __xstat);
    int ret = virtual_stat(path, st, [ver](const char *file, struct stat *s) { return real___xstat(ver, file, s); });
    return ret != -2 ? ret : real___xstat(ver, path, st);
}

using lstat_fn = int (*)(const char *, struct stat *);
using lstat64_fn = int (*)(const char *, struct stat64 *);

KVID_EXPORT int lstat(const char *path, struct stat *st) {
    REAL(lstat_fn, lstat);
    int ret = virtual_stat(path, st, real_lstat);
    return ret != -2 ? ret : real_lstat(path, st);
}

KVID_EXPORT int lstat64(const char *path, struct stat64 *st) {
    REAL(lstat64_fn, lstat64);
    int ret = virtual_stat(path, st, real_lstat64);
    return ret != -2 ? ret : real_lstat64(path, st);
}

KVID_EXPORT int fstat64(int fd, struct stat64 *st) {
    REAL(fstat64_fn, fstat64);
    int ret = real_fstat64(fd, st);
    const Entry *e = entry(fd);
    if (!ret && e) as_device(st, static_cast<Kind>(e->kind), e->num);
    if (!ret && drm_fd(fd)) as_drm_device(st, drm_num(fd));
    return ret;
}

KVID_EXPORT int fstat(int fd, struct stat *st) {
    REAL(fstat_fn, fstat);
    int ret = real_fstat(fd, st);
    const Entry *e = entry(fd);
    if (!ret && e) as_device(st, static_cast<Kind>(e->kind), e->num);
    if (!ret && drm_fd(fd)) as_drm_device(st, drm_num(fd));
    return ret;
}

KVID_EXPORT int __fxstat(int ver, int fd, struct stat *st) {
    REAL(fxstat_fn, __fxstat);
    int ret = real___fxstat(ver, fd, st);
    const Entry *e = entry(fd);
    if (!ret && e) as_device(st, static_cast<Kind>(e->kind), e->num);
    if (!ret && drm_fd(fd)) as_drm_device(st, drm_num(fd));
    return ret;
}

KVID_EXPORT int ttyname_r(int fd, char *buf, size_t size) {
    const Entry *e = entry(fd);
    if (e && e->kind == KindTty) {
        int n = snprintf(buf, size, "/dev/tty%d", e->num);
        return n > 0 && static_cast<size_t>(n) < size ? 0 : ERANGE;
    }
    REAL(ttyname_r_fn, ttyname_r);
    return real_ttyname_r(fd, buf, size);
}

KVID_EXPORT char *ttyname(int fd) {
    static char name[64];
    int err = ttyname_r(fd, name, sizeof name);
    if (err) {
        errno = err;
        return nullptr;
    }
    return name;
}

// The KMS device's /dev/dri and sysfs files, reached by the calls libdrm
// makes to enumerate devices.
namespace {

const char *dri_node(const char *path, char *node, size_t size) {
    return dri_node_path(device_dir(), path, node, size) ? node : nullptr;
}

}  // namespace

using opendir_fn = DIR *(*)(const char *);
using fopen_fn = FILE *(*)(const char *, const char *);
using readlink_fn = ssize_t (*)(const char *, char *, size_t);
using realpath_fn = char *(*)(const char *, char *);

KVID_EXPORT DIR *opendir(const char *path) {
    REAL(opendir_fn, opendir);
    char node[4096];
    const char *mapped = dri_node(path, node, sizeof node);
    return real_opendir(mapped ? mapped : path);
}

KVID_EXPORT FILE *fopen(const char *path, const char *mode) {
    REAL(fopen_fn, fopen);
    char node[4096];
    const char *mapped = dri_node(path, node, sizeof node);
    return real_fopen(mapped ? mapped : path, mode);
}

KVID_EXPORT FILE *fopen64(const char *path, const char *mode) {
    REAL(fopen_fn, fopen64);
    char node[4096];
    const char *mapped = dri_node(path, node, sizeof node);
    return real_fopen64(mapped ? mapped : path, mode);
}

KVID_EXPORT ssize_t readlink(const char *path, char *buf, size_t size) __THROW {
    REAL(readlink_fn, readlink);
    char node[4096];
    const char *mapped = dri_node(path, node, sizeof node);
    return real_readlink(mapped ? mapped : path, buf, size);
}

KVID_EXPORT char *realpath(const char *path, char *resolved) __THROW {
    REAL(realpath_fn, realpath);
    char node[4096];
    const char *mapped = dri_node(path, node, sizeof node);
    return real_realpath(mapped ? mapped : path, resolved);
}
