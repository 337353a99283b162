// The virtual framebuffer as a program sees it through the system calls:
// which paths exist, shared memory, per-device configuration and faults.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kvid_test.h"

using kvid_test::Call;
using kvid_test::Device;
using kvid_test::Fd;
using kvid_test::Layout;
using kvid_test::Mode;

// glibc's headers turn a two-argument open() into these entry points in fortified builds only.
// They are declared here with C linkage so that the test can call them directly, whatever flags it
// is built with.
extern "C" int __open_2(const char *path, int flags);
extern "C" int __open64_2(const char *path, int flags);

namespace {

// GTEST_SKIP returns from the function it is expanded in, so this has to stand in the test body
// itself and not in a helper. The tests put it first, before they construct a Device.
#define SKIP_IN_KERNEL_MODE() \
    if (Device::kernel_mode()) GTEST_SKIP() << "needs the virtual framebuffer"

TEST(VfbPaths, OnlyTheConfiguredFormOfADeviceExists) {
    SKIP_IN_KERNEL_MODE();
    // Both devices exist at the same time, each in one form: number 2 as /dev/fb2 and number 5,
    // with the slash flag, as /dev/fb/5. The other spelling of each must give ENOENT.
    Device plain(Mode(), 2);
    Device slash(Mode(), 5, true);
    // /dev/fb02 is expected to reach device 2, so a leading zero does not matter in a
    // framebuffer's number. /dev/fb3 is well formed but no device has that number.
    struct Case {
        const char *path;
        int err;  // 0: opens
    } cases[] = {
        {"/dev/fb2", 0},        {"/dev/fb/2", ENOENT}, {"/dev/fb/5", 0},  {"/dev/fb5", ENOENT},
        {"/dev/fb3", ENOENT},   {"/dev/fb02", 0},      {"/dev/tty0", 0},
    };
    for (const Case &c : cases) {
        errno = 0;
        Fd f(c.path);
        // A successful open need not touch errno, so success is turned into 0 here and one column
        // can hold both outcomes.
        EXPECT_EQ(f.fd >= 0 ? 0 : errno, c.err) << c.path;
    }
    // Paths that only look like devices are the system's: not logged, not virtual.
    Device::clear_opens();
    // Device 2 exists, so matching only the start of the path would open it and add to the log.
    // The log had to be cleared first because the loop above filled it.
    Fd other("/dev/fb2x");
    EXPECT_LT(other.fd, 0);
    EXPECT_TRUE(Device::opens().empty());
}

TEST(VfbPaths, EveryOpenIsLoggedWithItsResult) {
    SKIP_IN_KERNEL_MODE();
    Device dev;
    // The log is compared from its first entry, so it must be empty before the three opens.
    Device::clear_opens();
    { Fd a("/dev/fb0"); }
    { Fd b("/dev/fb/0"); }
    { Fd c("/dev/tty0"); }
    auto opens = Device::opens();
    // An ASSERT, because the lines below index the vector and a shorter log would be read past its
    // end.
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(opens[0], std::make_pair(std::string("/dev/fb0"), 0));
    // The refused open is logged too, with its errno value where a successful one has 0. The order
    // is that of the calls.
    EXPECT_EQ(opens[1], std::make_pair(std::string("/dev/fb/0"), ENOENT));
    EXPECT_EQ(opens[2], std::make_pair(std::string("/dev/tty0"), 0));
}

TEST(VfbPaths, OpenatAndFortifiedOpenReachTheDevice) {
    SKIP_IN_KERNEL_MODE();
    Device dev;
    int a = openat(AT_FDCWD, "/dev/fb0", O_RDWR);
    EXPECT_GE(a, 0);
    int b = openat(12345, "/dev/fb0", O_RDONLY);  // an absolute path ignores the directory descriptor
    EXPECT_GE(b, 0);
    fb_var_screeninfo v;
    // A descriptor number alone would not show which device was opened. The answer of 64 pixels,
    // the width of the default mode, does.
    EXPECT_EQ(ioctl(b, FBIOGET_VSCREENINFO, &v), 0);
    EXPECT_EQ(v.xres, 64u);
    // These entry points take no mode argument, so the flags must not include O_CREAT.
    int c = __open_2("/dev/fb0", O_RDWR);
    int d = __open64_2("/dev/fb0", O_RDWR);
    EXPECT_EQ(ioctl(c, FBIOGET_VSCREENINFO, &v), 0);
    EXPECT_EQ(ioctl(d, FBIOGET_VSCREENINFO, &v), 0);
    close(a);
    close(b);
    close(c);
    close(d);
    // Closed descriptors are no longer the device's.
    EXPECT_EQ(ioctl(b, FBIOGET_VSCREENINFO, &v), -1);
    // Descriptor numbers are reused, so nothing may be opened between the closes and this check,
    // or b could name another open file.
    EXPECT_EQ(errno, EBADF);
}

// Checks sharing in both directions: p is the mapping a program makes, dev.memory() is the test's
// own view of the same device memory.
TEST(VfbMemory, WritesThroughTheMappingAreSharedWithOtherMappings) {
    Device dev(Mode{});
    NEED_MODE(dev);
    Fd f(dev.path());
    ASSERT_GE(f.fd, 0);
    fb_fix_screeninfo fix;
    ASSERT_EQ(ioctl(f.fd, FBIOGET_FSCREENINFO, &fix), 0);
    // MAP_SHARED is essential: writes to a private mapping would stay in this process's copies of
    // the pages and not show in dev.memory().
    void *m = mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto *p = static_cast<uint8_t *>(m);
    p[0] = 0x12;
    // The last byte shows that the mapping covers the full smem_len and not just its first page.
    p[fix.smem_len - 1] = 0x34;
    EXPECT_EQ(dev.memory()[0], 0x12);
    EXPECT_EQ(dev.memory()[fix.smem_len - 1], 0x34);
    dev.memory()[100] = 0x56;
    EXPECT_EQ(p[100], 0x56);
    munmap(m, fix.smem_len);
}

TEST(VfbMemory, AMappingBeyondTheDeviceMemoryIsRefused) {
    Device dev(Mode{});
    NEED_MODE(dev);
    Fd f(dev.path());
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Mappings are made in whole pages, so the limit is smem_len rounded up to a page. With
    // 4096-byte pages, a smem_len of 3072 gives (3072 + 4095) / 4096 * 4096 = 4096.
    size_t area = (dev.fix().smem_len + page - 1) / page * page;
    void *whole = mmap(nullptr, area, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
    EXPECT_NE(whole, MAP_FAILED);
    if (whole != MAP_FAILED) munmap(whole, area);
    errno = 0;
    // One page more than the rounded size must fail even though the mapping starts inside the
    // memory.
    EXPECT_EQ(mmap(nullptr, area + page, PROT_READ, MAP_SHARED, f.fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // Here the length is fine but the offset is the first one past the end, so the offset has to
    // count towards the limit as well.
    EXPECT_EQ(mmap(nullptr, page, PROT_READ, MAP_SHARED, f.fd, static_cast<off_t>(area)), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
}

TEST(VfbMemory, AReadOnlyDescriptorCannotBeMappedForWriting) {
    Device dev(Mode{});
    NEED_MODE(dev);
    Fd f(dev.path(), O_RDONLY);
    ASSERT_GE(f.fd, 0);
    errno = 0;
    // The refusal depends on MAP_SHARED: a private writable mapping needs only read access to the
    // file, since its writes do not go back to it.
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, EACCES);
}

// Channel layouts and padding per configuration.
TEST(VfbConfig, ChannelsVisualAndLineLengthFollowTheMode) {
    SKIP_IN_KERNEL_MODE();
    struct Case {
        Mode mode;
        // Offset and length in bits for red, green, blue and transparency, in that order. {11, 5,
        // 5, 6, 0, 5, 0, 0} is red 5 bits at 11, green 6 at 5, blue 5 at 0 and no transparency.
        kvid_test::Channels fields;
        // The line length is the row's bits rounded up to bytes, then to line_align: 20 pixels at
        // 24 bpp are 60 bytes, and 64 with an alignment of 32. At 1 bpp 20 pixels take 3 bytes,
        // but 4 with Layout::Kernel. Depth 15 uses two bytes a pixel, hence 128 for 64 pixels.
        uint32_t visual, line_length;
    } cases[] = {
        {Mode{.bpp = 1}, {0, 8, 0, 8, 0, 8, 0, 0}, FB_VISUAL_MONO01, 8},
        {Mode{.bpp = 2}, {0, 2, 0, 2, 0, 2, 0, 0}, FB_VISUAL_PSEUDOCOLOR, 16},
        {Mode{.bpp = 4}, {0, 4, 0, 4, 0, 4, 0, 0}, FB_VISUAL_PSEUDOCOLOR, 32},
        {Mode{.bpp = 8}, {0, 8, 0, 8, 0, 8, 0, 0}, FB_VISUAL_PSEUDOCOLOR, 64},
        {Mode{.bpp = 15}, {10, 5, 5, 5, 0, 5, 0, 0}, FB_VISUAL_TRUECOLOR, 128},
        {Mode{.bpp = 16}, {11, 5, 5, 6, 0, 5, 0, 0}, FB_VISUAL_TRUECOLOR, 128},
        {Mode{.bpp = 16, .rgb555 = true}, {10, 5, 5, 5, 0, 5, 0, 0}, FB_VISUAL_TRUECOLOR, 128},
        {Mode{.bpp = 16, .layout = Layout::BGR}, {0, 5, 5, 6, 11, 5, 0, 0}, FB_VISUAL_TRUECOLOR, 128},
        {Mode{.bpp = 15, .layout = Layout::BGR}, {0, 5, 5, 5, 10, 5, 0, 0}, FB_VISUAL_TRUECOLOR, 128},
        {Mode{.bpp = 24}, {16, 8, 8, 8, 0, 8, 0, 0}, FB_VISUAL_TRUECOLOR, 192},
        {Mode{.bpp = 24, .layout = Layout::BGR}, {0, 8, 8, 8, 16, 8, 0, 0}, FB_VISUAL_TRUECOLOR, 192},
        {Mode{.bpp = 32}, {16, 8, 8, 8, 0, 8, 0, 0}, FB_VISUAL_TRUECOLOR, 256},
        {Mode{.bpp = 32, .transparency = true}, {16, 8, 8, 8, 0, 8, 24, 8}, FB_VISUAL_TRUECOLOR, 256},
        {Mode{.bpp = 32, .layout = Layout::Kernel}, {0, 8, 8, 8, 16, 8, 24, 8}, FB_VISUAL_TRUECOLOR, 256},
        {Mode{.bpp = 16, .visual = FB_VISUAL_DIRECTCOLOR}, {11, 5, 5, 6, 0, 5, 0, 0}, FB_VISUAL_DIRECTCOLOR, 128},
        {Mode{.xres = 20, .bpp = 1}, {0, 8, 0, 8, 0, 8, 0, 0}, FB_VISUAL_MONO01, 3},
        {Mode{.xres = 20, .bpp = 1, .layout = Layout::Kernel}, {0, 8, 0, 8, 0, 8, 0, 0}, FB_VISUAL_MONO01, 4},
        {Mode{.xres = 20, .bpp = 24, .line_align = 32}, {16, 8, 8, 8, 0, 8, 0, 0}, FB_VISUAL_TRUECOLOR, 64},
        {Mode{.xres = 20, .bpp = 8, .line_align = 256}, {0, 8, 0, 8, 0, 8, 0, 0}, FB_VISUAL_PSEUDOCOLOR, 256},
        {Mode{.xres = 21, .bpp = 8, .line_align = 4}, {0, 8, 0, 8, 0, 8, 0, 0}, FB_VISUAL_PSEUDOCOLOR, 24},
    };
    for (const Case &c : cases) {
        // Each row gets its own device, destroyed at the end of the pass before the next mode is
        // configured.
        Device dev(c.mode);
        ASSERT_TRUE(dev.ok()) << dev.why();
        Fd f(dev.path());
        fb_var_screeninfo v;
        fb_fix_screeninfo x;
        ASSERT_EQ(ioctl(f.fd, FBIOGET_VSCREENINFO, &v), 0);
        ASSERT_EQ(ioctl(f.fd, FBIOGET_FSCREENINFO, &x), 0);
        std::string what = "bpp " + std::to_string(c.mode.bpp) + " xres " + std::to_string(c.mode.xres);
        // Depth 15 is reported as 15 and not as its 16 bits of storage, while the rgb555 row has
        // the same channels but reports 16.
        EXPECT_EQ(v.bits_per_pixel, c.mode.bpp) << what;
        EXPECT_EQ(kvid_test::channels(v), c.fields) << what;
        EXPECT_EQ(v.red.msb_right, 0u) << what;
        EXPECT_EQ(x.visual, c.visual) << what;
        EXPECT_EQ(x.line_length, c.line_length) << what;
        // The rows set no memory size and no virtual area, so the memory is exactly one screen of
        // 48 lines, for example 128 * 48 = 6144 bytes at 16 bpp.
        EXPECT_EQ(x.smem_len, c.line_length * 48) << what;
        EXPECT_EQ(x.type, static_cast<uint32_t>(FB_TYPE_PACKED_PIXELS)) << what;
        EXPECT_EQ(dev.memory_size(), x.smem_len) << what;
    }
}

TEST(VfbConfig, MsbRightAndMemorySizeAndVirtualSize) {
    SKIP_IN_KERNEL_MODE();
    // The virtual area needs 80 * 2 * 96 = 15360 bytes. The larger smem_len must be reported as
    // given and not cut down to that.
    Device dev(Mode{.xres_virtual = 80, .yres_virtual = 96, .bpp = 16, .msb_right = true, .smem_len = 65536});
    ASSERT_TRUE(dev.ok()) << dev.why();
    fb_var_screeninfo v = dev.var();
    EXPECT_EQ(v.xres_virtual, 80u);
    EXPECT_EQ(v.yres_virtual, 96u);
    EXPECT_EQ(v.red.msb_right, 1u);
    EXPECT_EQ(v.green.msb_right, 1u);
    EXPECT_EQ(v.blue.msb_right, 1u);
    EXPECT_EQ(dev.fix().smem_len, 65536u);
    // The line length follows the virtual width: 80 pixels of 2 bytes are 160, where the visible
    // 64 would give 128.
    EXPECT_EQ(dev.fix().line_length, 160u);
}

TEST(VfbConfig, ADepthTheDeviceDoesNotTakeRoundsUpToTheNextOne) {
    SKIP_IN_KERNEL_MODE();
    // A device that takes only 8 and 32: 16 becomes 32, 1 becomes 8, above 32 is refused.
    Device dev(Mode{.bpp = 8, .smem_len = 64 * 48 * 4, .depths = (1u << 7) | (1u << 31)});
    ASSERT_TRUE(dev.ok()) << dev.why();
    // Bit n - 1 of depths stands for n bpp, so bits 7 and 31 allow 8 and 32. A request for 9 is
    // past 8 and goes up to 32. The device has memory for a screen at 32 bpp, so that a deeper
    // mode is not refused for lack of room.
    struct Case {
        uint32_t ask, get;
        int err;
    } cases[] = {{16, 32, 0}, {1, 8, 0}, {9, 32, 0}, {33, 0, EINVAL}};
    for (const Case &c : cases) {
        fb_var_screeninfo v = dev.var();
        v.bits_per_pixel = c.ask;
        // With FB_ACTIVATE_TEST the request is checked and rounded in v but not set, so every row
        // starts from the same 8 bpp mode.
        v.activate = FB_ACTIVATE_TEST;
        EXPECT_EQ(dev.put_var(&v), c.err) << c.ask;
        if (!c.err) {
            EXPECT_EQ(v.bits_per_pixel, c.get) << c.ask;
        }
    }
}

TEST(VfbConfig, AColourMapOfAnotherLengthWithTransparency) {
    SKIP_IN_KERNEL_MODE();
    Device dev(Mode{.bpp = 4, .cmap_len = 16, .cmap_transp = true});
    ASSERT_TRUE(dev.ok()) << dev.why();
    Fd f(dev.path());
    uint16_t r[16], g[16], b[16], t[16];
    // A ramp that fits 16 bits to its end: entry 3 is 0x3000 and entry 15 is 0xf000, so an entry
    // stored in the wrong place shows.
    for (int i = 0; i < 16; ++i) r[i] = g[i] = b[i] = t[i] = static_cast<uint16_t>(0x1000 * i);
    fb_cmap c{0, 16, r, g, b, t};
    ASSERT_EQ(ioctl(f.fd, FBIOPUTCMAP, &c), 0);
    // The map has entries 0 to 15, so start 16 is the first one outside it, even for a length of
    // 1.
    fb_cmap beyond{16, 1, r, g, b, t};
    EXPECT_EQ(ioctl(f.fd, FBIOGETCMAP, &beyond), -1);
    EXPECT_EQ(errno, EINVAL);
    uint16_t rt[16] = {0}, gt[16] = {0}, bt[16] = {0}, tt[16] = {0};
    // The arrays start at zero, so the values checked below can only come from the device's stored
    // map, transparency included.
    dev.cmap(rt, gt, bt, tt, 16);
    EXPECT_EQ(tt[15], 0xf000);
    EXPECT_EQ(rt[3], 0x3000);
}

// Faults: each call can be made to fail, at once or after some calls, for a while or for good.
TEST(VfbFaults, EachCallFailsWithTheChosenError) {
    SKIP_IN_KERNEL_MODE();
    struct Case {
        Call call;
        unsigned long request;  // 0: open, 1: mmap
    } cases[] = {
        {Call::GetVar, FBIOGET_VSCREENINFO}, {Call::PutVar, FBIOPUT_VSCREENINFO}, {Call::GetFix, FBIOGET_FSCREENINFO},
        {Call::GetCmap, FBIOGETCMAP},        {Call::PutCmap, FBIOPUTCMAP},         {Call::Pan, FBIOPAN_DISPLAY},
        {Call::Open, 0},                     {Call::Mmap, 1},
    };
    for (const Case &c : cases) {
        // A new device for each row, so that the call counts start from zero and the last row's
        // fault is gone.
        Device dev;
        fb_var_screeninfo v = dev.var();
        uint16_t r[4] = {0}, g[4] = {0}, b[4] = {0};
        fb_cmap cm{0, 4, r, g, b, nullptr};
        dev.fail(c.call, EIO, 1, 1);  // the second call fails, the third works again
        for (int i = 0; i < 3; ++i) {
            errno = 0;
            int ret;
            if (c.request == 0) {
                Fd f(dev.path());
                ret = f.fd >= 0 ? 0 : -1;
            } else {
                Fd f(dev.path());
                // Only the call under test is faulty, so this open has to work in the other rows.
                // A failure here ends the whole test.
                ASSERT_GE(f.fd, 0);
                if (c.request == 1) {
                    void *m = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, f.fd, 0);
                    ret = m == MAP_FAILED ? -1 : 0;
                    if (m != MAP_FAILED) munmap(m, 4096);
                } else {
                    // The variable and pan requests take v, which holds the device's current mode
                    // and is therefore accepted. The colour map and fixed-info requests need their
                    // own structures.
                    void *arg = &v;
                    if (c.request == FBIOGETCMAP || c.request == FBIOPUTCMAP) arg = &cm;
                    fb_fix_screeninfo x;
                    if (c.request == FBIOGET_FSCREENINFO) arg = &x;
                    ret = ioctl(f.fd, c.request, arg);
                }
            }
            if (i == 1) {
                EXPECT_EQ(ret, -1) << static_cast<int>(c.call) << " call " << i;
                EXPECT_EQ(errno, EIO) << static_cast<int>(c.call);
            } else {
                EXPECT_EQ(ret, 0) << static_cast<int>(c.call) << " call " << i << ": " << strerror(errno);
            }
        }
        // Failed calls count as well. In the GetVar row, a total of 3 also shows that the
        // dev.var() before the loop is not counted as a program's call.
        EXPECT_EQ(dev.calls(c.call), 3) << static_cast<int>(c.call);
    }
}

TEST(VfbFaults, ConsoleCallsFailAndAFaultLastsUntilHealed) {
    SKIP_IN_KERNEL_MODE();
    Device dev;
    // Without the two counts a fault starts at once and has no end, so all three calls below fail
    // until heal().
    dev.fail(Call::KdSetMode, EPERM);
    {
        Fd tty("/dev/tty0");
        ASSERT_GE(tty.fd, 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ioctl(tty.fd, KDSETMODE, KD_GRAPHICS), -1);
            EXPECT_EQ(errno, EPERM);
        }
        // A failed KDSETMODE must leave the console's mode as it was.
        EXPECT_EQ(dev.console_mode(), KD_TEXT);
        dev.heal();
        EXPECT_EQ(ioctl(tty.fd, KDSETMODE, KD_GRAPHICS), 0);
        EXPECT_EQ(dev.console_mode(), KD_GRAPHICS);
        // The fault is set while the descriptor is already open and must still reach it.
        dev.fail(Call::KdGetMode, ENOTTY);
        int mode = -1;
        EXPECT_EQ(ioctl(tty.fd, KDGETMODE, &mode), -1);
        EXPECT_EQ(errno, ENOTTY);
    }
    dev.fail(Call::TtyOpen, EACCES);
    Fd tty("/dev/tty0");
    EXPECT_LT(tty.fd, 0);
    EXPECT_EQ(errno, EACCES);
}

TEST(VfbFaults, ModeRequestsRefusedOrAdjusted) {
    SKIP_IN_KERNEL_MODE();
    // 64 * 96 * 4 bytes leave room for the doubled virtual height even at 32 bpp, so only the
    // rules set below decide the results.
    Device dev(Mode{.bpp = 8, .smem_len = 64 * 96 * 4});
    dev.refuse(16, EBUSY);
    // A request for 32 bpp succeeds but comes back as 24 bpp with 96 virtual lines and offset 5.
    // The line length is then 64 * 3 = 192.
    dev.adjust(32, kvid_test::Adjust{.bpp = 24, .yres_virtual = 96, .yoffset = 5});
    Fd f(dev.path());
    fb_var_screeninfo v = dev.var();
    v.bits_per_pixel = 16;
    EXPECT_EQ(ioctl(f.fd, FBIOPUT_VSCREENINFO, &v), -1);
    EXPECT_EQ(errno, EBUSY);
    // The refused request still holds 16 bpp in v, so it is read afresh from the device.
    v = dev.var();
    v.bits_per_pixel = 32;
    ASSERT_EQ(ioctl(f.fd, FBIOPUT_VSCREENINFO, &v), 0) << strerror(errno);
    EXPECT_EQ(v.bits_per_pixel, 24u);
    EXPECT_EQ(v.yres_virtual, 96u);
    EXPECT_EQ(v.yoffset, 5u);
    EXPECT_EQ(dev.var().bits_per_pixel, 24u);
    EXPECT_EQ(dev.fix().line_length, 192u);
    // Other depths are untouched.
    v = dev.var();
    v.bits_per_pixel = 8;
    // v was read from the adjusted mode and still carries its offset of 5.
    v.yoffset = 0;
    ASSERT_EQ(ioctl(f.fd, FBIOPUT_VSCREENINFO, &v), 0);
    EXPECT_EQ(dev.var().bits_per_pixel, 8u);
}

TEST(VfbState, ADeviceOutlivesTheDescriptorsAndAnotherProcessSeesIt) {
    SKIP_IN_KERNEL_MODE();
    // Twice the 8 bpp screen, so that the change to 16 bpp below fits.
    Device dev(Mode{.bpp = 8, .smem_len = 64 * 48 * 2});
    {
        Fd f(dev.path());
        fb_var_screeninfo v = dev.var();
        v.bits_per_pixel = 16;
        ASSERT_EQ(ioctl(f.fd, FBIOPUT_VSCREENINFO, &v), 0);
        uint16_t r = 0xffff, g = 0, b = 0x1234;
        // One entry, starting at index 7. It is read back from the same index after the descriptor
        // is closed.
        fb_cmap c{7, 1, &r, &g, &b, nullptr};
        ASSERT_EQ(ioctl(f.fd, FBIOPUTCMAP, &c), 0);
    }
    EXPECT_EQ(dev.var().bits_per_pixel, 16u);
    uint16_t r, g, b;
    dev.cmap(&r, &g, &b, nullptr, 1, 7);
    EXPECT_EQ(r, 0xffff);
    EXPECT_EQ(b, 0x1234);
    // A child process opens the same device and finds the new mode.
    pid_t pid = fork();
    // The child reports only through its exit status: a failed ASSERT would return into a second
    // copy of the test run. _exit also keeps it from flushing output buffered by the parent.
    if (pid == 0) {
        int fd = open("/dev/fb0", O_RDWR);
        fb_var_screeninfo v;
        _exit(fd >= 0 && ioctl(fd, FBIOGET_VSCREENINFO, &v) == 0 && v.bits_per_pixel == 16 ? 0 : 1);
    }
    int status = kvid_test::wait_child(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(VfbState, TheConsoleStartsInTextModeForEachFirstDevice) {
    SKIP_IN_KERNEL_MODE();
    {
        // Leaves both a graphics mode and a fault behind. The end of the scope destroys the
        // device, and the next one must inherit neither.
        Device dev;
        dev.set_console_mode(KD_GRAPHICS);
        dev.fail(Call::TtyOpen, EIO);
    }
    Device dev;
    EXPECT_EQ(dev.console_mode(), KD_TEXT);
    Fd tty("/dev/tty0");
    EXPECT_GE(tty.fd, 0);
}

}  // namespace
