// The virtual consoles /dev/tty0 ... /dev/tty63 as the kernel's vt layer
// answers them (drivers/tty/vt/vt_ioctl.c): state, open query, keyboard and
// console modes, switches with VT_AUTO and VT_PROCESS (release and acquire
// signals, VT_RELDISP), waits, and the console-to-framebuffer map. In kernel
// mode the same expectations hold for the guest's own consoles; there a
// switch happens a moment after VT_ACTIVATE, so the tests wait for it.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "kvid_test.h"

using kvid_test::Device;
using kvid_test::Fd;

namespace {

int active(int fd) {
    vt_stat st = {};
    return ioctl(fd, VT_GETSTATE, &st) == 0 ? st.v_active : -1;
}

unsigned short open_mask(int fd) {
    vt_stat st = {};
    ioctl(fd, VT_GETSTATE, &st);
    return st.v_state;
}

int openqry(int fd) {
    int n = -2;
    return ioctl(fd, VT_OPENQRY, &n) == 0 ? n : -2;
}

int error_of(int rc) { return rc == 0 ? 0 : errno; }

// Waits up to a second for cond (the kernel switches consoles from a work queue).
template <typename F>
bool soon(F cond) {
    for (int i = 0; i < 100 && !cond(); ++i) usleep(10 * 1000);
    return cond();
}

// VT_ACTIVATE and VT_WAITACTIVE.
void switch_to(int fd, int n) {
    ASSERT_EQ(ioctl(fd, VT_ACTIVATE, n), 0) << strerror(errno);
    ASSERT_EQ(ioctl(fd, VT_WAITACTIVE, n), 0) << strerror(errno);
}

TEST(VfbConsole, StateAndOpenQueryFollowTheOpenConsoles) {
    Device dev;
    Fd tty0("/dev/tty0");
    ASSERT_GE(tty0.fd, 0) << strerror(errno);
    // /dev/tty0 counts as the foreground console (1) it was opened on.
    EXPECT_EQ(active(tty0.fd), 1);
    EXPECT_EQ(open_mask(tty0.fd), 1u | 2u);
    EXPECT_EQ(openqry(tty0.fd), 2);
    {
        Fd tty2("/dev/tty2"), tty3("/dev/tty3");
        ASSERT_GE(tty2.fd, 0);
        EXPECT_EQ(open_mask(tty0.fd), 1u | 2u | 4u | 8u);
        EXPECT_EQ(openqry(tty0.fd), 4);
        // A copy of a descriptor is the same open file: closing one keeps it open.
        int copy = dup(tty2.fd);
        ASSERT_GE(copy, 0);
        close(tty2.fd);
        tty2.fd = -1;
        EXPECT_EQ(open_mask(tty0.fd), 1u | 2u | 4u | 8u);
        EXPECT_EQ(active(copy), 1) << "the copy answers console calls";
        close(copy);
        EXPECT_EQ(open_mask(tty0.fd), 1u | 2u | 8u);
    }
    EXPECT_EQ(openqry(tty0.fd), 2);
    // Paths beyond the kernel's 63 consoles, and other spellings, are not consoles.
    for (const char *path : {"/dev/tty64", "/dev/tty01", "/dev/ttyX"}) {
        Fd bad(path);
        EXPECT_LT(bad.fd, 0) << path;
    }
    EXPECT_EQ(access("/dev/tty63", R_OK | W_OK), 0);
    EXPECT_EQ(access("/dev/fb0", R_OK | W_OK), 0);
}

TEST(VfbConsole, NumberedConsolesAreTerminals) {
    Device dev;
    Fd tty("/dev/tty1");
    ASSERT_GE(tty.fd, 0);
    termios t;
    ASSERT_EQ(tcgetattr(tty.fd, &t), 0) << strerror(errno);
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    EXPECT_EQ(tcsetattr(tty.fd, TCSANOW, &t), 0);
    // Nobody types: a read waits (here: finds nothing without blocking).
    fcntl(tty.fd, F_SETFL, O_NONBLOCK);
    char c;
    EXPECT_EQ(read(tty.fd, &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(VfbConsole, KeyboardAndConsoleModesArePerConsole) {
    Device dev;
    Fd tty1("/dev/tty1"), tty2("/dev/tty2");
    int mode = -1;
    ASSERT_EQ(ioctl(tty1.fd, KDGKBMODE, &mode), 0);
    EXPECT_EQ(mode, K_UNICODE);  // the kernel's default, with UTF-8 consoles
    for (int m : {K_RAW, K_XLATE, K_MEDIUMRAW, K_OFF, K_UNICODE}) {
        EXPECT_EQ(ioctl(tty1.fd, KDSKBMODE, m), 0) << m;
        ASSERT_EQ(ioctl(tty1.fd, KDGKBMODE, &mode), 0);
        EXPECT_EQ(mode, m);
    }
    EXPECT_EQ(error_of(ioctl(tty1.fd, KDSKBMODE, 5)), EINVAL);
    EXPECT_EQ(ioctl(tty2.fd, KDSKBMODE, K_RAW), 0);
    ASSERT_EQ(ioctl(tty1.fd, KDGKBMODE, &mode), 0);
    EXPECT_EQ(mode, K_UNICODE);
    EXPECT_EQ(ioctl(tty2.fd, KDSETMODE, KD_GRAPHICS), 0);
    EXPECT_EQ(dev.console_mode(), KD_TEXT) << "console 2 is not in the foreground";
    ASSERT_EQ(ioctl(tty1.fd, KDGETMODE, &mode), 0);
    EXPECT_EQ(mode, KD_TEXT);
    EXPECT_EQ(ioctl(tty2.fd, KDSETMODE, KD_TEXT), 0);
}

TEST(VfbConsole, ActivateAndWaitUnderVtAuto) {
    Device dev;
    Fd tty("/dev/tty1");
    EXPECT_EQ(error_of(ioctl(tty.fd, VT_ACTIVATE, 0)), ENXIO);
    EXPECT_EQ(error_of(ioctl(tty.fd, VT_ACTIVATE, 64)), ENXIO);
    EXPECT_EQ(error_of(ioctl(tty.fd, VT_WAITACTIVE, 0)), ENXIO);
    switch_to(tty.fd, 3);
    EXPECT_EQ(active(tty.fd), 3);
    // /dev/tty0 is the console in the foreground when it is opened.
    {
        Fd tty0("/dev/tty0");
        EXPECT_EQ(ioctl(tty0.fd, KDSETMODE, KD_GRAPHICS), 0);
        EXPECT_EQ(dev.console_mode(), KD_GRAPHICS);
        // A console in graphics mode under VT_AUTO is not switched away from.
        EXPECT_EQ(ioctl(tty.fd, VT_ACTIVATE, 1), 0);
        usleep(100 * 1000);
        EXPECT_EQ(active(tty.fd), 3);
        EXPECT_EQ(ioctl(tty0.fd, KDSETMODE, KD_TEXT), 0);
    }
    switch_to(tty.fd, 1);
    // A wait for another console ends when another process switches to it.
    // The child waits (and ends with 2 if the wait fails): a child that
    // dies fails the test at once, and a wait that never ends is limited.
    pid_t child = fork();
    if (child == 0) {
        alarm(10);
        _exit(ioctl(tty.fd, VT_WAITACTIVE, 5) == 0 ? 0 : 2);
    }
    ASSERT_GT(child, 0);
    usleep(100 * 1000);
    {
        Fd tty5("/dev/tty5");
        EXPECT_GE(tty5.fd, 0);
        EXPECT_EQ(ioctl(tty5.fd, VT_ACTIVATE, 5), 0);
    }
    int status = kvid_test::wait_child(child, 20);
    EXPECT_EQ(status, 0) << "VT_WAITACTIVE in the child";
    EXPECT_EQ(active(tty.fd), 5);
    switch_to(tty.fd, 1);
}

volatile sig_atomic_t g_released, g_acquired;
void on_release(int) { ++g_released; }
void on_acquire(int) { ++g_acquired; }

TEST(VfbConsole, VtProcessModeAsksForReleaseAndTellsOfAcquire) {
    Device dev;
    Fd tty1("/dev/tty1");
    struct sigaction sa = {}, old1, old2;
    sa.sa_handler = on_release;
    sigaction(SIGUSR1, &sa, &old1);
    sa.sa_handler = on_acquire;
    sigaction(SIGUSR2, &sa, &old2);
    g_released = g_acquired = 0;

    vt_mode m = {};
    m.mode = 7;
    EXPECT_EQ(error_of(ioctl(tty1.fd, VT_SETMODE, &m)), EINVAL);
    m.mode = VT_PROCESS;
    m.relsig = SIGUSR1;
    m.acqsig = SIGUSR2;
    m.frsig = SIGHUP;
    ASSERT_EQ(ioctl(tty1.fd, VT_SETMODE, &m), 0);
    vt_mode got = {};
    ASSERT_EQ(ioctl(tty1.fd, VT_GETMODE, &got), 0);
    EXPECT_EQ(got.mode, VT_PROCESS);
    EXPECT_EQ(got.relsig, SIGUSR1);
    EXPECT_EQ(got.acqsig, SIGUSR2);
    EXPECT_EQ(got.frsig, 0) << "the kernel ignores frsig and reports 0";
    // No switch is pending: only an acknowledged acquire is taken.
    EXPECT_EQ(error_of(ioctl(tty1.fd, VT_RELDISP, 1)), EINVAL);
    EXPECT_EQ(ioctl(tty1.fd, VT_RELDISP, VT_ACKACQ), 0);

    // A switch away asks the process; a refusal keeps the console.
    EXPECT_EQ(ioctl(tty1.fd, VT_ACTIVATE, 2), 0);
    EXPECT_TRUE(soon([] { return g_released == 1; }));
    EXPECT_EQ(active(tty1.fd), 1);
    EXPECT_EQ(ioctl(tty1.fd, VT_RELDISP, 0), 0);
    EXPECT_EQ(active(tty1.fd), 1);
    // Asked again and released: the switch completes.
    EXPECT_EQ(ioctl(tty1.fd, VT_ACTIVATE, 2), 0);
    EXPECT_TRUE(soon([] { return g_released == 2; }));
    EXPECT_EQ(ioctl(tty1.fd, VT_RELDISP, 1), 0);
    EXPECT_EQ(active(tty1.fd), 2);
    // Back to console 1: its process is told it has it again.
    EXPECT_EQ(ioctl(tty1.fd, VT_ACTIVATE, 1), 0);
    EXPECT_TRUE(soon([] { return g_acquired == 1; }));
    EXPECT_EQ(active(tty1.fd), 1);
    EXPECT_EQ(ioctl(tty1.fd, VT_RELDISP, VT_ACKACQ), 0);

    // A VT_PROCESS console whose process has gone is put back to text and
    // VT_AUTO at the next switch, which then goes ahead.
    pid_t child = fork();
    if (child == 0) {
        int fd = open("/dev/tty4", O_RDWR);
        vt_mode pm = {};
        pm.mode = VT_PROCESS;
        pm.relsig = SIGUSR1;
        _exit(fd >= 0 && ioctl(fd, VT_SETMODE, &pm) == 0 && ioctl(fd, KDSETMODE, KD_GRAPHICS) == 0 ? 0 : 1);
    }
    int status = kvid_test::wait_child(child);
    ASSERT_EQ(status, 0);
    m.mode = VT_AUTO;
    EXPECT_EQ(ioctl(tty1.fd, VT_SETMODE, &m), 0);
    switch_to(tty1.fd, 4);
    switch_to(tty1.fd, 1);
    Fd tty4("/dev/tty4");
    int mode = -1;
    ASSERT_EQ(ioctl(tty4.fd, KDGETMODE, &mode), 0);
    EXPECT_EQ(mode, KD_TEXT);
    ASSERT_EQ(ioctl(tty4.fd, VT_GETMODE, &got), 0);
    EXPECT_EQ(got.mode, VT_AUTO);

    sigaction(SIGUSR1, &old1, nullptr);
    sigaction(SIGUSR2, &old2, nullptr);
}

TEST(VfbConsole, EveryConsoleIsOnFramebufferZero) {
    Device dev;
    Fd fb(dev.path());
    fb_con2fbmap map = {};
    for (uint32_t console : {1u, 63u}) {
        map.console = console;
        map.framebuffer = 9;
        ASSERT_EQ(ioctl(fb.fd, FBIOGET_CON2FBMAP, &map), 0) << console;
        // The kernel run's guest detaches the framebuffer console, whose map
        // then answers -1 for every console.
        EXPECT_EQ(map.framebuffer, Device::kernel_mode() ? ~0u : 0u);
    }
    for (uint32_t console : {0u, 64u}) {
        map.console = console;
        EXPECT_EQ(error_of(ioctl(fb.fd, FBIOGET_CON2FBMAP, &map)), EINVAL) << console;
    }
}

}  // namespace
