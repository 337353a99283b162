// Initialisation, release, depth changes and the signal trap.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/kd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "device_snapshot.h"
#include "kvid.h"
#include "kvid_test.h"
#include "process_state.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

kvid zeroed() {
    kvid fb;
    memset(&fb, 0, sizeof fb);
    return fb;
}

TEST(SignalNames, LinuxNumbering) {
    struct Case {
        unsigned sig;
        const char *name;
    } cases[] = {
        {1, "SIGHUP"},  {2, "SIGINT"},   {3, "SIGQUIT"},  {4, "SIGILL"},  {5, "NO_SIG"},  {6, "SIGABRT"},
        {7, "SIGBUS"},  {8, "SIGFPE"},   {9, "NO_SIG"},   {10, "NO_SIG"}, {11, "SIGSEGV"}, {13, "NO_SIG"},
        {15, "SIGTERM"}, {17, "NO_SIG"}, {19, "NO_SIG"},  {20, "SIGTSTP"}, {21, "SIGTTIN"}, {22, "NO_SIG"},
        {30, "NO_SIG"}, {31, "SIGSYS"},  {0, "NO_SIG"},   {32, "NO_SIG"}, {64, "NO_SIG"}, {0xFFFFFFFFu, "NO_SIG"},
    };
    for (const Case &c : cases) EXPECT_STREQ(kvid_sig_num_to_name(c.sig), c.name) << c.sig;
}

TEST(SetFunctions, SlotsByDepth) {
    struct Case {
        uint32_t bpp;
        uint32_t (*make_rgb)(kvid *, int, int, int);
        int (*put_pixel)(kvid *, int, int, uint32_t);
        uint32_t (*get_pixel)(kvid *, int, int);
    } cases[] = {
        {1, kvid_make_rgb__1bit, kvid_put_pixel__1bit, kvid_get_pixel__1bit},
        {2, kvid_make_rgb__1bit, kvid_put_pixel__2bit, kvid_get_pixel__2bit},
        {4, kvid_make_rgb__4bit, kvid_put_pixel__4bit, kvid_get_pixel__4bit},
        {8, kvid_make_rgb__8bit, kvid_put_pixel__8bit, kvid_get_pixel__8bit},
        {15, kvid_make_rgb_16bit, kvid_put_pixel_16bit, kvid_get_pixel_16bit},
        {16, kvid_make_rgb_16bit, kvid_put_pixel_16bit, kvid_get_pixel_16bit},
        {24, kvid_make_rgb_32bit, kvid_put_pixel_24bit, kvid_get_pixel_24bit},
        {32, kvid_make_rgb_32bit, kvid_put_pixel_32bit, kvid_get_pixel_32bit},
    };
    for (const Case &c : cases) {
        kvid fb = zeroed();
        fb.var.bits_per_pixel = c.bpp;
        kvid_set_functions(&fb);
        EXPECT_EQ(fb.make_rgb, c.make_rgb) << c.bpp;
        EXPECT_EQ(fb.put_pixel, c.put_pixel) << c.bpp;
        EXPECT_EQ(fb.get_pixel, c.get_pixel) << c.bpp;
    }
}

TEST(SetFunctions, UnsupportedDepthExits55) {
    for (uint32_t bpp : {0u, 3u, 12u, 33u}) {
        kvid fb = zeroed();
        fb.var.bits_per_pixel = bpp;
        EXPECT_EXIT(kvid_set_functions(&fb), testing::ExitedWithCode(55), "^$") << bpp;
    }
}

TEST(InitRefusals, BeforeTouchingAnyDevice) {
    kvid other = zeroed();
    kvid fb = zeroed();

    CaptureStderr();
    EXPECT_EQ(kvid_init_base(nullptr, "/dev/fb1", 1), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: CAN NOT INITIALIZE NULL POINTER\n");

    struct Case {
        const char *path;
        const char *message;
    } cases[] = {
        {"/dev/fb32", "kvid ERROR: 32 OUT OF RANGE!\n"},
        {"/dev/fb99", "kvid ERROR: 99 OUT OF RANGE!\n"},
        {"/dev/fb/45", "kvid ERROR: 45 OUT OF RANGE!\n"},
        {"/dev/fb/5", "kvid ERROR: FRAME BUFFER /dev/fb/5 ALREADY OPEN BY THIS APPLICATION\n"},
        {"/dev/fb5", "kvid ERROR: FRAME BUFFER /dev/fb5 ALREADY OPEN BY THIS APPLICATION\n"},
    };
    valid_kvid[5] = &other;
    for (const Case &c : cases) {
        CaptureStderr();
        EXPECT_EQ(kvid_init_base(&fb, c.path, 1), 0) << c.path;
        EXPECT_EQ(GetCapturedStderr(), c.message);
        CaptureStderr();
        EXPECT_EQ(kvid_init_named(&fb, c.path, 1), 0) << c.path;
        EXPECT_EQ(GetCapturedStderr(), c.message);
    }
    // The already-open test comes before the initialised one.
    fb.initialized = 1;
    strcpy(fb.name, "/dev/fb5");
    CaptureStderr();
    EXPECT_EQ(kvid_init_base(&fb, "/dev/fb5", 1), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: FRAME BUFFER /dev/fb5 ALREADY OPEN BY THIS APPLICATION\n");
    valid_kvid[5] = nullptr;
    strcpy(fb.name, "/dev/fb/6");
    CaptureStderr();
    EXPECT_EQ(kvid_init_base(&fb, "/dev/fb7", 1), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: kvid_init_base( /dev/fb/6 ) CALLED MORE THAN ONCE!\n");
    EXPECT_EQ(num_valid_kvid, 0);

    CaptureStderr();
    EXPECT_EQ(kvid_init_num(&fb, 32, 0), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: 32 OUT OF RANGE!\n");

    // kvid_init past the last slot gives up without a word.
    num_valid_kvid = 32;
    CaptureStderr();
    EXPECT_EQ(kvid_init(&fb, 0), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    num_valid_kvid = 0;
}

TEST(ReleaseRefusals, NullAndNotInitialised) {
    CaptureStderr();
    EXPECT_EQ(kvid_release(nullptr), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: RELEASE CALLED ON NULL POINTER\n");
    kvid fb = zeroed();
    CaptureStderr();
    EXPECT_EQ(kvid_release(&fb), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: (kvid_release) FB NOT INITIALIZED\n");
    CaptureStderr();
    EXPECT_EQ(kvid_set_bpp(&fb, 16), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: (kvid_set_bpp) FB NOT INITIALIZED\n");
}

TEST(SetBpp, SameDepthTouchesNothing) {
    kvid fb = zeroed();
    fb.initialized = 1;
    fb.fd = -1;  // any device call would be reported
    fb.var.bits_per_pixel = 16;
    CaptureStderr();
    EXPECT_EQ(kvid_set_bpp(&fb, 16), 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(fb.bpp_changed, 0);
}

TEST(SignalTrap, InstalledOnceForEachTrappedSignal) {
    const int trapped[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN,
                           SIGFPE,  SIGILL, SIGSEGV, SIGBUS, SIGSYS, SIGABRT};
    // The first initialisation installs the traps, also when it fails.
    kvid fb = zeroed();
    CaptureStderr();
    kvid_init_base(&fb, "/dev/fb99", 0);
    GetCapturedStderr();
    for (int s : trapped) {
        struct sigaction now {};
        sigaction(s, nullptr, &now);
        EXPECT_EQ(now.sa_handler, kvid_terminate) << s;
    }
    // Later calls do not install them again: a handler set in between stays.
    signal(SIGHUP, SIG_IGN);
    kvid_set_sig_traps();
    struct sigaction now {};
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    kvid_set_sig_traps();
    signal(SIGHUP, kvid_terminate);
}

TEST(SignalTrap, EndsWithTheSignalNumber) {
    // No record open: the trap still ends the process with the number and a
    // line end on standard output.
    for (int s : {SIGINT, SIGTERM, SIGTSTP, SIGSEGV, SIGABRT}) {
        EXPECT_EXIT(
            {
                kvid_set_sig_traps();
                raise(s);
            },
            testing::ExitedWithCode(s), "")
            << s;
    }
    // abort() (an assert) raises SIGABRT and, when a handler returns, raises
    // it again by default: the trap ends the process itself.
    EXPECT_EXIT(
        {
            kvid_set_sig_traps();
            abort();
        },
        testing::ExitedWithCode(SIGABRT), "");
}

// ---------------------------------------------------------------------------
// On the device

using kvid_test::Call;
using kvid_test::Device;
using kvid_test::Layout;
using kvid_test::Mode;
using kvid_test::device_maps;
using kvid_test::open_fds;
using kvid_test::prepare;
using kvid_test::snapshot;
using kvid_test::Snapshot;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// 64 x 48 with two pages, at a depth; memory enough for two pages at 32 bits
// on the virtual device so that every depth change fits.
Mode two_pages(uint32_t bpp) {
    Mode m;
    m.bpp = bpp;
    m.yres_virtual = 96;
    if (Device::kernel_mode()) {
        m.layout = Layout::Kernel;
    } else {
        m.smem_len = 64 * 96 * 4;
    }
    return m;
}

void expect_same_mode(const fb_var_screeninfo &got, const fb_var_screeninfo &want, const std::string &what) {
    EXPECT_EQ(got.bits_per_pixel, want.bits_per_pixel) << what;
    EXPECT_EQ(got.xres, want.xres) << what;
    EXPECT_EQ(got.yres, want.yres) << what;
    EXPECT_EQ(got.xres_virtual, want.xres_virtual) << what;
    EXPECT_EQ(got.yres_virtual, want.yres_virtual) << what;
    EXPECT_EQ(got.xoffset, want.xoffset) << what;
    EXPECT_EQ(got.yoffset, want.yoffset) << what;
}

void draw(kvid &fb) {
    for (int x = 0; x < 64; ++x) fb.put_pixel(&fb, x, x % 48, fb.white);
    kvid_clear_screen(&fb);
    for (int y = 0; y < 48; ++y) fb.put_pixel(&fb, y, y, fb.white);
}

struct Trip {
    uint32_t bpp, other;
};
const Trip kTrips[] = {{1, 8}, {2, 4}, {4, 8}, {8, 16}, {15, 16}, {16, 32}, {24, 32}, {32, 16}};

TEST(RoundTrip, ReleasePutsEverythingBack) {
    int ran = 0;
    for (int save_mode : {0, 1, 2}) {
        for (const Trip &t : kTrips) {
            Device dev(two_pages(t.bpp));
            if (!dev.ok() || (Device::kernel_mode() && !dev.takes_depth(t.other))) continue;
            ++ran;
            std::string what = std::to_string(t.bpp) + " -> " + std::to_string(t.other) + " save mode " +
                               std::to_string(save_mode);
            prepare(dev);
            Snapshot before = snapshot(dev);
            int fds = open_fds(), maps = device_maps();

            kvid fb;
            memset(&fb, 0, sizeof fb);
            CaptureStderr();
            ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), save_mode), 0) << what;
            EXPECT_EQ(dev.console_mode(), KD_GRAPHICS) << what;
            EXPECT_EQ(valid_kvid[0], &fb);
            EXPECT_EQ(num_valid_kvid, 1);
            EXPECT_EQ(device_maps(), maps + 1) << what;
            draw(fb);
            EXPECT_EQ(kvid_set_xy_virtual(&fb, 64, 72), 1) << what;
            EXPECT_EQ(kvid_set_xy_offsets(&fb, 0, 24), 1) << what;
            draw(fb);
            EXPECT_EQ(kvid_set_bpp(&fb, t.other), 1) << what;
            EXPECT_EQ(dev.var().bits_per_pixel, t.other) << what;
            // The earlier mapping went before the new one was made.
            EXPECT_EQ(device_maps(), maps + 1) << what;
            draw(fb);
            EXPECT_EQ(kvid_release(&fb), 1) << what;
            GetCapturedStderr();

            Snapshot after = snapshot(dev);
            expect_same_mode(after.var, before.var, what);
            EXPECT_EQ(after.console, KD_TEXT) << what;
            EXPECT_EQ(open_fds(), fds) << what;
            EXPECT_EQ(device_maps(), maps) << what;
            EXPECT_EQ(valid_kvid[0], nullptr);
            EXPECT_EQ(num_valid_kvid, 0);
            EXPECT_EQ(fb.initialized, 0);
            size_t screen = static_cast<size_t>(64) * 96 * t.bpp / 8;
            switch (save_mode) {
                case 0: EXPECT_TRUE(after.mem == before.mem) << what; break;
                case 1:
                    EXPECT_TRUE(std::equal(before.mem.begin(), before.mem.begin() + screen, after.mem.begin()))
                        << what;
                    break;
                default: EXPECT_FALSE(after.mem == before.mem) << what; break;
            }
            if (save_mode < 2) {
                EXPECT_TRUE(after.r == before.r && after.g == before.g && after.b == before.b) << what;
            } else if (t.bpp <= 8) {
                // Read, not restored: the default palette stays.
                EXPECT_FALSE(after.r == before.r) << what;
            }
        }
    }
    if (!ran) GTEST_SKIP() << "no mode of this device";
}

TEST(RoundTrip, ReinitialiseAfterRelease) {
    Device dev(two_pages(16));
    if (!dev.ok()) GTEST_SKIP() << dev.why();
    prepare(dev);
    Snapshot before = snapshot(dev);
    kvid fb;
    memset(&fb, 0, sizeof fb);
    CaptureStderr();
    for (int round = 0; round < 3; ++round) {
        ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), 0), 0) << round;
        draw(fb);
        EXPECT_EQ(kvid_set_bpp(&fb, 8), 1);
        EXPECT_EQ(kvid_release(&fb), 1) << round;
    }
    GetCapturedStderr();
    Snapshot after = snapshot(dev);
    EXPECT_TRUE(after.mem == before.mem);
    expect_same_mode(after.var, before.var, "after three lives");
}

TEST(RoundTrip, ShortColourMapIsSavedAtItsLength) {
    // A device whose colour map has 16 entries refuses a transfer of 256:
    // the palette is saved and put back at the mode's length, silently.
    if (Device::kernel_mode()) GTEST_SKIP() << "the kernel vfb colour map has 256 entries";
    Mode m = two_pages(4);
    m.cmap_len = 16;
    Device dev(m);
    ASSERT_TRUE(dev.ok()) << dev.why();
    std::vector<uint16_t> r(16), g(16), b(16);
    for (unsigned i = 0; i < 16; ++i) r[i] = static_cast<uint16_t>(i * 999), g[i] = 7, b[i] = 0xFFFF;
    dev.set_cmap(r.data(), g.data(), b.data(), nullptr, 16);
    kvid fb;
    memset(&fb, 0, sizeof fb);
    CaptureStderr();
    ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), 1), 0);
    EXPECT_EQ(fb.red_was[15], 15 * 999);
    EXPECT_EQ(kvid_release(&fb), 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    std::vector<uint16_t> r2(16), g2(16), b2(16);
    dev.cmap(r2.data(), g2.data(), b2.data(), nullptr, 16);
    EXPECT_TRUE(r2 == r && g2 == g && b2 == b);
}

TEST(SetBpp, RefusedDepthChangesNothing) {
    if (Device::kernel_mode()) GTEST_SKIP() << "mode rules are virtual only";
    Device dev(two_pages(32));
    prepare(dev);
    Snapshot before = snapshot(dev);
    kvid fb;
    memset(&fb, 0, sizeof fb);
    CaptureStderr();
    ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), 0), 0);
    GetCapturedStderr();
    dev.refuse(16);
    CaptureStderr();
    CaptureStdout();
    EXPECT_EQ(kvid_set_bpp(&fb, 16), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: FBIOPUT_VSCREENINFO failed : Invalid argument\n"
                                   "kvid ERROR: kvid_set_bpp(fb, 16) FAILED\n");
    EXPECT_EQ(GetCapturedStdout(), "(/dev/fb0)\n");
    EXPECT_EQ(fb.bpp_changed, 0);
    CaptureStderr();
    EXPECT_EQ(kvid_release(&fb), 1);
    GetCapturedStderr();
    Snapshot after = snapshot(dev);
    EXPECT_TRUE(after.mem == before.mem);
    expect_same_mode(after.var, before.var, "refused");
}

TEST(SetBpp, AdjustedDepthIsPutBack) {
    // A driver rounds a depth it lacks up to one it has (the kernel's vfb
    // gives 8 for 4): the call fails, and the device must be back at the
    // depth the record's functions, tables and mapping were made for, or
    // drawing goes astray and release leaves the device at the new depth.
    Mode m = two_pages(16);
    if (!Device::kernel_mode()) m.depths = (1u << 7) | (1u << 15) | (1u << 31);  // 8, 16, 32
    Device dev(m);
    if (!dev.ok()) GTEST_SKIP() << dev.why();
    fb_var_screeninfo four = dev.var();
    four.bits_per_pixel = 4;
    four.activate = FB_ACTIVATE_TEST;
    if (Device::kernel_mode() && dev.put_var(&four) != 0) GTEST_SKIP() << "the driver refuses depth 4 outright";
    prepare(dev);
    Snapshot before = snapshot(dev);
    kvid fb;
    memset(&fb, 0, sizeof fb);
    CaptureStderr();
    ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), 0), 0);
    GetCapturedStderr();
    CaptureStderr();
    EXPECT_EQ(kvid_set_bpp(&fb, 4), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: kvid_set_bpp(fb, 4) FAILED\n");
    EXPECT_EQ(dev.var().bits_per_pixel, 16u);
    EXPECT_EQ(fb.var.bits_per_pixel, 16u);
    EXPECT_EQ(fb.put_pixel(&fb, 1, 2, 0xABCD), 1);
    uint16_t drawn;
    memcpy(&drawn, dev.memory() + (2 * 64 + 1) * 2, sizeof drawn);
    EXPECT_EQ(drawn, 0xABCD);
    EXPECT_EQ(fb.get_pixel(&fb, 1, 2), 0xABCDu);
    CaptureStderr();
    EXPECT_EQ(kvid_release(&fb), 1);
    GetCapturedStderr();
    Snapshot after = snapshot(dev);
    expect_same_mode(after.var, before.var, "adjusted depth");
    EXPECT_TRUE(after.mem == before.mem);
}

TEST(SetBpp, DepthWithoutFunctionsEndsTheProcessWithTheDeviceBack) {
    // The device takes a depth the library has no pixel functions for: the
    // process ends with status 55, and the device, its memory and palette
    // and the console are as the program found them.
    if (Device::kernel_mode()) GTEST_SKIP() << "the kernel's vfb has no such depth";
    Mode m = two_pages(16);
    m.depths = (1u << 7) | (1u << 11) | (1u << 15);  // 8, 12, 16
    Device dev(m);
    ASSERT_TRUE(dev.ok()) << dev.why();
    Device other(two_pages(8), 1);
    ASSERT_TRUE(other.ok()) << other.why();
    prepare(other);
    prepare(dev);
    Snapshot before = snapshot(dev), other_before = snapshot(other);
    EXPECT_EXIT(
        {
            static kvid fb;
            static kvid fb1;
            memset(&fb, 0, sizeof fb);
            memset(&fb1, 0, sizeof fb1);
            if (!kvid_init_named(&fb, dev.path().c_str(), 0)) _exit(100);
            if (!kvid_init_named(&fb1, other.path().c_str(), 0)) _exit(100);
            draw(fb);
            draw(fb1);
            kvid_set_bpp(&fb, 12);
            _exit(101);
        },
        testing::ExitedWithCode(55), "");
    Snapshot after = snapshot(dev);
    expect_same_mode(after.var, before.var, "depth 12");
    EXPECT_EQ(after.console, KD_TEXT);
    EXPECT_TRUE(after.mem == before.mem);
    EXPECT_TRUE(after.r == before.r && after.g == before.g && after.b == before.b);
    // The other open record is put back too.
    Snapshot other_after = snapshot(other);
    EXPECT_TRUE(other_after.mem == other_before.mem);
    EXPECT_TRUE(other_after.r == other_before.r);
}

TEST(InitDevice, DepthWithoutFunctionsEndsTheProcessWithOpenRecordsPutBack) {
    // Device 0 is found at a depth the library cannot draw in: the process
    // ends with status 55, the console is back, and the record already open
    // on device 1 is released so its device is as it was found.
    if (Device::kernel_mode()) GTEST_SKIP() << "the kernel's vfb has no such depth";
    Mode m = two_pages(12);
    m.depths = 1u << 11;
    Device dev(m);
    ASSERT_TRUE(dev.ok()) << dev.why();
    Device other(two_pages(8), 1);
    ASSERT_TRUE(other.ok()) << other.why();
    prepare(other);
    dev.set_console_mode(KD_TEXT);
    Snapshot other_before = snapshot(other);
    EXPECT_EXIT(
        {
            static kvid fb;
            static kvid fb1;
            memset(&fb, 0, sizeof fb);
            memset(&fb1, 0, sizeof fb1);
            if (!kvid_init_named(&fb1, other.path().c_str(), 0)) _exit(100);
            draw(fb1);
            kvid_init_named(&fb, dev.path().c_str(), 0);
            _exit(101);
        },
        testing::ExitedWithCode(55), "");
    EXPECT_EQ(dev.console_mode(), KD_TEXT);
    Snapshot other_after = snapshot(other);
    EXPECT_TRUE(other_after.mem == other_before.mem);
    EXPECT_TRUE(other_after.r == other_before.r);
}

TEST(RoundTrip, DeeperDepthBackAfterTheVirtualAreaGrewInTheShallowOne) {
    // A shallower depth leaves room for more rows: a program takes twice the
    // rows that fit at 32 bits while at 8. Back at 32 bits they do not fit
    // the memory, so the driver refuses the old depth until the old virtual
    // size is back.
    Device dev(two_pages(32));
    if (!dev.ok()) GTEST_SKIP() << dev.why();
    prepare(dev);
    Snapshot before = snapshot(dev);
    int rows = static_cast<int>(dev.fix().smem_len / dev.fix().line_length * 2);
    for (int save_mode : {0, 1}) {
        std::string what = "save mode " + std::to_string(save_mode);
        kvid fb;
        memset(&fb, 0, sizeof fb);
        CaptureStderr();
        CaptureStdout();
        int up = kvid_init_named(&fb, dev.path().c_str(), save_mode);
        int changed = up && kvid_set_bpp(&fb, 8) && kvid_set_xy_virtual(&fb, 64, rows) &&
                      kvid_set_xy_offsets(&fb, 0, rows - 48);
        if (up) draw(fb);
        int released = up ? kvid_release(&fb) : 0;
        std::string out = GetCapturedStdout();
        std::string err = GetCapturedStderr();
        ASSERT_NE(up, 0) << what << err << out;
        EXPECT_EQ(changed, 1) << what << err << out;
        EXPECT_EQ(released, 1) << what << err << out;
        Snapshot after = snapshot(dev);
        expect_same_mode(after.var, before.var, what);
        size_t screen = static_cast<size_t>(64) * 96 * 4;
        EXPECT_TRUE(std::equal(before.mem.begin(), before.mem.begin() + screen, after.mem.begin())) << what;
    }
}

TEST(InitDevice, DeviceOtherThanZeroLeavesTheConsoleAlone) {
    if (Device::kernel_mode()) GTEST_SKIP() << "kernel mode has only device 0";
    Device dev(two_pages(8), 1);
    dev.set_console_mode(KD_TEXT);
    kvid fb;
    memset(&fb, 0, sizeof fb);
    ASSERT_NE(kvid_init_named(&fb, "/dev/fb1", 1), 0);
    EXPECT_EQ(valid_kvid[1], &fb);
    EXPECT_EQ(kvid_release(&fb), 1);
    EXPECT_EQ(dev.calls(Call::TtyOpen), 0);
    EXPECT_EQ(dev.console_mode(), KD_TEXT);
}

TEST(InitDevice, AlreadyOpenAndTwice) {
    Device dev(two_pages(8));
    if (!dev.ok()) GTEST_SKIP() << dev.why();
    kvid a, b;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    ASSERT_NE(kvid_init_named(&a, dev.path().c_str(), 1), 0);
    std::string already = "kvid ERROR: FRAME BUFFER " + dev.path() + " ALREADY OPEN BY THIS APPLICATION\n";
    CaptureStderr();
    EXPECT_EQ(kvid_init_named(&b, dev.path().c_str(), 1), 0);
    EXPECT_EQ(kvid_init_named(&a, dev.path().c_str(), 1), 0);
    EXPECT_EQ(GetCapturedStderr(), already + already);
    CaptureStderr();
    EXPECT_EQ(kvid_init_named(&a, "/dev/fb9", 1), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: kvid_init_base( " + dev.path() + " ) CALLED MORE THAN ONCE!\n");
    EXPECT_EQ(num_valid_kvid, 1);
    EXPECT_EQ(kvid_release(&a), 1);
    CaptureStderr();
    EXPECT_EQ(kvid_release(&a), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: (kvid_release) FB NOT INITIALIZED\n");
}

TEST(InitNum, TriesBothPathForms) {
    if (Device::kernel_mode()) GTEST_SKIP() << "kernel mode has only /dev/fb0";
    Device dev(two_pages(8), 3, true);
    Device::clear_opens();
    kvid fb;
    memset(&fb, 0, sizeof fb);
    CaptureStderr();
    CaptureStdout();
    EXPECT_NE(kvid_init_num(&fb, 3, 1), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: OPENING FILE DESCRIPTOR FAILED : No such file or directory\n");
    EXPECT_EQ(GetCapturedStdout(), "(/dev/fb3)\n");
    auto opens = Device::opens();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0], std::make_pair(std::string("/dev/fb3"), ENOENT));
    EXPECT_EQ(opens[1], std::make_pair(std::string("/dev/fb/3"), 0));
    EXPECT_STREQ(fb.name, "/dev/fb/3");
    EXPECT_EQ(valid_kvid[3], &fb);
    EXPECT_EQ(kvid_release(&fb), 1);

    // The first form is tried first and is enough when it works.
    Device plain(two_pages(8), 4);
    Device::clear_opens();
    EXPECT_NE(kvid_init_num(&fb, 4, 1), 0);
    EXPECT_EQ(Device::opens().size(), 1u);
    EXPECT_EQ(kvid_release(&fb), 1);
}

TEST(InitNum, SlashFormOfDeviceZeroPutsTheConsoleBack) {
    // The failed first form switched the console and puts it back, so the
    // mode recorded by the second is the one found.
    if (Device::kernel_mode()) GTEST_SKIP() << "kernel mode has only /dev/fb0";
    Device dev(two_pages(8), 0, true);
    dev.set_console_mode(KD_TEXT);
    kvid fb;
    memset(&fb, 0, sizeof fb);
    CaptureStderr();
    CaptureStdout();
    EXPECT_NE(kvid_init_num(&fb, 0, 1), 0);
    GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_EQ(dev.console_mode(), KD_GRAPHICS);
    EXPECT_EQ(kvid_release(&fb), 1);
    EXPECT_EQ(dev.console_mode(), KD_TEXT);
}

TEST(Init, UsesTheCountOfOpenRecords) {
    if (Device::kernel_mode()) GTEST_SKIP() << "kernel mode has only /dev/fb0";
    Device d0(two_pages(8), 0), d1(two_pages(16), 1);
    kvid a, b, c;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    memset(&c, 0, sizeof c);
    CaptureStderr();
    EXPECT_NE(kvid_init(&a, 1), 0);
    EXPECT_NE(kvid_init(&b, 1), 0);
    GetCapturedStderr();
    EXPECT_STREQ(a.name, "/dev/fb0");
    EXPECT_STREQ(b.name, "/dev/fb1");
    EXPECT_EQ(kvid_release(&a), 1);
    CaptureStderr();
    EXPECT_EQ(kvid_init(&c, 1), 0);
    EXPECT_EQ(GetCapturedStderr(),
              "kvid ERROR: FRAME BUFFER /dev/fb1 ALREADY OPEN BY THIS APPLICATION\n"
              "kvid ERROR: FRAME BUFFER /dev/fb/1 ALREADY OPEN BY THIS APPLICATION\n"
              "kvid ERROR: NO MORE VALID FRAME BUFFER DEVICES\n");
    CaptureStderr();
    EXPECT_EQ(kvid_release(&b), 1);
    GetCapturedStderr();
    EXPECT_EQ(num_valid_kvid, 0);
}

struct Fault {
    Call call;
    int err;
    const char *err_text;
    const char *out_text;
};

TEST(InitFaults, EachStepFailsCleanly) {
    if (Device::kernel_mode()) GTEST_SKIP() << "fault injection is virtual only";
    const Fault faults[] = {
        {Call::TtyOpen, EACCES, "\nkvid ERROR: /dev/tty0 open failed: Permission denied\n", ""},
        {Call::KdGetMode, EIO, "\nkvid ERROR: /dev/tty0 get mode failed: Input/output error\n", ""},
        {Call::KdSetMode, EPERM, "\nkvid ERROR: /dev/tty0 set graphics failed: Operation not permitted\n", ""},
        {Call::Open, EACCES, "kvid ERROR: OPENING FILE DESCRIPTOR FAILED : Permission denied\n", "(/dev/fb0)\n"},
        {Call::GetFix, EIO, "kvid ERROR: FBIOGET_FSCREENINFO failed : Input/output error\n", "(/dev/fb0)\n"},
        {Call::GetVar, EIO, "kvid ERROR: FBIOGET_VSCREENINFO failed : Input/output error\n", "(/dev/fb0)\n"},
        // Without the device's palette saved, release could not put it back.
        {Call::GetCmap, EIO, "\nkvid ERROR: FBIOGETCMAP FAILED: Input/output error\n", ""},
        {Call::Mmap, ENOMEM, "kvid ERROR: MEMORY MAP FOR FRAME BUFFER DEVICE FAILED : Cannot allocate memory\n",
         "(/dev/fb0)\n"},
    };
    for (const Fault &f : faults) {
        Device dev(two_pages(8));
        prepare(dev);
        Snapshot before = snapshot(dev);
        int fds = open_fds(), maps = device_maps();
        dev.fail(f.call, f.err);
        kvid fb;
        memset(&fb, 0, sizeof fb);
        CaptureStderr();
        CaptureStdout();
        EXPECT_EQ(kvid_init_named(&fb, "/dev/fb0", 1), 0) << f.err_text;
        EXPECT_EQ(GetCapturedStderr(), f.err_text);
        EXPECT_EQ(GetCapturedStdout(), f.out_text);
        dev.heal();
        EXPECT_EQ(fb.initialized, 0) << f.err_text;
        EXPECT_EQ(valid_kvid[0], nullptr) << f.err_text;
        EXPECT_EQ(num_valid_kvid, 0) << f.err_text;
        EXPECT_EQ(open_fds(), fds) << f.err_text;
        EXPECT_EQ(device_maps(), maps) << f.err_text;
        Snapshot after = snapshot(dev);
        EXPECT_EQ(after.console, KD_TEXT) << f.err_text;
        EXPECT_TRUE(after.mem == before.mem && after.r == before.r) << f.err_text;
        // Nothing is stuck: the next initialisation works.
        EXPECT_NE(kvid_init_named(&fb, "/dev/fb0", 1), 0) << f.err_text;
        EXPECT_EQ(kvid_release(&fb), 1) << f.err_text;
        EXPECT_EQ(dev.console_mode(), KD_TEXT) << f.err_text;
    }
}

TEST(InitFaults, UnsupportedSaveModeAtEightBitsFailsCleanly) {
    Device dev(two_pages(8));
    if (!dev.ok()) GTEST_SKIP() << dev.why();
    prepare(dev);
    int fds = open_fds(), maps = device_maps();
    kvid fb;
    memset(&fb, 0, sizeof fb);
    CaptureStderr();
    EXPECT_EQ(kvid_init_named(&fb, dev.path().c_str(), 3), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(fb.initialized, 0);
    EXPECT_EQ(valid_kvid[0], nullptr);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(device_maps(), maps);
    EXPECT_EQ(dev.console_mode(), KD_TEXT);
}

TEST(InitFaults, UnsupportedSaveModeAboveEightBitsInitialisesButSaysZero) {
    Device dev(two_pages(16));
    if (!dev.ok()) GTEST_SKIP() << dev.why();
    prepare(dev);
    Snapshot before = snapshot(dev);
    kvid fb;
    memset(&fb, 0, sizeof fb);
    CaptureStderr();
    EXPECT_EQ(kvid_init_named(&fb, dev.path().c_str(), 3), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(fb.initialized, 1);
    EXPECT_EQ(valid_kvid[0], &fb);
    EXPECT_EQ(fb.data_was, nullptr);
    draw(fb);
    // Nothing was saved, so nothing but the mode and the console comes back;
    // the colour map was never initialised and release says so.
    CaptureStderr();
    EXPECT_EQ(kvid_release(&fb), 0);
    EXPECT_EQ(GetCapturedStderr(), "\nkvid ERROR: (kvid_release_cmap) FB CMAP NOT INITIALIZED");
    Snapshot after = snapshot(dev);
    expect_same_mode(after.var, before.var, "save mode 3");
    EXPECT_EQ(after.console, KD_TEXT);
    EXPECT_TRUE(after.r == before.r);
    EXPECT_EQ(num_valid_kvid, 0);
}

TEST(InitFaults, RefusedPaletteWriteDoesNotFail) {
    if (Device::kernel_mode()) GTEST_SKIP() << "fault injection is virtual only";
    Device dev(two_pages(8));
    dev.fail(Call::PutCmap, EIO);
    kvid fb;
    memset(&fb, 0, sizeof fb);
    CaptureStderr();
    EXPECT_NE(kvid_init_named(&fb, "/dev/fb0", 1), 0);
    EXPECT_EQ(GetCapturedStderr(), "\nkvid ERROR: FBIOPUTCMAP FAILED: Input/output error\n");
    dev.heal();
    EXPECT_EQ(kvid_release(&fb), 1);
}

TEST(ReleaseFaults, GoesOnAndEndsReleased) {
    if (Device::kernel_mode()) GTEST_SKIP() << "fault injection is virtual only";
    struct Case {
        Fault fault;
        int result;
        int console;  // after release
    } cases[] = {
        {{Call::KdSetMode, EIO, "\nkvid ERROR: /dev/tty0 reset mode failed: Input/output error\n", ""}, 0, KD_GRAPHICS},
        {{Call::TtyOpen, EACCES, "\nkvid ERROR: /dev/tty0 open failed: Permission denied\n", ""}, 0, KD_GRAPHICS},
        // The palette stays the library's: release says so.
        {{Call::PutCmap, EIO, "\nkvid ERROR: FBIOPUTCMAP FAILED: Input/output error\n", ""}, 0, KD_TEXT},
    };
    for (const Case &c : cases) {
        Device dev(two_pages(8));
        prepare(dev);
        Snapshot before = snapshot(dev);
        int fds = open_fds(), maps = device_maps();
        kvid fb;
        memset(&fb, 0, sizeof fb);
        ASSERT_NE(kvid_init_named(&fb, "/dev/fb0", 0), 0);
        draw(fb);
        dev.fail(c.fault.call, c.fault.err);
        CaptureStderr();
        EXPECT_EQ(kvid_release(&fb), c.result) << c.fault.err_text;
        EXPECT_EQ(GetCapturedStderr(), c.fault.err_text);
        dev.heal();
        Snapshot after = snapshot(dev);
        EXPECT_EQ(after.console, c.console) << c.fault.err_text;
        EXPECT_TRUE(after.mem == before.mem) << c.fault.err_text;
        EXPECT_EQ(fb.initialized, 0);
        EXPECT_EQ(valid_kvid[0], nullptr);
        EXPECT_EQ(num_valid_kvid, 0);
        EXPECT_EQ(open_fds(), fds) << c.fault.err_text;
        EXPECT_EQ(device_maps(), maps) << c.fault.err_text;
    }

    // Putting the depth back fails at one of its steps: release says so and
    // still ends it all.
    struct DepthCase {
        Call call;
        const char *message;
    } depth_cases[] = {
        {Call::PutVar, "kvid ERROR: FBIOPUT_VSCREENINFO failed : Input/output error\n"},
        {Call::GetFix, "kvid ERROR: FBIOGET_FSCREENINFO failed : Input/output error\n"},
        {Call::Mmap, "kvid ERROR: MEMORY MAP FOR FRAME BUFFER DEVICE FAILED : Input/output error\n"},
    };
    for (const DepthCase &c : depth_cases) {
        Device dev(two_pages(32));
        prepare(dev);
        int fds = open_fds(), maps = device_maps();
        kvid fb;
        memset(&fb, 0, sizeof fb);
        CaptureStderr();
        ASSERT_NE(kvid_init_named(&fb, "/dev/fb0", 0), 0);
        EXPECT_EQ(kvid_set_bpp(&fb, 16), 1);
        GetCapturedStderr();
        dev.fail(c.call, EIO);
        CaptureStderr();
        CaptureStdout();
        EXPECT_EQ(kvid_release(&fb), 0) << c.message;
        std::string err = GetCapturedStderr();
        GetCapturedStdout();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        dev.heal();
        EXPECT_EQ(fb.initialized, 0);
        EXPECT_EQ(num_valid_kvid, 0);
        EXPECT_EQ(open_fds(), fds) << c.message;
        EXPECT_EQ(device_maps(), maps) << c.message;
        EXPECT_EQ(dev.console_mode(), KD_TEXT);
    }
}

// ---------------------------------------------------------------------------
// The signal trap, in child processes that draw until a signal comes.

// Draw: pixels; Allocate: the allocator and stdio too; Fault: a write to a
// page without access; ReadOnly: the device mapping made read-only, then
// drawn on; Abort: abort(), as a failed assert calls it.
enum class Work { Draw, Allocate, Fault, ReadOnly, Abort };

int g_marker_fd = -1;
void mark_exit() {
    char c = 'x';
    ssize_t n = write(g_marker_fd, &c, 1);
    (void)n;
}
void hang_forever() {
    for (;;) pause();
}

struct ChildResult {
    int status = -1;
    bool hung = false;
    bool exit_handler_ran = false;
    double seconds = 0;
};

// Forks a child that initialises the device with save mode 0, changes its
// depth (when other_bpp is nonzero) and panning, reports ready and works
// until sig (0: none, the work itself faults) arrives after delay_us.
// before_signal runs in this process once the child is ready.
ChildResult run_child(Device &dev, int sig, Work work, uint32_t other_bpp, unsigned delay_us,
                      void (*exit_handler)() = mark_exit, void (*before_signal)(Device &) = nullptr) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    fflush(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        g_marker_fd = pipefd[1];
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        static kvid fb;
        memset(&fb, 0, sizeof fb);
        if (!kvid_init_named(&fb, dev.path().c_str(), 0)) _exit(100);
        kvid_set_xy_offsets(&fb, 0, 24);
        if (other_bpp && !kvid_set_bpp(&fb, other_bpp)) _exit(101);
        atexit(exit_handler);
        char ready = 'r';
        if (write(pipefd[1], &ready, 1) != 1) _exit(102);
        if (work == Work::ReadOnly) mprotect(fb.mem, static_cast<size_t>(fb.mem_end - fb.mem), PROT_READ);
        for (unsigned i = 0;; ++i) {
            fb.put_pixel(&fb, static_cast<int>(i % 64), static_cast<int>(i / 64 % 48), i);
            if (work == Work::Allocate) {
                void *p = malloc(1 + (i * 7919) % 70000);
                printf("%u %s\n", i, p ? "allocated" : "none");
                fflush(stdout);
                free(p);
            } else if (work == Work::Fault && i == 1000) {
                // A page without access: a real fault that no sanitizer
                // reports first.
                void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                *static_cast<volatile int *>(page) = 1;
            } else if (work == Work::Abort && i == 1000) {
                abort();
            }
        }
    }
    close(pipefd[1]);
    ChildResult result;
    char ready = 0;
    if (read(pipefd[0], &ready, 1) != 1 || ready != 'r') {
        waitpid(pid, &result.status, 0);
        close(pipefd[0]);
        return result;
    }
    if (before_signal) before_signal(dev);
    usleep(delay_us);
    if (sig) kill(pid, sig);
    for (int waited = 0;; waited += 10) {
        pid_t done = waitpid(pid, &result.status, WNOHANG);
        if (done == pid) break;
        if (waited > 10000) {
            result.hung = true;
            kill(pid, SIGKILL);
            waitpid(pid, &result.status, 0);
            break;
        }
        usleep(10000);
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char marker = 0;
    result.exit_handler_ran = read(pipefd[0], &marker, 1) == 1 && marker == 'x';
    close(pipefd[0]);
    return result;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + kvid_sig_num_to_name(WTERMSIG(status));
    if (WIFSTOPPED(status)) return "stopped";
    return "status " + std::to_string(status);
}

void expect_restored(Device &dev, const Snapshot &before, const std::string &what) {
    Snapshot after = snapshot(dev);
    EXPECT_TRUE(after.mem == before.mem) << what;
    EXPECT_TRUE(after.r == before.r && after.g == before.g && after.b == before.b) << what;
    expect_same_mode(after.var, before.var, what);
    EXPECT_EQ(after.console, KD_TEXT) << what;
}

// A child working on a prepared device until sig comes (Work::Fault: until
// it faults, with SIGSEGV): it must end with status sig and leave the device
// as found.
ChildResult expect_trap_restores(Device &dev, int sig, Work work, uint32_t other_bpp, unsigned delay_us,
                                 const std::string &what) {
    prepare(dev);
    Snapshot before = snapshot(dev);
    ChildResult r = run_child(dev, work == Work::Fault || work == Work::Abort ? 0 : sig, work, other_bpp, delay_us);
    EXPECT_FALSE(r.hung) << what;
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == sig) << what << ": " << describe_status(r.status);
    expect_restored(dev, before, what);
    return r;
}

TEST(SignalTrap, EachTrappedSignalReleasesAndExitsWithItsNumber) {
    Device dev(two_pages(32));
    if (!dev.ok()) GTEST_SKIP() << dev.why();
    const int trapped[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN,
                           SIGFPE,  SIGILL, SIGSEGV, SIGBUS, SIGSYS, SIGABRT};
    for (int sig : trapped) {
        std::string what = kvid_sig_num_to_name(static_cast<unsigned>(sig));
        EXPECT_TRUE(expect_trap_restores(dev, sig, Work::Draw, 16, 2000, what).exit_handler_ran) << what;
    }
}

TEST(SignalTrap, RealFaultReleasesToo) {
    Device dev(two_pages(8));
    if (!dev.ok()) GTEST_SKIP() << dev.why();
    prepare(dev);
    Snapshot before = snapshot(dev);
    ChildResult r = run_child(dev, 0, Work::Fault, 16, 0);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == SIGSEGV) << describe_status(r.status);
    expect_restored(dev, before, "write to a page without access");
}

TEST(SignalTrap, InterruptedAllocatorOrStdioDoesNotHang) {
    Device dev(two_pages(16));
    if (!dev.ok()) GTEST_SKIP() << dev.why();
    for (unsigned run = 0; run < 24; ++run) {
        expect_trap_restores(dev, run % 2 ? SIGINT : SIGTERM, Work::Allocate, run % 3 ? 8 : 0,
                             300 + run * 397 % 3000, "run " + std::to_string(run));
    }
}

TEST(SignalTrap, ExitHandlerThatNeverEndsStillEndsWithTheSignal) {
    Device dev(two_pages(16));
    if (!dev.ok()) GTEST_SKIP() << dev.why();
    prepare(dev);
    Snapshot before = snapshot(dev);
    ChildResult r = run_child(dev, SIGINT, Work::Draw, 0, 1000, hang_forever);
    EXPECT_FALSE(r.hung);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == SIGINT) << describe_status(r.status);
    EXPECT_LT(r.seconds, 6.0);
    expect_restored(dev, before, "hanging exit handler");
}

// ---------------------------------------------------------------------------
// Faults that used to leave the console, the palette or the mode behind.

// The device memory file, cut to `bytes` or grown back: a device whose memory
// is shorter than it claims (a SIGBUS past the end).
void cut_memory(Device &dev, size_t bytes) {
    std::string file = Device::directory() + "/fb" + std::to_string(dev.num()) + ".mem";
    ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(bytes)), 0) << file;
}

void cut_to_half(Device &dev) { cut_memory(dev, dev.memory_size() / 2); }

TEST(InitFaults, ScreenSaveThatFailsUndoesEverything) {
    if (Device::kernel_mode()) GTEST_SKIP() << "the memory is cut on the virtual framebuffer only";
    // Memory shorter than the device claims: the copy meets a SIGBUS.
    Device dev(two_pages(8));
    prepare(dev);
    Snapshot before = snapshot(dev);
    int fds = open_fds(), maps = device_maps();
    cut_memory(dev, 4096);
    kvid fb;
    memset(&fb, 0, sizeof fb);
    CaptureStderr();
    EXPECT_EQ(kvid_init_named(&fb, "/dev/fb0", 0), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: SAVING SCREEN MEMORY FAILED (SIGBUS)\n");
    cut_memory(dev, dev.memory_size());
    EXPECT_EQ(fb.initialized, 0);
    EXPECT_EQ(fb.fd, -1);
    EXPECT_EQ(valid_kvid[0], nullptr);
    EXPECT_EQ(num_valid_kvid, 0);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(device_maps(), maps);
    Snapshot after = snapshot(dev);
    EXPECT_EQ(after.console, KD_TEXT);
    EXPECT_TRUE(after.r == before.r && after.g == before.g && after.b == before.b);
    EXPECT_TRUE(std::equal(before.mem.begin(), before.mem.begin() + 4096, after.mem.begin()));

    // No memory for the copy: the address space is held to what the process
    // has plus the mapping. (The sanitizers' allocator ends the process on a
    // failed allocation, and qemu-user does not pass the limit on.)
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an allocation failure ends a sanitized process";
#else
    if (!kvid_test::native_build()) GTEST_SKIP() << "qemu-user does not apply address-space limits";
    Mode big = two_pages(8);
    big.smem_len = 64 << 20;
    Device large(big, 1);
    prepare(large);
    before = snapshot(large);
    EXPECT_EXIT(
        {
            std::ifstream status("/proc/self/status");
            long vm_kb = 0;
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stol(line.substr(7));
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm_kb + (64 << 10) + (8 << 10)) << 10;
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
            static kvid big_fb;
            memset(&big_fb, 0, sizeof big_fb);
            int up = kvid_init_named(&big_fb, "/dev/fb1", 0);
            bool clean = !up && !big_fb.initialized && big_fb.fd == -1 && !valid_kvid[1] && !num_valid_kvid;
            _exit(clean ? 7 : 8);
        },
        testing::ExitedWithCode(7), "SAVING SCREEN MEMORY FAILED \\(OUT OF MEMORY\\)");
    after = snapshot(large);
    EXPECT_TRUE(after.mem == before.mem && after.r == before.r);
    expect_same_mode(after.var, before.var, "no memory for the copy");
#endif
}

TEST(SignalTrap, FaultInsideTheRestoreStillPutsBackConsoleAndPalette) {
    if (Device::kernel_mode()) GTEST_SKIP() << "the memory is cut on the virtual framebuffer only";
    struct Case {
        const char *what;
        int sig;  // what the trap ends with
        Work work;
        uint32_t other_bpp;
        void (*before_signal)(Device &);
        size_t restored;  // bytes of memory written back before the fault
    } cases[] = {
        // SIGTERM, then a SIGBUS halfway through the restore.
        {"memory cut to half", SIGTERM, Work::Draw, 16, cut_to_half, 64 * 96 * 2},
        // A SIGSEGV in the program, then another at the first restored byte.
        {"mapping read-only", SIGSEGV, Work::ReadOnly, 0, nullptr, 64 * 96 * 4},
    };
    for (const Case &c : cases) {
        Device dev(two_pages(32));
        prepare(dev);
        Snapshot before = snapshot(dev);
        ChildResult r = run_child(dev, c.work == Work::ReadOnly ? 0 : c.sig, c.work, c.other_bpp, 1000, mark_exit,
                                  c.before_signal);
        cut_memory(dev, dev.memory_size());
        EXPECT_FALSE(r.hung) << c.what;
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == c.sig) << c.what << ": " << describe_status(r.status);
        Snapshot after = snapshot(dev);
        EXPECT_EQ(after.console, KD_TEXT) << c.what;
        EXPECT_TRUE(after.r == before.r && after.g == before.g && after.b == before.b) << c.what;
        expect_same_mode(after.var, before.var, c.what);
        EXPECT_TRUE(std::equal(before.mem.begin(), before.mem.begin() + c.restored, after.mem.begin())) << c.what;
    }
}

// The calls a record's life makes, by phase; a signal is sent at each use of
// each: whatever it interrupts, the trap finds the device in one state.
TEST(SignalTrap, SignalAtEveryDeviceCallOfEveryChange) {
    if (Device::kernel_mode()) GTEST_SKIP() << "signals at device calls come from the virtual framebuffer";
    using Op = int (*)(kvid &);
    struct Phase {
        const char *name;
        Op run;
    };
    static const Phase phases[] = {
        {"init", [](kvid &fb) { return kvid_init_named(&fb, "/dev/fb0", 0); }},
        {"depth change", [](kvid &fb) { return kvid_set_bpp(&fb, 16); }},
        {"virtual size", [](kvid &fb) { return kvid_set_xy_virtual(&fb, 64, 192); }},
        {"pan", [](kvid &fb) { return kvid_set_xy_offsets(&fb, 0, 48); }},
        {"release", [](kvid &fb) { return kvid_release(&fb); }},
    };
    const Call calls[] = {Call::Open,    Call::GetVar, Call::PutVar,  Call::GetFix,    Call::GetCmap,  Call::PutCmap,
                          Call::Pan,     Call::Mmap,   Call::TtyOpen, Call::KdGetMode, Call::KdSetMode};
    Mode m = two_pages(8);
    m.smem_len = 64 * 192 * 4;
    Device dev(m);
    // One life without signals counts the uses.
    int uses[5][11] = {};
    {
        static kvid fb;
        memset(&fb, 0, sizeof fb);
        for (int p = 0; p < 5; ++p) {
            int before[11];
            for (int k = 0; k < 11; ++k) before[k] = dev.calls(calls[k]);
            ASSERT_EQ(phases[p].run(fb), 1) << phases[p].name;
            for (int k = 0; k < 11; ++k) uses[p][k] = dev.calls(calls[k]) - before[k];
        }
    }
    int sent = 0;
    for (int p = 0; p < 5; ++p)
        for (int k = 0; k < 11; ++k)
            for (int nth = 1; nth <= uses[p][k]; ++nth) {
                std::string what = std::string(phases[p].name) + ", call kind " + std::to_string(k) + " use " +
                                   std::to_string(nth);
                prepare(dev);
                Snapshot before = snapshot(dev);
                EXPECT_EXIT(
                    {
                        static kvid fb;
                        memset(&fb, 0, sizeof fb);
                        for (int q = 0; q < 5; ++q) {
                            if (q == p) dev.signal_at(calls[k], SIGTERM, nth - 1);
                            phases[q].run(fb);
                            if (fb.initialized) draw(fb);
                        }
                        _exit(100);
                    },
                    testing::ExitedWithCode(SIGTERM), "")
                    << what;
                dev.heal();
                expect_restored(dev, before, what);
                ++sent;
            }
    printf("signals at device calls: %d sent\n", sent);
    EXPECT_GT(sent, 25);
}

TEST(SignalTrap, EveryDepthRestoresEverything) {
    int ran = 0;
    for (const Trip &t : kTrips) {
        Device dev(two_pages(t.bpp));
        if (!dev.ok()) continue;
        // Signals from outside, and a real fault (qemu-user does not always
        // hand a SIGSEGV sent from outside to the program).
        struct Ending {
            int sig;
            Work work;
        } endings[] = {{SIGTERM, Work::Draw}, {SIGHUP, Work::Draw}, {SIGSEGV, Work::Fault}, {SIGABRT, Work::Abort}};
        for (uint32_t other : {0u, t.other}) {
            if (other && Device::kernel_mode() && !dev.takes_depth(other)) continue;
            for (const Ending &e : endings) {
                int sig = e.sig;
                expect_trap_restores(dev, sig, e.work, other, 1000,
                                     std::to_string(t.bpp) + " bpp, then " + std::to_string(other) + ", " +
                                         kvid_sig_num_to_name(static_cast<unsigned>(sig)));
                ++ran;
            }
        }
    }
    if (!ran) GTEST_SKIP() << "no mode of this device";
}

TEST(ReleaseFaults, InterruptedCallsAreTriedAgain) {
    if (Device::kernel_mode()) GTEST_SKIP() << "fault injection is virtual only";
    struct Case {
        Call call;
        int err;
    } cases[] = {
        {Call::KdSetMode, EINTR}, {Call::TtyOpen, EINTR}, {Call::PutVar, EAGAIN},
        {Call::GetVar, EINTR},    {Call::GetFix, EAGAIN}, {Call::PutCmap, EINTR},
    };
    for (const Case &c : cases) {
        std::string what = "call " + std::to_string(static_cast<int>(c.call)) + " errno " + std::to_string(c.err);
        Device dev(two_pages(32));
        prepare(dev);
        Snapshot before = snapshot(dev);
        kvid fb;
        memset(&fb, 0, sizeof fb);
        ASSERT_NE(kvid_init_named(&fb, "/dev/fb0", 0), 0) << what;
        EXPECT_EQ(kvid_set_bpp(&fb, 16), 1) << what;
        EXPECT_EQ(kvid_set_xy_offsets(&fb, 0, 24), 1) << what;
        draw(fb);
        dev.fail(c.call, c.err, 0, 1);
        CaptureStderr();
        EXPECT_EQ(kvid_release(&fb), 1) << what;
        EXPECT_EQ(GetCapturedStderr(), "") << what;
        expect_restored(dev, before, what);
    }
    // In the trap too.
    Device dev(two_pages(32));
    prepare(dev);
    Snapshot before = snapshot(dev);
    ChildResult r = run_child(dev, SIGTERM, Work::Draw, 16, 1000, mark_exit,
                              [](Device &d) { d.fail(Call::KdSetMode, EINTR, 0, 1); });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == SIGTERM) << describe_status(r.status);
    expect_restored(dev, before, "console switch interrupted once in the trap");
}

TEST(TwoPrograms, TheSecondIsToldTheDeviceIsHeld) {
    Device dev(two_pages(8));
    if (!dev.ok()) GTEST_SKIP() << dev.why();
    const std::string warning = "kvid WARNING: FRAME BUFFER " + dev.path() + " IS IN USE BY ANOTHER PROGRAM\n";
    auto text_tool = [&] { return kvid_test::run({kvid_test::tool("kvid-text"), dev.path(), "H", "0", "0", "1", "1"}); };
    kvid fb;
    memset(&fb, 0, sizeof fb);
    CaptureStderr();
    ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), 2), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    kvid_test::Run held = text_tool();
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(held.err, warning);
    // Drawing is not refused: the letter is there.
    size_t lit = 0;
    for (size_t i = 0; i < 8 * dev.fix().line_length; ++i) lit += dev.memory()[i] != 0;
    EXPECT_GT(lit, 0u);
    EXPECT_EQ(kvid_release(&fb), 1);
    kvid_test::Run alone = text_tool();
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err, "");
    dev.set_console_mode(KD_TEXT);
}

}  // namespace
