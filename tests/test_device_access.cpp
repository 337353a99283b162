// Device numbers from paths and the size of the virtual area: pure rules.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "device_record.h"
#include "kvid.h"

namespace {

// Checks how a frame buffer record is opened, queried, changed and mapped, and what a failing step
// prints and leaves behind. The first two tests call pure functions; the later ones create a
// Device, and those that work on a record open the device's path into a blank one before anything
// else. That order matters, since the queries use the descriptor from the open and the mapping
// takes its length from the fixed query. Printed messages are collected through captured(), while
// results come back in variables its lambdas hold by reference. Cases that inject faults do not
// run in kernel mode.
TEST(NameToNum, TakesOneOrTwoTrailingDigits) {
    struct Case {
        const char *path;
        // At most the last two digits count, so "/dev/fb123" gives 23. In "/dev/fb/7" the slash
        // stops the scan after one digit, and a path that ends in no digit, or is empty, gives 0.
        int num;
    } cases[] = {
        {"/dev/fb0", 0},   {"/dev/fb/7", 7},  {"/dev/fb12", 12}, {"/dev/fb123", 23}, {"/dev/fb/31", 31},
        {"/dev/fb10", 10}, {"/dev/fb", 0},    {"/dev/fbx", 0},   {"7", 7},           {"", 0},
        {"/dev/graphics/fb1", 1},
    };
    for (const Case &c : cases) EXPECT_EQ(kvid_name_to_num(c.path), c.num) << c.path;
}

TEST(ScreenMemSize, ByDepth) {
    struct Case {
        // The bit count is rounded down to bytes: 20 x 3 at 1 bpp is 60 bits, so 7 bytes. Depth 15
        // takes two bytes a pixel like 16, hence 400 and not 375. Depth 12 gives 0 rather than the
        // 300 that plain arithmetic would yield.
        uint32_t xv, yv, bpp, bytes;
    } cases[] = {
        {20, 10, 24, 600}, {20, 10, 12, 0}, {20, 3, 1, 7},   {20, 10, 2, 50}, {21, 1, 4, 10},
        {20, 10, 8, 200},  {20, 10, 15, 400}, {20, 10, 16, 400}, {20, 10, 32, 800}, {20, 10, 0, 0},
    };
    for (const Case &c : cases) {
        kvid fb = kvid_test::blank_record();
        fb.var.xres_virtual = c.xv;
        fb.var.yres_virtual = c.yv;
        fb.var.bits_per_pixel = c.bpp;
        EXPECT_EQ(kvid_screen_mem_size(&fb), c.bytes) << c.xv << "x" << c.yv << "x" << c.bpp;
    }
}

}  // namespace

// The same operations on a device: messages, and what a failure leaves in the record.
#include <errno.h>
#include <sys/mman.h>

#include "kvid_test.h"

namespace {

using kvid_test::blank_record;
using kvid_test::Call;
using kvid_test::Device;
using kvid_test::Mode;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

struct Output {
    std::string out, err;
};

// Runs f with both streams redirected and returns what it wrote. The value f returns is dropped,
// so callers assign results to a captured variable. Calls must not be nested, because gtest allows
// one capture per stream at a time.
template <typename F>
Output captured(F f) {
    CaptureStdout();
    CaptureStderr();
    f();
    Output o;
    o.out = GetCapturedStdout();
    o.err = GetCapturedStderr();
    return o;
}

TEST(DeviceExists, ByNumberTriesOnlyThePlainForm) {
    // Device 1 exists only as /dev/fb/1: the number test must not find it.
    Device slash(Mode(), 1, true);
    // On a real machine another driver may own /dev/fb1, and then finding it would be correct and
    // the test would prove nothing.
    if (Device::kernel_mode() && access("/dev/fb1", F_OK) == 0) GTEST_SKIP() << "this machine has /dev/fb1";
    // Clears the log of opens, so that the single entry expected below can only come from the call
    // under test.
    Device::clear_opens();
    // Starts at the value that is not expected, so the 0 checked below must have been returned by
    // the call.
    int ok = 1;
    Output o = captured([&] { ok = kvid_num_exists(1); });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(o.out, "(/dev/fb1) FAILED");
    EXPECT_EQ(o.err, "kvid ERROR: FRAME BUFFER DOES NOT EXIST : No such file or directory\n");
    if (!Device::kernel_mode()) {
        auto opens = Device::opens();
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].first, "/dev/fb1");
    }
}

TEST(DeviceExists, ANumberTooLongForItsPathIsReportedMissing) {
    // The path buffer holds eight characters of number; past that the whole
    // number is still named in the report, and nothing is written past the
    // buffer (the sanitizer build sees that).
    struct Case {
        // The first two numbers are exactly eight characters long and still fit; -99999999 has
        // nine and is the first that does not. INT32_MIN, with eleven, is the longest text a
        // 32-bit int can give.
        int n;
        const char *out;
    } cases[] = {
        {99999999, "(/dev/fb99999999) FAILED"},
        {-9999999, "(/dev/fb-9999999) FAILED"},
        {-99999999, "(/dev/fb-99999999) FAILED"},
        {INT32_MIN, "(/dev/fb-2147483648) FAILED"},
    };
    for (const Case &c : cases) {
        int ok = 1;
        Output o = captured([&] { ok = kvid_num_exists(c.n); });
        EXPECT_EQ(ok, 0) << c.n;
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, "kvid ERROR: FRAME BUFFER DOES NOT EXIST : No such file or directory\n") << c.n;
    }
}

TEST(DeviceExists, AnOpenableDeviceIsReportedAndClosedAgain) {
    Device dev;
    NEED_MODE(dev);
    // open returns the lowest free descriptor. Closing it at once frees that number again, so a
    // descriptor leaked by the calls below would push the second open to a higher one.
    int before = open("/dev/null", O_RDONLY);
    close(before);
    int ok = 0;
    // The && runs the number test only after the path test succeeded, so ok is 1 only when both
    // found the device.
    Output o = captured([&] { ok = kvid_dev_exists(dev.path().c_str()) && kvid_num_exists(dev.num()); });
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    // Both descriptors were closed: the next one is the same number again.
    int after = open("/dev/null", O_RDONLY);
    EXPECT_EQ(after, before);
    close(after);
}

TEST(DeviceExists, AnOpenFaultIsReportedWithItsError) {
    if (Device::kernel_mode()) GTEST_SKIP() << "fault injection";
    Device dev(Mode(), 4);
    // The device is there but refuses to open. The report keeps its fixed "DOES NOT EXIST"
    // wording, and only the errno text at the end, here for EACCES, tells the two cases apart.
    dev.fail(Call::Open, EACCES);
    int ok = 1;
    Output o = captured([&] { ok = kvid_num_exists(4); });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(o.out, "(/dev/fb4) FAILED");
    EXPECT_EQ(o.err, "kvid ERROR: FRAME BUFFER DOES NOT EXIST : Permission denied\n");
}

TEST(OpenFb, AFailedOpenLeavesNameAndNumAndNamesThePath) {
    struct Case {
        bool fault;  // the device exists but refuses to open
        const char *error;
    } cases[] = {{false, "No such file or directory"}, {true, "Permission denied"}};
    for (const Case &c : cases) {
        if (c.fault && Device::kernel_mode()) continue;
        Device dev(Mode(), 6);
        if (c.fault) dev.fail(Call::Open, EACCES);
        // Only device 6 is created, so /dev/fb9 gives the missing-file row and /dev/fb6 the
        // refused one.
        const char *path = c.fault ? "/dev/fb6" : "/dev/fb9";
        kvid fb = blank_record();
        // The old name and number match neither path: a record updated before the open succeeded
        // would show 9 or 6 instead of 21.
        strcpy(fb.name, "/dev/fb21");
        fb.num = 21;
        int ok = 1;
        Output o = captured([&] { ok = kvid_open_fb(&fb, path); });
        EXPECT_EQ(ok, 0) << path;
        EXPECT_LT(fb.fd, 0) << path;
        EXPECT_STREQ(fb.name, "/dev/fb21") << path;
        EXPECT_EQ(fb.num, 21) << path;
        EXPECT_EQ(o.out, std::string("(") + path + ")\n");
        EXPECT_EQ(o.err, std::string("kvid ERROR: OPENING FILE DESCRIPTOR FAILED : ") + c.error + "\n");
    }
}

TEST(OpenFb, NameKeepsTheLastElevenCharactersOfALongPath) {
    if (Device::kernel_mode()) GTEST_SKIP() << "the long device names are the virtual framebuffer's";
    struct Case {
        int num;
        bool slash;
        // The name field holds eleven characters and a terminator. "/dev/graphics/fb1" has 17, so
        // its first six are dropped and "raphics/fb1" remains, while the ten of "/dev/fb/31" fit
        // whole.
        const char *path, *name;
    } cases[] = {
        {0, false, "/dev/fb0", "/dev/fb0"},
        {3, true, "/dev/fb/3", "/dev/fb/3"},
        {31, true, "/dev/fb/31", "/dev/fb/31"},
        {1, false, "/dev/graphics/fb1", "raphics/fb1"},
        {12, false, "/dev/graphics/fb12", "aphics/fb12"},
    };
    for (const Case &c : cases) {
        Device dev(Mode(), c.num, c.slash);
        kvid fb = blank_record();
        // Even a lone terminating zero written one byte too far would replace the first Z, which
        // is checked after the open.
        memset(fb.fix.id, 'Z', sizeof fb.fix.id);  // the field after name
        Output o = captured([&] { EXPECT_EQ(kvid_open_fb(&fb, c.path), 1) << c.path; });
        EXPECT_EQ(o.err, "");
        EXPECT_GE(fb.fd, 0);
        EXPECT_STREQ(fb.name, c.name);
        // The number is right even where the name was cut, because the cut takes characters from
        // the front and the digits stand at the end.
        EXPECT_EQ(fb.num, c.num) << c.path;
        EXPECT_EQ(fb.fix.id[0], 'Z') << c.path;
        close(fb.fd);
    }
}

TEST(GetFbVar, OnAnInitialisedRecordOnlyTheDerivedFieldsChange) {
    struct Case {
        uint32_t xres, yres;
        // The middle is half the maximum, rounded down, not half the resolution: 640 gives max 639
        // and mid 319, not 320. An odd 65 gives 64 and 32.
        int max_x, max_y, mid_x, mid_y;
    } cases[] = {{640, 480, 639, 479, 319, 239}, {65, 49, 64, 48, 32, 24}};
    for (const Case &c : cases) {
        Device dev(Mode{.xres = c.xres, .yres = c.yres, .layout = kvid_test::Layout::Kernel});
        NEED_MODE(dev);
        kvid fb = blank_record();
        ASSERT_EQ(kvid_open_fb(&fb, dev.path().c_str()), 1);
        // Found at initialisation: the first query fills the _was fields.
        ASSERT_EQ(kvid_get_fb_var(&fb), 1);
        EXPECT_EQ(fb.xres_was, c.xres);
        EXPECT_EQ(fb.yres_was, c.yres);
        EXPECT_EQ(fb.xres_virtual_was, c.xres);
        EXPECT_EQ(fb.bits_per_pixel_was, 8u);
        EXPECT_EQ(fb.max_x, c.max_x);
        EXPECT_EQ(fb.mid_y, c.mid_y);
        // Once initialised, another query leaves them whatever they hold.
        fb.initialized = 1;
        // 7 is a value the device reports for none of these fields, so any of them being refilled
        // by the next query would show.
        fb.xres_was = fb.yres_was = fb.xres_virtual_was = fb.yres_virtual_was = 7;
        fb.xoffset_was = fb.yoffset_was = fb.bits_per_pixel_was = 7;
        // Negative values cannot come from a mode, so the right results below prove that these
        // four are computed again on each query.
        fb.max_x = fb.max_y = fb.mid_x = fb.mid_y = -5;
        ASSERT_EQ(kvid_get_fb_var(&fb), 1);
        EXPECT_EQ(fb.max_x, c.max_x);
        EXPECT_EQ(fb.max_y, c.max_y);
        EXPECT_EQ(fb.mid_x, c.mid_x);
        EXPECT_EQ(fb.mid_y, c.mid_y);
        for (uint32_t was : {fb.xres_was, fb.yres_was, fb.xres_virtual_was, fb.yres_virtual_was, fb.xoffset_was,
                             fb.yoffset_was, fb.bits_per_pixel_was})
            EXPECT_EQ(was, 7u);
        EXPECT_EQ(fb.var.xres, c.xres);
        close(fb.fd);
    }
}

TEST(SetFbVar, TheDeviceTakesTheModeAndTheRecordGetsItsAdjustment) {
    Device dev(Mode{.xres = 64, .yres = 48, .bpp = 8, .layout = kvid_test::Layout::Kernel});
    NEED_MODE(dev);
    kvid fb = blank_record();
    ASSERT_EQ(kvid_open_fb(&fb, dev.path().c_str()), 1);
    // Reads the current mode first, so that the request below differs from it only in the fields
    // set here.
    ASSERT_EQ(kvid_get_fb_var(&fb), 1);
    fb.var.yres_virtual = 10;  // below the visible height: the driver raises it
    // Asks the driver to apply the mode at once; with FB_ACTIVATE_TEST it would only check and
    // round the values.
    fb.var.activate = FB_ACTIVATE_NOW;
    Output o = captured([&] { EXPECT_EQ(kvid_set_fb_var(&fb), 1); });
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fb.var.yres_virtual, 48u);
    // Asks the device itself as well, since the record alone could hold 48 without the mode having
    // been set.
    EXPECT_EQ(dev.var().yres_virtual, 48u);
    close(fb.fd);
}

// Each query reports its failure in its own words, naming the device.
TEST(DeviceQueries, FailuresAreReportedWithTheDeviceName) {
    struct Case {
        Call call;  // faulted call; PutVar with no fault: a depth the driver refuses
        bool fault;
        const char *message;
    } cases[] = {
        {Call::GetVar, true, "kvid ERROR: FBIOGET_VSCREENINFO failed : Input/output error\n"},
        {Call::PutVar, true, "kvid ERROR: FBIOPUT_VSCREENINFO failed : Input/output error\n"},
        {Call::PutVar, false, "kvid ERROR: FBIOPUT_VSCREENINFO failed : Invalid argument\n"},
        {Call::GetFix, true, "kvid ERROR: FBIOGET_FSCREENINFO failed : Input/output error\n"},
    };
    for (const Case &c : cases) {
        if (c.fault && Device::kernel_mode()) continue;
        Device dev(Mode{.layout = kvid_test::Layout::Kernel});
        NEED_MODE(dev);
        kvid fb = blank_record();
        ASSERT_EQ(kvid_open_fb(&fb, dev.path().c_str()), 1);
        ASSERT_EQ(kvid_get_fb_var(&fb), 1);
        // The fault is armed only after the open and the first query; any earlier, the GetVar row
        // would fail in its own setup.
        if (c.fault) dev.fail(c.call, EIO);
        // Both depths differ from the device's 8. A faulted row asks for a valid 16, so only the
        // injected error can stop it, while 33 is refused by the driver itself with EINVAL.
        fb.var.bits_per_pixel = c.fault ? 16 : 33;
        int ok = 1;
        Output o = captured([&] {
            ok = c.call == Call::GetVar ? kvid_get_fb_var(&fb)
                 : c.call == Call::GetFix ? kvid_get_fb_fix(&fb)
                                          : kvid_set_fb_var(&fb);
        });
        EXPECT_EQ(ok, 0) << c.message;
        EXPECT_EQ(o.err, c.message);
        EXPECT_EQ(o.out, "(" + dev.path() + ")\n");
        EXPECT_EQ(dev.var().bits_per_pixel, 8u) << c.message;
        close(fb.fd);
    }
}

TEST(GetFbMem, MapsTheDeviceMemoryShared) {
    Device dev(Mode{.layout = kvid_test::Layout::Kernel});
    NEED_MODE(dev);
    kvid fb = blank_record();
    ASSERT_EQ(kvid_open_fb(&fb, dev.path().c_str()), 1);
    // Has to come before the mapping, which takes its length from fix.smem_len.
    ASSERT_EQ(kvid_get_fb_fix(&fb), 1);
    ASSERT_EQ(kvid_get_fb_mem(&fb), 1);
    EXPECT_EQ(static_cast<void *>(fb.mem16), static_cast<void *>(fb.mem));
    EXPECT_EQ(static_cast<void *>(fb.mem32), static_cast<void *>(fb.mem));
    EXPECT_EQ(fb.mem_end, fb.mem + fb.fix.smem_len);
    // Writes the last mapped byte, just below mem_end, and looks for it in the device's own
    // memory. With a private mapping the write would stay in this process's copy.
    fb.mem[fb.fix.smem_len - 1] = 0xa5;
    EXPECT_EQ(dev.memory()[fb.fix.smem_len - 1], 0xa5);
    // The record was brought up step by step and is not released through the library, so the test
    // undoes the mapping and the open itself.
    munmap(fb.mem, fb.fix.smem_len);
    close(fb.fd);
}

TEST(GetFbMem, AFailedMappingLeavesMemAtMapFailedAndTheOtherPointersAlone) {
    struct Case {
        bool fault;        // injected; otherwise a length beyond the device memory
        const char *error;
    } cases[] = {{true, "Cannot allocate memory"}, {false, "Invalid argument"}};
    for (const Case &c : cases) {
        if (c.fault && Device::kernel_mode()) continue;
        Device dev(Mode{.layout = kvid_test::Layout::Kernel});
        NEED_MODE(dev);
        kvid fb = blank_record();
        ASSERT_EQ(kvid_open_fb(&fb, dev.path().c_str()), 1);
        ASSERT_EQ(kvid_get_fb_fix(&fb), 1);
        // Without an injected fault the length grows by 1 MiB, past the end of the device memory,
        // and the mapping is refused with EINVAL.
        if (c.fault)
            dev.fail(Call::Mmap, ENOMEM);
        else
            fb.fix.smem_len += 1 << 20;
        // Gives the three pointers distinct, recognisable addresses. They are only compared and
        // never read through, so their alignment does not matter.
        uint8_t marker[4];
        fb.mem16 = reinterpret_cast<uint16_t *>(marker);
        fb.mem32 = reinterpret_cast<uint32_t *>(marker + 1);
        fb.mem_end = marker + 2;
        int ok = 1;
        Output o = captured([&] { ok = kvid_get_fb_mem(&fb); });
        EXPECT_EQ(ok, 0);
        // A failed mapping is marked by MAP_FAILED, which is not null, so a null test on mem would
        // take it for a valid pointer.
        EXPECT_EQ(static_cast<void *>(fb.mem), MAP_FAILED);
        EXPECT_EQ(static_cast<void *>(fb.mem16), static_cast<void *>(marker));
        EXPECT_EQ(static_cast<void *>(fb.mem32), static_cast<void *>(marker + 1));
        EXPECT_EQ(fb.mem_end, marker + 2);
        EXPECT_EQ(o.err, std::string("kvid ERROR: MEMORY MAP FOR FRAME BUFFER DEVICE FAILED : ") + c.error + "\n");
        EXPECT_EQ(o.out, "(" + dev.path() + ")\n");
        close(fb.fd);
    }
}

}  // namespace
