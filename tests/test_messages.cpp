// The library's message helpers: inside the signal trap perror_msg writes
// the C library's own error texts without calling strerror, byte for byte
// what perror writes in the C locale.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <string>

#include "../src/support/messages.h"
#include "kvid.h"

namespace {

std::string perror_text(bool trapped, int err) {
    testing::internal::CaptureStderr();
    kvid_internal::in_signal_trap = trapped;
    errno = err;
    kvid_internal::perror_msg("kvid ERROR: x");
    kvid_internal::in_signal_trap = 0;
    return testing::internal::GetCapturedStderr();
}

TEST(Messages, TrapWritesThePerrorTextsOfTheCLocale) {
    ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
    kvid_set_sig_traps();  // takes the texts, as the first initialisation does
    for (int err : {EINVAL, ENOTTY, EIO, EBADF, ENODEV, EPERM, EACCES, EBUSY, ENOMEM, EINTR, EAGAIN, EFAULT, ENXIO}) {
        const std::string outside = perror_text(false, err);
        EXPECT_EQ(perror_text(true, err), outside) << err;
        EXPECT_EQ(outside.rfind("kvid ERROR: x: ", 0), 0u) << outside;
    }
    EXPECT_EQ(perror_text(true, EINVAL), "kvid ERROR: x: Invalid argument\n");
    // Numbers the C library has no text for, and numbers past any table.
    EXPECT_EQ(perror_text(true, -1), "kvid ERROR: x: Unknown error\n");
    EXPECT_EQ(perror_text(true, 100000), "kvid ERROR: x: Unknown error\n");
}

TEST(Messages, NotInitialisedRefusalsPutTheLineEndWhereTheirCodeDoes) {
    using kvid_internal::LineEnd;
    using kvid_internal::not_initialized;
    struct Case {
        const char *operation;
        LineEnd end;
        const char *text;
    };
    const Case cases[] = {
        {"kvid_clear_screen", LineEnd::after, "kvid ERROR: (kvid_clear_screen) FB NOT INITIALIZED\n"},
        {"bmp_to_kvid", LineEnd::before, "\nkvid ERROR: (bmp_to_kvid) FB NOT INITIALIZED"},
        {nullptr, LineEnd::before, "\nkvid ERROR: FB NOT INITIALIZED"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(not_initialized(c.operation, c.end), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
    }
}

}  // namespace
