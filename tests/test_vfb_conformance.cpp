// What the framebuffer driver answers to mode requests, colour-map
// transfers, pans and console-mode changes. These run against the virtual
// framebuffer and, in kernel mode, against the kernel's own vfb driver: the
// expectations are the kernel's (drivers/video/fbdev/vfb.c and the fbdev
// core), so a difference is a fault in the simulation.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>

#include "kvid_test.h"

using kvid_test::Device;
using kvid_test::Fd;
using kvid_test::Layout;
using kvid_test::Mode;

namespace {

// The driver as loaded: its own layouts; on the virtual side with the
// kernel vfb's default memory of 1 MiB.
Mode kernel_mode_of(uint32_t xres, uint32_t yres, uint32_t yres_virtual = 0) {
    Mode m;
    m.xres = xres;
    m.yres = yres;
    m.yres_virtual = yres_virtual;
    m.bpp = 8;
    m.layout = Layout::Kernel;
    // In kernel mode smem_len keeps the default of Mode, so the tests below take the memory size
    // from the fix information instead of assuming 1 MiB.
    if (!Device::kernel_mode()) m.smem_len = 1 << 20;
    return m;
}

// In kernel mode the expectations hold for the vfb driver only; the answers
// of other drivers are compared with their simulation by the kernel run's
// device check.
#define SKIP_UNLESS_VFB(dev)                                                        \
    if (!(dev).ok()) GTEST_SKIP() << (dev).why();                                   \
    if (Device::kernel_mode() && strncmp((dev).fix().id, "Virtual FB", 16) != 0) \
    GTEST_SKIP() << "the driver is " << (dev).fix().id << ", not vfb"

using Fields = kvid_test::Channels;

// Compares offsets and lengths as one value, then ORs the four msb_right flags so that a single
// check shows that none is set. The text in what names the table row in a failure, since the rows
// share these lines.
void expect_fields(const fb_var_screeninfo &v, const Fields &f, const std::string &what) {
    EXPECT_EQ(kvid_test::channels(v), f) << what;
    EXPECT_EQ(v.red.msb_right | v.green.msb_right | v.blue.msb_right | v.transp.msb_right, 0u) << what;
}

// The numbers are pairs of bit offset and length for red, green, blue and transparency, in that
// order. Indexed modes give the three colours the same 8 bits at offset 0, as the pixel is an
// index into the colour map.
constexpr Fields kIndexed{0, 8, 0, 8, 0, 8, 0, 0};
// Red sits in the lowest bits here: 5 bits at 0, 6 bits of green at 5, 5 bits of blue at 11. In
// k5551 green gives up one bit, so blue starts at 10 and bit 15 is left for transparency.
constexpr Fields k565{0, 5, 5, 6, 11, 5, 0, 0};
constexpr Fields k5551{0, 5, 5, 5, 10, 5, 15, 1};
constexpr Fields k888{0, 8, 8, 8, 16, 8, 0, 0};
constexpr Fields k8888{0, 8, 8, 8, 16, 8, 24, 8};

// A depth request from 64x48 at 8 bpp: the depth the driver rounds to, its
// channels, visual and line length.
TEST(VfbConformance, ModeRequestsRoundTheDepthAndSetTheChannels) {
    // The line length is 64 pixels times the rounded depth over 8: 8 bytes at 1 bpp, 192 at 24. A
    // depth of 0 counts as 1, and 2 and 4 go up to 8. The transparency length matters only at 16
    // bpp, where a non-zero value picks 5551 over 565; at 24 bpp a request for 8 bits is dropped.
    struct Case {
        uint32_t ask;
        uint32_t transp_len;  // in the request
        uint32_t bpp;
        Fields fields;
        uint32_t visual, line_length;
    } cases[] = {
        {1, 0, 1, kIndexed, FB_VISUAL_MONO01, 8},         {2, 0, 8, kIndexed, FB_VISUAL_PSEUDOCOLOR, 64},
        {4, 0, 8, kIndexed, FB_VISUAL_PSEUDOCOLOR, 64},   {8, 0, 8, kIndexed, FB_VISUAL_PSEUDOCOLOR, 64},
        {15, 0, 16, k565, FB_VISUAL_TRUECOLOR, 128},      {16, 0, 16, k565, FB_VISUAL_TRUECOLOR, 128},
        {16, 1, 16, k5551, FB_VISUAL_TRUECOLOR, 128},     {12, 0, 16, k565, FB_VISUAL_TRUECOLOR, 128},
        {24, 0, 24, k888, FB_VISUAL_TRUECOLOR, 192},      {24, 8, 24, k888, FB_VISUAL_TRUECOLOR, 192},
        {32, 0, 32, k8888, FB_VISUAL_TRUECOLOR, 256},     {0, 0, 1, kIndexed, FB_VISUAL_MONO01, 8},
    };
    for (const Case &c : cases) {
        // A new Device for each row asks for 64x48 at 8 bpp again, so a row does not build on the
        // depth the previous one set.
        Device dev(kernel_mode_of(64, 48));
        // GTEST_SKIP returns from the whole test body, not just from this pass of the loop, so the
        // macro belongs directly in a test and not in a helper that returns a value.
        SKIP_UNLESS_VFB(dev);
        Fd f(dev.path());
        fb_var_screeninfo v = dev.var();
        v.bits_per_pixel = c.ask;
        v.transp.length = c.transp_len;
        v.red.msb_right = 1;  // the driver clears it
        v.activate = FB_ACTIVATE_NOW;
        std::string what = "ask " + std::to_string(c.ask) + " transp " + std::to_string(c.transp_len);
        // The driver writes the adjusted request back into v, so the checks that follow read the
        // answer and not what was asked.
        ASSERT_EQ(ioctl(f.fd, FBIOPUT_VSCREENINFO, &v), 0) << what << ": " << strerror(errno);
        EXPECT_EQ(v.bits_per_pixel, c.bpp) << what;
        expect_fields(v, c.fields, what);
        // Reads the mode again from the device: the mode in use has to agree with the answer the
        // caller got.
        fb_var_screeninfo now = dev.var();
        EXPECT_EQ(now.bits_per_pixel, c.bpp) << what;
        expect_fields(now, c.fields, what);
        fb_fix_screeninfo fix = dev.fix();
        EXPECT_EQ(fix.visual, c.visual) << what;
        EXPECT_EQ(fix.line_length, c.line_length) << what;
        EXPECT_EQ(fix.type, static_cast<uint32_t>(FB_TYPE_PACKED_PIXELS)) << what;
        EXPECT_EQ(fix.xpanstep, 1) << what;
        EXPECT_EQ(fix.ypanstep, 1) << what;
        EXPECT_EQ(fix.ywrapstep, 1) << what;
    }
}

// A width at 32 bpp whose rows fill the memory in at most 4096 lines, so
// that the memory limit and not the 8192-line limit decides.
uint32_t width_for(uint32_t smem_len) {
    // With 1 MiB this is 1048576 / 16384 = 64 pixels, and 4096 rows of 256 bytes fill the memory
    // exactly. Widths are rounded up to a multiple of 8 and kept at 64 or more, so that the
    // virtual width is not below the visible one.
    uint32_t w = (smem_len / (4 * 4096) + 7) / 8 * 8;
    return w < 64 ? 64 : w;
}

// Requests the driver refuses or adjusts in size, offsets and memory.
TEST(VfbConformance, ModeRequestsAreCheckedAgainstSizesOffsetsAndMemory) {
    // Virtual sizes grow to hold the offset plus the visible size: xoffset 8 with 64 visible
    // columns gives 72, yoffset 2 with 48 lines gives 50. A yoffset of 8192 - 47 = 8145 would need
    // 8193 lines, one past the limit, and is refused instead of grown.
    struct Case {
        const char *what;
        // Edits a copy of the current mode; the fix information is passed for the rows that depend
        // on the memory size.
        std::function<void(fb_var_screeninfo &, const fb_fix_screeninfo &)> change;
        int err;
        // after, when accepted; 0: as requested (line_length: xres_virtual * bpp / 8)
        uint32_t xres_virtual = 0, yres_virtual = 0, line_length = 0;
    } cases[] = {
        {"depth above 32", [](fb_var_screeninfo &v, const fb_fix_screeninfo &) { v.bits_per_pixel = 33; }, EINVAL},
        {"narrower than 8", [](fb_var_screeninfo &v, const fb_fix_screeninfo &) { v.xres = 7; }, EINVAL},
        {"lower than 8", [](fb_var_screeninfo &v, const fb_fix_screeninfo &) { v.yres = 0; }, EINVAL},
        {"virtual below visible", [](fb_var_screeninfo &v, const fb_fix_screeninfo &) { v.yres_virtual = 10; }, 0,
         64, 48, 64},
        {"offset beyond the virtual width",
         [](fb_var_screeninfo &v, const fb_fix_screeninfo &) { v.xoffset = 8; }, 0, 72, 48, 72},
        {"offset beyond the virtual height",
         [](fb_var_screeninfo &v, const fb_fix_screeninfo &) { v.yoffset = 2; }, 0, 64, 50, 64},
        {"virtual width beyond 8192",
         [](fb_var_screeninfo &v, const fb_fix_screeninfo &) { v.xres_virtual = 8193; }, EINVAL},
        {"offset beyond 8192", [](fb_var_screeninfo &v, const fb_fix_screeninfo &) { v.yoffset = 8192 - 47; },
         EINVAL},
        {"more than the memory",
         [](fb_var_screeninfo &v, const fb_fix_screeninfo &x) {
             v.bits_per_pixel = 32;
             v.xres_virtual = width_for(x.smem_len);
             // One row more than fits. With 1 MiB that is 4097 rows of 256 bytes, 1048832 in all.
             // The width has to be set first because the height is computed from it.
             v.yres_virtual = x.smem_len / (4 * v.xres_virtual) + 1;
         },
         ENOMEM},
        {"all of the memory",
         [](fb_var_screeninfo &v, const fb_fix_screeninfo &x) {
             v.bits_per_pixel = 32;
             v.xres_virtual = width_for(x.smem_len);
             // The same division without the extra row: a request that uses the memory to the last
             // whole row has to be accepted.
             v.yres_virtual = x.smem_len / (4 * v.xres_virtual);
         },
         0},
        {"1 bpp rows padded to 32 bits",
         [](fb_var_screeninfo &v, const fb_fix_screeninfo &) {
             v.bits_per_pixel = 1;
             // 65 pixels at 1 bit round up to 96 bits, which is 12 bytes. The general formula
             // would give 65 / 8 = 8, so this row states its line length.
             v.xres_virtual = 65;
         },
         0, 65, 48, 12},
    };
    for (const Case &c : cases) {
        Device dev(kernel_mode_of(64, 48));
        SKIP_UNLESS_VFB(dev);
        Fd f(dev.path());
        fb_fix_screeninfo fix = dev.fix();
        fb_var_screeninfo before = dev.var();
        fb_var_screeninfo v = before;
        v.activate = FB_ACTIVATE_NOW;
        c.change(v, fix);
        // The expected values must be worked out before the ioctl, which overwrites v with the
        // adjusted mode; afterwards the request is gone.
        uint32_t xv = c.xres_virtual ? c.xres_virtual : v.xres_virtual;
        uint32_t yv = c.yres_virtual ? c.yres_virtual : v.yres_virtual;
        uint32_t line = c.line_length ? c.line_length : xv * v.bits_per_pixel / 8;
        // Cleared so that an error code left by an earlier call cannot satisfy the check below.
        errno = 0;
        int ret = ioctl(f.fd, FBIOPUT_VSCREENINFO, &v);
        if (c.err) {
            EXPECT_EQ(ret, -1) << c.what;
            EXPECT_EQ(errno, c.err) << c.what;
            fb_var_screeninfo after = dev.var();
            // Comparing bytes works because fb_var_screeninfo consists of 32-bit fields only and
            // has no padding.
            EXPECT_EQ(memcmp(&after, &before, sizeof after), 0) << c.what << ": the mode changed";
            continue;
        }
        ASSERT_EQ(ret, 0) << c.what << ": " << strerror(errno);
        EXPECT_EQ(v.xres_virtual, xv) << c.what;
        EXPECT_EQ(v.yres_virtual, yv) << c.what;
        EXPECT_EQ(dev.var().xres_virtual, xv) << c.what;
        EXPECT_EQ(dev.var().yres_virtual, yv) << c.what;
        EXPECT_EQ(dev.fix().line_length, line) << c.what;
    }
}

// The answer carries the same rounding as a real request, 15 bpp to 16 and a virtual height of 1
// up to the visible 48, while the device still reports 8 bpp and its palette visual.
TEST(VfbConformance, ATestRequestIsAdjustedButNotApplied) {
    Device dev(kernel_mode_of(64, 48));
    SKIP_UNLESS_VFB(dev);
    Fd f(dev.path());
    fb_var_screeninfo v = dev.var();
    v.bits_per_pixel = 15;
    v.yres_virtual = 1;
    v.activate = FB_ACTIVATE_TEST;
    ASSERT_EQ(ioctl(f.fd, FBIOPUT_VSCREENINFO, &v), 0) << strerror(errno);
    EXPECT_EQ(v.bits_per_pixel, 16u);
    EXPECT_EQ(v.yres_virtual, 48u);
    expect_fields(v, k565, "test request");
    EXPECT_EQ(dev.var().bits_per_pixel, 8u);
    EXPECT_EQ(dev.fix().visual, static_cast<uint32_t>(FB_VISUAL_PSEUDOCOLOR));
    // A refused test request gives nothing back either.
    v.bits_per_pixel = 40;
    EXPECT_EQ(ioctl(f.fd, FBIOPUT_VSCREENINFO, &v), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Asking to invalidate 64x48 is refused although the request says 16 bpp and the device runs at 8:
// the depth does not make it a different mode. A width of 80 does, and the request succeeds.
TEST(VfbConformance, InvalidatingAModeNeverChangesTheModeInUse) {
    Device dev(kernel_mode_of(64, 48));
    SKIP_UNLESS_VFB(dev);
    Fd f(dev.path());
    fb_var_screeninfo before = dev.var();
    struct Case {
        uint32_t xres;
        int err;
    } cases[] = {{64, EINVAL}, {80, 0}};
    for (const Case &c : cases) {
        fb_var_screeninfo v = before;
        v.xres = c.xres;
        // Differs from the 8 bpp in use in both rows, so the byte comparison below would notice if
        // the request were applied.
        v.bits_per_pixel = 16;
        v.activate = FB_ACTIVATE_INV_MODE;
        errno = 0;
        EXPECT_EQ(ioctl(f.fd, FBIOPUT_VSCREENINFO, &v), c.err ? -1 : 0) << c.xres;
        if (c.err) {
            EXPECT_EQ(errno, c.err) << c.xres;
        }
        fb_var_screeninfo after = dev.var();
        EXPECT_EQ(memcmp(&after, &before, sizeof after), 0) << c.xres;
    }
}

// Offset 40 plus 48 visible lines is 88, within the 96 virtual lines, so the offset is taken over
// and the virtual height stays as it was.
TEST(VfbConformance, AModeRequestWithOffsetsPansTheDisplay) {
    Device dev(kernel_mode_of(64, 48, 96));
    SKIP_UNLESS_VFB(dev);
    Fd f(dev.path());
    fb_var_screeninfo v = dev.var();
    v.yoffset = 40;
    v.activate = FB_ACTIVATE_NOW;
    ASSERT_EQ(ioctl(f.fd, FBIOPUT_VSCREENINFO, &v), 0) << strerror(errno);
    EXPECT_EQ(dev.var().yoffset, 40u);
    EXPECT_EQ(dev.var().yres_virtual, 96u);
}

// Without wrapping, the visible window must fit: 48 + 48 = 96 is the last good yoffset, and any
// xoffset fails since the virtual width equals the visible 64. With FB_VMODE_YWRAP the window may
// run over the end, so yoffset only has to be below 96, but xoffset must still be 0.
TEST(VfbConformance, PansStayWithinTheVirtualArea) {
    struct Case {
        uint32_t xoffset, yoffset, vmode;
        int err;
    } cases[] = {
        {0, 48, 0, 0},                     {0, 0, 0, 0},       {0, 49, 0, EINVAL},
        {1, 0, 0, EINVAL},                 {0, 95, FB_VMODE_YWRAP, 0},
        {0, 96, FB_VMODE_YWRAP, EINVAL},   {1, 10, FB_VMODE_YWRAP, EINVAL},
    };
    for (const Case &c : cases) {
        Device dev(kernel_mode_of(64, 48, 96));
        SKIP_UNLESS_VFB(dev);
        Fd f(dev.path());
        fb_var_screeninfo v = dev.var();
        v.xoffset = c.xoffset;
        v.yoffset = c.yoffset;
        // Replaces just the wrap bit and leaves the other vmode bits as the driver reported them.
        v.vmode = (v.vmode & ~FB_VMODE_YWRAP) | c.vmode;
        std::string what = std::to_string(c.xoffset) + "," + std::to_string(c.yoffset) + " vmode " +
                           std::to_string(c.vmode);
        errno = 0;
        int ret = ioctl(f.fd, FBIOPAN_DISPLAY, &v);
        fb_var_screeninfo now = dev.var();
        if (c.err) {
            EXPECT_EQ(ret, -1) << what;
            EXPECT_EQ(errno, c.err) << what;
            // The mode was set up without an offset, so 0 means that the refused pan moved
            // nothing.
            EXPECT_EQ(now.yoffset, 0u) << what;
            continue;
        }
        EXPECT_EQ(ret, 0) << what << ": " << strerror(errno);
        EXPECT_EQ(now.xoffset, c.xoffset) << what;
        EXPECT_EQ(now.yoffset, c.yoffset) << what;
        EXPECT_EQ(now.vmode & FB_VMODE_YWRAP, c.vmode) << what;
    }
}

TEST(VfbConformance, ColourMapReadsWithinTheMap) {
    struct Case {
        uint32_t start, len;
        int err;
        // Reads are cut at the end of the 256 entries: 10 entries from 250 fill 6. A start at 256
        // or a length of 0 is an error.
        unsigned filled;  // entries written into the caller's arrays
    } cases[] = {
        {0, 0, EINVAL, 0}, {256, 1, EINVAL, 0}, {255, 1, 0, 1}, {250, 10, 0, 6}, {0, 256, 0, 256}, {0, 300, 0, 256},
    };
    for (const Case &c : cases) {
        Device dev(kernel_mode_of(64, 48));
        SKIP_UNLESS_VFB(dev);
        uint16_t known[256];
        // Repeats the index in both bytes, so 0x12 becomes 0x1212. The values are distinct, and
        // none equals the 0xbeef filler, whose bytes differ.
        for (int i = 0; i < 256; ++i) known[i] = static_cast<uint16_t>(i * 257);
        dev.set_cmap(known, known, known, nullptr, 256);
        Fd f(dev.path());
        // 300 entries cover the longest request, so writes past the end of the map would show up
        // as lost filler.
        std::vector<uint16_t> r(300, 0xbeef), g(300, 0xbeef), b(300, 0xbeef), t(300, 0xbeef);
        fb_cmap cm{c.start, c.len, r.data(), g.data(), b.data(), t.data()};
        std::string what = std::to_string(c.start) + "+" + std::to_string(c.len);
        errno = 0;
        int ret = ioctl(f.fd, FBIOGETCMAP, &cm);
        if (c.err) {
            EXPECT_EQ(ret, -1) << what;
            EXPECT_EQ(errno, c.err) << what;
        } else {
            EXPECT_EQ(ret, 0) << what << ": " << strerror(errno);
        }
        for (unsigned i = 0; i < 300; ++i) {
            // known is indexed only below filled, which keeps start + i under 256 even for the
            // rows that start at the end of the map or ask for too much.
            uint16_t want = i < c.filled ? known[c.start + i] : 0xbeef;
            ASSERT_EQ(r[i], want) << what << " entry " << i;
            ASSERT_EQ(b[i], want) << what << " entry " << i;
            ASSERT_EQ(t[i], 0xbeef) << what << ": the driver's map has no transparency";
        }
    }
}

// Unlike a read, a write that starts past the map succeeds and changes nothing, as with start 300.
// A start of 0x80000000, negative as a signed int, is refused. The map also takes entries at 32
// bpp, where pixels are not indices.
TEST(VfbConformance, ColourMapWritesKeepWhatFallsInsideTheMap) {
    struct Case {
        uint32_t start, len;
        int bpp;
        int err;
        unsigned first, count;  // entries of the map that take the new values
    } cases[] = {
        {0, 0, 8, EINVAL, 0, 0},   {250, 10, 8, 0, 250, 6}, {300, 1, 8, 0, 0, 0},   {0, 256, 8, 0, 0, 256},
        {20, 4, 32, 0, 20, 4},     {0x80000000u, 1, 8, EINVAL, 0, 0},
    };
    for (const Case &c : cases) {
        Mode m = kernel_mode_of(64, 48);
        m.bpp = static_cast<uint32_t>(c.bpp);
        Device dev(m);
        SKIP_UNLESS_VFB(dev);
        uint16_t old[256];
        // The old values run from 0 to 255 and so cannot be confused with the new 0xf00d.
        for (int i = 0; i < 256; ++i) old[i] = static_cast<uint16_t>(i);
        dev.set_cmap(old, old, old, nullptr, 256);
        // One entry more than asked keeps the arrays from being empty when the length is 0, so
        // that row tests the length and not the pointers.
        std::vector<uint16_t> r(c.len + 1, 0xf00d), g(c.len + 1, 0xf00d), b(c.len + 1, 0xf00d),
            t(c.len + 1, 0x7777);
        fb_cmap cm{c.start, c.len, r.data(), g.data(), b.data(), t.data()};
        Fd f(dev.path());
        std::string what = std::to_string(c.start) + "+" + std::to_string(c.len) + " at " + std::to_string(c.bpp);
        errno = 0;
        int ret = ioctl(f.fd, FBIOPUTCMAP, &cm);
        if (c.err) {
            EXPECT_EQ(ret, -1) << what;
            EXPECT_EQ(errno, c.err) << what;
        } else {
            EXPECT_EQ(ret, 0) << what << ": " << strerror(errno);
        }
        uint16_t nr[256], ng[256], nb[256];
        // Read back after refused writes too: their count is 0, so all 256 entries must still hold
        // the old values.
        dev.cmap(nr, ng, nb, nullptr, 256);
        for (unsigned i = 0; i < 256; ++i) {
            bool taken = i >= c.first && i < c.first + c.count;
            ASSERT_EQ(nr[i], taken ? 0xf00d : old[i]) << what << " entry " << i;
            ASSERT_EQ(nb[i], taken ? 0xf00d : old[i]) << what << " entry " << i;
        }
    }
}

// The rows share one console and depend on their order: the refused mode 7 must leave the KD_TEXT
// set by the row before. KD_TEXT0 and KD_TEXT1 are accepted but read back as KD_TEXT, and the last
// row leaves the console in text mode.
TEST(VfbConformance, ConsoleModeChanges) {
    Device dev(kernel_mode_of(64, 48));
    SKIP_UNLESS_VFB(dev);
    Fd tty("/dev/tty0");
    // Only a real kernel may lack the console; on the virtual side a failed open is a test
    // failure.
    if (tty.fd < 0 && Device::kernel_mode()) GTEST_SKIP() << "no /dev/tty0";
    ASSERT_GE(tty.fd, 0);
    struct Case {
        unsigned long set;
        int err, mode;
    } cases[] = {
        {KD_GRAPHICS, 0, KD_GRAPHICS}, {KD_TEXT, 0, KD_TEXT}, {KD_GRAPHICS, 0, KD_GRAPHICS},
        {KD_TEXT1, 0, KD_TEXT},        {7, EINVAL, KD_TEXT},  {KD_TEXT0, 0, KD_TEXT},
    };
    for (const Case &c : cases) {
        errno = 0;
        int ret = ioctl(tty.fd, KDSETMODE, c.set);
        EXPECT_EQ(ret, c.err ? -1 : 0) << c.set;
        if (c.err) {
            EXPECT_EQ(errno, c.err) << c.set;
        }
        // Not a console mode, so a KDGETMODE that returned 0 without storing anything would fail
        // the comparison.
        int mode = -1;
        ASSERT_EQ(ioctl(tty.fd, KDGETMODE, &mode), 0);
        EXPECT_EQ(mode, c.mode) << c.set;
        EXPECT_EQ(dev.console_mode(), c.mode) << c.set;
    }
}

// The null argument means different things here. FBIOBLANK takes a number, so it sees level 0 and
// answers EINVAL, not EFAULT. The two information requests write through the pointer and give
// EFAULT, and 0x46ff, a number in the framebuffer range with no request behind it, gives ENOTTY.
TEST(VfbConformance, OtherRequestsAndBadPointers) {
    Device dev(kernel_mode_of(64, 48));
    SKIP_UNLESS_VFB(dev);
    Fd f(dev.path());
    struct Case {
        unsigned long request;
        int err;
    } cases[] = {{FBIOBLANK, EINVAL}, {0x46ff, ENOTTY}, {FBIOGET_VSCREENINFO, EFAULT}, {FBIOGET_FSCREENINFO, EFAULT}};
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(ioctl(f.fd, c.request, nullptr), -1) << std::hex << c.request;
        EXPECT_EQ(errno, c.err) << std::hex << c.request;
    }
}

}  // namespace
