// The virtual KMS device's transport: what a program's calls on a
// /dev/dri/cardN descriptor reach. Each call locks the device's state file,
// runs the model (vfb_kms.h) through the ioctl table, and stores the state.
//
// The descriptor a program gets is the read end of a pipe: poll and read
// work on it as on a DRM file, and the events are written into the pipe by
// this process when they are due (read and poll are interposed for that).

// Both the plain and the 64-bit-offset names are defined here.
#undef _FILE_OFFSET_BITS

#include "vfb_drm.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "vfb_dri_nodes.h"
#include "vfb_kms.h"
#include "vfb_sys.h"

// C linkage and default visibility let the dynamic linker bind a program's calls to these
// definitions by their plain names.
#define KVID_EXPORT extern "C" __attribute__((visibility("default")))

namespace kvid_vfb {

using namespace kms;

namespace {

// This process's DRM descriptors.
struct Local {
    // Storing the descriptor plus one lets the zero-initialised table start out with all slots
    // free: descriptor 5 is kept as 6.
    int fd1;  // the descriptor + 1; 0: a free slot
    int num;
    uint32_t file;
    // state_fd may be -1 when its open failed. event_wr is the write end of the pipe whose read
    // end is the program's descriptor; both are closed by drm_close.
    int state_fd, event_wr;
    pid_t opener;  // a forked child's copy shares the opener's file, and its close leaves it
    char dir[PATH_MAX];
};
constexpr int kMaxLocal = 16;
Local g_local[kMaxLocal];

// Negative descriptors are turned away first, because -1 + 1 is 0 and would match a free slot.
Local *local(int fd) {
    if (fd < 0) return nullptr;
    for (Local &l : g_local)
        if (l.fd1 == fd + 1) return &l;
    return nullptr;
}

// The slot is not claimed here; it counts as taken once drm_open stores fd1.
Local *free_local() {
    for (Local &l : g_local)
        if (!l.fd1) return &l;
    return nullptr;
}

bool read_state(int fd, State *s) {
    return read_state_file(fd, nullptr, s, kDrmMagic, sizeof *s);
}
void write_state(int fd, const State &s) {
    ssize_t ignored = pwrite(fd, &s, sizeof s, 0);
    (void)ignored;
}


// The state of device num, locked for a read-modify-write.
class Locked {
 public:
    // The lock is taken before the read, so no other holder can change the state between this read
    // and the write in the destructor. Files of dead processes are reaped and a due flip is
    // completed before the caller sees the state. On failure ok() stays false and s must not be
    // used.
    Locked(const char *dir, int num) {
        char path[PATH_MAX];
        if (!state_file(path, sizeof path, dir, num)) return;
        fd_ = sys_open(path, O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return;
        // flock belongs to the open file description, and each Locked opens its own. A second
        // Locked on the same device while one is alive would therefore block on the first, even in
        // one thread; keep the scopes short and do not nest them.
        flock(fd_, LOCK_EX);
        ok_ = read_state(fd_, &s);
        if (ok_) {
            reap_dead_files(s, dir, num);
            complete_due_flip(s, now_ns());
        }
    }
    // The state is written back even when the caller only looked at it, since the constructor may
    // have changed it. The write must come before the close, which gives up the lock. A state that
    // failed to read is not written, so a file of another layout is left as it was.
    ~Locked() {
        if (fd_ < 0) return;
        if (ok_) write_state(fd_, s);
        sys_close(fd_);
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    bool ok() const { return ok_; }
    State s;

 private:
    int fd_ = -1;
    bool ok_ = false;
};

// False when the path does not fit, in which case callers skip the file.
bool last_picture_file(char *path, size_t size, const char *dir, int num) {
    int n = snprintf(path, size, "%s/card%d.last", dir, num);
    return n > 0 && static_cast<size_t>(n) < size;
}

// kvid-vfb --screenshot: the picture of a file that goes while the CRTC
// shows one of its framebuffers (the kernel then puts the console back),
// kept as the program's last picture: width, height, 0xRRGGBB pixels.
// fb_id 0: any framebuffer of the file.
void keep_last_picture(State &s, const char *dir, int num, uint32_t file, uint32_t fb_id) {
    const char *shot = getenv("KVID_VFB_SHOT");
    // Only the first CRTC is considered, and only while it has a valid mode and its framebuffer
    // can still be found.
    Framebuffer *fb = s.crtcs[0].mode_valid ? framebuffer(s, s.crtcs[0].fb) : nullptr;
    if (!shot || !*shot || !fb || fb->file != file || (fb_id && fb->id != fb_id)) return;
    DrmPicture p;
    char path[PATH_MAX];
    if (!scanout(s, dir, num, 0, &p)) return;
    int fd = last_picture_file(path, sizeof path, dir, num)
                 ? sys_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                 : -1;
    if (fd >= 0) {
        // The file is an 8-byte header followed by 4 bytes per pixel: 640 by 480 gives 8 + 1228800
        // bytes. drm_last_picture reads the same layout, so the two must change together.
        uint32_t size[2] = {p.width, p.height};
        size_t bytes = size_t{p.width} * p.height * 4;
        bool ok = pwrite(fd, size, sizeof size, 0) == static_cast<ssize_t>(sizeof size) &&
                  pwrite(fd, p.pixels, bytes, sizeof size) == static_cast<ssize_t>(bytes);
        sys_close(fd);
        // A partly written picture is removed rather than left for a reader.
        if (!ok) unlink(path);
    }
    free(p.pixels);
}

// Writes the file's due flip event into its pipe.
void deliver(Local &l, State &s) {
    // Nothing is written when the file is gone from the state or has no event ready. The caller
    // holds the state lock, since event_ready is cleared below.
    File *f = file_of(s, l.file);
    if (!f || !f->event_ready) return;
    drm_event_vblank e{};
    e.base.type = DRM_EVENT_FLIP_COMPLETE;
    e.base.length = sizeof e;
    e.user_data = f->event_data;
    // Nanoseconds are split into the seconds and microseconds of the DRM event: 2500000123 ns
    // becomes 2 s and 500000 us, the rest being cut off.
    e.tv_sec = static_cast<uint32_t>(f->event_ns / 1000000000u);
    e.tv_usec = static_cast<uint32_t>(f->event_ns % 1000000000u / 1000u);
    e.sequence = f->event_seq;
    e.crtc_id = f->event_crtc;
    ssize_t ignored = write(l.event_wr, &e, sizeof e);
    (void)ignored;
    f->event_ready = 0;
}

// Events due for this descriptor go into its pipe; returns the time of a
// flip of its file still waiting for its vblank (0: none).
uint64_t pump(Local &l) {
    // Taking the lock runs complete_due_flip first, so a flip whose vblank has passed can be
    // delivered in this same call.
    Locked st(l.dir, l.num);
    if (!st.ok()) return 0;
    deliver(l, st.s);
    // The earliest waiting flip over the CRTCs is kept, because one file may have flips pending on
    // more than one. Flips of other files are left out, as their events go to another pipe.
    uint64_t due = 0;
    for (const Crtc &c : st.s.crtcs)
        if (c.flip_fb && c.flip_file == l.file && (!due || c.flip_ns < due)) due = c.flip_ns;
    return due;
}

// RMFB of the framebuffer shown turns the CRTC off: the picture is kept first.
int rmfb_keeping_picture(Caller &call, void *arg) {
    // RMFB's argument points at the bare framebuffer id. It is not null here, because drm_ioctl
    // answers a null argument with EFAULT before any handler runs.
    keep_last_picture(call.s, call.dir, call.num, call.file, *static_cast<uint32_t *>(arg));
    return drm_mode_rmfb_ioctl(call, arg);
}

// The ioctls the device answers: one row each, with the master rights the
// kernel's drm_ioctls table asks (DRM_MASTER) checked before the handler.
struct IoctlDesc {
    // Compared as a whole, so the direction and structure size encoded in the request must match
    // too.
    unsigned long request;
    int (*handler)(Caller &, void *);
    bool needs_master;
};

constexpr IoctlDesc kIoctls[] = {
    {DRM_IOCTL_VERSION, drm_version, false},
    {DRM_IOCTL_GET_UNIQUE, drm_getunique, false},
    {DRM_IOCTL_SET_VERSION, drm_setversion, true},
    {DRM_IOCTL_GET_CAP, drm_getcap, false},
    {DRM_IOCTL_SET_CLIENT_CAP, drm_setclientcap, false},
    {DRM_IOCTL_SET_MASTER, drm_setmaster_ioctl, false},
    {DRM_IOCTL_DROP_MASTER, drm_dropmaster_ioctl, false},
    {DRM_IOCTL_MODE_GETRESOURCES, drm_mode_getresources, false},
    {DRM_IOCTL_MODE_GETCONNECTOR, drm_mode_getconnector, false},
    {DRM_IOCTL_MODE_GETENCODER, drm_mode_getencoder, false},
    {DRM_IOCTL_MODE_GETCRTC, drm_mode_getcrtc, false},
    {DRM_IOCTL_MODE_SETCRTC, drm_mode_setcrtc, true},
    {DRM_IOCTL_MODE_GETGAMMA, drm_mode_gamma_get_ioctl, false},
    {DRM_IOCTL_MODE_SETGAMMA, drm_mode_gamma_set_ioctl, true},
    {DRM_IOCTL_MODE_GETPLANERESOURCES, drm_mode_getplane_res, false},
    {DRM_IOCTL_MODE_GETPLANE, drm_mode_getplane, false},
    {DRM_IOCTL_MODE_CREATE_DUMB, drm_mode_create_dumb_ioctl, false},
    {DRM_IOCTL_MODE_MAP_DUMB, drm_mode_mmap_dumb_ioctl, false},
    {DRM_IOCTL_MODE_GETFB, drm_mode_getfb, false},
    {DRM_IOCTL_GEM_CLOSE, drm_mode_destroy_dumb_ioctl, false},
    {DRM_IOCTL_MODE_DESTROY_DUMB, drm_mode_destroy_dumb_ioctl, false},
    {DRM_IOCTL_MODE_ADDFB, drm_mode_addfb_ioctl, false},
    {DRM_IOCTL_MODE_ADDFB2, drm_mode_addfb2_ioctl, false},
    {DRM_IOCTL_MODE_GETFB2, drm_mode_getfb2_ioctl, false},
    {DRM_IOCTL_MODE_RMFB, rmfb_keeping_picture, false},
    {DRM_IOCTL_MODE_PAGE_FLIP, drm_mode_page_flip_ioctl, true},
    {DRM_IOCTL_MODE_DIRTYFB, drm_mode_dirtyfb_ioctl, true},
    {DRM_IOCTL_MODE_OBJ_GETPROPERTIES, drm_mode_obj_get_properties_ioctl, false},
    {DRM_IOCTL_MODE_GETPROPERTY, drm_mode_getproperty_ioctl, false},
    {DRM_IOCTL_MODE_OBJ_SETPROPERTY, drm_mode_obj_set_property_ioctl, true},
};

// drm_ioctl: the row of the request, its rights, its handler.
int do_ioctl(Local &l, State &s, unsigned long request, void *arg) {
    // The descriptor can outlive its file in the state, for instance when the device was created
    // anew; its ioctls then get ENODEV.
    File *me = file_of(s, l.file);
    if (!me) return -ENODEV;
    // The result is 0 or a negative errno, which drm_ioctl turns into -1 and errno. Missing master
    // rights are reported before the handler looks at the argument, and a request without a row
    // gives EINVAL.
    for (const IoctlDesc &d : kIoctls) {
        if (d.request != request) continue;
        Caller call{s, l.dir, l.num, l.file, *me, s.master == l.file};
        if (d.needs_master && !call.master) return -EACCES;
        return d.handler(call, arg);
    }
    return -EINVAL;
}

using read_fn = ssize_t (*)(int, void *, size_t);
using read_chk_fn = ssize_t (*)(int, void *, size_t, size_t);
using poll_fn = int (*)(pollfd *, nfds_t, int);
using mmap_fn = void *(*)(void *, size_t, int, int, int, off_t);
using ioctl_fn = int (*)(int, unsigned long, ...);

// Callers keep the result in a constant-initialised static: a guarded one
// would pull the C++ runtime's own operator delete into the preload library.
template <typename F>
F next_fn(const char *name) {
    // RTLD_NEXT searches the libraries after this one, so the wrappers reach the real function
    // instead of calling themselves.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// A signal can end nanosleep early, so the time left is worked out again until the moment has
// passed. With 1500000000 ns to go the request is 1 s and 500000000 ns.
void sleep_until(uint64_t when) {
    for (uint64_t now = now_ns(); now < when; now = now_ns()) {
        timespec t{static_cast<time_t>((when - now) / 1000000000u), static_cast<long>((when - now) % 1000000000u)};
        nanosleep(&t, nullptr);
    }
}

// Before a read of a DRM descriptor: the events due go into the pipe; a
// blocking read with nothing queued but a flip on its way waits for its vblank.
void before_read(int fd) {
    Local *l = local(fd);
    if (!l) return;
    uint64_t due = pump(*l);
    static ioctl_fn real_ioctl = nullptr;
    // FIONREAD on the pipe has to reach the real ioctl, so it is looked up past this library.
    if (!real_ioctl) real_ioctl = next_fn<ioctl_fn>("ioctl");
    int queued = 0;
    // An event already queued satisfies the read at once, so there is no wait. A non-blocking
    // descriptor is not held up either: the real read reports the empty pipe itself. With no flip
    // pending, the real read does the blocking.
    if (real_ioctl(fd, FIONREAD, &queued) == 0 && queued == 0 && due && !(fcntl(fd, F_GETFL) & O_NONBLOCK)) {
        sleep_until(due);
        // The flip has come due during the sleep; this second pass puts its event into the pipe
        // for the real read to find.
        pump(*l);
    }
}

}  // namespace

// A vblank period of 16667 us is about 60 per second. A caller that changes console_bpp must keep
// the matching format in formats, or create_drm_device refuses the configuration.
DrmConfig drm_default_config() {
    DrmConfig c{};
    c.width = 640;
    c.height = 480;
    c.formats = DrmXrgb8888 | DrmRgb565 | DrmC8;
    c.gamma_size = 256;
    c.dirty = 0;
    c.pitch_align = 0;
    c.vblank_us = 16667;
    c.console = 1;
    c.console_bpp = 32;
    c.outputs = 1;
    c.connector_type = DRM_MODE_CONNECTOR_VIRTUAL;
    return c;
}

// Accepts card0 to card99 with nothing after the digits: /dev/dri/card7 gives 7, while card,
// card100 and card1x give false. The output number is written only on success.
bool drm_path(const char *path, int *num) {
    if (!path || strncmp(path, "/dev/dri/card", 13)) return false;
    const char *p = path + 13;
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Checked at each digit, so a long run of digits cannot overflow the value.
        if (v > 99) return false;
    }
    if (*p) return false;
    *num = static_cast<int>(v);
    return true;
}

// Reads the state without Locked, so asking does not reap files, complete flips or write anything
// back.
bool drm_device_exists(const char *dir, int num) {
    char path[PATH_MAX];
    State s;
    if (!state_file(path, sizeof path, dir, num)) return false;
    int fd = sys_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = read_state(fd, &s);
    sys_close(fd);
    return ok;
}

void remove_drm_device(const char *dir, int num) {
    char path[PATH_MAX];
    // The state is not consulted for the ids in use; the whole range is tried, so files are
    // removed even when the state file is missing or unreadable. Names that do not exist just make
    // unlink fail.
    for (uint32_t id = 1; id < 4096; ++id) {
        if (object_file(path, sizeof path, dir, num, id)) unlink(path);
        if (object_file(path, sizeof path, dir, num, id, ".host")) unlink(path);
    }
    if (state_file(path, sizeof path, dir, num)) unlink(path);
    drm_forget_last_picture(dir, num);
    remove_dri_nodes(dir, num);
}

int create_drm_device(const char *dir, int num, const DrmConfig &cfg) {
    // The second size is checked only with two outputs; otherwise its fields are not looked at.
    if (cfg.outputs == 2 && (!cfg.second_width || !cfg.second_height || cfg.second_width > kMaxSize ||
                             cfg.second_height > kMaxSize))
        return -EINVAL;
    // A console needs its own pixel format among those the device offers, because its framebuffer
    // is one of the device's framebuffers.
    if (!cfg.width || !cfg.height || cfg.width > kMaxSize || cfg.height > kMaxSize || cfg.gamma_size > 256 ||
        !cfg.formats || (cfg.console && !(format_bit(console_format(cfg.console_bpp)) & cfg.formats)))
        return -EINVAL;
    // Zero skips this check. Otherwise only rotation bits may be set, and the unrotated position
    // must be among them, as it is each CRTC's starting value.
    if (cfg.rotations && ((cfg.rotations & ~uint32_t{DRM_MODE_ROTATE_MASK}) || !(cfg.rotations & DRM_MODE_ROTATE_0)))
        return -EINVAL;
    // Done after the checks, so a refused configuration leaves an existing device as it was. What
    // an earlier device of this number left is cleared before the new files are made.
    remove_drm_device(dir, num);
    char record[32];
    snprintf(record, sizeof record, "card%d", num);
    forget_found_state(dir, record);
    // Zeroed memory is a valid empty state: an id of 0 marks a free entry in the file, object and
    // framebuffer tables.
    State *s = static_cast<State *>(calloc(1, sizeof(State)));
    if (!s) return -ENOMEM;
    s->header = state_header(kDrmMagic, sizeof(State));
    s->cfg = cfg;
    s->next_file = 1;
    s->next_object = 1;
    s->next_fb = kFirstFbId;
    s->epoch_ns = now_ns();
    for (Crtc &c : s->crtcs) {
        // The starting gamma is a straight ramp in the high byte of each 16-bit entry: index 128
        // gives 32768 and 255 gives 65280.
        for (uint32_t i = 0; i < 256; ++i) c.gamma[0][i] = c.gamma[1][i] = c.gamma[2][i] = static_cast<uint16_t>(i << 8);
        c.rotation = DRM_MODE_ROTATE_0;
    }
    int err = 0;
    if (cfg.console) {
        // The console's framebuffer, at the depth the fbdev emulation prefers.
        // One console for every output, as large as the largest of them.
        const uint32_t width = cfg.outputs == 2 && cfg.second_width > cfg.width ? cfg.second_width : cfg.width;
        const uint32_t height = cfg.outputs == 2 && cfg.second_height > cfg.height ? cfg.second_height : cfg.height;
        // The object is rounded up to whole pages so it can be mapped. At 800 by 600 and 16 bpp
        // the pitch is 1600 and the rows take 960000 bytes, which 4096-byte pages round up to
        // 962560.
        uint32_t cpp = cfg.console_bpp / 8, id = s->next_object++, pitch = width * cpp;
        uint64_t page = page_size(), size = (uint64_t{pitch} * height + page - 1) / page * page;
        s->objects[0] = Object{id, width, height, cfg.console_bpp, pitch, 1, size};
        s->fbs[0] = Framebuffer{s->next_fb++, 0, id, width, height, console_format(cfg.console_bpp), pitch, 0};
        s->console_fb = s->fbs[0].id;
        char path[PATH_MAX];
        int fd = object_file(path, sizeof path, dir, num, id) ? sys_open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size))) err = -EIO;
        for (uint32_t y = 0; !err && y < height; ++y) {
            // Sized for the widest picture at 4 bytes per pixel; the checks at the top keep both
            // output widths within kMaxSize, so a row fits.
            uint8_t row[kMaxSize * 4];
            for (uint32_t x = 0; x < width; ++x) {
                uint32_t v = console_pixel(x, y);
                if (cpp == 4) {
                    memcpy(row + x * 4, &v, 4);
                } else if (cpp == 2) {
                    // Takes the top 5, 6 and 5 bits of red, green and blue: 0xff8040 becomes
                    // 0xf800 | 0x0400 | 0x0008, which is 0xfc08.
                    uint16_t p = static_cast<uint16_t>((v >> 8 & 0xf800) | (v >> 5 & 0x07e0) | (v >> 3 & 0x1f));
                    memcpy(row + x * 2, &p, 2);
                } else {
                    row[x] = static_cast<uint8_t>(v >> 8);  // the green level: an index into the grey ramp
                }
            }
            if (pwrite(fd, row, pitch, static_cast<off_t>(uint64_t{y} * pitch)) != static_cast<ssize_t>(pitch)) err = -EIO;
        }
        if (fd >= 0) sys_close(fd);
        // Runs before the state is written below, so what it changes in the state is stored with
        // it.
        if (!err) show_console(*s, dir, num);
    }
    char path[PATH_MAX];
    // The state file comes after the console's pixels, so a failed console leaves no state file
    // and the device does not exist for drm_device_exists.
    int fd = !err && state_file(path, sizeof path, dir, num) ? sys_open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    if (!err && fd < 0) err = -errno;
    if (!err) write_state(fd, *s);
    if (fd >= 0) sys_close(fd);
    free(s);
    if (!err) err = make_dri_nodes(dir, num);
    return err;
}

// Goes through Locked, so the numbers are from one consistent moment, after dead files were reaped
// and a due flip completed. False leaves the report untouched.
bool drm_report(const char *dir, int num, DrmReport *r) {
    Locked st(dir, num);
    if (!st.ok()) return false;
    const State &s = st.s;
    *r = DrmReport{};
    r->crtc_fb = s.crtcs[0].fb;
    // Stays 0 on a device with one output.
    r->second_crtc_fb = outputs(s.cfg) > 1 ? s.crtcs[1].fb : 0;
    r->console_fb = s.console_fb;
    r->mode_valid = s.crtcs[0].mode_valid;
    r->master = s.master;
    // A used entry has a nonzero id, and the comparison adds 1 for each.
    for (const File &f : s.files) r->open_files += f.id != 0;
    for (const Object &o : s.objects) r->objects += o.id != 0;
    for (const Framebuffer &f : s.fbs) r->framebuffers += f.id != 0;
    r->dirty_calls = s.dirty_calls;
    r->dirty_x1 = s.dirty_x1, r->dirty_y1 = s.dirty_y1, r->dirty_x2 = s.dirty_x2, r->dirty_y2 = s.dirty_y2;
    r->flips = s.flips;
    r->last_fb = s.last_fb;
    r->last_clips = s.last_clips;
    r->last_x1 = s.last_clip.x1, r->last_y1 = s.last_clip.y1, r->last_x2 = s.last_clip.x2, r->last_y2 = s.last_clip.y2;
    // The list is cut at kReportClips while last_clips above keeps the full count, so a reader
    // must bound its loop by both. Entries past the copied ones stay zero.
    for (uint32_t i = 0; i < s.last_clips && i < DrmReport::kReportClips; ++i)
        r->last_list[i] = {s.last_list[i].x1, s.last_list[i].y1, s.last_list[i].x2, s.last_list[i].y2};
    memcpy(r->gamma_red, s.crtcs[0].gamma[0], sizeof r->gamma_red);
    memcpy(r->gamma_green, s.crtcs[0].gamma[1], sizeof r->gamma_green);
    memcpy(r->gamma_blue, s.crtcs[0].gamma[2], sizeof r->gamma_blue);
    r->plane_rotation = s.crtcs[0].rotation;
    return true;
}

bool drm_scanout(const char *dir, int num, DrmPicture *picture) { return drm_scanout_output(dir, num, 0, picture); }

// On success the caller owns the pixels and releases them with free, as keep_last_picture does.
bool drm_scanout_output(const char *dir, int num, uint32_t output, DrmPicture *picture) {
    Locked st(dir, num);
    return st.ok() && scanout(st.s, dir, num, output, picture);
}

bool drm_last_picture(const char *dir, int num, DrmPicture *picture) {
    char path[PATH_MAX];
    int fd = last_picture_file(path, sizeof path, dir, num) ? sys_open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return false;
    uint32_t size[2];
    // The stored size is checked against zero and kMaxSize before it decides how much to allocate.
    bool ok = pread(fd, size, sizeof size, 0) == static_cast<ssize_t>(sizeof size) && size[0] && size[1] &&
              size[0] <= kMaxSize && size[1] <= kMaxSize;
    size_t bytes = ok ? size_t{size[0]} * size[1] * 4 : 0;
    uint32_t *pixels = ok ? static_cast<uint32_t *>(malloc(bytes)) : nullptr;
    // A file shorter than its header promises is refused. The picture is filled in only after
    // this, so a failure leaves the caller's structure as it was; on success the caller frees the
    // pixels.
    ok = pixels && pread(fd, pixels, bytes, sizeof size) == static_cast<ssize_t>(bytes);
    sys_close(fd);
    if (!ok) {
        free(pixels);
        return false;
    }
    picture->width = size[0];
    picture->height = size[1];
    picture->pixels = pixels;
    return true;
}

void drm_forget_last_picture(const char *dir, int num) {
    char path[PATH_MAX];
    if (last_picture_file(path, sizeof path, dir, num)) unlink(path);
}

// The slot is looked up first but filled in last, so an early return leaves the table unchanged.
// Failures give -1 with errno set, as open does.
int drm_open(const char *dir, int num, int flags) {
    Local *l = free_local();
    if (!l) {
        errno = EMFILE;
        return -1;
    }
    if (strlen(dir) >= sizeof l->dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    {
        // A state of another layout is refused with its reason, once at open.
        char path[PATH_MAX];
        int fd = state_file(path, sizeof path, dir, num) ? sys_open(path, O_RDONLY | O_CLOEXEC) : -1;
        // Only the check matters, so the copy is dropped at once; the state is read again under
        // the lock below. It lives on the heap to keep a whole State off the stack.
        State *probe = fd >= 0 ? static_cast<State *>(malloc(sizeof(State))) : nullptr;
        bool ok = probe && read_state_file(fd, path, probe, kDrmMagic, sizeof(State));
        free(probe);
        if (fd >= 0) sys_close(fd);
        if (!ok) {
            errno = ENOENT;
            return -1;
        }
    }
    int pipes[2];
    uint32_t id;
    {
        // The file is allocated after the checks and the pipe have succeeded, so a failure leaves
        // no file behind in the state. The scope ends before the rest so the new file is stored
        // and the lock released.
        Locked st(dir, num);
        if (!st.ok()) {
            errno = ENOENT;
            return -1;
        }
        if (!free_slot(st.s.files, &File::id)) {
            errno = EMFILE;
            return -1;
        }
        if (pipe2(pipes, O_CLOEXEC)) return -1;
        id = drm_file_alloc(st.s, getpid());
    }
    // The program's O_NONBLOCK applies to the read end. The write end is non-blocking regardless,
    // because deliver writes while holding the state lock and a full pipe must not stall it.
    if (flags & O_NONBLOCK) fcntl(pipes[0], F_SETFL, O_NONBLOCK);
    fcntl(pipes[1], F_SETFL, O_NONBLOCK);
    char path[PATH_MAX];
    int state_fd = state_file(path, sizeof path, dir, num) ? sys_open(path, O_RDWR | O_CLOEXEC) : -1;
    // The slot is in use from here on, and drm_close releases it.
    l->fd1 = pipes[0] + 1;
    l->num = num;
    l->file = id;
    l->state_fd = state_fd;
    l->event_wr = pipes[1];
    l->opener = getpid();
    memcpy(l->dir, dir, strlen(dir) + 1);
    return pipes[0];
}

// Arranges for a request to fail with err, a positive errno, after letting some matching calls
// through. The settings live in the state file, so they reach other processes using the device,
// and a new call replaces the previous one.
bool drm_fail(const char *dir, int num, unsigned long request, int err, unsigned after) {
    Locked st(dir, num);
    if (!st.ok()) return false;
    st.s.fault_request = request;
    st.s.fault_err = err;
    st.s.fault_skip = after;
    return true;
}

bool drm_fd(int fd) { return local(fd) != nullptr; }

int drm_num(int fd) {
    Local *l = local(fd);
    return l ? l->num : -1;
}

int drm_ioctl(int fd, unsigned long request, void *arg) {
    Local *l = local(fd);
    if (!l) {
        errno = EBADF;
        return -1;
    }
    int ret;
    {
        Locked st(l->dir, l->num);
        if (!st.ok()) {
            errno = ENODEV;
            return -1;
        }
        // A due event is queued before the request runs, so it is not held back until the next
        // read or poll.
        deliver(*l, st.s);
        // The counter moves only on matching requests. With fault_skip 2 the calls see 2, 1 and 0,
        // so the third fails. The decrement has then gone past 0, and resetting it to 0 makes
        // later matching calls fail too, until drm_fail sets err to 0.
        if (st.s.fault_request == request && st.s.fault_err && st.s.fault_skip-- == 0) {
            st.s.fault_skip = 0;
            ret = -st.s.fault_err;
        } else {
            // SET_MASTER and DROP_MASTER carry no argument, so a null pointer is fine for them;
            // other requests get EFAULT.
            ret = arg || request == DRM_IOCTL_SET_MASTER || request == DRM_IOCTL_DROP_MASTER
                      ? do_ioctl(*l, st.s, request, arg)
                      : -EFAULT;
        }
    }
    // errno is set after the locked scope has closed, so writing and closing the state file cannot
    // overwrite it.
    if (ret) {
        errno = -ret;
        return -1;
    }
    return 0;
}

// The descriptor must be one that drm_fd accepts. The offset names a buffer rather than a
// position, and the mapping is made on that buffer's own file.
void *drm_mmap(void *addr, size_t len, int prot, int flags, int fd, int64_t off) {
    Local *l = local(fd);
    uint64_t page = page_size();
    int err = 0;
    uint32_t id = 0;
    {
        Locked st(l->dir, l->num);
        if (!st.ok()) {
            err = ENODEV;
        } else {
            // The object id is the page number less kMapBase: page kMapBase + 3 names object 3.
            // Negative, unaligned or lower offsets find no object and give EINVAL. The length is
            // rounded up to pages before it is compared with the object, so 5000 bytes count as
            // 8192 with 4096-byte pages.
            uint64_t pages = static_cast<uint64_t>(off) / page;
            Object *o = off >= 0 && static_cast<uint64_t>(off) % page == 0 && pages > kMapBase
                            ? object(st.s, static_cast<uint32_t>(pages - kMapBase))
                            : nullptr;
            if (!o)
                err = EINVAL;
            else if (!holds_object(st.s, l->file, o->id))
                err = EACCES;  // drm_vma_node_is_allowed
            else if ((len + page - 1) / page * page > o->size)
                err = EINVAL;
            else
                id = o->id;
        }
    }
    char path[PATH_MAX];
    int mem = -1;
    if (!err) {
        mem = object_file(path, sizeof path, l->dir, l->num, id) ? sys_open(path, O_RDWR | O_CLOEXEC) : -1;
        if (mem < 0) err = ENODEV;
    }
    if (err) {
        errno = err;
        return MAP_FAILED;
    }
    static mmap_fn real_mmap = nullptr;
    if (!real_mmap) real_mmap = next_fn<mmap_fn>("mmap");
    // The file offset is 0 because the object has a file to itself; the caller's offset has done
    // its work in choosing it.
    void *p = real_mmap(addr, len, prot, flags, mem, 0);
    // A mapping stays valid after its descriptor is closed. errno is kept across the close so that
    // a failed mmap still reports its own reason.
    int saved = errno;
    sys_close(mem);
    errno = saved;
    return p;
}

// Releases what stands behind the descriptor but does not close the descriptor itself, the pipe's
// read end; that is left to the caller. An unknown descriptor is ignored.
void drm_close(int fd) {
    Local *l = local(fd);
    if (!l) return;
    if (l->opener == getpid()) {
        Locked st(l->dir, l->num);
        if (st.ok()) {
            // The picture must be taken before drm_file_free, while the file's framebuffers are
            // still in the state.
            keep_last_picture(st.s, l->dir, l->num, l->file, 0);
            drm_file_free(st.s, l->dir, l->num, l->file);
        }
    }
    // Runs in a forked child as well, which has its own copies of these descriptors and of the
    // table.
    if (l->state_fd >= 0) sys_close(l->state_fd);
    sys_close(l->event_wr);
    l->fd1 = 0;
    l->state_fd = l->event_wr = -1;
}

}  // namespace kvid_vfb

using kvid_vfb::before_read;

// Other descriptors go straight to the real read. For a DRM descriptor the pipe is filled first,
// and the real read then copies the events out as from any pipe.
KVID_EXPORT ssize_t read(int fd, void *buf, size_t n) {
    static kvid_vfb::read_fn real_read = nullptr;
    if (!real_read) real_read = kvid_vfb::next_fn<kvid_vfb::read_fn>("read");
    if (kvid_vfb::drm_fd(fd)) before_read(fd);
    return real_read(fd, buf, n);
}

// Programs built with fortified headers call this name instead of read, so it needs the same
// preparation. The buffer size is passed on for the real function to check.
KVID_EXPORT ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
    static kvid_vfb::read_chk_fn real_read_chk = nullptr;
    if (!real_read_chk) real_read_chk = kvid_vfb::next_fn<kvid_vfb::read_chk_fn>("__read_chk");
    if (kvid_vfb::drm_fd(fd)) before_read(fd);
    return real_read_chk(fd, buf, n, buflen);
}

// poll on DRM descriptors: their due events are queued first, and the wait
// is cut into pieces that end at the vblank of a flip on its way.
KVID_EXPORT int poll(struct pollfd *fds, nfds_t n, int timeout) {
    static kvid_vfb::poll_fn real_poll = nullptr;
    if (!real_poll) real_poll = kvid_vfb::next_fn<kvid_vfb::poll_fn>("poll");
    bool any = false;
    // A call without DRM descriptors keeps its original timeout and takes no state lock.
    for (nfds_t i = 0; i < n; ++i) any = any || kvid_vfb::drm_fd(fds[i].fd);
    if (!any) return real_poll(fds, n, timeout);
    // The deadline is fixed once, so the shortened waits below do not add up to more than the
    // caller asked for. With a negative timeout it is not used.
    uint64_t end = timeout < 0 ? 0 : kvid_vfb::now_ns() + uint64_t(timeout) * 1000000u;
    for (;;) {
        // Each round delivers what is due and finds the earliest flip still waiting across the DRM
        // descriptors.
        uint64_t due = 0;
        for (nfds_t i = 0; i < n; ++i) {
            kvid_vfb::Local *l = kvid_vfb::local(fds[i].fd);
            if (!l) continue;
            uint64_t d = kvid_vfb::pump(*l);
            if (d && (!due || d < due)) due = d;
        }
        uint64_t now = kvid_vfb::now_ns();
        int wait = timeout;
        // Rounded up to whole milliseconds so that poll does not return just before the deadline:
        // 1200000 ns left becomes 2 ms.
        if (timeout >= 0) wait = end > now ? static_cast<int>((end - now + 999999) / 1000000) : 0;
        if (due) {
            int to_due = due > now ? static_cast<int>((due - now + 999999) / 1000000) : 0;
            // A pending flip also limits an endless wait, since nothing else would write its event
            // into the pipe while this thread sleeps in poll.
            if (wait < 0 || to_due < wait) wait = to_due;
        }
        int r = real_poll(fds, n, wait);
        // Ready descriptors and errors, an interrupting signal included, go back to the caller at
        // once.
        if (r != 0) return r;
        // With no flip pending the wait was the full remaining time, so this is an ordinary
        // timeout. Otherwise the wait may have ended at a vblank, and the next round delivers that
        // event.
        if (!due && timeout >= 0) return 0;
        if (timeout >= 0 && kvid_vfb::now_ns() >= end) {
            // One last look: a flip due exactly at the end still counts.
            for (nfds_t i = 0; i < n; ++i)
                if (kvid_vfb::Local *l = kvid_vfb::local(fds[i].fd)) kvid_vfb::pump(*l);
            return real_poll(fds, n, 0);
        }
    }
}
