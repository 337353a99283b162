// The record of the state found, under /run/kvid (see found_state.h), and
// kvid_put_back_found, which kvid-reset runs.
#include "found_state.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device.h"
#include "messages.h"

namespace kvid_internal {

namespace {

constexpr char kDir[] = "/run/kvid";
// Seven letters and the closing zero fill the eight bytes exactly, and sane() compares all eight.
constexpr char kMagic[8] = "kvidfnd";
// Goes up when a field changes its meaning: sane() refuses a record of another version, and the
// size check alone would miss a change that keeps the length.
constexpr uint32_t kVersion = 1;
// The same offsets in every build (32- and 64-bit, any ABI): 4-byte fields only.
static_assert(sizeof(FoundRecord) == 1616, "the record's layout is the same in every build");
static_assert(offsetof(FoundRecord, start_lo) == 28 && offsetof(FoundRecord, bits_per_pixel) == 60 &&
                  offsetof(FoundRecord, red) == 76 && offsetof(FoundRecord, check) == 1612,
              "the record's layout is the same in every build");

uint32_t fnv1a(const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Covers the 1612 bytes before check, so it is right only once every other field has its final
// value.
uint32_t check_of(const FoundRecord &r) { return fnv1a(&r, offsetof(FoundRecord, check)); }

// The directory, when it is ours alone: not a link, owned by the effective
// user, no access for others. -1 otherwise.
int open_dir(bool create) {
    // A directory already there is no failure; whether it may be used is decided below, on the
    // open descriptor.
    if (create && mkdir(kDir, 0700) != 0 && errno != EEXIST) return -1;
    int fd = open(kDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // The tests are made on the descriptor that openat, renameat and unlinkat later work from, so
    // a path swapped in between changes nothing. Any group or other bit refuses it: 0700 & 077 is
    // 0, 0750 & 077 is 050.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The kernel's encoding of a device number, written out: glibc's major()
// and minor() are calls of its own that other C libraries lack.
bool device_numbers(int fd, uint32_t *major_out, uint32_t *minor_out) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    // The low 12 bits of the major sit at bit 8, the low 8 bits of the minor at bit 0, and the
    // higher bits of both further up. 0x1d01 gives major 0x1d = 29 and minor 1.
    const uint64_t dev = st.st_rdev;
    *major_out = static_cast<uint32_t>(((dev & 0x00000000000fff00u) >> 8) | ((dev & 0xfffff00000000000u) >> 32));
    *minor_out = static_cast<uint32_t>((dev & 0x00000000000000ffu) | ((dev & 0x00000ffffff00000u) >> 12));
    return true;
}

// Field 22 of /proc/<pid>/stat, the start time in clock ticks since boot:
// a pid given again to another process has another. 0 when unknown.
uint64_t start_time(pid_t pid) {
    char path[32], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    // The program's name stands in parentheses and may itself hold spaces or a ')', so counting
    // starts from the last one. From there the loop takes 20 spaces, ending on the one before
    // field 22.
    const char *p = strrchr(buf, ')');
    if (!p) return 0;
    // After the name: state (field 3), then fields 4 to 21.
    for (int field = 2; field < 22 && p; ++field) p = strchr(p + 1, ' ');
    if (!p) return 0;
    uint64_t t = 0;
    for (++p; *p >= '0' && *p <= '9'; ++p) t = t * 10 + static_cast<uint64_t>(*p - '0');
    return t;
}

// Doubt counts as alive, since putting a state back under a running program would disturb its
// screen.
bool program_alive(const FoundRecord &r) {
    if (r.pid == getpid()) return true;
    // Only ESRCH proves the pid unused; EPERM means the process exists under another user.
    if (kill(r.pid, 0) != 0 && errno == ESRCH) return false;
    const uint64_t recorded = uint64_t{r.start_hi} << 32 | r.start_lo;
    const uint64_t now = start_time(r.pid);
    // Two known start times that differ mean the pid was given again: recorded 5000, now 90000, so
    // the program that wrote the record is gone.
    return !recorded || !now || recorded == now;
}

bool depth_known(uint32_t bpp) {
    for (uint32_t d : {1u, 2u, 4u, 8u, 15u, 16u, 24u, 32u})
        if (bpp == d) return true;
    return false;
}

// The order of the tests matters: the virtual size is known to be at least the visible one before
// the unsigned subtraction, which therefore cannot wrap. With xres 800 and xres_virtual 1000,
// xoffset may be 0 to 200. The limit on entries keeps later palette calls inside the 256-entry
// arrays.
bool sane(const FoundRecord &r, uint32_t dev_major, uint32_t dev_minor) {
    return memcmp(r.magic, kMagic, sizeof kMagic) == 0 && r.version == kVersion && r.size == sizeof r &&
           r.check == check_of(r) && r.dev_major == dev_major && r.dev_minor == dev_minor && r.pid > 0 &&
           depth_known(r.bits_per_pixel) && r.xres && r.yres && r.xres_virtual >= r.xres &&
           r.yres_virtual >= r.yres && r.xoffset <= r.xres_virtual - r.xres && r.yoffset <= r.yres_virtual - r.yres &&
           r.console >= -1 && r.console <= 1 && r.palette <= 2 && r.entries <= 256 && (r.palette == 0) == (r.entries == 0);
}

// The device's colour map: the lengths drivers have, longest first.
uint32_t read_colour_map(int fd, FoundRecord *r) {
    for (uint32_t len : {256u, 16u, 4u, 2u}) {
        // Points into the record itself, so a successful call fills its colours without a copy.
        fb_cmap c{0, len, r->red, r->green, r->blue, nullptr};
        if (device_get_cmap(fd, &c) == 0) return len;
    }
    return 0;
}

}  // namespace

// The name comes from the device number, not from the path, so two paths to one device share one
// record.
bool record_name(int fd, char (&name)[16]) {
    uint32_t maj, min;
    if (!device_numbers(fd, &maj, &min)) return false;
    if (maj == 29)
        snprintf(name, sizeof name, "fb%u", min);
    else if (maj == 226)
        snprintf(name, sizeof name, "card%u", min);
    else
        snprintf(name, sizeof name, "c%u-%u", maj, min);
    return true;
}

// *rec may be overwritten even when the answer is None; its contents count only with Alive or
// Gone.
Previous previous_record(int fd, const char *name, FoundRecord *rec) {
    uint32_t maj, min;
    if (!device_numbers(fd, &maj, &min)) return Previous::None;
    int dir = open_dir(false);
    if (dir < 0) return Previous::None;
    // O_NONBLOCK: a FIFO put there does not hold the open.
    int f = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dir);
    if (f < 0) return Previous::None;
    struct stat st;
    bool good = fstat(f, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
                st.st_size == static_cast<off_t>(sizeof *rec) &&
                pread(f, rec, sizeof *rec, 0) == static_cast<ssize_t>(sizeof *rec) && sane(*rec, maj, min);
    close(f);
    if (!good) return Previous::None;
    return program_alive(*rec) ? Previous::Alive : Previous::Gone;
}

int put_back_record(kvid *fb, const FoundRecord &rec) {
    int r = 1;
    fb_var_screeninfo &v = fb->var;
    // A device already in the recorded mode is sent no mode request.
    if (v.xres != rec.xres || v.yres != rec.yres || v.xres_virtual != rec.xres_virtual ||
        v.yres_virtual != rec.yres_virtual || v.xoffset != rec.xoffset || v.yoffset != rec.yoffset ||
        v.bits_per_pixel != rec.bits_per_pixel) {
        // v refers to fb->var itself, so the current mode is copied before the fields are
        // overwritten; request_mode needs both.
        const fb_var_screeninfo before = v;
        v.xres = rec.xres;
        v.yres = rec.yres;
        v.xres_virtual = rec.xres_virtual;
        v.yres_virtual = rec.yres_virtual;
        v.xoffset = rec.xoffset;
        v.yoffset = rec.yoffset;
        v.bits_per_pixel = rec.bits_per_pixel;
        v.activate = FB_ACTIVATE_NOW;
        // A failure here is remembered in r, and the palette is still tried.
        r &= request_mode(fb, before);
    }
    if (rec.palette) {
        int done;
        if (rec.palette == 2) {
            uint16_t lut[3][256];
            memcpy(lut[0], rec.red, sizeof lut[0]);
            memcpy(lut[1], rec.green, sizeof lut[1]);
            memcpy(lut[2], rec.blue, sizeof lut[2]);
            done = device_take_found_lut(fb->fd, lut, rec.entries);
        } else {
            // rec is const and fb_cmap takes writable pointers, hence the copies.
            uint16_t red[256], green[256], blue[256];
            memcpy(red, rec.red, sizeof red);
            memcpy(green, rec.green, sizeof green);
            memcpy(blue, rec.blue, sizeof blue);
            fb_cmap c{0, rec.entries, red, green, blue, nullptr};
            done = device_put_cmap(fb->fd, &c);
        }
        if (done != 0) {
            perror_msg("\nkvid ERROR: FBIOPUTCMAP FAILED");
            r = 0;
        }
    }
    return r;
}

bool write_record(kvid *fb, const char *name, bool console) {
    FoundRecord rec;
    // Clears the colours past the palette's length too, so the check is taken over defined bytes.
    memset(&rec, 0, sizeof rec);
    if (!device_numbers(fb->fd, &rec.dev_major, &rec.dev_minor)) return false;
    memcpy(rec.magic, kMagic, sizeof kMagic);
    rec.version = kVersion;
    rec.size = sizeof rec;
    rec.pid = getpid();
    const uint64_t start = start_time(getpid());
    rec.start_lo = static_cast<uint32_t>(start);
    rec.start_hi = static_cast<uint32_t>(start >> 32);
    // The _was fields, not fb->var: the record must hold what release would go back to.
    rec.xres = fb->xres_was;
    rec.yres = fb->yres_was;
    rec.xres_virtual = fb->xres_virtual_was;
    rec.yres_virtual = fb->yres_virtual_was;
    rec.xoffset = fb->xoffset_was;
    rec.yoffset = fb->yoffset_was;
    rec.bits_per_pixel = fb->bits_per_pixel_was;
    rec.console = console ? tty_mode_was : -1;
    uint16_t lut[3][256];
    uint32_t size = 0;
    // The gamma LUT is preferred and the colour map is the fallback. A size of 0 or above 256 also
    // falls back, as sane() would refuse such a record. adopt_found calls this before the palette
    // is set up, so the colours read are still those found.
    if (device_found_lut(fb->fd, lut, &size) == 0 && size && size <= 256) {
        rec.palette = 2;
        rec.entries = size;
        memcpy(rec.red, lut[0], sizeof rec.red);
        memcpy(rec.green, lut[1], sizeof rec.green);
        memcpy(rec.blue, lut[2], sizeof rec.blue);
    } else if ((rec.entries = read_colour_map(fb->fd, &rec)) != 0) {
        rec.palette = 1;
    }
    rec.check = check_of(rec);

    int dir = open_dir(true);
    if (dir < 0) return false;
    char temp[40];
    // The temporary file lies in the same directory, as a rename cannot cross file systems; for
    // fb0 and pid 1234 it is "fb0.1234".
    snprintf(temp, sizeof temp, "%s.%d", name, static_cast<int>(getpid()));
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int f = openat(dir, temp, flags, 0600);
    // A file of this name can be left by an earlier process that had the same pid; it is removed
    // and the exclusive creation tried once more.
    if (f < 0 && errno == EEXIST && unlinkat(dir, temp, 0) == 0) f = openat(dir, temp, flags, 0600);
    bool ok = f >= 0 && write(f, &rec, sizeof rec) == static_cast<ssize_t>(sizeof rec);
    // close stands first so that the descriptor is closed even after a failed write.
    if (f >= 0) ok = close(f) == 0 && ok;
    // The rename replaces the old record in one step: a reader finds the old one or the new one,
    // not a half-written file.
    ok = ok && renameat(dir, temp, dir, name) == 0;
    if (!ok && f >= 0) unlinkat(dir, temp, 0);
    close(dir);
    return ok;
}

// Does not create the directory, and a record already absent is no error.
void remove_record(const char *name) {
    int dir = open_dir(false);
    if (dir < 0) return;
    unlinkat(dir, name, 0);
    close(dir);
}

}  // namespace kvid_internal

// Returns 1 when all went back, 0 when something did not, and -1 when the device cannot be opened
// or has no record of a program that is gone. The record of a running program is left alone.
int kvid_put_back_found(const char *path) {
    using namespace kvid_internal;
    kvid fb;
    memset(&fb, 0, sizeof fb);
    if (!path || !kvid_open_fb(&fb, path)) return -1;
    char name[16];
    FoundRecord rec;
    int r = -1;
    if (record_name(fb.fd, name) && previous_record(fb.fd, name, &rec) == Previous::Gone) {
        // The current mode must be read first, because put_back_record compares with it and
        // changes only some of its fields. If the reading fails, the console below is still put
        // back.
        r = kvid_get_fb_var(&fb) && put_back_record(&fb, rec);
        if (rec.console >= 0) {
            // Set before the call, so that the console goes back to the recorded mode; this
            // process never switched it and has no mode of its own to return to.
            tty_mode_was = rec.console;
            r &= kvid_tty_text();
        }
        r &= device_close(&fb);
        // Kept when something did not go back: a second try has it.
        if (r) remove_record(name);
        return r;
    }
    device_close(&fb);
    return r;
}
