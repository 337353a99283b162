// Test support: devices of the virtual framebuffer (or the real kernel
// device in kernel mode) and tools run as processes.
#include "kvid_test.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <ftw.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>

#include "vfb_model.h"

namespace kvid_test {

namespace {

// Empty until dir() first runs. A value here means the directory, the exit handler and
// KVID_VFB_DIR are all in place.
std::string g_dir;
// A forked child inherits both g_dir and the exit handler. remove_directory() compares its own pid
// with this one, so a child that exits normally does not delete the directory its parent still
// uses.
pid_t g_dir_owner = 0;
int g_live = 0;  // Devices alive in this process

// A variable that is set but empty counts as unset, so null comes back and the virtual framebuffer
// is used.
const char *kernel_fb() {
    const char *fb = getenv("KVID_TEST_KERNEL_FB");
    return fb && *fb ? fb : nullptr;
}

// Callback for nftw, where a nonzero result ends the walk. An entry that is already gone (ENOENT)
// counts as removed, so the walk goes on; any other failure stops it.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path) != 0 && errno != ENOENT;
}

// Runs at exit, registered by dir(). The walk at the end uses FTW_DEPTH so that a directory is
// reached after its contents, when it can be removed, and FTW_PHYS so that symbolic links are
// removed and not followed out of the tree.
void remove_directory() {
    if (g_dir.empty() || getpid() != g_dir_owner) return;
    unlink((g_dir + "/opens").c_str());
    unlink((g_dir + "/tty0").c_str());
    for (int n = 0; n < 100; ++n) kvid_vfb::remove_device(g_dir.c_str(), n);
    // What else the tests left there (the library's found-state records in
    // run-kvid, fixture files): left behind, they kept the directory too,
    // one for every test process.
    nftw(g_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Creates the scratch directory on the first call and returns the same one afterwards, so a
// process that never asks for a virtual device makes none.
const std::string &dir() {
    if (g_dir.empty()) {
        std::string templ = std::string(kvid_vfb::scratch_dir()) + "/kvid-test.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        // mkdtemp writes the final name over the X's in place, so it needs a writable buffer with
        // its own terminating zero.
        buf.push_back(0);
        if (!mkdtemp(buf.data())) {
            perror("kvid_test: mkdtemp");
            abort();
        }
        g_dir = buf.data();
        g_dir_owner = getpid();
        atexit(remove_directory);
        // Set in the environment so that programs started later inherit it and work on the same
        // devices as this process.
        setenv("KVID_VFB_DIR", g_dir.c_str(), 1);
        kvid_vfb::create_console(g_dir.c_str(), true);
    }
    return g_dir;
}

// Turns a test's Mode into the model's configuration. With Layout::Kernel the defaults of
// kernel_config stay, apart from a nonzero line_align, and the mode's transparency is ignored.
// With the other layouts depths, alignment and transparency are all replaced, even by zero. An
// explicit set of depths is applied after both, so it wins in either case.
kvid_vfb::Config config_of(const Mode &m, bool slash) {
    kvid_vfb::Config cfg = kvid_vfb::kernel_config(m.smem_len);
    if (m.layout != Layout::Kernel) {
        cfg.layout = m.layout == Layout::RGB ? kvid_vfb::LayoutRGB : kvid_vfb::LayoutBGR;
        cfg.depths = kvid_vfb::kAllDepths;
        cfg.line_align = m.line_align;
        cfg.transparency = m.transparency;
    } else if (m.line_align) {
        cfg.line_align = m.line_align;
    }
    if (m.depths) cfg.depths = m.depths;
    cfg.rgb555 = m.rgb555;
    cfg.msb_right = m.msb_right;
    cfg.visual = m.visual ? m.visual : kvid_vfb::kDriverVisual;
    cfg.cmap_len = m.cmap_len;
    cfg.cmap_transp = m.cmap_transp;
    cfg.cmap_write_max = m.cmap_write_max;
    cfg.forms = slash ? 2 : 1;
    return cfg;
}

// Gives the index into the faults array of a device or of the console; console_call() tells which
// of the two holds it. A value that matches no case counts as an open.
kvid_vfb::Call model_call(Call c) {
    switch (c) {
        case Call::Open: return kvid_vfb::CallOpen;
        case Call::GetVar: return kvid_vfb::CallGetVar;
        case Call::PutVar: return kvid_vfb::CallPutVar;
        case Call::GetFix: return kvid_vfb::CallGetFix;
        case Call::GetCmap: return kvid_vfb::CallGetCmap;
        case Call::PutCmap: return kvid_vfb::CallPutCmap;
        case Call::Pan: return kvid_vfb::CallPan;
        case Call::Mmap: return kvid_vfb::CallMmap;
        case Call::TtyOpen: return kvid_vfb::CallTtyOpen;
        case Call::KdGetMode: return kvid_vfb::CallKdGetMode;
        case Call::KdSetMode: return kvid_vfb::CallKdSetMode;
    }
    return kvid_vfb::CallOpen;
}

bool console_call(Call c) { return c == Call::TtyOpen || c == Call::KdGetMode || c == Call::KdSetMode; }

bool same_field(const fb_bitfield &a, const fb_bitfield &b) {
    return a.offset == b.offset && a.length == b.length && a.msb_right == b.msb_right;
}

// Offset, then length, then "r" when msb_right is set: offset 11 and length 5 give "11/5", or
// "11/5r".
std::string field_text(const fb_bitfield &f) {
    return std::to_string(f.offset) + "/" + std::to_string(f.length) + (f.msb_right ? "r" : "");
}

std::string channels_text(const fb_var_screeninfo &v) {
    return field_text(v.red) + " " + field_text(v.green) + " " + field_text(v.blue) + " " + field_text(v.transp);
}

// A file that cannot be opened reads as an empty string, with no failure recorded. opens() relies
// on this when nothing has been logged.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

bool Device::kernel_mode() { return kernel_fb() != nullptr; }

std::string Device::directory() { return kernel_mode() ? std::string() : dir(); }

// Both forms of device name share one record: number 0 gives fb0, whether the path is /dev/fb0 or
// /dev/fb/0.
std::string Device::found_record() const {
    const std::string name = "fb" + std::to_string(num_);
    return kernel_mode() ? "/run/kvid/" + name : directory() + "/run-kvid/" + name;
}

// Ends with ok_ true only when everything worked; each early return leaves the reason in why_. In
// kernel mode a mode the driver cannot give is no test failure, so that the test can skip. On the
// virtual framebuffer the same outcome is recorded as a failure.
Device::Device(const Mode &mode, int num, bool slash_form) : mode_(mode), num_(num), slash_(slash_form) {
    if (kernel_mode()) {
        unsetenv("KVID_VFB_DIR");
        // The comparison is of whole strings, so the slash form has to match too: with /dev/fb0 in
        // the environment, a test asking for /dev/fb/0 is skipped.
        std::string want = std::string(slash_form ? "/dev/fb/" : "/dev/fb") + std::to_string(num);
        if (want != kernel_fb()) {
            why_ = "kernel mode has only " + std::string(kernel_fb());
            return;
        }
        if (mode.cmap_len != 256 || mode.cmap_transp) {
            why_ = "the kernel vfb colour map has 256 entries and no transparency";
            return;
        }
        // A device set up anew: no record of what an earlier test's program found.
        unlink(found_record().c_str());
        fd_ = ::open(kernel_fb(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            why_ = std::string("cannot open ") + kernel_fb() + ": " + strerror(errno);
            return;
        }
        fb_var_screeninfo v;
        if (ioctl(fd_, FBIOGET_VSCREENINFO, &v) < 0) {
            why_ = "FBIOGET_VSCREENINFO failed";
            return;
        }
        // The request starts from what the driver reports, so fields not named here, such as the
        // timings, keep their present values. A virtual size of 0 means the visible size.
        // FB_ACTIVATE_FORCE has the mode set even when it equals the current one.
        v.xres = mode.xres;
        v.yres = mode.yres;
        v.xres_virtual = mode.xres_virtual ? mode.xres_virtual : mode.xres;
        v.yres_virtual = mode.yres_virtual ? mode.yres_virtual : mode.yres;
        v.xoffset = v.yoffset = 0;
        v.bits_per_pixel = mode.bpp;
        v.transp.length = 0;
        v.vmode &= ~FB_VMODE_YWRAP;
        v.activate = FB_ACTIVATE_NOW | FB_ACTIVATE_FORCE;
        // The ioctl writes the driver's adjusted values back into v, so the request is kept apart
        // for the comparisons below.
        fb_var_screeninfo request = v;
        if (ioctl(fd_, FBIOPUT_VSCREENINFO, &v) < 0) {
            why_ = std::string("the driver refuses the mode: ") + strerror(errno);
            return;
        }
        fb_var_screeninfo got = var();
        fb_fix_screeninfo fx = fix();
        // What the model gives for this mode, to compare with the driver.
        static kvid_vfb::DeviceState model;
        // The model is static and would otherwise carry over state from an earlier Device.
        memset(&model, 0, sizeof model);
        model.cfg = config_of(mode, slash_form);
        // The driver's real memory size goes in, so that the model judges the mode against the
        // same amount of memory.
        model.cfg.smem_len = fx.smem_len;
        fb_var_screeninfo expect = request;
        expect.bits_per_pixel = mode.bpp;
        if (kvid_vfb::check_var(model, &expect) != 0) expect.bits_per_pixel = 0;
        // Drivers may round a mode and still report success, so the values read back are compared
        // with those asked. The virtual sizes are compared with the request, where 0 has already
        // become the visible size.
        if (got.xres != mode.xres || got.yres != mode.yres || got.xres_virtual != request.xres_virtual ||
            got.yres_virtual != request.yres_virtual || got.bits_per_pixel != mode.bpp) {
            why_ = "the driver gives " + std::to_string(got.xres) + "x" + std::to_string(got.yres) + " virtual " +
                   std::to_string(got.xres_virtual) + "x" + std::to_string(got.yres_virtual) + " at " +
                   std::to_string(got.bits_per_pixel) + " bpp";
            return;
        }
        // Layout::Kernel takes whatever channels and line length the driver has; the other layouts
        // must match the model exactly.
        if (mode.layout != Layout::Kernel) {
            if (!same_field(got.red, expect.red) || !same_field(got.green, expect.green) ||
                !same_field(got.blue, expect.blue) || !same_field(got.transp, expect.transp)) {
                why_ = "the driver's channels are " + channels_text(got) + ", asked " + channels_text(expect);
                return;
            }
            uint64_t line = kvid_vfb::line_length(model.cfg, got.xres_virtual, got.bits_per_pixel);
            if (fx.line_length != line) {
                why_ = "the driver's line_length is " + std::to_string(fx.line_length);
                return;
            }
        }
        if (mode.visual && fx.visual != mode.visual) {
            why_ = std::string("the driver's visual is ") + kvid_vfb::visual_name(fx.visual);
            return;
        }
        // A smem_len of 0 asks for no particular size, as a visual of 0 above asks for no
        // particular visual.
        if (mode.smem_len && fx.smem_len != mode.smem_len) {
            why_ = "the driver has " + std::to_string(fx.smem_len) + " bytes of memory";
            return;
        }
        mem_size_ = fx.smem_len;
        void *m = mmap(nullptr, mem_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (m == MAP_FAILED) {
            why_ = "mmap of the device failed";
            mem_size_ = 0;
            return;
        }
        mem_ = static_cast<uint8_t *>(m);
        memset(mem_, 0, mem_size_);
        // A fresh device: the kernel's default colour map, the console in text mode.
        uint16_t r[256] = {0}, g[256] = {0}, b[256] = {0};
        kvid_vfb::default_cmap(256, r, g, b);
        set_cmap(r, g, b, nullptr, 256);
        // Read before the switch to text mode, since the destructor puts this value back.
        console_was_ = console_mode();
        set_console_mode(KD_TEXT);
        ok_ = true;
        return;
    }

    const std::string &d = dir();
    // The console and the log of opens are shared by all virtual devices of the process. They
    // start afresh only when no other device is alive, so a second device in the same test does
    // not wipe what the first has recorded.
    if (g_live == 0) {
        kvid_vfb::create_console(d.c_str(), true);
        clear_opens();
    }
    int err = kvid_vfb::create_device(d.c_str(), num, config_of(mode, slash_form), mode.xres, mode.yres,
                                      mode.xres_virtual, mode.yres_virtual, mode.bpp);
    if (err) {
        why_ = std::string("the virtual framebuffer cannot make this mode: ") + strerror(-err);
        ADD_FAILURE() << why_;
        return;
    }
    // Counted as soon as the device exists, before the mapping that may still fail: the destructor
    // goes by created_ to remove the device and lower g_live again.
    ++g_live;
    created_ = true;
    kvid_vfb::DeviceState dev;
    load(&dev);
    char file[4096];
    kvid_vfb::device_file(file, sizeof file, d.c_str(), num, ".mem");
    int fd = ::open(file, O_RDWR | O_CLOEXEC);
    mem_size_ = dev.fix.smem_len;
    // MAP_SHARED makes writes visible to every process that maps the same file, so test and tool
    // see one memory. The mapping outlives the descriptor, which is closed straight away.
    void *m = fd < 0 ? MAP_FAILED : mmap(nullptr, mem_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0) ::close(fd);
    if (m == MAP_FAILED) {
        why_ = "cannot map the device memory file";
        ADD_FAILURE() << why_;
        mem_size_ = 0;
        return;
    }
    mem_ = static_cast<uint8_t *>(m);
    ok_ = true;
}

// console_was_ holds a saved mode only once the constructor has succeeded, hence the test of ok_.
// The descriptor is closed in either case, because the constructor can give up after opening it.
Device::~Device() {
    if (mem_) munmap(mem_, mem_size_);
    if (kernel_mode()) {
        if (ok_) set_console_mode(console_was_);
        if (fd_ >= 0) ::close(fd_);
        return;
    }
    if (!created_) return;
    kvid_vfb::remove_device(dir().c_str(), num_);
    --g_live;
}

std::string Device::path() const {
    if (kernel_mode()) return kernel_fb();
    return std::string(slash_ ? "/dev/fb/" : "/dev/fb") + std::to_string(num_);
}

uint8_t *Device::memory() { return mem_; }
size_t Device::memory_size() const { return mem_size_; }

// The pointer must be to a kvid_vfb::DeviceState. On failure the state is zeroed, so callers that
// ignore the result, such as var() and fix(), return zeros and not indeterminate values.
bool Device::load(void *state) const {
    auto *dev = static_cast<kvid_vfb::DeviceState *>(state);
    if (kvid_vfb::load_device(dir().c_str(), num_, dev)) return true;
    ADD_FAILURE() << "device " << num_ << " has no state in " << dir();
    memset(dev, 0, sizeof *dev);
    return false;
}

// Takes a complete state, so callers load() first, change what they need and store the whole
// again.
void Device::store(const void *state) {
    if (!kvid_vfb::store_device(dir().c_str(), num_, *static_cast<const kvid_vfb::DeviceState *>(state)))
        ADD_FAILURE() << "cannot store the state of device " << num_;
}

fb_var_screeninfo Device::var() const {
    fb_var_screeninfo v;
    memset(&v, 0, sizeof v);
    if (kernel_mode()) {
        if (ioctl(fd_, FBIOGET_VSCREENINFO, &v) < 0) ADD_FAILURE() << "FBIOGET_VSCREENINFO: " << strerror(errno);
        return v;
    }
    kvid_vfb::DeviceState dev;
    load(&dev);
    return dev.var;
}

fb_fix_screeninfo Device::fix() const {
    fb_fix_screeninfo f;
    memset(&f, 0, sizeof f);
    if (kernel_mode()) {
        if (ioctl(fd_, FBIOGET_FSCREENINFO, &f) < 0) ADD_FAILURE() << "FBIOGET_FSCREENINFO: " << strerror(errno);
        return f;
    }
    kvid_vfb::DeviceState dev;
    load(&dev);
    return kvid_vfb::to_kernel(dev.fix);
}

void Device::cmap(uint16_t *r, uint16_t *g, uint16_t *b, uint16_t *t, unsigned len, unsigned start) const {
    if (kernel_mode()) {
        fb_cmap c{start, len, r, g, b, t};
        if (ioctl(fd_, FBIOGETCMAP, &c) < 0) ADD_FAILURE() << "FBIOGETCMAP: " << strerror(errno);
        return;
    }
    kvid_vfb::DeviceState dev;
    load(&dev);
    // Both ends must lie in the map: with 256 entries, start 250 and len 10 reach 260, and nothing
    // is copied. Entries are 16 bits wide, hence len * 2 bytes below.
    if (start + len > dev.cfg.cmap_len) {
        ADD_FAILURE() << "colour map entries " << start << "+" << len << " beyond " << dev.cfg.cmap_len;
        return;
    }
    memcpy(r, dev.red + start, len * 2);
    memcpy(g, dev.green + start, len * 2);
    memcpy(b, dev.blue + start, len * 2);
    if (t) memcpy(t, dev.transp + start, len * 2);
}

void Device::set_cmap(const uint16_t *r, const uint16_t *g, const uint16_t *b, const uint16_t *t, unsigned len,
                      unsigned start) {
    if (kernel_mode()) {
        // fb_cmap has only non-const pointers, for it also serves FBIOGETCMAP; FBIOPUTCMAP reads
        // through them.
        fb_cmap c{start, len, const_cast<uint16_t *>(r), const_cast<uint16_t *>(g), const_cast<uint16_t *>(b),
                  const_cast<uint16_t *>(t)};
        int rc = ioctl(fd_, FBIOPUTCMAP, &c);
        // DRM's fbdev emulation takes only its 16-entry pseudo palette at true colour.
        if (rc < 0 && errno == EINVAL && start + len > 16 && start < 16) {
            c.len = 16 - start;
            rc = ioctl(fd_, FBIOPUTCMAP, &c);
        }
        if (rc < 0) ADD_FAILURE() << "FBIOPUTCMAP: " << strerror(errno);
        return;
    }
    kvid_vfb::DeviceState dev;
    load(&dev);
    if (start + len > dev.cfg.cmap_len) {
        ADD_FAILURE() << "colour map entries " << start << "+" << len << " beyond " << dev.cfg.cmap_len;
        return;
    }
    memcpy(dev.red + start, r, len * 2);
    memcpy(dev.green + start, g, len * 2);
    memcpy(dev.blue + start, b, len * 2);
    if (t) memcpy(dev.transp + start, t, len * 2);
    store(&dev);
}

// Returns 0 or a positive errno in both modes. On success *v holds the mode as the driver or the
// model adjusted it, which takes_depth() and takes_virtual() depend on.
int Device::put_var(fb_var_screeninfo *v) {
    if (kernel_mode()) return ioctl(fd_, FBIOPUT_VSCREENINFO, v) < 0 ? errno : 0;
    kvid_vfb::DeviceState dev;
    load(&dev);
    // The model works on a copy, so a refused request leaves the caller's *v and the stored state
    // untouched.
    fb_var_screeninfo request = *v;
    int ret = kvid_vfb::put_var(dev, &request);
    if (ret) return -ret;
    *v = request;
    store(&dev);
    return 0;
}

// FB_ACTIVATE_TEST asks for the check without setting the mode. Success alone is not enough, since
// a driver may round the depth: one that answers a request for 24 with 32 gives false here.
bool Device::takes_depth(uint32_t bpp) {
    fb_var_screeninfo v = var();
    v.bits_per_pixel = bpp;
    v.activate = FB_ACTIVATE_TEST;
    return put_var(&v) == 0 && v.bits_per_pixel == bpp;
}

// Tests in the same way as takes_depth(), with the visible size and depth of the current mode;
// both virtual sizes must come back unchanged.
bool Device::takes_virtual(uint32_t xres_virtual, uint32_t yres_virtual) {
    fb_var_screeninfo v = var();
    v.xres_virtual = xres_virtual;
    v.yres_virtual = yres_virtual;
    v.activate = FB_ACTIVATE_TEST;
    return put_var(&v) == 0 && v.xres_virtual == xres_virtual && v.yres_virtual == yres_virtual;
}

// /dev/tty0 stands for the console in the foreground, and the virtual side asks for the foreground
// console likewise. The result is -1, with a failure recorded, when the mode cannot be read.
int Device::console_mode() const {
    if (kernel_mode()) {
        int fd = ::open("/dev/tty0", O_RDWR | O_CLOEXEC);
        int mode = -1;
        if (fd < 0 || ioctl(fd, KDGETMODE, &mode) < 0) ADD_FAILURE() << "KDGETMODE on /dev/tty0: " << strerror(errno);
        if (fd >= 0) ::close(fd);
        return mode;
    }
    kvid_vfb::ConsoleState con;
    if (!kvid_vfb::load_console(dir().c_str(), &con)) {
        ADD_FAILURE() << "no console state in " << dir();
        return -1;
    }
    return kvid_vfb::foreground(con).mode;
}

void Device::set_console_mode(int mode) {
    if (kernel_mode()) {
        int fd = ::open("/dev/tty0", O_RDWR | O_CLOEXEC);
        if (fd < 0 || ioctl(fd, KDSETMODE, mode) < 0) ADD_FAILURE() << "KDSETMODE on /dev/tty0: " << strerror(errno);
        if (fd >= 0) ::close(fd);
        return;
    }
    kvid_vfb::ConsoleState con;
    if (!kvid_vfb::load_console(dir().c_str(), &con)) {
        ADD_FAILURE() << "no console state in " << dir();
        return;
    }
    // foreground() gives a reference into con, so the change reaches the state stored next.
    kvid_vfb::foreground(con).mode = mode;
    kvid_vfb::store_console(dir().c_str(), con);
}

void Device::fail(Call call, int err, int after, int times) { set_fault(call, err, after, times, 0); }

// Passes err 0 and times 0: the call is marked by a signal and not by an error.
void Device::signal_at(Call call, int sig, int after) { set_fault(call, 0, after, 0, sig); }

void Device::set_fault(Call call, int err, int after, int times, int sig) {
    if (kernel_mode()) {
        ADD_FAILURE() << "fault injection needs the virtual framebuffer: skip this test in kernel mode";
        return;
    }
    // f points into dev or con, so both are declared outside the branches and stay alive until the
    // one that was changed is stored.
    kvid_vfb::Fault *f;
    kvid_vfb::DeviceState dev;
    kvid_vfb::ConsoleState con;
    if (console_call(call)) {
        if (!kvid_vfb::load_console(dir().c_str(), &con)) return;
        f = &con.faults[model_call(call)];
    } else {
        if (!load(&dev)) return;
        f = &dev.faults[model_call(call)];
    }
    // Calls already made do not count towards after.
    f->err = err;
    // seen is a running count, so the trigger is stored as an absolute number: with 3 calls seen,
    // an after of 2 becomes 5.
    f->after = f->seen + after;
    f->times = times;
    f->sig = sig;
    if (console_call(call))
        kvid_vfb::store_console(dir().c_str(), con);
    else
        store(&dev);
}

// Clears errors and signals but leaves each seen count, so calls() keeps counting across a heal.
// Clearing the rules frees their slots for refuse() and adjust(). Kernel mode returns quietly, as
// no fault or rule can be set there.
void Device::heal() {
    if (kernel_mode()) return;
    kvid_vfb::DeviceState dev;
    if (load(&dev)) {
        for (kvid_vfb::Fault &f : dev.faults) f.err = f.sig = 0;
        memset(dev.rules, 0, sizeof dev.rules);
        store(&dev);
    }
    kvid_vfb::ConsoleState con;
    if (kvid_vfb::load_console(dir().c_str(), &con)) {
        for (kvid_vfb::Fault &f : con.faults) f.err = f.sig = 0;
        kvid_vfb::store_console(dir().c_str(), con);
    }
}

// The count is the one kept beside the call's fault, whether or not a fault was ever set. It gives
// -1 in kernel mode or when the console state is missing; a device without state reads as 0, with
// a failure recorded by load().
int Device::calls(Call call) const {
    if (kernel_mode()) {
        ADD_FAILURE() << "call counts need the virtual framebuffer: skip this test in kernel mode";
        return -1;
    }
    if (console_call(call)) {
        kvid_vfb::ConsoleState con;
        if (!kvid_vfb::load_console(dir().c_str(), &con)) return -1;
        return con.faults[model_call(call)].seen;
    }
    kvid_vfb::DeviceState dev;
    load(&dev);
    return dev.faults[model_call(call)].seen;
}

void Device::refuse(uint32_t when_bpp, int err) {
    Adjust none;
    kvid_vfb::DeviceState dev;
    if (kernel_mode()) {
        ADD_FAILURE() << "mode rules need the virtual framebuffer: skip this test in kernel mode";
        return;
    }
    load(&dev);
    // The first inactive slot is taken, so earlier rules stay in force beside the new one. When
    // all are active nothing is stored and the test fails.
    for (kvid_vfb::ModeRule &r : dev.rules) {
        if (r.active) continue;
        r = kvid_vfb::ModeRule{1, when_bpp, err, 0, 0, 0, ~0u, ~0u};
        store(&dev);
        return;
    }
    ADD_FAILURE() << "at most 8 mode rules";
}

void Device::adjust(uint32_t when_bpp, const Adjust &to) {
    if (kernel_mode()) {
        ADD_FAILURE() << "mode rules need the virtual framebuffer: skip this test in kernel mode";
        return;
    }
    kvid_vfb::DeviceState dev;
    load(&dev);
    for (kvid_vfb::ModeRule &r : dev.rules) {
        if (r.active) continue;
        // The error is 0, where refuse() puts its errno. A negative offset becomes ~0u, the value
        // refuse() passes too, which leaves 0 usable as a real offset: -1 gives 4294967295, 0
        // stays 0.
        r = kvid_vfb::ModeRule{1,
                               when_bpp,
                               0,
                               to.bpp,
                               to.xres_virtual,
                               to.yres_virtual,
                               to.xoffset < 0 ? ~0u : static_cast<uint32_t>(to.xoffset),
                               to.yoffset < 0 ? ~0u : static_cast<uint32_t>(to.yoffset)};
        store(&dev);
        return;
    }
    ADD_FAILURE() << "at most 8 mode rules";
}

// The log holds pairs of a path and an error number separated by white space, and reading stops at
// the first pair that does not parse. Kernel mode has no log and gives an empty list.
std::vector<std::pair<std::string, int>> Device::opens() {
    std::vector<std::pair<std::string, int>> list;
    if (kernel_mode()) return list;
    std::istringstream in(read_file(dir() + "/opens"));
    std::string path;
    int err;
    while (in >> path >> err) list.emplace_back(path, err);
    return list;
}

void Device::clear_opens() {
    if (!kernel_mode()) unlink((dir() + "/opens").c_str());
}

bool Channels::operator==(const Channels &o) const {
    return r_off == o.r_off && r_len == o.r_len && g_off == o.g_off && g_len == o.g_len && b_off == o.b_off &&
           b_len == o.b_len && t_off == o.t_off && t_len == o.t_len;
}

// The values are given by position, offset before length for each channel. msb_right is left out,
// so two modes that differ only there compare equal, unlike in same_field().
Channels channels(const fb_var_screeninfo &v) {
    return Channels{v.red.offset,  v.red.length,  v.green.offset,  v.green.length,
                    v.blue.offset, v.blue.length, v.transp.offset, v.transp.length};
}

// Lets googletest print the channels when a comparison fails, as in "red 11/5 green 5/6 blue 0/5
// transp 0/0".
std::ostream &operator<<(std::ostream &out, const Channels &c) {
    return out << "red " << c.r_off << "/" << c.r_len << " green " << c.g_off << "/" << c.g_len << " blue "
               << c.b_off << "/" << c.b_len << " transp " << c.t_off << "/" << c.t_len;
}

// A failed open leaves fd at -1, which the caller has to check. No permission bits are passed, so
// flags must not contain O_CREAT.
Fd::Fd(const std::string &path, int flags) : fd(::open(path.c_str(), flags)) {}

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

// In a kernel guest the build's programs run natively, whatever the build,
// and so in the ARM guest that runs a cross build's tests on the virtual
// framebuffer (KVID_TEST_NATIVE=1, where qemu-user cannot run them).
bool static_machine_programs() {
    const char *native = getenv("KVID_TEST_NATIVE");
    return native && strcmp(native, "1") == 0;
}

bool native_build() { return std::string(KVID_EMULATOR).empty() || Device::kernel_mode() || static_machine_programs(); }

// Returns the raw wait status, to be read with WIFEXITED and its kin, or -1 on failure or timeout.
// The child is polled every 10 ms, so 5 seconds make 500 rounds; an interrupted waitpid just uses
// up a round.
int wait_child(pid_t pid, int seconds) {
    int status = 0;
    for (int waited = 0; waited < seconds * 100; ++waited) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid(" << pid << "): " << strerror(errno);
            return -1;
        }
        usleep(10 * 1000);
    }
    ADD_FAILURE() << "child " << pid << " still running after " << seconds << " s: killed";
    kill(pid, SIGKILL);
    // Waits for the killed child, so that no zombie is left behind.
    waitpid(pid, &status, 0);
    return -1;
}

// Looks in tools, then vfb, then the top of the build directory, and the first executable wins. A
// name found in none of them is returned bare, which leaves execvp to search PATH for it.
std::string tool(const std::string &name) {
    if (name == "kvid-vfb") return KVID_VFB_COMMAND;
    for (const char *sub : {"/tools/", "/vfb/", "/"}) {
        std::string p = std::string(KVID_BINARY_DIR) + sub + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return name;
}

// In a child: the preload library (when asked) and the sanitizer's
// options in its environment, a time limit of 60 s, then args.
[[noreturn]] static void exec_child(std::vector<std::string> &args, bool preload) {
    if (preload) {
        const char *old = getenv("LD_PRELOAD");
        std::string value = KVID_VFB_PRELOAD;
        // The library goes ahead of what was preloaded already, so its symbols are found first.
        if (old && *old) value += ":" + std::string(old);
        setenv("LD_PRELOAD", value.c_str(), 1);
    }
    const char *asan = getenv("ASAN_OPTIONS");
    std::string asan_value = "verify_asan_link_order=0";
    // AddressSanitizer insists on being first among the loaded libraries, which a preloaded one
    // upsets. The option is put last because a later setting overrides an earlier one.
    if (asan && *asan) asan_value = std::string(asan) + ":" + asan_value;
    setenv("ASAN_OPTIONS", asan_value.c_str(), 1);
    // The alarm survives the exec, so a program that hangs is ended by SIGALRM unless it handles
    // the signal; run() then reports 128 + 14 = 142.
    alarm(60);
    std::vector<char *> cargs;
    for (std::string &a : args) cargs.push_back(&a[0]);
    cargs.push_back(nullptr);
    execvp(cargs[0], cargs.data());
    // Reached only when the exec failed. In a child of run() stderr is already redirected, so the
    // message ends up in the result's err. _exit skips the exit handlers and the stdio buffers
    // inherited from the parent.
    fprintf(stderr, "run(): cannot run %s: %s\n", cargs[0], strerror(errno));
    _exit(127);
}

// Input and output go through temporary files and not pipes, so the child can write any amount
// without blocking while the parent simply waits for it.
Run run(const std::vector<std::string> &argv, const std::string &input) {
    Run result;
    if (argv.empty()) {
        ADD_FAILURE() << "run() without a program";
        return result;
    }
    std::string base = (Device::kernel_mode() ? std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") : dir());
    std::string files[3] = {base + "/run-in.XXXXXX", base + "/run-out.XXXXXX", base + "/run-err.XXXXXX"};
    int fds[3];
    for (int i = 0; i < 3; ++i) {
        std::vector<char> buf(files[i].begin(), files[i].end());
        buf.push_back(0);
        fds[i] = mkstemp(buf.data());
        // mkstemp has filled in the X's, and the real name is needed later for reading and
        // unlinking.
        files[i] = buf.data();
    }
    if (fds[0] < 0 || fds[1] < 0 || fds[2] < 0) {
        ADD_FAILURE() << "run(): cannot make temporary files in " << base;
        return result;
    }
    if (!input.empty() && write(fds[0], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "run(): cannot write the input";
    // The child shares this file offset; without the rewind it would start reading at the end of
    // its input.
    lseek(fds[0], 0, SEEK_SET);

    std::vector<std::string> args;
    // In a cross build the emulator runs this build's programs, with the
    // preload library of the target; the machine's own programs run as they are.
    bool emulate = !native_build() && argv[0].rfind(std::string(KVID_BINARY_DIR) + "/", 0) == 0;
    // Kernel mode preloads nothing. A native build preloads into any program, a cross build only
    // into its own programs: the machine's own could not load a library made for the target.
    bool preload = !Device::kernel_mode() && (native_build() || emulate);
    if (emulate) {
        std::istringstream words(KVID_EMULATOR);
        std::string w;
        while (words >> w) args.push_back(w);
        if (preload) {
            // The emulator's -E sets the variable for the emulated program alone. The emulator
            // itself must not load the target's library, which is why exec_child() gets false in
            // this case.
            args.push_back("-E");
            args.push_back(std::string("LD_PRELOAD=") + KVID_VFB_PRELOAD);
        }
    }
    args.insert(args.end(), argv.begin(), argv.end());

    // Output still buffered would be copied into the child by fork and could then be written
    // twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        dup2(fds[1], 1);
        dup2(fds[2], 2);
        exec_child(args, preload && !emulate);
    }
    int status = 0;
    if (pid < 0) {
        ADD_FAILURE() << "run(): fork failed";
    } else {
        struct rusage usage {};
        // wait4 gives the resource use of this one child, where getrusage would cover every child
        // waited for. A signal may interrupt it, so it is tried again.
        while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        result.max_rss_kb = usage.ru_maxrss;
        // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL gives 128 + 9 =
        // 137.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    for (int fd : fds) ::close(fd);
    result.out = read_file(files[1]);
    result.err = read_file(files[2]);
    for (const std::string &f : files) unlink(f.c_str());
    return result;
}

// Runs check in a child with a mount namespace of its own, so the tmpfs is seen there only and
// vanishes with the child. Only the low 8 bits of check's result come back, and failures recorded
// in the child do not reach the parent's test. A result of 77 means the mount could not be set up,
// for instance without the privilege, so check should not return it itself.
int in_small_tmpfs(const std::string &dir, int (*check)(const std::string &dir)) {
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        // The mounts are made private first, as a shared root would pass the tmpfs on to the
        // parent's namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0)
            _exit(77);
        _exit(check(dir));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Writes until nothing more fits, so dir should be on a small file system such as that of
// in_small_tmpfs(). Whole blocks go first for speed, then single bytes to use up a remainder
// smaller than a block.
bool fill(const std::string &dir) {
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    // errno comes from the last failed write and is read before close can change it. A file that
    // could not be opened fails with another error and gives false.
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

// The child gets the new terminal as its standard input, output and error. The caller owns *master
// and has to reap the returned pid, for which wait_child() serves; -1 means the fork failed. No
// emulator is put in front here, unlike in run().
int start_on_terminal(const std::vector<std::string> &argv, int *master) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = forkpty(master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // exec_child() takes a non-const list, as execvp wants writable strings.
        std::vector<std::string> args = argv;
        exec_child(args, !Device::kernel_mode());
    }
    if (pid < 0) ADD_FAILURE() << "forkpty: " << strerror(errno);
    return pid;
}

}  // namespace kvid_test
