// The virtual KMS device's model, after the kernel's DRM core (6.1:
// drm_ioctl.c, drm_auth.c, drm_mode_config.c, drm_crtc.c, drm_plane.c,
// drm_framebuffer.c, drm_dumb_buffers.c, drm_file.c) over a small atomic
// driver without vblank interrupts of its own: a flip completes at the next
// vblank of a fixed clock.
#include "vfb_kms.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vfb_sys.h"

namespace kvid_vfb {
namespace kms {

// The monotonic clock is the one DRM_CAP_TIMESTAMP_MONOTONIC in drm_getcap promises for flip
// events. tv_sec is widened to 64 bits before the multiplication, so the product does not wrap in
// 32 bits.
uint64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t page_size() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

// snprintf returns the length the full path needs, without its terminator, so n == size already
// means a cut path and gives false.
bool state_file(char *path, size_t size, const char *dir, int num) {
    int n = snprintf(path, size, "%s/card%d", dir, num);
    return n > 0 && static_cast<size_t>(n) < size;
}
bool object_file(char *path, size_t size, const char *dir, int num, uint32_t object, const char *suffix) {
    int n = snprintf(path, size, "%s/card%d.bo%u%s", dir, num, object, suffix);
    return n > 0 && static_cast<size_t>(n) < size;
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

// The bit of a format in cfg.formats. An unknown format gives 0, which fails the mask test in
// drm_mode_setcrtc.
uint32_t format_bit(uint32_t format) {
    switch (format) {
        case DRM_FORMAT_XRGB8888: return DrmXrgb8888;
        case DRM_FORMAT_RGB565: return DrmRgb565;
        case DRM_FORMAT_C8: return DrmC8;
        default: return 0;
    }
}

// A configured count other than 2 is taken as one output, so an output index below this bound is 0
// or 1.
uint32_t outputs(const DrmConfig &cfg) { return cfg.outputs == 2 ? 2 : 1; }

// Ids of one kind lie kOutputStride apart, starting at base. With two outputs, base gives 0, base
// + kOutputStride gives 1, and base + 2 * kOutputStride or an id between the steps gives -1. The
// test id < base must come first, since the unsigned subtraction would wrap.
int output_of(const State &s, uint32_t id, uint32_t base) {
    if (id < base || (id - base) % kOutputStride) return -1;
    uint32_t i = (id - base) / kOutputStride;
    return i < outputs(s.cfg) ? static_cast<int>(i) : -1;
}

// Output i's connector type: the configured one alone, else a panel and HDMI.
static uint32_t connector_type(const DrmConfig &cfg, uint32_t i) {
    // A configured type of 0 falls back to a virtual connector. With two outputs the configured
    // type is not used at all.
    if (outputs(cfg) == 1) return cfg.connector_type ? cfg.connector_type : DRM_MODE_CONNECTOR_VIRTUAL;
    return i == 0 ? DRM_MODE_CONNECTOR_LVDS : DRM_MODE_CONNECTOR_HDMIA;
}

static uint32_t encoder_type(uint32_t connector) {
    switch (connector) {
        case DRM_MODE_CONNECTOR_LVDS: return DRM_MODE_ENCODER_LVDS;
        case DRM_MODE_CONNECTOR_HDMIA: case DRM_MODE_CONNECTOR_DVID: return DRM_MODE_ENCODER_TMDS;
        case DRM_MODE_CONNECTOR_VGA: return DRM_MODE_ENCODER_DAC;
        default: return DRM_MODE_ENCODER_VIRTUAL;
    }
}

// Builds the one mode an output offers, with fixed blanking of 160 pixels and 45 lines. The clock
// is in kHz: 1024x768 gives 1184 * 813 * 60 / 1000 = 57755. The product is taken in 64 bits. The
// refresh stays 60 here, whatever cfg.vblank_us makes the flips' clock.
drm_mode_modeinfo connector_mode(const DrmConfig &cfg, uint32_t output) {
    const uint32_t width = output ? cfg.second_width : cfg.width, height = output ? cfg.second_height : cfg.height;
    drm_mode_modeinfo m{};
    m.hdisplay = static_cast<uint16_t>(width);
    m.hsync_start = static_cast<uint16_t>(width + 16);
    m.hsync_end = static_cast<uint16_t>(width + 112);
    m.htotal = static_cast<uint16_t>(width + 160);
    m.vdisplay = static_cast<uint16_t>(height);
    m.vsync_start = static_cast<uint16_t>(height + 10);
    m.vsync_end = static_cast<uint16_t>(height + 12);
    m.vtotal = static_cast<uint16_t>(height + 45);
    m.vrefresh = 60;
    m.clock = static_cast<uint32_t>(uint64_t{m.htotal} * m.vtotal * 60 / 1000);
    m.type = DRM_MODE_TYPE_PREFERRED | DRM_MODE_TYPE_DRIVER;
    snprintf(m.name, sizeof m.name, "%ux%u", width, height);
    return m;
}

// What the console shows: dark rows of light "text" bars, so that a test
// sees whether it came back.
uint32_t console_pixel(uint32_t x, uint32_t y) {
    // A bar covers rows 4 to 11 of every 16 and columns 0 to 39 of every 64, down to row 159:
    // pixel (0, 4) is text, (40, 4) is background.
    bool text = (y % 16) >= 4 && (y % 16) < 12 && (x % 64) < 40 && y < 160;
    // The background's blue grows to the right, so a shifted picture can be told from a correct
    // one: at x = 1024 it adds 63 to 0x30, giving 0x00006f.
    return text ? 0xc0c0c0u : 0x000030u + (x * 255 / 4096);
}

// 0 stands for a depth that has no console format.
uint32_t console_format(uint32_t bpp) {
    return bpp == 32 ? DRM_FORMAT_XRGB8888 : bpp == 16 ? DRM_FORMAT_RGB565 : bpp == 8 ? DRM_FORMAT_C8 : 0;
}

// Renders what an output shows as 0x00RRGGBB pixels, with panning, rotation and gamma applied. On
// success the allocated buffer passes to the caller through picture->pixels. A CRTC that is off,
// or a buffer file that cannot be opened, still gives true with a black picture; false means no
// such output or no memory, and leaves picture untouched.
bool scanout(State &s, const char *dir, int num, uint32_t output, DrmPicture *picture) {
    if (output >= outputs(s.cfg)) return false;
    const Crtc &c = s.crtcs[output];
    const drm_mode_modeinfo own = connector_mode(s.cfg, output);
    // A CRTC without a mode has no size of its own, so the black picture takes the connector's.
    uint32_t w = c.mode_valid ? c.mode.hdisplay : own.hdisplay, h = c.mode_valid ? c.mode.vdisplay : own.vdisplay;
    uint32_t *pixels = static_cast<uint32_t *>(calloc(size_t{w} * h, 4));
    if (!pixels) return false;
    Framebuffer *fb = c.mode_valid ? framebuffer(s, c.fb) : nullptr;
    Object *o = fb ? object(s, fb->object) : nullptr;
    char path[PATH_MAX];
    int fd = -1;
    // With cfg.dirty the host's copy is read, so drawing that no transfer has carried over does
    // not appear in the picture.
    if (o && object_file(path, sizeof path, dir, num, o->id, s.cfg.dirty ? ".host" : ""))
        fd = sys_open(path, O_RDONLY | O_CLOEXEC);
    uint32_t cpp = fb ? format_cpp(fb->format) : 0;
    // The framebuffer's rows as it holds them (turned by a quarter: the
    // mode's height wide), each then put where the plane scans it out.
    const bool quarter = quarter_turn(c.rotation);
    const uint32_t fw = quarter ? h : w, fh = quarter ? w : h;
    uint8_t row[kMaxSize * 4];
    for (uint32_t y = 0; fd >= 0 && y < fh; ++y) {
        // The CRTC's x and y pan within the framebuffer, so they are added in its own rows and
        // columns, before any rotation.
        off_t at = static_cast<off_t>(fb->offset + uint64_t{y + c.y} * fb->pitch + uint64_t{c.x} * cpp);
        size_t n = size_t{fw} * cpp;
        // Cleared first, because a short or failed read would otherwise leave bytes of the row
        // before in place.
        memset(row, 0, n);
        ssize_t got = pread(fd, row, n, at);
        (void)got;
        for (uint32_t x = 0; x < fw; ++x) {
            uint32_t r, g, b;
            if (fb->format == DRM_FORMAT_XRGB8888) {
                uint32_t v;
                memcpy(&v, row + x * 4, 4);
                r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
                // Each channel indexes its own table. The entries are 16 bits wide, and the shift
                // keeps the upper byte.
                r = c.gamma[0][r] >> 8, g = c.gamma[1][g] >> 8, b = c.gamma[2][b] >> 8;
            } else if (fb->format == DRM_FORMAT_RGB565) {
                uint16_t v;
                memcpy(&v, row + x * 2, 2);
                r = (v >> 11) & 0x1f, g = (v >> 5) & 0x3f, b = v & 0x1f;
                // The top bits are repeated in the empty low ones, so that full intensity reaches
                // 255: 31 becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132. The result can then
                // index the same 256 gamma entries as an 8-bit channel.
                r = (r << 3) | (r >> 2), g = (g << 2) | (g >> 4), b = (b << 3) | (b >> 2);
                r = c.gamma[0][r] >> 8, g = c.gamma[1][g] >> 8, b = c.gamma[2][b] >> 8;
            } else {
                // C8: the gamma LUT is the palette.
                uint8_t i = row[x];
                r = c.gamma[0][i] >> 8, g = c.gamma[1][i] >> 8, b = c.gamma[2][i] >> 8;
            }
            // The property turns the picture counter-clockwise.
            uint32_t px = x, py = y;
            // For a 4x2 mode turned by 90 degrees, fw is 2 and fh is 4. Framebuffer pixel (1, 0),
            // its top right, lands at (0, 0), and (0, 0) lands at (0, 1), the bottom left. px
            // stays below w and py below h because fw and fh were swapped for quarter turns.
            if (c.rotation & DRM_MODE_ROTATE_90) px = y, py = fw - 1 - x;
            else if (c.rotation & DRM_MODE_ROTATE_180) px = fw - 1 - x, py = fh - 1 - y;
            else if (c.rotation & DRM_MODE_ROTATE_270) px = fh - 1 - y, py = x;
            pixels[size_t{py} * w + px] = (r << 16) | (g << 8) | b;
        }
    }
    if (fd >= 0) sys_close(fd);
    picture->width = w;
    picture->height = h;
    picture->pixels = pixels;
    return true;
}

// An id of 0 marks a free slot, so the extra test on o.id keeps a lookup of 0 from returning one.
// The pointer leads into the state's own table: once the slot is cleared or reused it means
// something else.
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
// Handle numbers belong to one file; the same number in another file may name another object.
// Handle 0 is no handle and does not match.
static Handle *handle_of(State &s, uint32_t file, uint32_t handle) {
    for (Handle &h : s.handles)
        if (h.file == file && h.handle == handle && handle) return &h;
    return nullptr;
}
// One file may hold several handles of the same object, since GETFB and GETFB2 add a new one at
// each successful call; a single match is enough.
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

// A new handle of file for object: the lowest free one, as idr_alloc gives
// it; 0 when the table is full.
static uint32_t add_handle(State &s, uint32_t file, uint32_t object) {
    // A slot counts as free by its file field, so clearing a Handle is all it takes to release it.
    Handle *h = free_slot(s.handles, &Handle::file);
    if (!h) return 0;
    // With handles 1 and 3 in use by this file the search stops at 2. Handles of other files do
    // not count, so two files can both have a handle 1.
    uint32_t handle = 1;
    while (handle_of(s, file, handle)) ++handle;
    *h = Handle{file, handle, object};
    return handle;
}

// An object goes when no handle names it and no framebuffer holds it.
static void drop_object_if_unused(State &s, const char *dir, int num, uint32_t id) {
    // Called after a handle or a framebuffer has been let go, so that use must already be cleared
    // in the state, or the object would still look used.
    Object *o = object(s, id);
    if (!o || o->fb_refs) return;
    for (const Handle &h : s.handles)
        if (h.file && h.object == id) return;
    // unlink takes away just the names: a process that still has the file open or mapped keeps its
    // contents until it lets go.
    char path[PATH_MAX];
    if (object_file(path, sizeof path, dir, num, id)) unlink(path);
    if (object_file(path, sizeof path, dir, num, id, ".host")) unlink(path);
    *o = Object{};
}

// Completes a flip whose vblank has come: the CRTC shows it, and its event
// waits for the owner's next read.
static void complete_due_flip(State &s, uint32_t output, uint64_t now) {
    Crtc &c = s.crtcs[output];
    // Nothing in this model runs at the vblank itself. A pending flip waits until this is called
    // with a time at or past flip_ns; flip_fb of 0 means none is pending.
    if (!c.flip_fb || now < c.flip_ns) return;
    c.fb = c.flip_fb;
    ++s.flips;
    if (c.flip_event) {
        // The file that asked for the flip may have been closed since; then the flip still
        // completes but no event is stored.
        File *f = file_of(s, c.flip_file);
        if (f) {
            f->event_ready = 1;
            f->event_data = c.flip_data;
            // The event carries the vblank's time and count as fixed when the flip was queued, not
            // the time of this call, so a late completion does not shift the timestamp.
            f->event_ns = c.flip_ns;
            f->event_seq = c.flip_seq;
            f->event_crtc = kCrtcId + kOutputStride * output;
        }
    }
    // Cleared last: while flip_fb is set the CRTC counts as busy, and another page flip gets
    // -EBUSY.
    c.flip_fb = 0;
}

void complete_due_flip(State &s, uint64_t now) {
    for (uint32_t i = 0; i < outputs(s.cfg); ++i) complete_due_flip(s, i, now);
}

// The host's copy of a framebuffer's object (drivers that need DIRTYFB
// show only that): rows of the rectangle copied from the object.
static void transfer(State &s, const char *dir, int num, const Framebuffer &fb, uint32_t x1, uint32_t y1, uint32_t x2,
              uint32_t y2) {
    // The object may be gone although the framebuffer record was passed in; then there is nothing
    // to copy.
    Object *o = object(s, fb.object);
    if (!o) return;
    char from_path[PATH_MAX], to_path[PATH_MAX];
    if (!object_file(from_path, sizeof from_path, dir, num, fb.object) ||
        !object_file(to_path, sizeof to_path, dir, num, fb.object, ".host"))
        return;
    int from = sys_open(from_path, O_RDONLY | O_CLOEXEC), to = sys_open(to_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // The copy is opened without O_TRUNC and set to the object's full size, so a new one starts as
    // zeros and an existing one keeps the rows and columns outside this rectangle from earlier
    // transfers.
    if (from >= 0 && to >= 0 && !ftruncate(to, static_cast<off_t>(o->size))) {
        uint32_t cpp = format_cpp(fb.format);
        // The far edges are cut to the framebuffer: at a width of 640, x1 = 600 and x2 = 700 copy
        // 40 pixels per row. A rectangle that starts beyond the edge ends up with x1 >= x2 or y1
        // >= y2, and the loop does not run.
        x2 = x2 > fb.width ? fb.width : x2;
        y2 = y2 > fb.height ? fb.height : y2;
        char row[kMaxSize * 4];
        for (uint32_t y = y1; y < y2 && x1 < x2; ++y) {
            // The same offset is used in both files, which lets scanout read either one with the
            // same arithmetic.
            off_t at = static_cast<off_t>(fb.offset + uint64_t{y} * fb.pitch + uint64_t{x1} * cpp);
            size_t n = size_t{x2 - x1} * cpp;
            // A row that cannot be read whole is left as it was in the copy.
            if (pread(from, row, n, at) == static_cast<ssize_t>(n)) {
                ssize_t ignored = pwrite(to, row, n, at);
                (void)ignored;
            }
        }
    }
    if (from >= 0) sys_close(from);
    if (to >= 0) sys_close(to);
}

static void transfer_all(State &s, const char *dir, int num, uint32_t fb_id) {
    Framebuffer *fb = framebuffer(s, fb_id);
    if (fb && s.cfg.dirty) transfer(s, dir, num, *fb, 0, 0, fb->width, fb->height);
}

// A pending flip is dropped together with its event, since completion looks at flip_fb first.
// Position, rotation and gamma stay and apply again when the CRTC is next turned on.
static void disable_crtc(Crtc &c) {
    c.fb = 0;
    c.mode_valid = 0;
    c.flip_fb = 0;
}

// On every output, from the top left, each in its own mode.
void show_console(State &s, const char *dir, int num) {
    // Without a console framebuffer the CRTCs are left exactly as they are, not turned off.
    if (!s.console_fb) return;
    for (uint32_t i = 0; i < outputs(s.cfg); ++i) {
        Crtc &c = s.crtcs[i];
        c.fb = s.console_fb;
        c.x = c.y = 0;
        c.mode = connector_mode(s.cfg, i);
        c.mode_valid = 1;
        c.flip_fb = 0;
        c.rotation = DRM_MODE_ROTATE_0;  // the fbdev helper's restore sets the plane upright
    }
    // The outputs share one framebuffer, so a single transfer after the loop serves them all.
    transfer_all(s, dir, num, s.console_fb);
}

// RMFB, and the close of the file that made it: a framebuffer still shown
// turns the CRTC off (drm_framebuffer_remove).
static void remove_fb(State &s, const char *dir, int num, Framebuffer &fb) {
    for (Crtc &c : s.crtcs)
        if (c.fb == fb.id || c.flip_fb == fb.id) disable_crtc(c);
    // The order matters here. The object's id is saved because clearing fb wipes it, and the
    // reference is dropped before drop_object_if_unused, which returns early while fb_refs is not
    // 0. The CRTC test above also needs fb.id, so it runs before the clearing.
    uint32_t obj = fb.object;
    Object *o = object(s, obj);
    if (o && o->fb_refs) --o->fb_refs;
    fb = Framebuffer{};
    drop_object_if_unused(s, dir, num, obj);
}

// What the kernel does when a file is closed (also for the files of a
// process that died): its framebuffers and handles go, its master goes, and
// the last close puts the console back (drm_lastclose, fbdev restore).
void drm_file_free(State &s, const char *dir, int num, uint32_t id) {
    // Buffers go with the file just as far as nobody else uses them: an object that another file
    // reaches by its own handle or framebuffer survives both loops.
    for (Framebuffer &fb : s.fbs)
        if (fb.id && fb.file == id) remove_fb(s, dir, num, fb);
    for (Handle &h : s.handles)
        if (h.file == id) {
            // The id is saved and the handle cleared first; otherwise the check for remaining
            // handles would find this very one and keep the object.
            uint32_t obj = h.object;
            h = Handle{};
            drop_object_if_unused(s, dir, num, obj);
        }
    if (s.master == id) s.master = s.unique_set = 0;  // the next master has its own
    // A flip this file queued to another file's framebuffer is still pending here. It completes as
    // planned, but without an event, as its reader is gone.
    for (Crtc &c : s.crtcs)
        if (c.flip_file == id) c.flip_event = 0;
    File *f = file_of(s, id);
    if (f) *f = File{};
    // While any other file is open the display stays as it is; the console returns with the last
    // close.
    for (const File &other : s.files)
        if (other.id) return;
    show_console(s, dir, num);
}

// Returns the new file's id, or 0 when the table is full. Ids come from a counter and not from the
// slot, so a reused slot does not take over the id of the file before it.
uint32_t drm_file_alloc(State &s, int32_t pid) {
    File *f = free_slot(s.files, &File::id);
    if (!f) return 0;
    uint32_t id = s.next_file++;
    *f = File{id, pid, 0, 0, 0, 0, 0, 0, 0};
    // The first file to open while there is no master becomes master without asking. was_master is
    // kept after a drop, which is what lets this file take the role back in drm_setmaster_ioctl.
    if (!s.master) {
        s.master = id;
        f->was_master = 1;
    }
    return id;
}

void reap_dead_files(State &s, const char *dir, int num) {
    // Signal 0 sends nothing and just tests whether the process exists. ESRCH alone counts as
    // dead: EPERM means it lives under another user. The id is passed by value, which matters
    // because drm_file_free clears f while it works.
    for (File &f : s.files)
        if (f.id && f.pid != getpid() && kill(f.pid, 0) < 0 && errno == ESRCH) drm_file_free(s, dir, num, f.id);
}

template <typename T>
T *user_ptr(uint64_t p) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(p));
}

static void copy_string(const char *text, __kernel_size_t *len, char *to) {
    // Copies at most what the caller's buffer holds, without a terminator, and then reports the
    // full length, so a first call with length 0 tells the size needed. For "kvid-vfb" and a
    // length of 4, four bytes are copied and 8 is returned.
    size_t n = strlen(text);
    if (to && *len) memcpy(to, text, n < *len ? n : *len);
    *len = n;
}

// The timings must rise in order, from display over sync start and sync end to total, and the
// clock and both visible sizes must not be 0.
static bool mode_sane(const drm_mode_modeinfo &m) {
    return m.clock && m.hdisplay && m.vdisplay && m.hdisplay <= m.hsync_start && m.hsync_start <= m.hsync_end &&
           m.hsync_end <= m.htotal && m.vdisplay <= m.vsync_start && m.vsync_start <= m.vsync_end &&
           m.vsync_end <= m.vtotal;
}

// drm_crtc_check_viewport: a plane turned by a quarter scans the
// framebuffer's columns as the mode's rows.
static int viewport(const drm_mode_modeinfo &m, uint32_t x, uint32_t y, const Framebuffer &fb, uint32_t rotation) {
    // For a 1024x768 mode turned by a quarter, the framebuffer needs 768 columns from x on and
    // 1024 rows from y on. The sums are 64 bits wide, so a large offset cannot wrap around and
    // pass.
    const uint32_t w = quarter_turn(rotation) ? m.vdisplay : m.hdisplay, h = quarter_turn(rotation) ? m.hdisplay : m.vdisplay;
    return uint64_t{x} + w > fb.width || uint64_t{y} + h > fb.height ? -ENOSPC : 0;
}

// drm_master_check_perm: a file that was master may come back; anyone else
// needs CAP_SYS_ADMIN.
static bool may_be_master(const Caller &call) { return (call.me.was_master && call.me.pid == getpid()) || geteuid() == 0; }

static int gamma_ioctl(State &s, drm_mode_crtc_lut *g, bool set) {
    int i = output_of(s, g->crtc_id, kCrtcId);
    if (i < 0) return -ENOENT;
    uint16_t(&gamma)[3][256] = s.crtcs[i].gamma;
    if (set && !s.cfg.gamma_size) return -ENOSYS;
    // The size must match exactly; there is no partial table. On a device without gamma, reading
    // with size 0 succeeds and copies nothing, while setting has already failed with -ENOSYS.
    if (g->gamma_size != s.cfg.gamma_size) return -EINVAL;
    for (int c = 0; c < 3; ++c) {
        // Index 0 is red, 1 green and 2 blue, the order scanout relies on.
        uint16_t *user = user_ptr<uint16_t>(c == 0 ? g->red : c == 1 ? g->green : g->blue);
        size_t bytes = g->gamma_size * sizeof(uint16_t);
        if (set)
            memcpy(gamma[c], user, bytes);
        else
            memcpy(user, gamma[c], bytes);
    }
    return 0;
}


int drm_version(Caller &, void *arg) {
    auto *v = static_cast<struct drm_version *>(arg);
    v->version_major = 1;
    v->version_minor = 0;
    v->version_patchlevel = 0;
    copy_string("kvid-vfb", &v->name_len, v->name);
    copy_string("20260101", &v->date_len, v->date);
    copy_string("virtual KMS device", &v->desc_len, v->desc);
    return 0;
}

// The bus id of a platform device is its name (drm_set_busid: dev_name).
static const char kUnique[] = "kvid-vfb";

int drm_getunique(Caller &call, void *arg) {
    auto *u = static_cast<drm_unique *>(arg);
    // The name is empty until a SET_VERSION call with core version 1.1 or later sets unique_set.
    // The length leaves out the terminator, so it is 8.
    const size_t len = call.s.unique_set ? sizeof kUnique - 1 : 0;
    // Copied only when the whole name fits. The length is reported either way, so a caller can ask
    // for it first and come back with a buffer.
    if (len && u->unique_len >= len) memcpy(u->unique, kUnique, len);
    u->unique_len = len;
    return 0;
}

// The interface versions: 1.0 to 1.4 of the core, this driver's 1.0.
int drm_setversion(Caller &call, void *arg) {
    auto *sv = static_cast<drm_set_version *>(arg);
    int err = 0;
    // A major of -1 means that the caller does not ask for this interface. Version 1.0 is accepted
    // too, but leaves the bus id unset.
    if (sv->drm_di_major != -1) {
        if (sv->drm_di_major != 1 || sv->drm_di_minor < 0 || sv->drm_di_minor > 4)
            err = -EINVAL;
        else if (sv->drm_di_minor >= 1)
            call.s.unique_set = 1;
    }
    if (!err && sv->drm_dd_major != -1 && (sv->drm_dd_major != 1 || sv->drm_dd_minor < 0 || sv->drm_dd_minor > 0))
        err = -EINVAL;
    // The supported versions are written back on failure as well, so a caller whose request was
    // refused learns what it can ask for.
    sv->drm_di_major = 1;
    sv->drm_di_minor = 4;
    sv->drm_dd_major = 1;
    sv->drm_dd_minor = 0;
    return err;
}

int drm_getcap(Caller &call, void *arg) {
    State &s = call.s;
    auto *c = static_cast<drm_get_cap *>(arg);
    switch (c->capability) {
        case DRM_CAP_DUMB_BUFFER: c->value = 1; return 0;
        // A 32 bpp console has depth 24, because the X byte of XRGB8888 carries no colour; for
        // other values depth and bpp are reported as equal.
        case DRM_CAP_DUMB_PREFERRED_DEPTH: c->value = s.cfg.console_bpp == 32 ? 24 : s.cfg.console_bpp; return 0;
        // With cfg.dirty the screen changes by explicit transfers, so clients are told to draw
        // into a shadow buffer first.
        case DRM_CAP_DUMB_PREFER_SHADOW: c->value = s.cfg.dirty; return 0;
        case DRM_CAP_TIMESTAMP_MONOTONIC: c->value = 1; return 0;
        case DRM_CAP_CRTC_IN_VBLANK_EVENT: c->value = 1; return 0;
        default: return -EINVAL;
    }
}

int drm_setclientcap(Caller &call, void *arg) {
    auto *c = static_cast<drm_set_client_cap *>(arg);
    // Universal planes is the one capability known here, and its value must be 0 or 1. It is kept
    // per file and decides whether the plane list, the plane properties and setting them are open
    // to this client.
    if (c->capability != DRM_CLIENT_CAP_UNIVERSAL_PLANES || c->value > 1) return -EINVAL;
    call.me.universal_planes = static_cast<uint32_t>(c->value);
    return 0;
}

int drm_setmaster_ioctl(Caller &call, void *) {
    State &s = call.s;
    // The permission comes first, so a file without it gets -EACCES even when there is no master.
    // Asking again as the current master succeeds without a change; a different current master
    // gives -EBUSY.
    if (!may_be_master(call)) return -EACCES;
    if (call.master) return 0;
    if (s.master) return -EBUSY;
    s.master = call.file;
    call.me.was_master = 1;
    return 0;
}

int drm_dropmaster_ioctl(Caller &call, void *) {
    if (!may_be_master(call)) return -EACCES;
    if (!call.master) return -EINVAL;
    // was_master stays set, so the same process can take the role back later without being root.
    call.s.master = 0;
    return 0;
}

int drm_mode_getresources(Caller &call, void *arg) {
    State &s = call.s;
    auto *r = static_cast<drm_mode_card_res *>(arg);
    uint32_t count = 0;
    // Lists the caller's own framebuffers, not those of other files. As many ids as fit are
    // written, but the count goes on, so the caller sees how many there are.
    for (const Framebuffer &fb : s.fbs)
        if (fb.id && fb.file == call.file) {
            if (count < r->count_fbs) user_ptr<uint32_t>(r->fb_id_ptr)[count] = fb.id;
            ++count;
        }
    r->count_fbs = count;
    const uint32_t n = outputs(s.cfg);
    for (uint32_t i = 0; i < n; ++i) {
        // Unlike the framebuffers, these lists are written whole or not at all: with two outputs,
        // room for one entry gets none, and the count returned below tells the caller to come back
        // with two.
        if (r->count_crtcs >= n) user_ptr<uint32_t>(r->crtc_id_ptr)[i] = kCrtcId + kOutputStride * i;
        if (r->count_encoders >= n) user_ptr<uint32_t>(r->encoder_id_ptr)[i] = kEncoderId + kOutputStride * i;
        if (r->count_connectors >= n) user_ptr<uint32_t>(r->connector_id_ptr)[i] = kConnectorId + kOutputStride * i;
    }
    r->count_crtcs = r->count_encoders = r->count_connectors = n;
    r->min_width = r->min_height = 1;
    r->max_width = r->max_height = kMaxSize;
    return 0;
}

int drm_mode_getconnector(Caller &call, void *arg) {
    State &s = call.s;
    auto *c = static_cast<drm_mode_get_connector *>(arg);
    int i = output_of(s, c->connector_id, kConnectorId);
    if (i < 0) return -ENOENT;
    const uint32_t encoder = kEncoderId + kOutputStride * i;
    if (c->count_encoders >= 1) user_ptr<uint32_t>(c->encoders_ptr)[0] = encoder;
    c->count_encoders = 1;
    if (c->count_modes >= 1) user_ptr<drm_mode_modeinfo>(c->modes_ptr)[0] = connector_mode(s.cfg, i);
    c->count_modes = 1;
    c->count_props = 0;
    // The encoder counts as attached only while the CRTC has a mode; 0 tells a client that the
    // connector is idle.
    c->encoder_id = s.crtcs[i].mode_valid ? encoder : 0;
    c->connector_type = connector_type(s.cfg, i);
    c->connector_type_id = 1;  // the first of its type
    c->connection = 1;  // connected
    c->mm_width = c->mm_height = 0;
    c->subpixel = 0;  // SubPixelUnknown
    return 0;
}

int drm_mode_getencoder(Caller &call, void *arg) {
    State &s = call.s;
    auto *e = static_cast<drm_mode_get_encoder *>(arg);
    int i = output_of(s, e->encoder_id, kEncoderId);
    if (i < 0) return -ENOENT;
    e->encoder_type = encoder_type(connector_type(s.cfg, i));
    e->crtc_id = s.crtcs[i].mode_valid ? kCrtcId + kOutputStride * i : 0;
    // A mask by CRTC index, not by id: output 0 gives 1, output 1 gives 2.
    e->possible_crtcs = 1u << i;  // each output has its own CRTC
    e->possible_clones = 0;
    return 0;
}

int drm_mode_getcrtc(Caller &call, void *arg) {
    State &s = call.s;
    auto *c = static_cast<drm_mode_crtc *>(arg);
    int i = output_of(s, c->crtc_id, kCrtcId);
    if (i < 0) return -ENOENT;
    const Crtc &crtc = s.crtcs[i];
    c->x = crtc.x;
    c->y = crtc.y;
    c->gamma_size = s.cfg.gamma_size;
    // The plane's state takes the new framebuffer at the commit, before its vblank.
    c->fb_id = plane_fb(crtc);
    c->mode_valid = crtc.mode_valid;
    c->mode = crtc.mode_valid ? crtc.mode : drm_mode_modeinfo{};
    return 0;
}

int drm_mode_setcrtc(Caller &call, void *arg) {
    State &s = call.s;
    auto *c = static_cast<drm_mode_crtc *>(arg);
    // All checks come before the first change to the CRTC, so a refused call leaves the display
    // and a pending flip as they were. x and y must fit in 16 bits.
    if ((c->x & 0xffff0000u) || (c->y & 0xffff0000u)) return -ERANGE;
    int i = output_of(s, c->crtc_id, kCrtcId);
    if (i < 0) return -ENOENT;
    Crtc &crtc = s.crtcs[i];
    Framebuffer *fb = nullptr;
    if (c->mode_valid) {
        // An id of -1 keeps the framebuffer the plane already has, as plane_fb reports it; a plane
        // without one gives -EINVAL.
        uint32_t id = c->fb_id == 0xffffffffu ? plane_fb(crtc) : c->fb_id;
        if (c->fb_id == 0xffffffffu && !id) return -EINVAL;
        fb = framebuffer(s, id);
        if (!fb) return -ENOENT;
        if (!mode_sane(c->mode)) return -EINVAL;
        // A fixed panel: the connector's mode only.
        drm_mode_modeinfo want = connector_mode(s.cfg, i);
        // Only the visible size is compared. Other blanking or another clock passes as long as
        // mode_sane accepts it, and is stored as given.
        if (c->mode.hdisplay != want.hdisplay || c->mode.vdisplay != want.vdisplay) return -EINVAL;
        // ADDFB2 accepts each format the model knows; whether this device can show it is decided
        // here, so a framebuffer may exist that no CRTC takes.
        if (!(format_bit(fb->format) & s.cfg.formats)) return -EINVAL;
        int err = viewport(c->mode, c->x, c->y, *fb, crtc.rotation);
        if (err) return err;
    }
    // Mode and connector come together or not at all. A mode without connectors and connectors
    // without a mode both fail; neither of them is the request to turn the CRTC off.
    if (c->count_connectors == 0 && c->mode_valid) return -EINVAL;
    if (c->count_connectors > 0 && !fb) return -EINVAL;
    if (c->count_connectors > 1) return -EINVAL;
    if (c->count_connectors == 1) {
        // A connector of another output: its encoder cannot drive this CRTC.
        int to = output_of(s, user_ptr<uint32_t>(c->set_connectors_ptr)[0], kConnectorId);
        if (to < 0) return -ENOENT;
        if (to != i) return -EINVAL;
    }
    // A blocking commit waits for the flip before it.
    if (crtc.flip_fb) {
        // Instead of sleeping until the vblank, the pending flip is made due at once. Its event is
        // stored with the present time, and the CRTC is then free for the change below.
        crtc.flip_ns = now_ns();
        complete_due_flip(s, static_cast<uint32_t>(i), crtc.flip_ns);
    }
    if (!fb) {
        disable_crtc(crtc);
        return 0;
    }
    crtc.fb = fb->id;
    crtc.x = c->x;
    crtc.y = c->y;
    crtc.mode = c->mode;
    crtc.mode_valid = 1;
    transfer_all(s, call.dir, call.num, fb->id);
    return 0;
}

int drm_mode_gamma_get_ioctl(Caller &call, void *arg) { return gamma_ioctl(call.s, static_cast<drm_mode_crtc_lut *>(arg), false); }

int drm_mode_gamma_set_ioctl(Caller &call, void *arg) { return gamma_ioctl(call.s, static_cast<drm_mode_crtc_lut *>(arg), true); }

int drm_mode_getplane_res(Caller &call, void *arg) {
    auto *r = static_cast<drm_mode_get_plane_res *>(arg);
    // The primary planes are listed only to clients that see universal planes.
    uint32_t n = call.me.universal_planes ? outputs(call.s.cfg) : 0;
    // Written whole or not at all, like the CRTC ids in drm_mode_getresources; the count is
    // returned in any case.
    for (uint32_t i = 0; i < n && r->count_planes >= n; ++i)
        user_ptr<uint32_t>(r->plane_id_ptr)[i] = kPlaneId + kOutputStride * i;
    r->count_planes = n;
    return 0;
}

int drm_mode_getplane(Caller &call, void *arg) {
    State &s = call.s;
    auto *p = static_cast<drm_mode_get_plane *>(arg);
    int i = output_of(s, p->plane_id, kPlaneId);
    if (i < 0) return -ENOENT;
    const Crtc &crtc = s.crtcs[i];
    // Room for one entry per format bit tested below. A format added to the model has to enlarge
    // this array too.
    uint32_t formats[3], n = 0;
    if (s.cfg.formats & DrmXrgb8888) formats[n++] = DRM_FORMAT_XRGB8888;
    if (s.cfg.formats & DrmRgb565) formats[n++] = DRM_FORMAT_RGB565;
    if (s.cfg.formats & DrmC8) formats[n++] = DRM_FORMAT_C8;
    if (p->count_format_types >= n) memcpy(user_ptr<uint32_t>(p->format_type_ptr), formats, n * 4);
    p->count_format_types = n;
    p->crtc_id = crtc.mode_valid ? kCrtcId + kOutputStride * i : 0;
    p->fb_id = plane_fb(crtc);
    p->possible_crtcs = 1u << i;
    p->gamma_size = 0;
    return 0;
}

int drm_mode_create_dumb_ioctl(Caller &call, void *arg) {
    State &s = call.s;
    auto *d = static_cast<drm_mode_create_dumb *>(arg);
    if (!d->width || !d->height || !d->bpp) return -EINVAL;
    if (d->bpp > UINT32_MAX - 8) return -EINVAL;
    // Rounds up to whole bytes, so 15 bpp takes 2. The check before it keeps the addition from
    // wrapping, and the one after it keeps a row's bytes within 32 bits.
    uint32_t cpp = (d->bpp + 7) / 8;
    if (cpp > UINT32_MAX / d->width) return -EINVAL;
    uint64_t pitch = uint64_t{cpp} * d->width;
    // Rounds the row up to the configured alignment: 1366 pixels of 4 bytes are 5464, which
    // becomes 5504 at an alignment of 64. Clients must use the returned pitch and not compute
    // their own.
    if (s.cfg.pitch_align) pitch = (pitch + s.cfg.pitch_align - 1) / s.cfg.pitch_align * s.cfg.pitch_align;
    if (pitch > UINT32_MAX || d->height > UINT32_MAX / pitch) return -EINVAL;
    uint64_t page = page_size();
    // The size is rounded up to whole pages, so that it can be mapped: 5464 * 768 = 4196352 bytes
    // become 1025 pages of 4096, that is 4198400.
    uint64_t size = (pitch * d->height + page - 1) / page * page;
    if (!size || size > UINT32_MAX) return -EINVAL;
    Object *o = free_slot(s.objects, &Object::id);
    // Both tables are checked before a file is made, so add_handle below has a slot and cannot
    // return 0.
    if (!o || !free_slot(s.handles, &Handle::file)) return -ENOMEM;
    uint32_t id = s.next_object++;
    char path[PATH_MAX];
    if (!object_file(path, sizeof path, call.dir, call.num, id)) return -ENOMEM;
    int fd = sys_open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -ENOMEM;
    // Growing the empty file gives pixels that read as zero without writing them.
    int grown = ftruncate(fd, static_cast<off_t>(size));
    sys_close(fd);
    if (grown) return -ENOMEM;
    *o = Object{id, d->width, d->height, d->bpp, static_cast<uint32_t>(pitch), 0, size};
    d->handle = add_handle(s, call.file, id);
    d->pitch = static_cast<uint32_t>(pitch);
    d->size = size;
    return 0;
}

int drm_mode_mmap_dumb_ioctl(Caller &call, void *arg) {
    State &s = call.s;
    auto *m = static_cast<drm_mode_map_dumb *>(arg);
    Handle *h = handle_of(s, call.file, m->handle);
    if (!h) return -ENOENT;
    // The offset is a token for mmap in whole pages, not a position in the buffer: object 5 gets
    // kMapBase + 5 pages. It is built from the object and not the handle, so two handles of one
    // object give the same offset.
    m->offset = (kMapBase + h->object) * page_size();
    return 0;
}

int drm_mode_getfb(Caller &call, void *arg) {
    State &s = call.s;
    auto *f = static_cast<drm_mode_fb_cmd *>(arg);
    Framebuffer *fb = framebuffer(s, f->fb_id);
    if (!fb) return -ENOENT;
    uint32_t cpp = format_cpp(fb->format);
    f->width = fb->width;
    f->height = fb->height;
    f->pitch = fb->pitch;
    f->bpp = cpp * 8;
    // Depth counts colour bits, so 4 bytes per pixel give 24 and not 32; RGB565 gives 16 and C8
    // gives 8.
    f->depth = cpp == 4 ? 24 : cpp == 2 ? 16 : 8;
    f->handle = 0;
    // Only the master (or CAP_SYS_ADMIN) gets a handle of another's buffer.
    if (!call.master && geteuid() != 0) return 0;
    // This is a new handle even if the file already has one for the object. It keeps the object
    // alive until it is destroyed or the file closes, so a caller has to give it back.
    f->handle = add_handle(s, call.file, fb->object);
    return f->handle ? 0 : -ENOMEM;
}

int drm_mode_destroy_dumb_ioctl(Caller &call, void *arg) {
    State &s = call.s;
    auto *d = static_cast<drm_mode_destroy_dumb *>(arg);
    Handle *h = handle_of(s, call.file, d->handle);
    if (!h) return -EINVAL;
    // Saved before the slot is cleared. Destroying a handle does not end the object while another
    // handle or a framebuffer still uses it, so a buffer on screen stays visible.
    uint32_t obj = h->object;
    *h = Handle{};
    drop_object_if_unused(s, call.dir, call.num, obj);
    return 0;
}

int drm_mode_addfb2_ioctl(Caller &call, void *arg) {
    State &s = call.s;
    auto *f = static_cast<drm_mode_fb_cmd2 *>(arg);
    if (f->flags) return -EINVAL;  // no interlace, no modifiers on this driver
    uint32_t cpp = format_cpp(f->pixel_format);
    if (!cpp) return -EINVAL;
    if (!f->width || !f->height || f->width > kMaxSize || f->height > kMaxSize) return -EINVAL;
    if (!f->handles[0]) return -EINVAL;
    // Computed in 64 bits and bounded to 32, so that later offsets into the buffer stay in range.
    // The pitch must also cover a full row.
    if (uint64_t{f->height} * f->pitches[0] + f->offsets[0] > UINT32_MAX) return -ERANGE;
    if (f->pitches[0] < uint64_t{f->width} * cpp) return -EINVAL;
    // The formats known here have a single plane, so anything set for planes 1 to 3 is refused.
    for (int i = 1; i < 4; ++i)
        if (f->handles[i] || f->pitches[i] || f->offsets[i]) return -EINVAL;
    Handle *h = handle_of(s, call.file, f->handles[0]);
    if (!h) return -ENOENT;
    Object *o = object(s, h->object);
    // The last row needs its pixels but not its full pitch: 100x10 at 4 bytes and a pitch of 512
    // needs 9 * 512 + 400 = 5008 bytes plus the offset.
    uint64_t need = uint64_t{f->height - 1} * f->pitches[0] + uint64_t{f->width} * cpp + f->offsets[0];
    if (!o || o->size < need) return -EINVAL;
    Framebuffer *slot = free_slot(s.fbs, &Framebuffer::id);
    if (!slot) return -ENOMEM;
    *slot = Framebuffer{s.next_fb++, call.file, o->id, f->width, f->height, f->pixel_format, f->pitches[0],
                        f->offsets[0]};
    // This reference keeps the object after its handles are gone; remove_fb takes it back.
    ++o->fb_refs;
    f->fb_id = slot->id;
    return 0;
}

// drm_driver_legacy_fb_format: the format a bpp and depth pair stands for.
static uint32_t legacy_fb_format(uint32_t bpp, uint32_t depth) {
    // The key holds bpp above the low 8 bits and depth in them. Some results, such as XRGB1555,
    // are formats the model does not know; drm_mode_addfb2_ioctl then refuses them, because
    // format_cpp gives 0.
    switch (bpp << 8 | depth) {
        case 8 << 8 | 8: return DRM_FORMAT_C8;
        case 16 << 8 | 15: return DRM_FORMAT_XRGB1555;
        case 16 << 8 | 16: return DRM_FORMAT_RGB565;
        case 24 << 8 | 24: return DRM_FORMAT_RGB888;
        case 32 << 8 | 24: return DRM_FORMAT_XRGB8888;
        case 32 << 8 | 30: return DRM_FORMAT_XRGB2101010;
        case 32 << 8 | 32: return DRM_FORMAT_ARGB8888;
        default: return 0;
    }
}

int drm_mode_addfb_ioctl(Caller &call, void *arg) {
    auto *f = static_cast<drm_mode_fb_cmd *>(arg);
    // Zeroed, so the flags, the offset and the unused planes pass the checks of
    // drm_mode_addfb2_ioctl, which does all the remaining work.
    drm_mode_fb_cmd2 r{};
    r.pixel_format = legacy_fb_format(f->bpp, f->depth);
    if (!r.pixel_format) return -EINVAL;
    r.width = f->width;
    r.height = f->height;
    r.pitches[0] = f->pitch;
    r.handles[0] = f->handle;
    int err = drm_mode_addfb2_ioctl(call, &r);
    if (!err) f->fb_id = r.fb_id;
    return err;
}

int drm_mode_getfb2_ioctl(Caller &call, void *arg) {
    State &s = call.s;
    auto *f = static_cast<drm_mode_fb_cmd2 *>(arg);
    Framebuffer *fb = framebuffer(s, f->fb_id);
    if (!fb) return -ENOENT;
    // Saved because the next statement clears the whole struct, so that no field the caller filled
    // in is returned as if it described the framebuffer.
    const uint32_t id = f->fb_id;
    *f = drm_mode_fb_cmd2{};
    f->fb_id = id;
    f->width = fb->width;
    f->height = fb->height;
    f->pixel_format = fb->format;
    f->pitches[0] = fb->pitch;
    f->offsets[0] = fb->offset;
    // An unprivileged ioctl: only the master (or CAP_SYS_ADMIN) gets a handle.
    if (!call.master && geteuid() != 0) return 0;
    f->handles[0] = add_handle(s, call.file, fb->object);
    return f->handles[0] ? 0 : -ENOMEM;
}

int drm_mode_rmfb_ioctl(Caller &call, void *arg) {
    State &s = call.s;
    uint32_t id = *static_cast<uint32_t *>(arg);
    Framebuffer *fb = framebuffer(s, id);
    // Only the file that made a framebuffer may remove it. One of another file is reported as
    // missing, the same as an unknown id.
    if (!fb || fb->file != call.file) return -ENOENT;
    remove_fb(s, call.dir, call.num, *fb);
    return 0;
}

int drm_mode_page_flip_ioctl(Caller &call, void *arg) {
    State &s = call.s;
    auto *p = static_cast<drm_mode_crtc_page_flip *>(arg);
    if (p->flags & ~DRM_MODE_PAGE_FLIP_FLAGS) return -EINVAL;
    if (p->reserved && !(p->flags & DRM_MODE_PAGE_FLIP_TARGET)) return -EINVAL;
    // No async flips, no page_flip_target on this driver.
    if (p->flags & (DRM_MODE_PAGE_FLIP_ASYNC | DRM_MODE_PAGE_FLIP_TARGET)) return -EINVAL;
    int i = output_of(s, p->crtc_id, kCrtcId);
    if (i < 0) return -ENOENT;
    Crtc &crtc = s.crtcs[i];
    // The framebuffer the plane holds now. A CRTC without a mode or without one cannot flip and
    // has to be set up by SETCRTC first.
    Framebuffer *old_fb = framebuffer(s, plane_fb(crtc));
    if (!crtc.mode_valid || !old_fb) return -EBUSY;
    Framebuffer *fb = framebuffer(s, p->fb_id);
    if (!fb) return -ENOENT;
    int err = viewport(crtc.mode, crtc.x, crtc.y, *fb, crtc.rotation);
    if (err) return err;
    // A flip changes the buffer but not the format; another format takes a full SETCRTC.
    if (old_fb->format != fb->format) return -EINVAL;
    // One commit at a time: the flip before has not reached its vblank.
    if (crtc.flip_fb) return -EBUSY;
    // Without a configured period, 16667 microseconds are used, about 60 Hz.
    uint64_t now = now_ns(), period = uint64_t{s.cfg.vblank_us ? s.cfg.vblank_us : 16667} * 1000;
    // Counts periods since epoch_ns and takes the next one, so a flip queued exactly on a vblank
    // waits for the following. With a period of 16667 us and 20 ms since the epoch, count is 2 and
    // the flip is due at 33.334 ms. The count also serves as the event's sequence number.
    uint64_t count = (now - s.epoch_ns) / period + 1;
    crtc.flip_fb = fb->id;
    crtc.flip_file = call.file;
    crtc.flip_event = (p->flags & DRM_MODE_PAGE_FLIP_EVENT) != 0;
    crtc.flip_data = p->user_data;
    crtc.flip_ns = s.epoch_ns + count * period;
    crtc.flip_seq = static_cast<uint32_t>(count);
    // The host's copy is filled when the flip is queued, so it is ready when the vblank comes.
    transfer_all(s, call.dir, call.num, fb->id);
    return 0;
}

int drm_mode_dirtyfb_ioctl(Caller &call, void *arg) {
    State &s = call.s;
    auto *d = static_cast<drm_mode_fb_dirty_cmd *>(arg);
    Framebuffer *fb = framebuffer(s, d->fb_id);
    if (!fb) return -ENOENT;
    // Clips and their count must be given together; neither of them means the whole framebuffer.
    if (!d->num_clips != !d->clips_ptr) return -EINVAL;
    uint32_t flags = d->flags & DRM_MODE_FB_DIRTY_FLAGS;
    // With this flag the clips come in pairs of source and destination, so their number must be
    // even.
    if ((flags & DRM_MODE_FB_DIRTY_ANNOTATE_COPY) && (d->num_clips % 2)) return -EINVAL;
    if (d->num_clips > DRM_MODE_FB_DIRTY_MAX_CLIPS) return -EINVAL;
    if (!s.cfg.dirty) return -ENOSYS;
    const drm_clip_rect whole = {0, 0, static_cast<unsigned short>(fb->width),
                                 static_cast<unsigned short>(fb->height)};
    const drm_clip_rect *clips = d->num_clips ? user_ptr<drm_clip_rect>(d->clips_ptr) : &whole;
    uint32_t n = d->num_clips ? d->num_clips : 1;
    bool shown = false;
    // A framebuffer shown on any output counts, judged by plane_fb and so in the same way as in
    // drm_mode_getcrtc.
    for (uint32_t i = 0; i < outputs(s.cfg); ++i) shown = shown || plane_fb(s.crtcs[i]) == fb->id;
    for (uint32_t i = 0; i < n; ++i) {
        const drm_clip_rect &c = clips[i];
        // Until a call has been counted, the first clip starts the bounding box; later clips, also
        // those of later calls, can only widen it.
        if (!s.dirty_calls && !i) {
            s.dirty_x1 = c.x1, s.dirty_y1 = c.y1, s.dirty_x2 = c.x2, s.dirty_y2 = c.y2;
        } else {
            s.dirty_x1 = c.x1 < s.dirty_x1 ? c.x1 : s.dirty_x1;
            s.dirty_y1 = c.y1 < s.dirty_y1 ? c.y1 : s.dirty_y1;
            s.dirty_x2 = c.x2 > s.dirty_x2 ? c.x2 : s.dirty_x2;
            s.dirty_y2 = c.y2 > s.dirty_y2 ? c.y2 : s.dirty_y2;
        }
        // A framebuffer that is not shown is recorded but not copied: SETCRTC or a page flip
        // transfers it whole when it comes on screen. Empty or inverted clips are skipped.
        if (shown && c.x1 < c.x2 && c.y1 < c.y2) transfer(s, call.dir, call.num, *fb, c.x1, c.y1, c.x2, c.y2);
    }
    ++s.dirty_calls;
    s.last_fb = fb->id;
    // The number as the caller gave it, so 0 tells a whole-framebuffer call from one with a single
    // clip; last_clip then holds the full rectangle.
    s.last_clips = d->num_clips;
    s.last_clip = clips[0];
    // The kept list is capped at kReportClips. Entries past n keep values from earlier calls, so
    // they must be read together with last_clips.
    for (uint32_t i = 0; i < n && i < DrmReport::kReportClips; ++i) s.last_list[i] = clips[i];
    return 0;
}

namespace {

struct PropEnum {
    uint64_t value;
    const char *name;
};
struct Property {
    uint32_t id;
    const char *name;
    uint32_t object_type;  // the kind of object that has it
    const PropEnum *enums;
    uint32_t count;
};
constexpr PropEnum kDpmsEnums[] = {{0, "On"}, {1, "Standby"}, {2, "Suspend"}, {3, "Off"}};
constexpr PropEnum kTypeEnums[] = {{0, "Overlay"}, {1, "Primary"}, {2, "Cursor"}};
// The properties with fixed values. Rotation is not in this table, since its presence and its
// angles depend on the configuration, and is handled apart in the functions below.
constexpr Property kProperties[] = {
    {kPropDpms, "DPMS", DRM_MODE_OBJECT_CONNECTOR, kDpmsEnums, 4},
    {kPropType, "type", DRM_MODE_OBJECT_PLANE, kTypeEnums, 3},
};

// The kind of mode object id is, 0 for none.
uint32_t object_type(State &s, uint32_t id) {
    // The first kind that matches wins, so the id ranges of the kinds and the framebuffer ids must
    // stay apart.
    if (output_of(s, id, kCrtcId) >= 0) return DRM_MODE_OBJECT_CRTC;
    if (output_of(s, id, kConnectorId) >= 0) return DRM_MODE_OBJECT_CONNECTOR;
    if (output_of(s, id, kEncoderId) >= 0) return DRM_MODE_OBJECT_ENCODER;
    if (output_of(s, id, kPlaneId) >= 0) return DRM_MODE_OBJECT_PLANE;
    if (framebuffer(s, id)) return DRM_MODE_OBJECT_FB;
    return 0;
}

// The value of a property on its object: DPMS on, the primary plane.
uint64_t property_value(const Property &p) { return p.id == kPropType ? 1 : 0; }

// The "rotation" bitmask (drm_plane_create_rotation_property): its enums
// are the bit numbers of the angles offered.
constexpr PropEnum kRotationEnums[] = {{0, "rotate-0"}, {1, "rotate-90"}, {2, "rotate-180"}, {3, "rotate-270"}};
// With no angles configured the property does not exist: it is not listed, not found by
// GETPROPERTY and cannot be set.
bool has_rotation(const State &s) { return s.cfg.rotations != 0; }

}  // namespace

int drm_mode_obj_get_properties_ioctl(Caller &call, void *arg) {
    auto *g = static_cast<drm_mode_obj_get_properties *>(arg);
    uint32_t type = object_type(call.s, g->obj_id);
    // drm_mode_object_find: the type asked must be the object's.
    if (!type || (g->obj_type != DRM_MODE_OBJECT_ANY && g->obj_type != type)) return -ENOENT;
    // Planes are mode objects only to clients that see universal planes.
    if (type == DRM_MODE_OBJECT_PLANE && !call.me.universal_planes) return -ENOENT;
    // Counts every property of the object but writes only those that fit, so a call with count 0
    // asks for the size.
    uint32_t n = 0;
    for (const Property &p : kProperties) {
        if (p.object_type != type) continue;
        if (n < g->count_props) {
            user_ptr<uint32_t>(g->props_ptr)[n] = p.id;
            user_ptr<uint64_t>(g->prop_values_ptr)[n] = property_value(p);
        }
        ++n;
    }
    if (type == DRM_MODE_OBJECT_PLANE && has_rotation(call.s)) {
        if (n < g->count_props) {
            user_ptr<uint32_t>(g->props_ptr)[n] = kPropRotation;
            // The index cannot be -1 here, because object_type has already matched this id as a
            // plane of an existing output.
            user_ptr<uint64_t>(g->prop_values_ptr)[n] = call.s.crtcs[output_of(call.s, g->obj_id, kPlaneId)].rotation;
        }
        ++n;
    }
    g->count_props = n;
    return 0;
}

int drm_mode_getproperty_ioctl(Caller &call, void *arg) {
    auto *g = static_cast<drm_mode_get_property *>(arg);
    if (g->prop_id == kPropRotation && has_rotation(call.s)) {
        memset(g->name, 0, sizeof g->name);
        snprintf(g->name, sizeof g->name, "rotation");
        g->flags = DRM_MODE_PROP_BITMASK;
        uint32_t n = 0;
        for (const PropEnum &e : kRotationEnums) {
            // Angles not configured are left out and the rest close up: with rotate-0 and
            // rotate-180 (mask 5) the values returned are 0 and 2, and the count is 2.
            if (!(call.s.cfg.rotations & (1u << e.value))) continue;
            if (g->count_values > n) user_ptr<uint64_t>(g->values_ptr)[n] = e.value;
            if (g->count_enum_blobs > n) {
                // Zeroed first, so the bytes after the name's end reach the caller as zeros.
                drm_mode_property_enum to{};
                to.value = e.value;
                snprintf(to.name, sizeof to.name, "%s", e.name);
                user_ptr<drm_mode_property_enum>(g->enum_blob_ptr)[n] = to;
            }
            ++n;
        }
        g->count_values = g->count_enum_blobs = n;
        return 0;
    }
    for (const Property &p : kProperties) {
        if (p.id != g->prop_id) continue;
        memset(g->name, 0, sizeof g->name);
        snprintf(g->name, sizeof g->name, "%s", p.name);
        g->flags = DRM_MODE_PROP_ENUM;
        // Values and enums are each written in full or not at all, depending on the caller's
        // counts; both counts are returned either way.
        if (g->count_values >= p.count)
            for (uint32_t i = 0; i < p.count; ++i) user_ptr<uint64_t>(g->values_ptr)[i] = p.enums[i].value;
        g->count_values = p.count;
        if (g->count_enum_blobs >= p.count)
            for (uint32_t i = 0; i < p.count; ++i) {
                drm_mode_property_enum e{};
                e.value = p.enums[i].value;
                snprintf(e.name, sizeof e.name, "%s", p.enums[i].name);
                user_ptr<drm_mode_property_enum>(g->enum_blob_ptr)[i] = e;
            }
        g->count_enum_blobs = p.count;
        return 0;
    }
    return -ENOENT;
}

// drm_mode_obj_set_property_ioctl on an atomic driver: only the planes'
// "rotation" can be set here. One angle of those offered; a plane that
// shows a framebuffer must still cover its CRTC with it unscaled
// (drm_atomic_helper_check_plane_state), so a turn by a quarter waits for
// the plane to be off or to hold a framebuffer of the other shape.
int drm_mode_obj_set_property_ioctl(Caller &call, void *arg) {
    State &s = call.s;
    auto *p = static_cast<drm_mode_obj_set_property *>(arg);
    uint32_t type = object_type(s, p->obj_id);
    if (!type || (p->obj_type != DRM_MODE_OBJECT_ANY && p->obj_type != type)) return -ENOENT;
    if (type == DRM_MODE_OBJECT_PLANE && !call.me.universal_planes) return -ENOENT;
    if (type != DRM_MODE_OBJECT_PLANE || p->prop_id != kPropRotation || !has_rotation(s)) return -EINVAL;
    const uint64_t angles = DRM_MODE_ROTATE_MASK;
    // Refuses bits outside the configured angles, a value without an angle, and more than one bit:
    // 90 and 180 degrees together are 6, and 6 & 5 = 4 is not 0.
    if ((p->value & ~uint64_t{s.cfg.rotations}) || !(p->value & angles) || (p->value & (p->value - 1))) return -EINVAL;
    Crtc &crtc = s.crtcs[output_of(s, p->obj_id, kPlaneId)];
    const uint32_t value = static_cast<uint32_t>(p->value);
    // A plane that is off has nothing to fit, so any offered angle is accepted; drm_mode_setcrtc
    // checks the viewport with it later.
    Framebuffer *fb = crtc.mode_valid ? framebuffer(s, plane_fb(crtc)) : nullptr;
    // Tested with the new angle while the old one is still stored, so a refusal leaves the plane
    // as it was.
    if (fb && viewport(crtc.mode, crtc.x, crtc.y, *fb, value)) return -ERANGE;
    // The plane's source keeps its shape: turned a quarter it would scale.
    if (fb && quarter_turn(value) != quarter_turn(crtc.rotation) && crtc.mode.hdisplay != crtc.mode.vdisplay)
        return -ERANGE;
    crtc.rotation = value;
    return 0;
}

}  // namespace kms
}  // namespace kvid_vfb
