// The virtual framebuffer's device model: what a simulated fbdev driver and
// /dev/tty0 answer, and the files of a device directory that hold their state.
//
// A device directory holds, per device number N, "fbN" (the device state
// record below) and "fbN.mem" (the device memory, mapped MAP_SHARED), and
// once "tty0" (the console state). "opens" logs every device path a process
// tried to open, one "path errno" line each.
#ifndef KVID_VFB_MODEL_H
#define KVID_VFB_MODEL_H

#include <linux/fb.h>
#include <linux/vt.h>
#include <stddef.h>
#include <stdint.h>

namespace kvid_vfb {

// Calls that can be counted and made to fail.
enum Call : uint32_t {
    CallOpen, CallGetVar, CallPutVar, CallGetFix, CallGetCmap, CallPutCmap, CallPan, CallMmap,
    CallTtyOpen, CallKdGetMode, CallKdSetMode, CallCount
};

// A fault: from call number after+1 on, the call fails with err; with times
// non-zero only that many times, then the call works again.
struct Fault {
    int32_t err;
    int32_t after;
    int32_t times;
    int32_t seen;  // calls of this kind so far, counted whether a fault is set or not
    int32_t sig;   // non-zero: call number after+1 raises it in the caller once answered
};

// A rule applied to each mode request before the driver looks at it: when the
// request asks for depth when_bpp (0: any), refuse it with errno refuse, or
// replace the non-zero fields (offsets: those not ~0u).
struct ModeRule {
    uint32_t active;
    uint32_t when_bpp;
    int32_t refuse;
    uint32_t bpp, xres_virtual, yres_virtual, xoffset, yoffset;
};

enum Layout : uint32_t {
    LayoutKernel = 0,  // the kernel vfb driver: red at offset 0, 5-5-5-1 on request, transparency at 32
    LayoutRGB = 1,     // red in the high bits
    LayoutBGR = 2,     // red at offset 0
};

// The driver a device behaves as. Each answers mode requests, pans,
// colour-map transfers and mappings as the kernel's driver of that kind does
// (recorded by the kernel run's device check under QEMU).
enum Driver : uint32_t {
    DriverVfb = 0,     // drivers/video/fbdev/vfb.c, generalised by the configuration below
    DriverDrm = 1,     // a DRM driver's fbdev emulation (bochs, virtio-gpu): one fixed XRGB8888
                       // mode, any smaller request answered with success, pans refused (ENOSPC),
                       // colour-map writes only within the 16 console entries
    DriverClcd = 2,    // amba-clcd on the PL111 with a DPI panel: widths rounded to 16, no virtual
                       // area, no panning, depths 1 2 4 8 16 32
    DriverCirrus = 3,  // cirrusfb on a GD5446: depths 1 8 16 24, a hardware palette at 8 bpp
};

constexpr uint32_t kDriverVisual = ~0u;  // the visual the driver picks by depth
constexpr uint32_t kMaxRes = 8192;
// Depths 1, 2, 4, 8, 15, 16, 24 and 32; the kernel vfb takes 1, 8, 16, 24, 32.
constexpr uint32_t kAllDepths = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 7) | (1u << 14) | (1u << 15) | (1u << 23) | (1u << 31);
constexpr uint32_t kKernelDepths = (1u << 0) | (1u << 7) | (1u << 15) | (1u << 23) | (1u << 31);       // the kernel vfb's limit on virtual sizes and offsets

struct Config {
    uint32_t depths;        // bit d set: depth d is taken as it is; others round up to the next taken one
    uint32_t layout;        // Layout
    uint32_t rgb555;        // 16 bpp as 5-5-5
    uint32_t transparency;  // 32 bpp with 8 bits of transparency at 24 (the kernel layout always has it)
    uint32_t msb_right;     // colour bitfields report msb_right
    uint32_t visual;        // kDriverVisual or a FB_VISUAL_* value reported at every depth
    uint32_t line_align;    // line_length padded to a multiple of this many bytes; 0: not padded
    uint32_t smem_len;      // device memory in bytes
    uint32_t cmap_len;      // colour map entries, at most 256
    uint32_t cmap_transp;   // the colour map has a transparency channel
    uint32_t forms;         // 1: reachable as /dev/fbN, 2: as /dev/fb/N; /dev/graphics/fbN always
    uint32_t cmap_write_max;  // non-zero: at true colour a write past this many entries is EINVAL
                              // (DRM's fbdev emulation keeps a 16-entry pseudo palette there)
    uint32_t driver;        // Driver; the fields above that the driver fixes itself are ignored
    char id[16];            // fix.id; empty: the driver's own
};

constexpr uint32_t kMagic = 0x6b766662;  // "kvfb"

// Every state file of a device directory begins with this, so that the
// simulators of all architectures (x86-64, armhf under qemu-arm, ...) read
// one directory: fixed-size fields only, in a layout that is the same on
// each (checked by the static_asserts below), in the byte order recorded.
// A file of another layout or byte order is refused with the reason.
constexpr uint32_t kLayoutVersion = 3;
constexpr uint32_t kByteOrder = 0x01020304;  // as this machine writes it
struct StateHeader {
    uint32_t magic;
    uint32_t version;     // kLayoutVersion
    uint32_t size;        // of the whole record
    uint32_t byte_order;  // kByteOrder
};
StateHeader state_header(uint32_t magic, uint32_t size);
// Null when h is a state of this layout, else why it cannot be read.
// size_read: the bytes the file had.
const char *state_refusal(const StateHeader &h, size_t size_read, uint32_t magic, uint32_t size);
// Reads a state file's record; on a refusal says why on standard error
// ("kvid-vfb: <path>: <reason>"), once per file and process. False then.
bool read_state_file(int fd, const char *path, void *state, uint32_t magic, uint32_t size);

// fb_fix_screeninfo with its two addresses (unsigned long in the kernel's
// header) as 64-bit fields: the same size on every architecture.
struct Fix {
    char id[16];
    uint64_t smem_start;
    uint32_t smem_len, type, type_aux, visual;
    uint16_t xpanstep, ypanstep, ywrapstep, pad0;
    uint32_t line_length, pad1;
    uint64_t mmio_start;
    uint32_t mmio_len, accel;
    uint16_t capabilities, reserved[2], pad2;
};
static_assert(sizeof(Fix) == 80, "the fixed screen information has one layout");
// What FBIOGET_FSCREENINFO hands out.
fb_fix_screeninfo to_kernel(const Fix &f);

struct DeviceState {
    StateHeader header;
    Config cfg;
    fb_var_screeninfo var;
    Fix fix;
    uint16_t red[256], green[256], blue[256], transp[256];
    Fault faults[CallCount];
    ModeRule rules[8];
};

// The virtual consoles /dev/tty1 ... /dev/tty63 (the kernel's
// MAX_NR_CONSOLES); /dev/tty0 is the one in the foreground when it is opened.
constexpr int kConsoles = 63;

// One virtual console, as the kernel's vt layer keeps it (vc_data, kbd_struct).
struct Vt {
    int32_t mode;    // KD_TEXT or KD_GRAPHICS
    int32_t kbmode;  // K_RAW, K_XLATE, K_MEDIUMRAW, K_UNICODE or K_OFF
    vt_mode vtmode;  // VT_AUTO, or VT_PROCESS with its release and acquire signals
    int32_t pid;     // the process of the last VT_SETMODE
    int32_t newvt;   // VT_PROCESS: the console a switch away waits to go to (1-based), -1: none
    int32_t opens;   // descriptors open on it: in use for VT_GETSTATE and VT_OPENQRY
    int32_t pts;     // the pseudo-terminal its descriptors are, -1: none yet
};

struct ConsoleState {
    StateHeader header;
    Fault faults[CallCount];
    int32_t active;       // the foreground console, 1 ... kConsoles
    Vt vt[kConsoles + 1]; // by console number; [0] is unused
};

static_assert(sizeof(fb_var_screeninfo) == 160, "the kernel's var has one layout");
// The same numbers on every architecture; a change of layout changes them,
// and kLayoutVersion with them.
static_assert(sizeof(DeviceState) == 2856, "a device state has one layout on every architecture");
static_assert(sizeof(ConsoleState) == 2288, "a console state has one layout on every architecture");

// The foreground console.
inline Vt &foreground(ConsoleState &con) { return con.vt[con.active]; }

// A signal a console switch sends to the process in charge of a console
// (pid 0: none). It is sent after the state is stored: its handler may
// answer with VT_RELDISP at once.
struct VtSignal {
    int32_t pid;
    int32_t sig;
};

// VT_ACTIVATE's switch to console `to` (1-based), as vt.c's change_console
// and complete_change_console make it: a console in VT_PROCESS mode is asked
// to release (relsig) and the switch waits for its VT_RELDISP; a console in
// KD_GRAPHICS under VT_AUTO is not switched away from; the console switched
// to, in VT_PROCESS mode, is told it has acquired (acqsig). A process in
// charge that has gone puts its console back to text and VT_AUTO.
VtSignal change_console(ConsoleState &con, int to);

// VT_RELDISP on console vc; 0 or -errno.
int release_display(ConsoleState &con, int vc, unsigned long arg, VtSignal *signal);

// VT_SETMODE on console vc for process pid; 0 or -errno.
int set_vt_mode(ConsoleState &con, int vc, const vt_mode &mode, int32_t pid);

// KDSKBMODE on console vc; 0 or -errno.
int kd_set_kbmode(ConsoleState &con, int vc, unsigned long mode);

// The kernel vfb driver's configuration for a device of smem_len bytes.
Config kernel_config(uint32_t smem_len);

// The configuration of a device of another driver kind (smem_len 0: the
// driver's own memory size for the mode it is made with).
Config driver_config(Driver driver, uint32_t smem_len);

// Bytes of one line of xres_virtual pixels at bpp under cfg.
uint64_t line_length(const Config &cfg, uint32_t xres_virtual, uint32_t bpp);

// The driver's check of a mode request: adjusts *var, returns 0 or -errno.
int check_var(const DeviceState &dev, fb_var_screeninfo *var);

// FBIOPUT_VSCREENINFO as the kernel's fb_set_var runs it over check_var and
// set_par; *var is what the caller gets back on success. 0 or -errno.
int put_var(DeviceState &dev, fb_var_screeninfo *var);

// FBIOPAN_DISPLAY. 0 or -errno.
int pan_display(DeviceState &dev, const fb_var_screeninfo *var);

// FBIOGETCMAP / FBIOPUTCMAP with the kernel's range rules. 0 or -errno.
int get_cmap(const DeviceState &dev, fb_cmap *cmap);
int put_cmap(DeviceState &dev, const fb_cmap *cmap);

// The colour map a new device of len entries has (the kernel's fb_alloc_cmap).
void default_cmap(uint32_t len, uint16_t *red, uint16_t *green, uint16_t *blue);

// KDSETMODE on console vc. 0 or -errno.
int kd_set_mode(ConsoleState &con, int vc, unsigned long mode);

// Counts a call; returns the errno it is to fail with, or 0.
int take_fault(Fault *faults, Call call);
// After take_fault: the signal the call raises once answered, or 0.
int fault_signal(const Fault *faults, Call call);

// The files of a directory. path receives "<dir>/<name>"; false when it does not fit.
bool device_file(char *path, size_t size, const char *dir, int num, const char *suffix);
bool console_file(char *path, size_t size, const char *dir);

// Makes device num in dir (replacing one there) with the given visible and
// virtual size (0: the visible) and depth; the mode goes through the
// driver's own check. Returns 0 or -errno (-EINVAL for a mode the driver
// refuses, -ENOMEM when it does not fit in cfg.smem_len, which 0 makes just
// large enough).
int create_device(const char *dir, int num, Config cfg, uint32_t xres, uint32_t yres, uint32_t xres_virtual,
                  uint32_t yres_virtual, uint32_t bpp);
// A device made anew has no record of a state found by a kvid program that
// used an earlier one: /run/kvid/<name> (run-kvid/<name> of dir) goes.
void forget_found_state(const char *dir, const char *name);
// Makes the console file of dir if it is missing (or resets it); 0 or -errno.
int create_console(const char *dir, bool reset);
void remove_device(const char *dir, int num);

bool load_device(const char *dir, int num, DeviceState *dev);
bool store_device(const char *dir, int num, const DeviceState &dev);
bool load_console(const char *dir, ConsoleState *con);
bool store_console(const char *dir, const ConsoleState &con);

// Where a device directory made without a given name goes: /dev/shm when it
// is a tmpfs this process may write in, so that the memory file lives in
// memory as device memory does (and not on a disk, whose writeback a mapping
// would feel); else $TMPDIR, else /tmp.
const char *scratch_dir();

// "TRUECOLOR" and the like.
const char *visual_name(uint32_t visual);

}  // namespace kvid_vfb

#endif
