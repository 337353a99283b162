// Initialisation, release, depth changes and the signal trap.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include "kvid.h"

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
    const int trapped[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGSYS};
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
    for (int s : {SIGINT, SIGTERM, SIGTSTP, SIGSEGV}) {
        EXPECT_EXIT(
            {
                kvid_set_sig_traps();
                raise(s);
            },
            testing::ExitedWithCode(s), "")
            << s;
    }
}

}  // namespace
