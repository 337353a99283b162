// Console graphics mode through the /dev/tty0 of the device directory (in
// kernel mode the guest's own console).
#include <gtest/gtest.h>

#include <linux/kd.h>

#include <cerrno>
#include <string>

#include "kvid.h"
#include "kvid_test.h"
#include "process_state.h"

namespace {

using kvid_test::Call;
using kvid_test::Device;
using kvid_test::open_fds;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class Console : public testing::Test {
 protected:
    void SetUp() override {
        fds_ = open_fds();
        // A kernel device that keeps a mode of its own (a DRM framebuffer) gives no Device.
        NEED_MODE(dev_);
        dev_.set_console_mode(KD_TEXT);
        tty_mode_was = 0;
        fds_ = open_fds();
    }
    void TearDown() override {
        // /dev/tty0 is never left open, whatever the call did.
        EXPECT_EQ(open_fds(), fds_);
        if (!Device::kernel_mode()) dev_.heal();
        dev_.set_console_mode(KD_TEXT);
    }
    Device dev_;
    int fds_ = 0;
};

TEST_F(Console, GraphicsThenBack) {
    CaptureStderr();
    EXPECT_EQ(kvid_tty_graphics(), 1);
    EXPECT_EQ(dev_.console_mode(), KD_GRAPHICS);
    EXPECT_EQ(tty_mode_was, KD_TEXT);
    EXPECT_EQ(kvid_tty_text(), 1);
    EXPECT_EQ(dev_.console_mode(), KD_TEXT);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(Console, AlreadyInGraphicsSetsNothingAndStaysThere) {
    dev_.set_console_mode(KD_GRAPHICS);
    int sets = Device::kernel_mode() ? 0 : dev_.calls(Call::KdSetMode);
    EXPECT_EQ(kvid_tty_graphics(), 1);
    EXPECT_EQ(tty_mode_was, KD_GRAPHICS);
    if (!Device::kernel_mode()) {
        EXPECT_EQ(dev_.calls(Call::KdSetMode), sets);
    }
    // The mode to put back is the one found: graphics.
    EXPECT_EQ(kvid_tty_text(), 1);
    EXPECT_EQ(dev_.console_mode(), KD_GRAPHICS);
}

TEST_F(Console, TextWithoutGraphicsSetsText) {
    dev_.set_console_mode(KD_GRAPHICS);
    EXPECT_EQ(kvid_tty_text(), 1);
    EXPECT_EQ(dev_.console_mode(), KD_TEXT);
}

TEST_F(Console, FailuresReportAndLeaveTheModeAlone) {
    if (Device::kernel_mode()) GTEST_SKIP() << "fault injection is virtual only";
    struct Case {
        Call call;
        int err;
        int (*op)();
        const char *message;
    } cases[] = {
        {Call::TtyOpen, EACCES, kvid_tty_graphics, "\nkvid ERROR: /dev/tty0 open failed: Permission denied\n"},
        {Call::TtyOpen, ENOENT, kvid_tty_text, "\nkvid ERROR: /dev/tty0 open failed: No such file or directory\n"},
        {Call::KdGetMode, EIO, kvid_tty_graphics, "\nkvid ERROR: /dev/tty0 get mode failed: Input/output error\n"},
        {Call::KdSetMode, EPERM, kvid_tty_graphics,
         "\nkvid ERROR: /dev/tty0 set graphics failed: Operation not permitted\n"},
        {Call::KdSetMode, EINVAL, kvid_tty_text, "\nkvid ERROR: /dev/tty0 reset mode failed: Invalid argument\n"},
    };
    for (const Case &c : cases) {
        dev_.heal();
        dev_.set_console_mode(KD_TEXT);
        tty_mode_was = KD_GRAPHICS;  // what a text switch would set
        dev_.fail(c.call, c.err);
        CaptureStderr();
        EXPECT_EQ(c.op(), 0) << c.message;
        EXPECT_EQ(GetCapturedStderr(), c.message);
        dev_.heal();
        EXPECT_EQ(dev_.console_mode(), KD_TEXT) << c.message;
        EXPECT_EQ(open_fds(), fds_) << c.message;
    }
}

}  // namespace
