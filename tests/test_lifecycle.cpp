// Opening and closing a record: refusals, the device's path forms and slots,
// each step of initialisation failing cleanly, and a device held by another
// program.
#include <gtest/gtest.h>

#include <linux/kd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kvid.h"
#include "record_life.h"

namespace {

using namespace kvid_test;

// Depths do not map one to one onto functions, so each slot is compared on its own. Depth 2 has
// its own pixel access but takes its colours from the 1-bit kvid_make_rgb__1bit, 15 shares all
// three functions with 16, and 24 pairs the 32-bit kvid_make_rgb_32bit with its own put and get.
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
        kvid fb = blank_record();
        // The depth is the only field the test sets before kvid_set_functions, which therefore has
        // to choose from var.bits_per_pixel without a device being opened.
        fb.var.bits_per_pixel = c.bpp;
        kvid_set_functions(&fb);
        EXPECT_EQ(fb.make_rgb, c.make_rgb) << c.bpp;
        EXPECT_EQ(fb.put_pixel, c.put_pixel) << c.bpp;
        EXPECT_EQ(fb.get_pixel, c.get_pixel) << c.bpp;
    }
}

// The refusal ends the process instead of returning an error, so a caller cannot recover from it.
// EXPECT_EXIT runs the call in a child process to keep the test program alive, and the pattern ^$
// also demands that nothing is written to stderr.
TEST(SetFunctions, UnsupportedDepthExits55) {
    for (uint32_t bpp : {0u, 3u, 12u, 33u}) {
        kvid fb = blank_record();
        fb.var.bits_per_pixel = bpp;
        EXPECT_EXIT(kvid_set_functions(&fb), testing::ExitedWithCode(55), "^$") << bpp;
    }
}

TEST(InitRefusals, BeforeTouchingAnyDevice) {
    kvid other = blank_record();
    kvid fb = blank_record();

    CaptureStderr();
    EXPECT_EQ(kvid_init_base(nullptr, "/dev/fb1", 1), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: CAN NOT INITIALIZE NULL POINTER\n");

    // 32 is the first number refused, as slots run from 0 to 31. Both path spellings lead to the
    // same slot: /dev/fb/5 and /dev/fb5 each collide with slot 5, and the message repeats the path
    // as the caller spelled it.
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
    // Filling the slot by hand is enough to make device 5 count as open; no device is involved.
    // The slot is global, so it has to be emptied again before the test ends.
    valid_kvid[5] = &other;
    for (const Case &c : cases) {
        CaptureStderr();
        EXPECT_EQ(kvid_init_base(&fb, c.path, 1), 0) << c.path;
        EXPECT_EQ(GetCapturedStderr(), c.message);
        // The same refusals must come through kvid_init_named with the same text and nothing added
        // to it.
        CaptureStderr();
        EXPECT_EQ(kvid_init_named(&fb, c.path, 1), 0) << c.path;
        EXPECT_EQ(GetCapturedStderr(), c.message);
    }
    // The already-open test comes before the initialised one.
    fb.initialized = 1;
    // The record is now both initialised and asking for a taken slot, so either refusal could
    // apply; the message shows which check runs first.
    strcpy(fb.name, "/dev/fb5");
    CaptureStderr();
    EXPECT_EQ(kvid_init_base(&fb, "/dev/fb5", 1), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: FRAME BUFFER /dev/fb5 ALREADY OPEN BY THIS APPLICATION\n");
    // With slot 5 free and a request for device 7, only the initialised check is left to refuse.
    // Its message carries the name stored in the record, /dev/fb/6, and not the path just asked
    // for.
    valid_kvid[5] = nullptr;
    strcpy(fb.name, "/dev/fb/6");
    CaptureStderr();
    EXPECT_EQ(kvid_init_base(&fb, "/dev/fb7", 1), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: kvid_init_base( /dev/fb/6 ) CALLED MORE THAN ONCE!\n");
    // None of the refusals may count as an open record, since kvid_init takes its device number
    // from this counter.
    EXPECT_EQ(num_valid_kvid, 0);

    CaptureStderr();
    EXPECT_EQ(kvid_init_num(&fb, 32, 0), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: 32 OUT OF RANGE!\n");

    // kvid_init past the last slot gives up without a word.
    num_valid_kvid = 32;
    CaptureStderr();
    EXPECT_EQ(kvid_init(&fb, 0), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    // The counter is global and later tests expect to start from 0; left at 32, it would make
    // every later kvid_init give up.
    num_valid_kvid = 0;
}

TEST(ReleaseRefusals, NullAndNotInitialised) {
    CaptureStderr();
    EXPECT_EQ(kvid_release(nullptr), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: RELEASE CALLED ON NULL POINTER\n");
    kvid fb = blank_record();
    CaptureStderr();
    EXPECT_EQ(kvid_release(&fb), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: (kvid_release) FB NOT INITIALIZED\n");
    CaptureStderr();
    // Changing the depth has the same guard as release, and its message names the function that
    // refused.
    EXPECT_EQ(kvid_set_bpp(&fb, 16), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: (kvid_set_bpp) FB NOT INITIALIZED\n");
}

TEST(SetBpp, SameDepthTouchesNothing) {
    kvid fb = blank_record();
    // Set by hand to get past the "not initialised" refusal, so that the comparison of depths is
    // what answers. Asking for 16 when var already says 16 returns 1 and leaves bpp_changed at 0.
    fb.initialized = 1;
    fb.fd = -1;  // any device call would be reported
    fb.var.bits_per_pixel = 16;
    CaptureStderr();
    EXPECT_EQ(kvid_set_bpp(&fb, 16), 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(fb.bpp_changed, 0);
}

TEST(InitDevice, DeviceOtherThanZeroLeavesTheConsoleAlone) {
    if (Device::kernel_mode()) GTEST_SKIP() << "kernel mode has only device 0";
    Device dev(two_pages(8), 1);
    // Starting from a known text mode makes the last check meaningful: a switch to graphics that
    // was never undone would show there.
    dev.set_console_mode(KD_TEXT);
    kvid fb = blank_record();
    ASSERT_NE(kvid_init_named(&fb, "/dev/fb1", 1), 0);
    // The slot index comes from the number in the path, not from the order of opening: this is the
    // first record opened, yet it sits in slot 1.
    EXPECT_EQ(valid_kvid[1], &fb);
    EXPECT_EQ(kvid_release(&fb), 1);
    EXPECT_EQ(dev.calls(Call::TtyOpen), 0);
    EXPECT_EQ(dev.console_mode(), KD_TEXT);
}

// The slot of the requested path is checked before the record's own state. Reopening the same path
// is therefore "already open" even for the record that holds it, and "called more than once"
// appears only when an initialised record asks for a different, free device.
TEST(InitDevice, AlreadyOpenAndTwice) {
    Device dev(two_pages(8));
    NEED_MODE(dev);
    kvid a = blank_record(), b = blank_record();
    ASSERT_NE(kvid_init_named(&a, dev.path().c_str(), 1), 0);
    std::string already = "kvid ERROR: FRAME BUFFER " + dev.path() + " ALREADY OPEN BY THIS APPLICATION\n";
    CaptureStderr();
    EXPECT_EQ(kvid_init_named(&b, dev.path().c_str(), 1), 0);
    EXPECT_EQ(kvid_init_named(&a, dev.path().c_str(), 1), 0);
    EXPECT_EQ(GetCapturedStderr(), already + already);
    CaptureStderr();
    // Device 9 need not exist, because the record is refused before anything is opened.
    EXPECT_EQ(kvid_init_named(&a, "/dev/fb9", 1), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: kvid_init_base( " + dev.path() + " ) CALLED MORE THAN ONCE!\n");
    EXPECT_EQ(num_valid_kvid, 1);
    EXPECT_EQ(kvid_release(&a), 1);
    // The first release cleared the initialised state, so a second one is refused and does not
    // lower the counter again.
    CaptureStderr();
    EXPECT_EQ(kvid_release(&a), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: (kvid_release) FB NOT INITIALIZED\n");
}

TEST(InitNum, TriesBothPathForms) {
    if (Device::kernel_mode()) GTEST_SKIP() << "kernel mode has only /dev/fb0";
    Device dev(two_pages(8), 3, true);
    // The log of opens is shared by all devices, so it is emptied just before the call whose
    // attempts are counted.
    Device::clear_opens();
    kvid fb = blank_record();
    CaptureStderr();
    CaptureStdout();
    EXPECT_NE(kvid_init_num(&fb, 3, 1), 0);
    // The failed first attempt is still reported although the call as a whole succeeds, so output
    // on stderr does not mean that kvid_init_num failed.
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
    // The record released above is used again without being blanked, so release has to leave it
    // fit for another initialisation.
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
    kvid fb = blank_record();
    CaptureStderr();
    CaptureStdout();
    EXPECT_NE(kvid_init_num(&fb, 0, 1), 0);
    // The text is not examined here, but a capture has to be ended before another can start.
    GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_EQ(dev.console_mode(), KD_GRAPHICS);
    EXPECT_EQ(kvid_release(&fb), 1);
    EXPECT_EQ(dev.console_mode(), KD_TEXT);
}

TEST(Init, UsesTheCountOfOpenRecords) {
    if (Device::kernel_mode()) GTEST_SKIP() << "kernel mode has only /dev/fb0";
    Device d0(two_pages(8), 0), d1(two_pages(16), 1);
    kvid a = blank_record(), b = blank_record(), c = blank_record();
    CaptureStderr();
    EXPECT_NE(kvid_init(&a, 1), 0);
    EXPECT_NE(kvid_init(&b, 1), 0);
    GetCapturedStderr();
    EXPECT_STREQ(a.name, "/dev/fb0");
    EXPECT_STREQ(b.name, "/dev/fb1");
    // Releasing the first record drops the count to 1 while slot 1 is still held by b. The next
    // kvid_init therefore tries device 1, not the free device 0, and is refused under both path
    // forms before it gives up.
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

TEST(InitFaults, EachStepFailsCleanly) {
    if (Device::kernel_mode()) GTEST_SKIP() << "fault injection is virtual only";
    // Each row names the call that fails, the errno it gives, and the exact text expected on
    // stderr and stdout. The rows follow initialisation from the console through opening and
    // querying to the memory map, so later rows have more to undo.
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
        Snapshot before = prepared(dev);
        // Counted after the device is set up, so whatever the test's own Device holds is in both
        // counts and only a descriptor or mapping leaked by the library makes a difference.
        int fds = open_fds(), maps = device_maps();
        dev.fail(f.call, f.err);
        kvid fb = blank_record();
        CaptureStderr();
        CaptureStdout();
        EXPECT_EQ(kvid_init_named(&fb, "/dev/fb0", 1), 0) << f.err_text;
        EXPECT_EQ(GetCapturedStderr(), f.err_text);
        EXPECT_EQ(GetCapturedStdout(), f.out_text);
        // The fault has to be lifted before the retry below, which would otherwise fail at the
        // same step.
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

// At 8 bits a save mode of 3 refuses the whole initialisation without a message. The return value
// is the only sign, and the slot, descriptors, mappings and console must all be as they were.
TEST(InitFaults, UnsupportedSaveModeAtEightBitsFailsCleanly) {
    Device dev(two_pages(8));
    NEED_MODE(dev);
    prepare(dev);
    int fds = open_fds(), maps = device_maps();
    kvid fb = blank_record();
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
    NEED_MODE(dev);
    Snapshot before = prepared(dev);
    kvid fb = blank_record();
    CaptureStderr();
    // Here 0 does not mean that nothing happened: the record is initialised, holds its slot and
    // must still be released. A caller has to look at fb.initialized to tell this from the 8-bit
    // case above.
    EXPECT_EQ(kvid_init_named(&fb, dev.path().c_str(), 3), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(fb.initialized, 1);
    EXPECT_EQ(valid_kvid[0], &fb);
    EXPECT_EQ(fb.data_was, nullptr);
    draw(fb);
    // Nothing was saved, so nothing but the mode and the console comes back;
    // the colour map was never initialised and release says so.
    CaptureStderr();
    // The 0 comes from the colour map step alone; the checks that follow show that release still
    // goes on to restore the mode and the console and to free the slot.
    EXPECT_EQ(kvid_release(&fb), 0);
    EXPECT_EQ(GetCapturedStderr(), "\nkvid ERROR: (kvid_release_cmap) FB CMAP NOT INITIALIZED");
    Snapshot after = snapshot(dev);
    expect_same_mode(after.var, before.var, "save mode 3");
    EXPECT_EQ(after.console, KD_TEXT);
    EXPECT_TRUE(after.r == before.r);
    EXPECT_EQ(num_valid_kvid, 0);
}

// Failing to read the palette stops initialisation, as the fault table above shows, but failing to
// write it is only reported, and the record stays usable.
TEST(InitFaults, RefusedPaletteWriteDoesNotFail) {
    if (Device::kernel_mode()) GTEST_SKIP() << "fault injection is virtual only";
    Device dev(two_pages(8));
    dev.fail(Call::PutCmap, EIO);
    kvid fb = blank_record();
    CaptureStderr();
    EXPECT_NE(kvid_init_named(&fb, "/dev/fb0", 1), 0);
    EXPECT_EQ(GetCapturedStderr(), "\nkvid ERROR: FBIOPUTCMAP FAILED: Input/output error\n");
    // Lifted first so that release runs with palette writes working again and can return 1.
    dev.heal();
    EXPECT_EQ(kvid_release(&fb), 1);
}

// The table of open records belongs to one process, so it cannot reveal a holder in another
// program. The test needs a real second process, and the outcome differs from the refusal within
// one program: a warning, with the drawing still done.
TEST(TwoPrograms, TheSecondIsToldTheDeviceIsHeld) {
    Device dev(two_pages(8));
    NEED_MODE(dev);
    const std::string warning = "kvid WARNING: FRAME BUFFER " + dev.path() + " IS IN USE BY ANOTHER PROGRAM\n";
    auto text_tool = [&] { return kvid_test::run({kvid_test::tool("kvid-text"), dev.path(), "H", "0", "0", "1", "1"}); };
    kvid fb = blank_record();
    CaptureStderr();
    ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), 2), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    kvid_test::Run held = text_tool();
    // The tool ends with status 1 both here and when it runs alone below, so the status says
    // nothing about the device being held; only stderr does.
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(held.err, warning);
    // Drawing is not refused: the letter is there.
    size_t lit = 0;
    // The glyph is 8 rows high and drawn at the top, so the first 8 rows of the device, each
    // line_length bytes long, are searched for any byte that is not 0.
    for (size_t i = 0; i < 8 * dev.fix().line_length; ++i) lit += dev.memory()[i] != 0;
    EXPECT_GT(lit, 0u);
    EXPECT_EQ(kvid_release(&fb), 1);
    kvid_test::Run alone = text_tool();
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err, "");
    // Set by hand so that the test ends in text mode whatever the tool's runs left behind.
    dev.set_console_mode(KD_TEXT);
}

}  // namespace
