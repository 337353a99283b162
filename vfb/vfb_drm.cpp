// The virtual KMS device. Its answers follow the kernel's DRM core (6.1:
// drm_ioctl.c, drm_auth.c, drm_mode_config.c, drm_crtc.c, drm_plane.c,
// drm_framebuffer.c, drm_dumb_buffers.c, drm_file.c) over a small atomic
// driver without vblank interrupts of its own: a flip completes at the next
// vblank of a fixed clock, and its event is readable from the descriptor only
// from then on.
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
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "vfb_drm_uapi.h"
#include "vfb_model.h"

#define KVID_EXPORT extern "C" __attribute__((visibility("default")))

namespace kvid_vfb {
namespace {

constexpr uint32_t kDrmMagic = 0x6b76646d;  // "kvdm"
// Mode objects share one id space, as in the kernel.
constexpr uint32_t kPlaneId = 31, kCrtcId = 32, kEncoderId = 33, kConnectorId = 34, kFirstFbId = 40;
constexpr int kMaxFiles = 16, kMaxObjects = 32, kMaxHandles = 64, kMaxFbs = 32;
constexpr uint32_t kMaxSize = 8192;
// Fake mmap offsets of buffer objects start here, in pages (the kernel's
// DRM_FILE_PAGE_OFFSET_START: at 4 GiB, on 32-bit systems at 256 MiB).
constexpr uint64_t kMapBase = sizeof(void *) == 8 ? 0x100000 : 0x10000;

struct File {
    uint32_t id;  // 0: free slot
    int32_t pid;
    uint32_t was_master, universal_planes;
    uint32_t event_ready;  // a flip event waits to be written into the file's pipe
    uint32_t event_seq;
    uint64_t event_data, event_ns;
};
struct Object {
    uint32_t id;  // 0: free slot
    uint32_t width, height, bpp, pitch, fb_refs;
    uint64_t size;
};
struct Handle {
    uint32_t file, handle, object;  // file 0: free slot
};
struct Framebuffer {
    uint32_t id;  // 0: free slot
    uint32_t file, object, width, height, format, pitch, offset;
};

struct State {
    uint32_t magic, size;
    DrmConfig cfg;
    uint32_t next_file, next_object, next_fb;
    uint32_t master;
    uint32_t crtc_fb, crtc_x, crtc_y, mode_valid;
    drm_mode_modeinfo mode;
    uint32_t console_fb;
    uint32_t flip_fb, flip_file, flip_event, flip_seq;
    uint64_t flip_data, flip_ns;
    uint64_t epoch_ns;
    uint32_t dirty_calls, dirty_x1, dirty_y1, dirty_x2, dirty_y2, flips;
    uint32_t last_fb, last_clips;  // the last DIRTYFB: its framebuffer, clips, first clip
    drm_clip_rect last_clip;
    uint16_t gamma[3][256];
    File files[kMaxFiles];
    Object objects[kMaxObjects];
    Handle handles[kMaxHandles];
    Framebuffer fbs[kMaxFbs];
    // An injected fault: request fails with fault_err after fault_skip more calls of it.
    uint64_t fault_request;
    int32_t fault_err;
    uint32_t fault_skip;
};

// This process's DRM descriptors.
struct Local {
    int fd1;  // the descriptor + 1; 0: a free slot
    int num;
    uint32_t file;
    int state_fd, event_wr;
    pid_t opener;  // a forked child's copy shares the opener's file, and its close leaves it
    char dir[PATH_MAX];
};
constexpr int kMaxLocal = 16;
Local g_local[kMaxLocal];

Local *local(int fd) {
    if (fd < 0) return nullptr;
    for (Local &l : g_local)
        if (l.fd1 == fd + 1) return &l;
    return nullptr;
}

Local *free_local() {
    for (Local &l : g_local)
        if (!l.fd1) return &l;
    return nullptr;
}

int sys_open(const char *path, int flags, int mode = 0) {
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
void sys_close(int fd) { syscall(SYS_close, fd); }

uint64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t page_size() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

bool state_file(char *path, size_t size, const char *dir, int num) {
    int n = snprintf(path, size, "%s/card%d", dir, num);
    return n > 0 && static_cast<size_t>(n) < size;
}
bool object_file(char *path, size_t size, const char *dir, int num, uint32_t object, const char *suffix = "") {
    int n = snprintf(path, size, "%s/card%d.bo%u%s", dir, num, object, suffix);
    return n > 0 && static_cast<size_t>(n) < size;
}

bool read_state(int fd, State *s) {
    return pread(fd, s, sizeof *s, 0) == static_cast<ssize_t>(sizeof *s) && s->magic == kDrmMagic &&
           s->size == sizeof *s;
}
void write_state(int fd, const State &s) {
    ssize_t ignored = pwrite(fd, &s, sizeof s, 0);
    (void)ignored;
}

// Bytes per pixel of a format the model knows; 0 for any other.
uint32_t format_cpp(uint32_t format) {
    switch (format) {
        case DRM_FORMAT_XRGB8888: return 4;
        case DRM_FORMAT_RGB565: return 2;
        case DRM_FORMAT_C8: return 1;
        default: return 0;
    }
}
uint32_t format_bit(uint32_t format) {
    switch (format) {
        case DRM_FORMAT_XRGB8888: return DrmXrgb8888;
        case DRM_FORMAT_RGB565: return DrmRgb565;
        case DRM_FORMAT_C8: return DrmC8;
        default: return 0;
    }
}

// The connector's one mode: 60 Hz timings around the configured size.
drm_mode_modeinfo connector_mode(const DrmConfig &cfg) {
    drm_mode_modeinfo m{};
    m.hdisplay = static_cast<uint16_t>(cfg.width);
    m.hsync_start = static_cast<uint16_t>(cfg.width + 16);
    m.hsync_end = static_cast<uint16_t>(cfg.width + 112);
    m.htotal = static_cast<uint16_t>(cfg.width + 160);
    m.vdisplay = static_cast<uint16_t>(cfg.height);
    m.vsync_start = static_cast<uint16_t>(cfg.height + 10);
    m.vsync_end = static_cast<uint16_t>(cfg.height + 12);
    m.vtotal = static_cast<uint16_t>(cfg.height + 45);
    m.vrefresh = 60;
    m.clock = static_cast<uint32_t>(uint64_t{m.htotal} * m.vtotal * 60 / 1000);
    m.type = DRM_MODE_TYPE_PREFERRED | DRM_MODE_TYPE_DRIVER;
    snprintf(m.name, sizeof m.name, "%ux%u", cfg.width, cfg.height);
    return m;
}

// What the console shows: dark rows of light "text" bars, so that a test
// sees whether it came back.
uint32_t console_pixel(uint32_t x, uint32_t y) {
    bool text = (y % 16) >= 4 && (y % 16) < 12 && (x % 64) < 40 && y < 160;
    return text ? 0xc0c0c0u : 0x000030u + (x * 255 / 4096);
}

Object *object(State &s, uint32_t id) {
    for (Object &o : s.objects)
        if (o.id && o.id == id) return &o;
    return nullptr;
}
Framebuffer *framebuffer(State &s, uint32_t id) {
    for (Framebuffer &f : s.fbs)
        if (f.id && f.id == id) return &f;
    return nullptr;
}
Handle *handle_of(State &s, uint32_t file, uint32_t handle) {
    for (Handle &h : s.handles)
        if (h.file == file && h.handle == handle && handle) return &h;
    return nullptr;
}
bool holds_object(const State &s, uint32_t file, uint32_t object) {
    for (const Handle &h : s.handles)
        if (h.file == file && h.object == object) return true;
    return false;
}
File *file_of(State &s, uint32_t id) {
    for (File &f : s.files)
        if (f.id && f.id == id) return &f;
    return nullptr;
}

// The first free slot of a table (its key field 0), or null when it is full.
template <typename T, size_t N, typename Key>
T *free_slot(T (&table)[N], Key key) {
    for (T &slot : table)
        if (!(slot.*key)) return &slot;
    return nullptr;
}

// A new handle of file for object: the lowest free one, as idr_alloc gives
// it; 0 when the table is full.
uint32_t add_handle(State &s, uint32_t file, uint32_t object) {
    Handle *h = free_slot(s.handles, &Handle::file);
    if (!h) return 0;
    uint32_t handle = 1;
    while (handle_of(s, file, handle)) ++handle;
    *h = Handle{file, handle, object};
    return handle;
}

// An object goes when no handle names it and no framebuffer holds it.
void drop_object_if_unused(State &s, const char *dir, int num, uint32_t id) {
    Object *o = object(s, id);
    if (!o || o->fb_refs) return;
    for (const Handle &h : s.handles)
        if (h.file && h.object == id) return;
    char path[PATH_MAX];
    if (object_file(path, sizeof path, dir, num, id)) unlink(path);
    if (object_file(path, sizeof path, dir, num, id, ".host")) unlink(path);
    *o = Object{};
}

// Completes a flip whose vblank has come: the CRTC shows it, and its event
// waits for the owner's next read.
void complete_due_flip(State &s, uint64_t now) {
    if (!s.flip_fb || now < s.flip_ns) return;
    s.crtc_fb = s.flip_fb;
    ++s.flips;
    if (s.flip_event) {
        File *f = file_of(s, s.flip_file);
        if (f) {
            f->event_ready = 1;
            f->event_data = s.flip_data;
            f->event_ns = s.flip_ns;
            f->event_seq = s.flip_seq;
        }
    }
    s.flip_fb = 0;
}

// The host's copy of a framebuffer's object (drivers that need DIRTYFB
// show only that): rows of the rectangle copied from the object.
void transfer(State &s, const char *dir, int num, const Framebuffer &fb, uint32_t x1, uint32_t y1, uint32_t x2,
              uint32_t y2) {
    Object *o = object(s, fb.object);
    if (!o) return;
    char from_path[PATH_MAX], to_path[PATH_MAX];
    if (!object_file(from_path, sizeof from_path, dir, num, fb.object) ||
        !object_file(to_path, sizeof to_path, dir, num, fb.object, ".host"))
        return;
    int from = sys_open(from_path, O_RDONLY | O_CLOEXEC), to = sys_open(to_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (from >= 0 && to >= 0 && !ftruncate(to, static_cast<off_t>(o->size))) {
        uint32_t cpp = format_cpp(fb.format);
        x2 = x2 > fb.width ? fb.width : x2;
        y2 = y2 > fb.height ? fb.height : y2;
        char row[kMaxSize * 4];
        for (uint32_t y = y1; y < y2 && x1 < x2; ++y) {
            off_t at = static_cast<off_t>(fb.offset + uint64_t{y} * fb.pitch + uint64_t{x1} * cpp);
            size_t n = size_t{x2 - x1} * cpp;
            if (pread(from, row, n, at) == static_cast<ssize_t>(n)) {
                ssize_t ignored = pwrite(to, row, n, at);
                (void)ignored;
            }
        }
    }
    if (from >= 0) sys_close(from);
    if (to >= 0) sys_close(to);
}

void transfer_all(State &s, const char *dir, int num, uint32_t fb_id) {
    Framebuffer *fb = framebuffer(s, fb_id);
    if (fb && s.cfg.dirty) transfer(s, dir, num, *fb, 0, 0, fb->width, fb->height);
}

void disable_crtc(State &s) {
    s.crtc_fb = 0;
    s.mode_valid = 0;
    s.flip_fb = 0;
}

void show_console(State &s, const char *dir, int num) {
    if (!s.console_fb) return;
    s.crtc_fb = s.console_fb;
    s.crtc_x = s.crtc_y = 0;
    s.mode = connector_mode(s.cfg);
    s.mode_valid = 1;
    s.flip_fb = 0;
    transfer_all(s, dir, num, s.console_fb);
}

// RMFB, and the close of the file that made it: a framebuffer still shown
// turns the CRTC off (drm_framebuffer_remove).
void remove_fb(State &s, const char *dir, int num, Framebuffer &fb) {
    if (s.crtc_fb == fb.id || s.flip_fb == fb.id) disable_crtc(s);
    uint32_t obj = fb.object;
    Object *o = object(s, obj);
    if (o && o->fb_refs) --o->fb_refs;
    fb = Framebuffer{};
    drop_object_if_unused(s, dir, num, obj);
}

// What the kernel does when a file is closed (also for the files of a
// process that died): its framebuffers and handles go, its master goes, and
// the last close puts the console back (drm_lastclose, fbdev restore).
void close_file(State &s, const char *dir, int num, uint32_t id) {
    for (Framebuffer &fb : s.fbs)
        if (fb.id && fb.file == id) remove_fb(s, dir, num, fb);
    for (Handle &h : s.handles)
        if (h.file == id) {
            uint32_t obj = h.object;
            h = Handle{};
            drop_object_if_unused(s, dir, num, obj);
        }
    if (s.master == id) s.master = 0;
    if (s.flip_file == id) s.flip_event = 0;
    File *f = file_of(s, id);
    if (f) *f = File{};
    for (const File &other : s.files)
        if (other.id) return;
    show_console(s, dir, num);
}

void reap_dead_files(State &s, const char *dir, int num) {
    for (File &f : s.files)
        if (f.id && f.pid != getpid() && kill(f.pid, 0) < 0 && errno == ESRCH) close_file(s, dir, num, f.id);
}

// The state of device num, locked for a read-modify-write.
class Locked {
 public:
    Locked(const char *dir, int num) {
        char path[PATH_MAX];
        if (!state_file(path, sizeof path, dir, num)) return;
        fd_ = sys_open(path, O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return;
        flock(fd_, LOCK_EX);
        ok_ = read_state(fd_, &s);
        if (ok_) {
            reap_dead_files(s, dir, num);
            complete_due_flip(s, now_ns());
        }
    }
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

// Writes the file's due flip event into its pipe.
void deliver(Local &l, State &s) {
    File *f = file_of(s, l.file);
    if (!f || !f->event_ready) return;
    drm_event_vblank e{};
    e.base.type = DRM_EVENT_FLIP_COMPLETE;
    e.base.length = sizeof e;
    e.user_data = f->event_data;
    e.tv_sec = static_cast<uint32_t>(f->event_ns / 1000000000u);
    e.tv_usec = static_cast<uint32_t>(f->event_ns % 1000000000u / 1000u);
    e.sequence = f->event_seq;
    e.crtc_id = kCrtcId;
    ssize_t ignored = write(l.event_wr, &e, sizeof e);
    (void)ignored;
    f->event_ready = 0;
}

// Events due for this descriptor go into its pipe; returns the time of a
// flip of its file still waiting for its vblank (0: none).
uint64_t pump(Local &l) {
    Locked st(l.dir, l.num);
    if (!st.ok()) return 0;
    deliver(l, st.s);
    return st.s.flip_fb && st.s.flip_file == l.file ? st.s.flip_ns : 0;
}

template <typename T>
T *user_ptr(uint64_t p) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(p));
}

void copy_string(const char *text, __kernel_size_t *len, char *to) {
    size_t n = strlen(text);
    if (to && *len) memcpy(to, text, n < *len ? n : *len);
    *len = n;
}

bool mode_sane(const drm_mode_modeinfo &m) {
    return m.clock && m.hdisplay && m.vdisplay && m.hdisplay <= m.hsync_start && m.hsync_start <= m.hsync_end &&
           m.hsync_end <= m.htotal && m.vdisplay <= m.vsync_start && m.vsync_start <= m.vsync_end &&
           m.vsync_end <= m.vtotal;
}

int viewport(const drm_mode_modeinfo &m, uint32_t x, uint32_t y, const Framebuffer &fb) {
    return uint64_t{x} + m.hdisplay > fb.width || uint64_t{y} + m.vdisplay > fb.height ? -ENOSPC : 0;
}

int do_ioctl(Local &l, State &s, unsigned long request, void *arg) {
    const bool master = s.master == l.file;
    File *me = file_of(s, l.file);
    if (!me) return -ENODEV;
    switch (request) {
        case DRM_IOCTL_VERSION: {
            auto *v = static_cast<drm_version *>(arg);
            v->version_major = 1;
            v->version_minor = 0;
            v->version_patchlevel = 0;
            copy_string("kvid-vfb", &v->name_len, v->name);
            copy_string("20260101", &v->date_len, v->date);
            copy_string("virtual KMS device", &v->desc_len, v->desc);
            return 0;
        }
        case DRM_IOCTL_GET_CAP: {
            auto *c = static_cast<drm_get_cap *>(arg);
            switch (c->capability) {
                case DRM_CAP_DUMB_BUFFER: c->value = 1; return 0;
                case DRM_CAP_DUMB_PREFERRED_DEPTH: c->value = 24; return 0;
                case DRM_CAP_DUMB_PREFER_SHADOW: c->value = s.cfg.dirty; return 0;
                case DRM_CAP_TIMESTAMP_MONOTONIC: c->value = 1; return 0;
                case DRM_CAP_CRTC_IN_VBLANK_EVENT: c->value = 1; return 0;
                default: return -EINVAL;
            }
        }
        case DRM_IOCTL_SET_CLIENT_CAP: {
            auto *c = static_cast<drm_set_client_cap *>(arg);
            if (c->capability != DRM_CLIENT_CAP_UNIVERSAL_PLANES || c->value > 1) return -EINVAL;
            me->universal_planes = static_cast<uint32_t>(c->value);
            return 0;
        }
        case DRM_IOCTL_SET_MASTER:
        case DRM_IOCTL_DROP_MASTER: {
            // drm_master_check_perm: a file that was master may come back;
            // anyone else needs CAP_SYS_ADMIN.
            if (!(me->was_master && me->pid == getpid()) && geteuid() != 0) return -EACCES;
            if (request == DRM_IOCTL_SET_MASTER) {
                if (master) return 0;
                if (s.master) return -EBUSY;
                s.master = l.file;
                me->was_master = 1;
                return 0;
            }
            if (!master) return -EINVAL;
            s.master = 0;
            return 0;
        }
        case DRM_IOCTL_MODE_GETRESOURCES: {
            auto *r = static_cast<drm_mode_card_res *>(arg);
            uint32_t count = 0;
            for (const Framebuffer &fb : s.fbs)
                if (fb.id && fb.file == l.file) {
                    if (count < r->count_fbs) user_ptr<uint32_t>(r->fb_id_ptr)[count] = fb.id;
                    ++count;
                }
            r->count_fbs = count;
            if (r->count_crtcs >= 1) user_ptr<uint32_t>(r->crtc_id_ptr)[0] = kCrtcId;
            if (r->count_encoders >= 1) user_ptr<uint32_t>(r->encoder_id_ptr)[0] = kEncoderId;
            if (r->count_connectors >= 1) user_ptr<uint32_t>(r->connector_id_ptr)[0] = kConnectorId;
            r->count_crtcs = r->count_encoders = r->count_connectors = 1;
            r->min_width = r->min_height = 1;
            r->max_width = r->max_height = kMaxSize;
            return 0;
        }
        case DRM_IOCTL_MODE_GETCONNECTOR: {
            auto *c = static_cast<drm_mode_get_connector *>(arg);
            if (c->connector_id != kConnectorId) return -ENOENT;
            if (c->count_encoders >= 1) user_ptr<uint32_t>(c->encoders_ptr)[0] = kEncoderId;
            c->count_encoders = 1;
            if (c->count_modes >= 1) user_ptr<drm_mode_modeinfo>(c->modes_ptr)[0] = connector_mode(s.cfg);
            c->count_modes = 1;
            c->count_props = 0;
            c->encoder_id = s.mode_valid ? kEncoderId : 0;
            c->connector_type = DRM_MODE_CONNECTOR_VIRTUAL;
            c->connector_type_id = 1;
            c->connection = 1;  // connected
            c->mm_width = c->mm_height = 0;
            c->subpixel = 0;  // SubPixelUnknown
            return 0;
        }
        case DRM_IOCTL_MODE_GETENCODER: {
            auto *e = static_cast<drm_mode_get_encoder *>(arg);
            if (e->encoder_id != kEncoderId) return -ENOENT;
            e->encoder_type = DRM_MODE_ENCODER_VIRTUAL;
            e->crtc_id = s.mode_valid ? kCrtcId : 0;
            e->possible_crtcs = 1;
            e->possible_clones = 0;
            return 0;
        }
        case DRM_IOCTL_MODE_GETCRTC: {
            auto *c = static_cast<drm_mode_crtc *>(arg);
            if (c->crtc_id != kCrtcId) return -ENOENT;
            c->x = s.crtc_x;
            c->y = s.crtc_y;
            c->gamma_size = s.cfg.gamma_size;
            // The plane's state takes the new framebuffer at the commit, before its vblank.
            c->fb_id = s.flip_fb ? s.flip_fb : s.crtc_fb;
            c->mode_valid = s.mode_valid;
            c->mode = s.mode_valid ? s.mode : drm_mode_modeinfo{};
            return 0;
        }
        case DRM_IOCTL_MODE_SETCRTC: {
            auto *c = static_cast<drm_mode_crtc *>(arg);
            if (!master) return -EACCES;
            if ((c->x & 0xffff0000u) || (c->y & 0xffff0000u)) return -ERANGE;
            if (c->crtc_id != kCrtcId) return -ENOENT;
            Framebuffer *fb = nullptr;
            if (c->mode_valid) {
                uint32_t id = c->fb_id == 0xffffffffu ? (s.flip_fb ? s.flip_fb : s.crtc_fb) : c->fb_id;
                if (c->fb_id == 0xffffffffu && !id) return -EINVAL;
                fb = framebuffer(s, id);
                if (!fb) return -ENOENT;
                if (!mode_sane(c->mode)) return -EINVAL;
                // A fixed panel: the connector's mode only.
                drm_mode_modeinfo want = connector_mode(s.cfg);
                if (c->mode.hdisplay != want.hdisplay || c->mode.vdisplay != want.vdisplay) return -EINVAL;
                if (!(format_bit(fb->format) & s.cfg.formats)) return -EINVAL;
                int err = viewport(c->mode, c->x, c->y, *fb);
                if (err) return err;
            }
            if (c->count_connectors == 0 && c->mode_valid) return -EINVAL;
            if (c->count_connectors > 0 && !fb) return -EINVAL;
            if (c->count_connectors > 1) return -EINVAL;
            if (c->count_connectors == 1 && user_ptr<uint32_t>(c->set_connectors_ptr)[0] != kConnectorId)
                return -ENOENT;
            // A blocking commit waits for the flip before it.
            if (s.flip_fb) {
                s.flip_ns = now_ns();
                complete_due_flip(s, s.flip_ns);
            }
            if (!fb) {
                disable_crtc(s);
                return 0;
            }
            s.crtc_fb = fb->id;
            s.crtc_x = c->x;
            s.crtc_y = c->y;
            s.mode = c->mode;
            s.mode_valid = 1;
            transfer_all(s, l.dir, l.num, fb->id);
            return 0;
        }
        case DRM_IOCTL_MODE_GETGAMMA:
        case DRM_IOCTL_MODE_SETGAMMA: {
            auto *g = static_cast<drm_mode_crtc_lut *>(arg);
            if (request == DRM_IOCTL_MODE_SETGAMMA && !master) return -EACCES;
            if (g->crtc_id != kCrtcId) return -ENOENT;
            if (request == DRM_IOCTL_MODE_SETGAMMA && !s.cfg.gamma_size) return -ENOSYS;
            if (g->gamma_size != s.cfg.gamma_size) return -EINVAL;
            for (int c = 0; c < 3; ++c) {
                uint16_t *user = user_ptr<uint16_t>(c == 0 ? g->red : c == 1 ? g->green : g->blue);
                size_t bytes = g->gamma_size * sizeof(uint16_t);
                if (request == DRM_IOCTL_MODE_GETGAMMA)
                    memcpy(user, s.gamma[c], bytes);
                else
                    memcpy(s.gamma[c], user, bytes);
            }
            return 0;
        }
        case DRM_IOCTL_MODE_GETPLANERESOURCES: {
            auto *r = static_cast<drm_mode_get_plane_res *>(arg);
            // The primary plane is listed only to clients that see universal planes.
            uint32_t n = me->universal_planes ? 1 : 0;
            if (n && r->count_planes >= n) user_ptr<uint32_t>(r->plane_id_ptr)[0] = kPlaneId;
            r->count_planes = n;
            return 0;
        }
        case DRM_IOCTL_MODE_GETPLANE: {
            auto *p = static_cast<drm_mode_get_plane *>(arg);
            if (p->plane_id != kPlaneId) return -ENOENT;
            uint32_t formats[3], n = 0;
            if (s.cfg.formats & DrmXrgb8888) formats[n++] = DRM_FORMAT_XRGB8888;
            if (s.cfg.formats & DrmRgb565) formats[n++] = DRM_FORMAT_RGB565;
            if (s.cfg.formats & DrmC8) formats[n++] = DRM_FORMAT_C8;
            if (p->count_format_types >= n) memcpy(user_ptr<uint32_t>(p->format_type_ptr), formats, n * 4);
            p->count_format_types = n;
            p->crtc_id = s.mode_valid ? kCrtcId : 0;
            p->fb_id = s.flip_fb ? s.flip_fb : s.crtc_fb;
            p->possible_crtcs = 1;
            p->gamma_size = 0;
            return 0;
        }
        case DRM_IOCTL_MODE_CREATE_DUMB: {
            auto *d = static_cast<drm_mode_create_dumb *>(arg);
            if (!d->width || !d->height || !d->bpp) return -EINVAL;
            if (d->bpp > UINT32_MAX - 8) return -EINVAL;
            uint32_t cpp = (d->bpp + 7) / 8;
            if (cpp > UINT32_MAX / d->width) return -EINVAL;
            uint64_t pitch = uint64_t{cpp} * d->width;
            if (s.cfg.pitch_align) pitch = (pitch + s.cfg.pitch_align - 1) / s.cfg.pitch_align * s.cfg.pitch_align;
            if (pitch > UINT32_MAX || d->height > UINT32_MAX / pitch) return -EINVAL;
            uint64_t page = page_size();
            uint64_t size = (pitch * d->height + page - 1) / page * page;
            if (!size || size > UINT32_MAX) return -EINVAL;
            Object *o = free_slot(s.objects, &Object::id);
            if (!o || !free_slot(s.handles, &Handle::file)) return -ENOMEM;
            uint32_t id = s.next_object++;
            char path[PATH_MAX];
            if (!object_file(path, sizeof path, l.dir, l.num, id)) return -ENOMEM;
            int fd = sys_open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return -ENOMEM;
            int grown = ftruncate(fd, static_cast<off_t>(size));
            sys_close(fd);
            if (grown) return -ENOMEM;
            *o = Object{id, d->width, d->height, d->bpp, static_cast<uint32_t>(pitch), 0, size};
            d->handle = add_handle(s, l.file, id);
            d->pitch = static_cast<uint32_t>(pitch);
            d->size = size;
            return 0;
        }
        case DRM_IOCTL_MODE_MAP_DUMB: {
            auto *m = static_cast<drm_mode_map_dumb *>(arg);
            Handle *h = handle_of(s, l.file, m->handle);
            if (!h) return -ENOENT;
            m->offset = (kMapBase + h->object) * page_size();
            return 0;
        }
        case DRM_IOCTL_MODE_GETFB: {
            auto *f = static_cast<drm_mode_fb_cmd *>(arg);
            Framebuffer *fb = framebuffer(s, f->fb_id);
            if (!fb) return -ENOENT;
            uint32_t cpp = format_cpp(fb->format);
            f->width = fb->width;
            f->height = fb->height;
            f->pitch = fb->pitch;
            f->bpp = cpp * 8;
            f->depth = cpp == 4 ? 24 : cpp == 2 ? 16 : 8;
            f->handle = 0;
            // Only the master (or CAP_SYS_ADMIN) gets a handle of another's buffer.
            if (!master && geteuid() != 0) return 0;
            f->handle = add_handle(s, l.file, fb->object);
            return f->handle ? 0 : -ENOMEM;
        }
        case DRM_IOCTL_GEM_CLOSE:
        case DRM_IOCTL_MODE_DESTROY_DUMB: {
            auto *d = static_cast<drm_mode_destroy_dumb *>(arg);
            Handle *h = handle_of(s, l.file, d->handle);
            if (!h) return -EINVAL;
            uint32_t obj = h->object;
            *h = Handle{};
            drop_object_if_unused(s, l.dir, l.num, obj);
            return 0;
        }
        case DRM_IOCTL_MODE_ADDFB2: {
            auto *f = static_cast<drm_mode_fb_cmd2 *>(arg);
            if (f->flags) return -EINVAL;  // no interlace, no modifiers on this driver
            uint32_t cpp = format_cpp(f->pixel_format);
            if (!cpp) return -EINVAL;
            if (!f->width || !f->height || f->width > kMaxSize || f->height > kMaxSize) return -EINVAL;
            if (!f->handles[0]) return -EINVAL;
            if (uint64_t{f->height} * f->pitches[0] + f->offsets[0] > UINT32_MAX) return -ERANGE;
            if (f->pitches[0] < uint64_t{f->width} * cpp) return -EINVAL;
            for (int i = 1; i < 4; ++i)
                if (f->handles[i] || f->pitches[i] || f->offsets[i]) return -EINVAL;
            Handle *h = handle_of(s, l.file, f->handles[0]);
            if (!h) return -ENOENT;
            Object *o = object(s, h->object);
            uint64_t need = uint64_t{f->height - 1} * f->pitches[0] + uint64_t{f->width} * cpp + f->offsets[0];
            if (!o || o->size < need) return -EINVAL;
            Framebuffer *slot = free_slot(s.fbs, &Framebuffer::id);
            if (!slot) return -ENOMEM;
            *slot = Framebuffer{s.next_fb++, l.file, o->id, f->width, f->height, f->pixel_format, f->pitches[0],
                                f->offsets[0]};
            ++o->fb_refs;
            f->fb_id = slot->id;
            return 0;
        }
        case DRM_IOCTL_MODE_RMFB: {
            uint32_t id = *static_cast<uint32_t *>(arg);
            Framebuffer *fb = framebuffer(s, id);
            if (!fb || fb->file != l.file) return -ENOENT;
            remove_fb(s, l.dir, l.num, *fb);
            return 0;
        }
        case DRM_IOCTL_MODE_PAGE_FLIP: {
            auto *p = static_cast<drm_mode_crtc_page_flip *>(arg);
            if (!master) return -EACCES;
            if (p->flags & ~DRM_MODE_PAGE_FLIP_FLAGS) return -EINVAL;
            if (p->reserved && !(p->flags & DRM_MODE_PAGE_FLIP_TARGET)) return -EINVAL;
            // No async flips, no page_flip_target on this driver.
            if (p->flags & (DRM_MODE_PAGE_FLIP_ASYNC | DRM_MODE_PAGE_FLIP_TARGET)) return -EINVAL;
            if (p->crtc_id != kCrtcId) return -ENOENT;
            uint32_t shown = s.flip_fb ? s.flip_fb : s.crtc_fb;
            Framebuffer *old_fb = framebuffer(s, shown);
            if (!s.mode_valid || !old_fb) return -EBUSY;
            Framebuffer *fb = framebuffer(s, p->fb_id);
            if (!fb) return -ENOENT;
            int err = viewport(s.mode, s.crtc_x, s.crtc_y, *fb);
            if (err) return err;
            if (old_fb->format != fb->format) return -EINVAL;
            // One commit at a time: the flip before has not reached its vblank.
            if (s.flip_fb) return -EBUSY;
            uint64_t now = now_ns(), period = uint64_t{s.cfg.vblank_us ? s.cfg.vblank_us : 16667} * 1000;
            uint64_t count = (now - s.epoch_ns) / period + 1;
            s.flip_fb = fb->id;
            s.flip_file = l.file;
            s.flip_event = (p->flags & DRM_MODE_PAGE_FLIP_EVENT) != 0;
            s.flip_data = p->user_data;
            s.flip_ns = s.epoch_ns + count * period;
            s.flip_seq = static_cast<uint32_t>(count);
            transfer_all(s, l.dir, l.num, fb->id);
            return 0;
        }
        case DRM_IOCTL_MODE_DIRTYFB: {
            auto *d = static_cast<drm_mode_fb_dirty_cmd *>(arg);
            if (!master) return -EACCES;
            Framebuffer *fb = framebuffer(s, d->fb_id);
            if (!fb) return -ENOENT;
            if (!d->num_clips != !d->clips_ptr) return -EINVAL;
            uint32_t flags = d->flags & DRM_MODE_FB_DIRTY_FLAGS;
            if ((flags & DRM_MODE_FB_DIRTY_ANNOTATE_COPY) && (d->num_clips % 2)) return -EINVAL;
            if (d->num_clips > DRM_MODE_FB_DIRTY_MAX_CLIPS) return -EINVAL;
            if (!s.cfg.dirty) return -ENOSYS;
            const drm_clip_rect whole = {0, 0, static_cast<unsigned short>(fb->width),
                                         static_cast<unsigned short>(fb->height)};
            const drm_clip_rect *clips = d->num_clips ? user_ptr<drm_clip_rect>(d->clips_ptr) : &whole;
            uint32_t n = d->num_clips ? d->num_clips : 1;
            bool shown = (s.flip_fb ? s.flip_fb : s.crtc_fb) == fb->id;
            for (uint32_t i = 0; i < n; ++i) {
                const drm_clip_rect &c = clips[i];
                if (!s.dirty_calls && !i) {
                    s.dirty_x1 = c.x1, s.dirty_y1 = c.y1, s.dirty_x2 = c.x2, s.dirty_y2 = c.y2;
                } else {
                    s.dirty_x1 = c.x1 < s.dirty_x1 ? c.x1 : s.dirty_x1;
                    s.dirty_y1 = c.y1 < s.dirty_y1 ? c.y1 : s.dirty_y1;
                    s.dirty_x2 = c.x2 > s.dirty_x2 ? c.x2 : s.dirty_x2;
                    s.dirty_y2 = c.y2 > s.dirty_y2 ? c.y2 : s.dirty_y2;
                }
                if (shown && c.x1 < c.x2 && c.y1 < c.y2) transfer(s, l.dir, l.num, *fb, c.x1, c.y1, c.x2, c.y2);
            }
            ++s.dirty_calls;
            s.last_fb = fb->id;
            s.last_clips = d->num_clips;
            s.last_clip = clips[0];
            return 0;
        }
        default: return -EINVAL;
    }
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
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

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
    if (!real_ioctl) real_ioctl = next_fn<ioctl_fn>("ioctl");
    int queued = 0;
    if (real_ioctl(fd, FIONREAD, &queued) == 0 && queued == 0 && due && !(fcntl(fd, F_GETFL) & O_NONBLOCK)) {
        sleep_until(due);
        pump(*l);
    }
}

}  // namespace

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
    return c;
}

bool drm_path(const char *path, int *num) {
    if (!path || strncmp(path, "/dev/dri/card", 13)) return false;
    const char *p = path + 13;
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > 99) return false;
    }
    if (*p) return false;
    *num = static_cast<int>(v);
    return true;
}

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
    for (uint32_t id = 1; id < 4096; ++id) {
        if (object_file(path, sizeof path, dir, num, id)) unlink(path);
        if (object_file(path, sizeof path, dir, num, id, ".host")) unlink(path);
    }
    if (state_file(path, sizeof path, dir, num)) unlink(path);
}

int create_drm_device(const char *dir, int num, const DrmConfig &cfg) {
    if (!cfg.width || !cfg.height || cfg.width > kMaxSize || cfg.height > kMaxSize || cfg.gamma_size > 256 ||
        !cfg.formats)
        return -EINVAL;
    remove_drm_device(dir, num);
    char record[32];
    snprintf(record, sizeof record, "card%d", num);
    forget_found_state(dir, record);
    State *s = static_cast<State *>(calloc(1, sizeof(State)));
    if (!s) return -ENOMEM;
    s->magic = kDrmMagic;
    s->size = sizeof(State);
    s->cfg = cfg;
    s->next_file = 1;
    s->next_object = 1;
    s->next_fb = kFirstFbId;
    s->epoch_ns = now_ns();
    for (uint32_t i = 0; i < 256; ++i) s->gamma[0][i] = s->gamma[1][i] = s->gamma[2][i] = static_cast<uint16_t>(i << 8);
    int err = 0;
    if (cfg.console) {
        // The console's framebuffer, in XRGB8888 as the fbdev emulation makes it.
        uint32_t id = s->next_object++, pitch = cfg.width * 4;
        uint64_t page = page_size(), size = (uint64_t{pitch} * cfg.height + page - 1) / page * page;
        s->objects[0] = Object{id, cfg.width, cfg.height, 32, pitch, 1, size};
        s->fbs[0] = Framebuffer{s->next_fb++, 0, id, cfg.width, cfg.height, DRM_FORMAT_XRGB8888, pitch, 0};
        s->console_fb = s->fbs[0].id;
        char path[PATH_MAX];
        int fd = object_file(path, sizeof path, dir, num, id) ? sys_open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size))) err = -EIO;
        for (uint32_t y = 0; !err && y < cfg.height; ++y) {
            uint32_t row[kMaxSize];
            for (uint32_t x = 0; x < cfg.width; ++x) row[x] = console_pixel(x, y);
            if (pwrite(fd, row, pitch, static_cast<off_t>(uint64_t{y} * pitch)) != static_cast<ssize_t>(pitch)) err = -EIO;
        }
        if (fd >= 0) sys_close(fd);
        if (!err) show_console(*s, dir, num);
    }
    char path[PATH_MAX];
    int fd = !err && state_file(path, sizeof path, dir, num) ? sys_open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    if (!err && fd < 0) err = -errno;
    if (!err) write_state(fd, *s);
    if (fd >= 0) sys_close(fd);
    free(s);
    return err;
}

bool drm_report(const char *dir, int num, DrmReport *r) {
    Locked st(dir, num);
    if (!st.ok()) return false;
    const State &s = st.s;
    *r = DrmReport{};
    r->crtc_fb = s.crtc_fb;
    r->console_fb = s.console_fb;
    r->mode_valid = s.mode_valid;
    r->master = s.master;
    for (const File &f : s.files) r->open_files += f.id != 0;
    for (const Object &o : s.objects) r->objects += o.id != 0;
    for (const Framebuffer &f : s.fbs) r->framebuffers += f.id != 0;
    r->dirty_calls = s.dirty_calls;
    r->dirty_x1 = s.dirty_x1, r->dirty_y1 = s.dirty_y1, r->dirty_x2 = s.dirty_x2, r->dirty_y2 = s.dirty_y2;
    r->flips = s.flips;
    r->last_fb = s.last_fb;
    r->last_clips = s.last_clips;
    r->last_x1 = s.last_clip.x1, r->last_y1 = s.last_clip.y1, r->last_x2 = s.last_clip.x2, r->last_y2 = s.last_clip.y2;
    memcpy(r->gamma_red, s.gamma[0], sizeof r->gamma_red);
    memcpy(r->gamma_green, s.gamma[1], sizeof r->gamma_green);
    memcpy(r->gamma_blue, s.gamma[2], sizeof r->gamma_blue);
    return true;
}

bool drm_scanout(const char *dir, int num, DrmPicture *picture) {
    Locked st(dir, num);
    if (!st.ok()) return false;
    State &s = st.s;
    uint32_t w = s.mode_valid ? s.mode.hdisplay : s.cfg.width, h = s.mode_valid ? s.mode.vdisplay : s.cfg.height;
    uint32_t *pixels = static_cast<uint32_t *>(calloc(size_t{w} * h, 4));
    if (!pixels) return false;
    Framebuffer *fb = s.mode_valid ? framebuffer(s, s.crtc_fb) : nullptr;
    Object *o = fb ? object(s, fb->object) : nullptr;
    char path[PATH_MAX];
    int fd = -1;
    if (o && object_file(path, sizeof path, dir, num, o->id, s.cfg.dirty ? ".host" : ""))
        fd = sys_open(path, O_RDONLY | O_CLOEXEC);
    uint32_t cpp = fb ? format_cpp(fb->format) : 0;
    uint8_t row[kMaxSize * 4];
    for (uint32_t y = 0; fd >= 0 && y < h; ++y) {
        off_t at = static_cast<off_t>(fb->offset + uint64_t{y + s.crtc_y} * fb->pitch + uint64_t{s.crtc_x} * cpp);
        size_t n = size_t{w} * cpp;
        memset(row, 0, n);
        ssize_t got = pread(fd, row, n, at);
        (void)got;
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t r, g, b;
            if (fb->format == DRM_FORMAT_XRGB8888) {
                uint32_t v;
                memcpy(&v, row + x * 4, 4);
                r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
                r = s.gamma[0][r] >> 8, g = s.gamma[1][g] >> 8, b = s.gamma[2][b] >> 8;
            } else if (fb->format == DRM_FORMAT_RGB565) {
                uint16_t v;
                memcpy(&v, row + x * 2, 2);
                r = (v >> 11) & 0x1f, g = (v >> 5) & 0x3f, b = v & 0x1f;
                r = (r << 3) | (r >> 2), g = (g << 2) | (g >> 4), b = (b << 3) | (b >> 2);
                r = s.gamma[0][r] >> 8, g = s.gamma[1][g] >> 8, b = s.gamma[2][b] >> 8;
            } else {
                // C8: the gamma LUT is the palette.
                uint8_t i = row[x];
                r = s.gamma[0][i] >> 8, g = s.gamma[1][i] >> 8, b = s.gamma[2][i] >> 8;
            }
            pixels[size_t{y} * w + x] = (r << 16) | (g << 8) | b;
        }
    }
    if (fd >= 0) sys_close(fd);
    picture->width = w;
    picture->height = h;
    picture->pixels = pixels;
    return true;
}

bool drm_screenshot(const char *dir, int num, const char *file) {
    DrmPicture p;
    if (!drm_scanout(dir, num, &p)) return false;
    uint32_t line = (p.width * 3 + 3) / 4 * 4, image = line * p.height;
    uint8_t header[54] = {'B', 'M'};
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) header[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(2, 54 + image);
    put32(10, 54);
    put32(14, 40);
    put32(18, p.width);
    put32(22, p.height);
    header[26] = 1;
    header[28] = 24;
    put32(34, image);
    FILE *out = fopen(file, "wb");
    bool ok = out && fwrite(header, 1, sizeof header, out) == sizeof header;
    uint8_t *row = static_cast<uint8_t *>(calloc(line, 1));
    for (uint32_t y = p.height; ok && row && y-- > 0;) {
        for (uint32_t x = 0; x < p.width; ++x) {
            uint32_t v = p.pixels[size_t{y} * p.width + x];
            row[x * 3] = static_cast<uint8_t>(v), row[x * 3 + 1] = static_cast<uint8_t>(v >> 8);
            row[x * 3 + 2] = static_cast<uint8_t>(v >> 16);
        }
        ok = fwrite(row, 1, line, out) == line;
    }
    ok = ok && row;
    free(row);
    if (out && fclose(out)) ok = false;
    free(p.pixels);
    return ok;
}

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
    int pipes[2];
    uint32_t id;
    {
        Locked st(dir, num);
        if (!st.ok()) {
            errno = ENOENT;
            return -1;
        }
        File *f = free_slot(st.s.files, &File::id);
        if (!f) {
            errno = EMFILE;
            return -1;
        }
        if (pipe2(pipes, O_CLOEXEC)) return -1;
        id = st.s.next_file++;
        *f = File{id, getpid(), 0, 0, 0, 0, 0, 0};
        // drm_master_open: the first file of a device without a master becomes it.
        if (!st.s.master) {
            st.s.master = id;
            f->was_master = 1;
        }
    }
    if (flags & O_NONBLOCK) fcntl(pipes[0], F_SETFL, O_NONBLOCK);
    fcntl(pipes[1], F_SETFL, O_NONBLOCK);
    char path[PATH_MAX];
    int state_fd = state_file(path, sizeof path, dir, num) ? sys_open(path, O_RDWR | O_CLOEXEC) : -1;
    l->fd1 = pipes[0] + 1;
    l->num = num;
    l->file = id;
    l->state_fd = state_fd;
    l->event_wr = pipes[1];
    l->opener = getpid();
    memcpy(l->dir, dir, strlen(dir) + 1);
    return pipes[0];
}

bool drm_fail(const char *dir, int num, unsigned long request, int err, unsigned after) {
    Locked st(dir, num);
    if (!st.ok()) return false;
    st.s.fault_request = request;
    st.s.fault_err = err;
    st.s.fault_skip = after;
    return true;
}

bool drm_fd(int fd) { return local(fd) != nullptr; }

bool drm_fd_num(int fd, int *num) {
    const Local *l = local(fd);
    if (l) *num = l->num;
    return l != nullptr;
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
        deliver(*l, st.s);
        if (st.s.fault_request == request && st.s.fault_err && st.s.fault_skip-- == 0) {
            st.s.fault_skip = 0;
            ret = -st.s.fault_err;
        } else {
            ret = arg || request == DRM_IOCTL_SET_MASTER || request == DRM_IOCTL_DROP_MASTER
                      ? do_ioctl(*l, st.s, request, arg)
                      : -EFAULT;
        }
    }
    if (ret) {
        errno = -ret;
        return -1;
    }
    return 0;
}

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
    void *p = real_mmap(addr, len, prot, flags, mem, 0);
    int saved = errno;
    sys_close(mem);
    errno = saved;
    return p;
}

void drm_close(int fd) {
    Local *l = local(fd);
    if (!l) return;
    if (l->opener == getpid()) {
        Locked st(l->dir, l->num);
        if (st.ok()) close_file(st.s, l->dir, l->num, l->file);
    }
    if (l->state_fd >= 0) sys_close(l->state_fd);
    sys_close(l->event_wr);
    l->fd1 = 0;
    l->state_fd = l->event_wr = -1;
}

}  // namespace kvid_vfb

using kvid_vfb::before_read;

KVID_EXPORT ssize_t read(int fd, void *buf, size_t n) {
    static kvid_vfb::read_fn real_read = nullptr;
    if (!real_read) real_read = kvid_vfb::next_fn<kvid_vfb::read_fn>("read");
    if (kvid_vfb::drm_fd(fd)) before_read(fd);
    return real_read(fd, buf, n);
}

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
    for (nfds_t i = 0; i < n; ++i) any = any || kvid_vfb::drm_fd(fds[i].fd);
    if (!any) return real_poll(fds, n, timeout);
    uint64_t end = timeout < 0 ? 0 : kvid_vfb::now_ns() + uint64_t(timeout) * 1000000u;
    for (;;) {
        uint64_t due = 0;
        for (nfds_t i = 0; i < n; ++i) {
            kvid_vfb::Local *l = kvid_vfb::local(fds[i].fd);
            if (!l) continue;
            uint64_t d = kvid_vfb::pump(*l);
            if (d && (!due || d < due)) due = d;
        }
        uint64_t now = kvid_vfb::now_ns();
        int wait = timeout;
        if (timeout >= 0) wait = end > now ? static_cast<int>((end - now + 999999) / 1000000) : 0;
        if (due) {
            int to_due = due > now ? static_cast<int>((due - now + 999999) / 1000000) : 0;
            if (wait < 0 || to_due < wait) wait = to_due;
        }
        int r = real_poll(fds, n, wait);
        if (r != 0) return r;
        if (!due && timeout >= 0) return 0;
        if (timeout >= 0 && kvid_vfb::now_ns() >= end) {
            // One last look: a flip due exactly at the end still counts.
            for (nfds_t i = 0; i < n; ++i)
                if (kvid_vfb::Local *l = kvid_vfb::local(fds[i].fd)) kvid_vfb::pump(*l);
            return real_poll(fds, n, 0);
        }
    }
}
