// What release puts back after depth changes, panning and a larger virtual
// area, what it does when a device call fails on the way, and a depth
// without pixel functions ending the process with every open record put back.
#include <gtest/gtest.h>

#include <linux/kd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "kvid.h"
#include "record_life.h"

namespace {

using namespace kvid_test;

// Each pairing of a save mode with a depth trip gets a device of its own. The test takes a
// snapshot, drives one record through a virtual size change, a pan and a depth change with drawing
// in between, releases it and compares a second snapshot with the first. The save mode decides how
// much must match: memory and palette at 0, the first screenful and the palette at 1, and at 2 the
// mode and console but not what was drawn over.
TEST(RoundTrip, ReleasePutsEverythingBack) {
    // Counts the trips that ran. The loop passes over modes the device doesn't take, so without
    // this count a run that checked nothing would look like a pass.
    int ran = 0;
    for (int save_mode : {0, 1, 2}) {
        for (const Trip &t : kTrips) {
            Device dev(two_pages(t.bpp));
            if (!dev.ok() || (Device::kernel_mode() && !dev.takes_depth(t.other))) continue;
            ++ran;
            std::string what = std::to_string(t.bpp) + " -> " + std::to_string(t.other) + " save mode " +
                               std::to_string(save_mode);
            Snapshot before = prepared(dev);
            // Counted once the device is up, so descriptors and mappings the test itself holds are
            // part of the baseline and only what the record leaves behind shows as a difference.
            int fds = open_fds(), maps = device_maps();

            kvid fb = blank_record();
            // Stays open until after release and the text is then dropped, because this test
            // doesn't judge messages. GoogleTest allows one capture per stream at a time, so it
            // has to be closed before the next pass opens another.
            CaptureStderr();
            ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), save_mode), 0) << what;
            EXPECT_EQ(dev.console_mode(), KD_GRAPHICS) << what;
            EXPECT_EQ(valid_kvid[0], &fb);
            EXPECT_EQ(num_valid_kvid, 1);
            EXPECT_EQ(device_maps(), maps + 1) << what;
            draw(fb);
            // 72 rows with an offset of 24 leave 48 rows from the offset to the end of the virtual
            // area. Drawing before and after the pan touches memory through both positions, so
            // release has changes in more than one place to undo.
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
            // Bytes in 64 x 96 pixels at the depth the device started with, not the one it was
            // switched to: 12288 at 16 bits, 768 at 1 bit. Multiplying before dividing by 8 keeps
            // depths under 8 bits from rounding to 0.
            size_t screen = static_cast<size_t>(64) * 96 * t.bpp / 8;
            switch (save_mode) {
                // Mode 1 is held only to the first `screen` bytes, and anything after them is left
                // unchecked. For mode 2 the memory has to differ, which also shows that the
                // drawing really reached the device and that the equality in the other modes means
                // something.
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

// The same record goes through init and release three times without being blanked in between, so
// release must leave it in a state that init accepts. The device is compared once, after the last
// round, so a small loss in any round would carry through to the check.
TEST(RoundTrip, ReinitialiseAfterRelease) {
    Device dev(two_pages(16));
    NEED_MODE(dev);
    Snapshot before = prepared(dev);
    kvid fb = blank_record();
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

// The depth is refused after init, so the record is already open at 32 bits when the driver says
// no. The call must return 0 and leave the record usable enough for a normal release.
TEST(SetBpp, RefusedDepthChangesNothing) {
    if (Device::kernel_mode()) GTEST_SKIP() << "mode rules are virtual only";
    Device dev(two_pages(32));
    Snapshot before = prepared(dev);
    kvid fb = blank_record();
    CaptureStderr();
    ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), 0), 0);
    // Ends the capture around init and drops its text, so that the exact comparison below sees
    // just what kvid_set_bpp writes: one line for the failed device call, then one for the
    // function itself.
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
    // Bit n - 1 stands for depth n, so bit 7 is 8 bits. Depth 4 would be bit 3, which is clear
    // here, and that makes 8 the next depth up.
    if (!Device::kernel_mode()) m.depths = (1u << 7) | (1u << 15) | (1u << 31);  // 8, 16, 32
    Device dev(m);
    NEED_MODE(dev);
    fb_var_screeninfo four = dev.var();
    four.bits_per_pixel = 4;
    // FB_ACTIVATE_TEST asks the driver to check the mode without setting it, so this probe leaves
    // the device as it is before the snapshot is taken.
    four.activate = FB_ACTIVATE_TEST;
    if (Device::kernel_mode() && dev.put_var(&four) != 0) GTEST_SKIP() << "the driver refuses depth 4 outright";
    Snapshot before = prepared(dev);
    kvid fb = blank_record();
    CaptureStderr();
    ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), 0), 0);
    GetCapturedStderr();
    CaptureStderr();
    EXPECT_EQ(kvid_set_bpp(&fb, 4), 0);
    // There is no FBIOPUT_VSCREENINFO line here, unlike in a refusal: the driver accepted the call
    // and merely gave another depth, so the failure is found by the library and not reported by
    // the device.
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: kvid_set_bpp(fb, 4) FAILED\n");
    EXPECT_EQ(dev.var().bits_per_pixel, 16u);
    EXPECT_EQ(fb.var.bits_per_pixel, 16u);
    EXPECT_EQ(fb.put_pixel(&fb, 1, 2, 0xABCD), 1);
    uint16_t drawn;
    // Pixel (1, 2) on rows of 64 two-byte pixels is at (2 * 64 + 1) * 2 = byte 258. Looking in the
    // device's own memory, and not just through get_pixel, shows that the record's mapping and row
    // tables still fit 16 bits.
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
    // The block runs in a child process, and the parent then inspects the devices it left. Status
    // 100 means that an init failed and 101 that kvid_set_bpp came back, so neither can be
    // mistaken for 55. _exit skips the exit handlers on those two paths. The empty pattern accepts
    // whatever the child prints.
    EXPECT_EXIT(
        {
            static kvid fb;
            static kvid fb1;
            fb = blank_record();
            fb1 = blank_record();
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
    // Depth 12 is the one depth this device has, so init can't find it at, or move it to, a depth
    // with pixel functions.
    m.depths = 1u << 11;
    Device dev(m);
    ASSERT_TRUE(dev.ok()) << dev.why();
    Device other(two_pages(8), 1);
    ASSERT_TRUE(other.ok()) << other.why();
    prepare(other);
    // This device isn't prepared like the other one, so its console mode is set by hand to give
    // the check after the child a known starting point.
    dev.set_console_mode(KD_TEXT);
    Snapshot other_before = snapshot(other);
    EXPECT_EXIT(
        {
            static kvid fb;
            static kvid fb1;
            fb = blank_record();
            fb1 = blank_record();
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
    NEED_MODE(dev);
    // Taken once for both save modes: the second pass starts from what the first release put back,
    // and is compared with the same original state.
    Snapshot before = prepared(dev);
    // Twice the rows that fit at the starting depth. With 256-byte rows and memory for 96 of them
    // this gives 192 rows, which take 12288 bytes at 8 bits but would need 49152 of the 24576
    // available at 32 bits.
    int rows = static_cast<int>(dev.fix().smem_len / dev.fix().line_length * 2);
    for (int save_mode : {0, 1}) {
        std::string what = "save mode " + std::to_string(save_mode);
        kvid fb = blank_record();
        CaptureStderr();
        CaptureStdout();
        int up = kvid_init_named(&fb, dev.path().c_str(), save_mode);
        // The chain stops at the first step that fails and leaves 0. Nothing is asserted until
        // both captures are closed, so the library's output can go into the failure messages and
        // an early return can't leave a capture open.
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

// A failed step must not stop the later ones. Each fault is set after init, so release is what
// meets it, and the return value reports it, while the record, its descriptors and its mapping
// must still be gone.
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
        Snapshot before = prepared(dev);
        int fds = open_fds(), maps = device_maps();
        kvid fb = blank_record();
        ASSERT_NE(kvid_init_named(&fb, "/dev/fb0", 0), 0);
        draw(fb);
        dev.fail(c.fault.call, c.fault.err);
        CaptureStderr();
        EXPECT_EQ(kvid_release(&fb), c.result) << c.fault.err_text;
        EXPECT_EQ(GetCapturedStderr(), c.fault.err_text);
        // The fault is lifted before the snapshot, so the checks' own device calls can't run into
        // it.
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
        kvid fb = blank_record();
        CaptureStderr();
        ASSERT_NE(kvid_init_named(&fb, "/dev/fb0", 0), 0);
        // Gives release a depth to put back, 16 to 32, which is the path that makes the calls
        // failed below.
        EXPECT_EQ(kvid_set_bpp(&fb, 16), 1);
        GetCapturedStderr();
        dev.fail(c.call, EIO);
        CaptureStderr();
        CaptureStdout();
        EXPECT_EQ(kvid_release(&fb), 0) << c.message;
        std::string err = GetCapturedStderr();
        GetCapturedStdout();
        // Searched for, not compared whole, since release may print more than this line once a
        // step of the depth change has failed. Memory isn't compared in this loop, only that
        // everything was closed and the console is text again.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        dev.heal();
        EXPECT_EQ(fb.initialized, 0);
        EXPECT_EQ(num_valid_kvid, 0);
        EXPECT_EQ(open_fds(), fds) << c.message;
        EXPECT_EQ(device_maps(), maps) << c.message;
        EXPECT_EQ(dev.console_mode(), KD_TEXT);
    }
}

// A passing EINTR or EAGAIN must be invisible: release returns 1, prints nothing and restores
// everything. Both the depth and the offset are changed first, so that release has a mode to put
// back as well as the console.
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
        Snapshot before = prepared(dev);
        kvid fb = blank_record();
        ASSERT_NE(kvid_init_named(&fb, "/dev/fb0", 0), 0) << what;
        EXPECT_EQ(kvid_set_bpp(&fb, 16), 1) << what;
        EXPECT_EQ(kvid_set_xy_offsets(&fb, 0, 24), 1) << what;
        draw(fb);
        // Unlike the lasting faults in the test above, this one is limited by the last argument to
        // a single failure, so a second try gets through.
        dev.fail(c.call, c.err, 0, 1);
        CaptureStderr();
        EXPECT_EQ(kvid_release(&fb), 1) << what;
        EXPECT_EQ(GetCapturedStderr(), "") << what;
        expect_restored(dev, before, what);
    }
    // In the trap too.
    Device dev(two_pages(32));
    Snapshot before = prepared(dev);
    ChildResult r = run_child(dev, SIGTERM, Work::Draw, 16, 1000, mark_exit,
                              [](Device &d) { d.fail(Call::KdSetMode, EINTR, 0, 1); });
    // WIFEXITED comes first because the exit status has a meaning only for a process that ended by
    // exiting. The child must exit with the signal's number, 15 for SIGTERM, and not be killed by
    // the signal itself.
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == SIGTERM) << describe_status(r.status);
    expect_restored(dev, before, "console switch interrupted once in the trap");
}

}  // namespace
