// Test support: virtual framebuffer devices, and tools run as processes.
//
// A Device is /dev/fb<num> (or /dev/fb/<num>) of this test process: the
// library's open/ioctl/mmap reach it through the virtual framebuffer linked
// into every test executable. All devices of a process share one device
// directory (made on first use, removed at exit); /dev/tty0 lives there too
// and is back in KD_TEXT without faults whenever a Device is made while no
// other is alive. A new device's memory is zero and its colour map the
// kernel's default (the 16 console colours, then black).
//
// Kernel mode (KVID_TEST_KERNEL_FB=/dev/fb0 in the environment): Device is
// that real device set to the mode with FBIOPUT_VSCREENINFO, and ok() is
// false when the driver gives anything else than asked (depth, sizes,
// channel layout, visual, line_length, memory size): such tests skip. The
// memory is cleared, the colour map reset and the console put in KD_TEXT
// as a new virtual device has them; the console mode found is put back at
// the end. Fault
// injection and mode rules exist only on the virtual framebuffer; tests that
// use them skip in kernel mode (calling them there is a test failure).
//
//   kvid_test::Device dev(kvid_test::Mode{.xres = 64, ...});
//   NEED_MODE(dev);
//   kvid fb{}; kvid_open_fb(&fb, dev.path().c_str()); ...
#ifndef KVID_TEST_H
#define KVID_TEST_H

#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace kvid_test {

enum class Layout {
    RGB,     // red in the high bits: 565 red at 11, 555 red at 10, 888 red at 16
    BGR,     // red at offset 0
    Kernel,  // as the kernel's vfb driver gives it (red at 0, transparency at 32,
             // 5-5-5-1 at 16 when a request has a transparency length, rows padded
             // to 4 bytes, depths 1 8 16 24 32): for tests that take any layout
};

struct Mode {
    uint32_t xres = 64, yres = 48;
    uint32_t xres_virtual = 0, yres_virtual = 0;  // 0: the visible size
    uint32_t bpp = 8;
    Layout layout = Layout::RGB;
    bool rgb555 = false;        // 16 bpp as 5-5-5 (depth 15 always is)
    bool transparency = false;  // 32 bpp: 8-bit transparency at offset 24
    bool msb_right = false;     // colour bitfields report msb_right
    uint32_t visual = 0;        // 0: the driver's choice (MONO01 at 1, PSEUDOCOLOR up to 8,
                                // TRUECOLOR above); else a FB_VISUAL_* reported at every depth
    uint32_t line_align = 0;    // 0: rows of exactly xres_virtual pixels (rounded up to
                                // whole bytes); 4/32/256: line_length padded to that many bytes
    uint32_t smem_len = 0;      // 0: just enough for the virtual area
    uint32_t depths = 0;        // bit d-1 set: depth d taken; 0: all eight (Kernel: 1 8 16 24 32).
                                // A request for another depth rounds up to the next taken one.
    uint32_t cmap_len = 256;    // colour map entries (at most 256)
    bool cmap_transp = false;   // the colour map has a transparency channel (the kernel vfb's has not)
    uint32_t cmap_write_max = 0;  // non-zero: at true colour a colour-map write past this many
                                  // entries is refused (EINVAL), as DRM's fbdev emulation does with 16
};

// Calls that can be made to fail or counted.
enum class Call { Open, GetVar, PutVar, GetFix, GetCmap, PutCmap, Pan, Mmap, TtyOpen, KdGetMode, KdSetMode };

// A mode request changed before the driver checks it: non-zero fields (and
// offsets other than -1) replace the request's.
struct Adjust {
    uint32_t bpp = 0;
    uint32_t xres_virtual = 0, yres_virtual = 0;
    int64_t xoffset = -1, yoffset = -1;
};

class Device {
 public:
    explicit Device(const Mode &mode = Mode(), int num = 0, bool slash_form = false);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    std::string path() const;  // "/dev/fb0" or "/dev/fb/3"; virtual devices are also /dev/graphics/fb<num>
    int num() const { return num_; }
    bool ok() const { return ok_; }
    std::string why() const { return why_; }  // why ok() is false
    static bool kernel_mode();

    // The device memory, mapped as another process maps it (shared): what
    // was drawn through the device is here, and what is written here the
    // device shows.
    uint8_t *memory();
    size_t memory_size() const;

    // The device's current mode and colour map (as FBIO* would report them).
    fb_var_screeninfo var() const;
    fb_fix_screeninfo fix() const;
    // Entries start..start+len-1 of the colour map; t may be null.
    void cmap(uint16_t *r, uint16_t *g, uint16_t *b, uint16_t *t, unsigned len, unsigned start = 0) const;
    void set_cmap(const uint16_t *r, const uint16_t *g, const uint16_t *b, const uint16_t *t, unsigned len,
                  unsigned start = 0);
    // A mode request as FBIOPUT_VSCREENINFO makes it (what another program
    // would do before the test's code runs); 0 or the errno, *var adjusted.
    int put_var(fb_var_screeninfo *var);
    // Whether the driver takes depth bpp at the current sizes as it is
    // (asked with FB_ACTIVATE_TEST, so nothing changes). Real drivers take
    // different sets of depths; tests that change depth ask first.
    bool takes_depth(uint32_t bpp);
    // The same for a virtual area of that size (some drivers have none).
    bool takes_virtual(uint32_t xres_virtual, uint32_t yres_virtual);

    // The console mode of /dev/tty0 (KD_TEXT or KD_GRAPHICS).
    int console_mode() const;
    void set_console_mode(int mode);

    // Fault injection (virtual only): from call number after+1 of that kind
    // on, the call fails with err; with times > 0 only that many times.
    void fail(Call call, int err, int after = 0, int times = 0);
    // Call number after+1 of that kind (from now) raises sig in the calling
    // process just after the device has answered it (virtual only).
    void signal_at(Call call, int sig, int after = 0);
    void heal();                  // no more faults nor signals (on this device and /dev/tty0)
    int calls(Call call) const;   // calls of that kind so far
    // Mode rules (virtual only; at most 8): a request for depth when_bpp
    // (0: any) is refused with err, or changed as `to` says.
    void refuse(uint32_t when_bpp, int err = EINVAL);
    void adjust(uint32_t when_bpp, const Adjust &to);

    // Device paths this process tried to open since the directory was made,
    // oldest first, each with the errno it got (0: opened). Virtual only.
    static std::vector<std::pair<std::string, int>> opens();
    static void clear_opens();

    static std::string directory();  // the device directory (virtual)
    // Where kvid programs record the state they found on this device
    // (/run/kvid/fb<num>; virtual: run-kvid/ of the directory, which stands
    // in for /run/kvid). Made anew, a device has none.
    std::string found_record() const;

 private:
    void set_fault(Call call, int err, int after, int times, int sig);
    bool load(void *state) const;
    void store(const void *state);

    Mode mode_;
    int num_;
    bool slash_;
    bool ok_ = false;
    bool created_ = false;  // virtual: the device files exist
    std::string why_;
    int fd_ = -1;  // kernel mode
    uint8_t *mem_ = nullptr;
    size_t mem_size_ = 0;
    int console_was_ = 0;
};

// A C struct as a program starts with one (a record, a bitmap): every byte
// zero, padding included.
template <typename T>
T zeroed() {
    T value;
    memset(&value, 0, sizeof value);
    return value;
}

// The channel bitfields of a mode (offset and length of red, green, blue,
// transparency), comparable and printable in test expectations.
struct Channels {
    uint32_t r_off, r_len, g_off, g_len, b_off, b_len, t_off, t_len;
    bool operator==(const Channels &o) const;
};
Channels channels(const fb_var_screeninfo &var);
std::ostream &operator<<(std::ostream &out, const Channels &c);

// A descriptor opened at construction and closed at the end of the scope.
struct Fd {
    int fd;
    explicit Fd(const std::string &path, int flags = O_RDWR);
    ~Fd();
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// What a process left behind: exit status (128 + signal number when a signal
// ended it), standard output and standard error. Inside a TEST body the bare
// name Run is gtest's Test::Run: write `auto r = kvid_test::run(...)` or
// kvid_test::Run.
struct Run {
    int status = -1;
    std::string out, err;
    long max_rss_kb = 0;  // the process's peak resident size (wait4's ru_maxrss)
};

// Runs argv as a process against the devices of this process (the virtual
// framebuffer preloaded into it; in kernel mode the real devices), with
// input on its standard input. argv[0] is looked up in PATH unless it holds
// a slash. In a cross build the emulator runs this build's programs (tool());
// the machine's own programs run natively and without the virtual
// framebuffer there. Killed after 60 s.
Run run(const std::vector<std::string> &argv, const std::string &input = "");

// Waits for a child process of the test for up to `seconds`: its wait
// status, as waitpid gives it. One still running then is killed, reaped and
// counted as a test failure (-1), so that no test waits without a limit.
int wait_child(pid_t pid, int seconds = 30);

// Starts argv on a new pseudo-terminal (its standard input, output and
// error), against the devices of this process as run() does (native builds
// only); the child's pid, *master the terminal's other side (to type on).
int start_on_terminal(const std::vector<std::string> &argv, int *master);

// A program of this build, e.g. tool("kvid-text") or tool("kvid-vfb").
std::string tool(const std::string &name);

// True when this build's programs can be preloaded into programs of the
// machine (not in a cross build; a cross build's tests run on a machine of
// their own architecture say so with KVID_TEST_NATIVE=1).
bool native_build();

// True in the ARM guest of a cross build's tests (KVID_TEST_NATIVE=1): the
// machine's own programs there are busybox's, linked statically, so no
// preload library reaches them.
bool static_machine_programs();

// Runs check(dir) in a child with a mount namespace of its own, in which a
// tmpfs of 256 KB is mounted on `dir` and filled to the last byte by a file
// "filler" once check's first step is done: check calls fill(dir) itself.
// The child's exit code: check's result (0 when it passed, else the number
// of the step that failed), 77 when no tmpfs could be mounted.
int in_small_tmpfs(const std::string &dir, int (*check)(const std::string &dir));
bool fill(const std::string &dir);

// Skips a test that runs a program under the preload library: that needs a
// program of this machine and the virtual device, not a real driver.
#define NEED_NATIVE_VIRTUAL()                                                                   \
    if (kvid_test::Device::kernel_mode() || !kvid_test::native_build() ||                       \
        kvid_test::static_machine_programs())                                                   \
    GTEST_SKIP() << "the preload library runs in programs of this machine, on the virtual device"

// Skips a test whose device could not have the mode asked (kernel mode),
// saying why.
#define NEED_MODE(dev) \
    if ((dev).ok()) {      \
    } else                 \
        GTEST_SKIP() << (dev).why()

}  // namespace kvid_test

#endif
