// What a program found, kept under /run/kvid: after a SIGKILL the next
// program and kvid-reset put it back; bad records are refused. And a forked
// child never puts back its parent's device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/kd.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device_record.h"
#include "device_snapshot.h"
#include "kvid.h"
#include "kvid_test.h"

namespace {

using kvid_test::Device;
using kvid_test::Mode;
using kvid_test::Snapshot;
using kvid_test::snapshot;

kvid blank() {
    kvid fb = kvid_test::blank_record();
    return fb;
}

// 64 x 48, two pages, memory for two pages at 32 bits.
Mode two_pages(uint32_t bpp) {
    // The 96 virtual rows hold two screens of 48, which leaves room for the tests to pan to row
    // 24. The memory is sized for the deepest mode: 64 * 96 * 4 = 24576 bytes, so a change from 8
    // to 16 bits, needing 12288, fits.
    Mode m;
    m.bpp = bpp;
    m.yres_virtual = 96;
    if (Device::kernel_mode())
        m.layout = kvid_test::Layout::Kernel;
    else
        m.smem_len = 64 * 96 * 4;
    return m;
}

// One byte from fd within `seconds`.
bool ready_within(int fd, int seconds = 10) {
    // If the writer dies first, poll wakes on the hang-up and read returns 0, so the result is
    // false at once instead of after the timeout. That holds only when the caller has closed its
    // own copy of the write end.
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    return poll(&p, 1, seconds * 1000) == 1 && read(fd, &c, 1) == 1 && c == 'r';
}

bool same_palette(const Snapshot &a, const Snapshot &b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// Gives the mode as virtual size, panning and depth, for example "64x96+0+24 at 16", for failure
// messages.
std::string mode_text(const fb_var_screeninfo &v) {
    return std::to_string(v.xres_virtual) + "x" + std::to_string(v.yres_virtual) + "+" + std::to_string(v.xoffset) +
           "+" + std::to_string(v.yoffset) + " at " + std::to_string(v.bits_per_pixel);
}

// Takes its own snapshot when called, so call it only after the release or reset under test has
// finished. It compares mode, palette and console but not the framebuffer memory.
void expect_as_found(Device &dev, const Snapshot &before, const std::string &what) {
    Snapshot now = snapshot(dev);
    EXPECT_TRUE(kvid_test::same_mode(now.var, before.var))
        << what << ": " << mode_text(now.var) << ", found " << mode_text(before.var);
    EXPECT_TRUE(same_palette(now, before)) << what;
    EXPECT_EQ(now.console, before.console) << what;
}

// A program that initialises the device, changes depth (to other_bpp, when
// the device takes it), virtual size and panning, and is killed with SIGKILL
// while it draws. False when it did not get that far.
bool killed_program(Device &dev, uint32_t other_bpp) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return false;
    // Empties the output buffers before the fork, so that the child does not inherit a copy of
    // pending text.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        static kvid fb;
        fb = kvid_test::blank_record();
        // Each failing step has its own exit code, which the parent prints as a raw wait status:
        // _exit(101) shows up as 101 * 256 = 25856.
        if (!kvid_init_named(&fb, dev.path().c_str(), 1)) _exit(100);
        if (other_bpp && !kvid_set_bpp(&fb, other_bpp)) _exit(101);
        if (!kvid_set_xy_offsets(&fb, 0, 24)) _exit(102);
        for (int i = 0; i < 16; ++i) kvid_set_cmap_index(&fb, static_cast<unsigned>(i), 0x1111, 0x2222, 0x3333);
        kvid_set_cmap(&fb);
        // The byte goes out only after every change has been made, so the parent cannot kill the
        // child before there is something to put back.
        char ready = 'r';
        if (write(pipefd[1], &ready, 1) != 1) _exit(103);
        // The loop has no exit, so only a signal ends the child. Pixels run along rows of 64: i =
        // 64 is (0, 1), and i = 3072 is back at (0, 0).
        for (unsigned i = 0;; ++i) fb.put_pixel(&fb, static_cast<int>(i % 64), static_cast<int>(i / 64 % 48), i);
    }
    // With this copy open, a child that exits early would never cause an end of file, and the wait
    // below would run its full ten seconds.
    close(pipefd[1]);
    bool ready = ready_within(pipefd[0]);
    close(pipefd[0]);
    // Sent even when the child never reported, so that it is ended and reaped in either case. A
    // child that has already exited keeps its exit status and fails the check below.
    kill(pid, SIGKILL);
    int status = kvid_test::wait_child(pid, 10);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    return ready;
}

bool recorded(const Device &dev) { return access(dev.found_record().c_str(), F_OK) == 0; }

// Whether this machine keeps records at all (root, /run): one program's life.
bool records_kept(Device &dev) {
    // The record exists only while a program has the device open, so it is looked for between init
    // and release. A failed init counts as no record kept, and what init prints is discarded.
    kvid fb = blank();
    testing::internal::CaptureStderr();
    bool up = kvid_init_named(&fb, dev.path().c_str(), 2) != 0;
    bool kept = up && recorded(dev);
    if (up) kvid_release(&fb);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(recorded(dev)) << "a clean release removes the record";
    return kept;
}

TEST(FoundState, AfterSigkillTheNextProgramAndKvidResetPutBackWhatTheFirstFound) {
    Device dev(two_pages(8));
    NEED_MODE(dev);
    // Zero means the device refuses 16 bits; killed_program then leaves the depth alone and
    // changes only panning and palette.
    const uint32_t other = dev.takes_depth(16) ? 16 : 0;
    if (!records_kept(dev)) GTEST_SKIP() << "no /run/kvid for this user: nothing is recorded";
    // Taken after records_kept, which itself opens and releases the device, so this is the state
    // that every later comparison refers to.
    const Snapshot before = kvid_test::prepared(dev);

    // Killed, then killed again after taking the first one's record: the
    // second finds the first one's state, not the one left behind.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(killed_program(dev, other)) << round;
        Snapshot left = snapshot(dev);
        EXPECT_EQ(left.console, KD_GRAPHICS) << round;
        // One difference, in mode or in palette, is enough to show that the killed program left
        // the device changed.
        EXPECT_FALSE(kvid_test::same_mode(left.var, before.var) && same_palette(left, before)) << round;
        EXPECT_TRUE(recorded(dev)) << round;
    }
    // A clean program after them leaves the device as the first found it.
    kvid fb = blank();
    testing::internal::CaptureStderr();
    ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), 1), 0);
    // These fields hold what init took as the found state. Matching the first snapshot, not the 24
    // rows of panning just left behind, shows that the old record was applied before the device
    // was read.
    EXPECT_EQ(fb.bits_per_pixel_was, before.var.bits_per_pixel);
    EXPECT_EQ(fb.yoffset_was, before.var.yoffset);
    EXPECT_EQ(kvid_release(&fb), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expect_as_found(dev, before, "a program after two killed ones");
    EXPECT_FALSE(recorded(dev));

    // kvid-reset after a killed program.
    ASSERT_TRUE(killed_program(dev, other));
    kvid_test::Run reset = kvid_test::run({kvid_test::tool("kvid-reset"), "-d", dev.path()});
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(reset.err, "");
    expect_as_found(dev, before, "kvid-reset");
    EXPECT_FALSE(recorded(dev));
}

// A record that is not the library's own, whole and sane is not taken (nor
// followed): the next program finds what is on the device.
TEST(FoundState, BadRecordsAreRefused) {
    if (Device::kernel_mode()) GTEST_SKIP() << "records are planted in the virtual framebuffer's /run/kvid";
    Device dev(two_pages(8));
    ASSERT_TRUE(dev.ok()) << dev.why();
    ASSERT_TRUE(records_kept(dev));
    const std::string record = dev.found_record();
    kvid_test::prepare(dev);
    ASSERT_TRUE(killed_program(dev, 16));
    std::vector<char> good;
    {
        std::ifstream in(record, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The cases below change bytes 8 and 40 and drop the last one, so the record must be longer
    // than that.
    ASSERT_GT(good.size(), 64u);
    const std::string victim = Device::directory() + "/victim";
    auto write_file = [](const std::string &path, const std::vector<char> &bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    struct Case {
        const char *what;
        // The bytes come by value, so each case damages its own copy and the good record stays
        // intact for the next one.
        void (*plant)(const std::string &record, const std::string &victim, std::vector<char> bytes,
                      void (*write_file)(const std::string &, const std::vector<char> &));
    } cases[] = {
        {"a link to a good record",
         [](const std::string &r, const std::string &v, std::vector<char> b, auto w) {
             w(v, b);
             symlink(v.c_str(), r.c_str());
         }},
        {"a second name of a good record (a hard link)",
         [](const std::string &r, const std::string &v, std::vector<char> b, auto w) {
             w(r, b);
             link(r.c_str(), v.c_str());
         }},
        {"one byte short", [](const std::string &r, const std::string &, std::vector<char> b,
                              auto w) { b.pop_back(), w(r, b); }},
        {"a byte changed", [](const std::string &r, const std::string &, std::vector<char> b,
                              auto w) { b[40] ^= 1, w(r, b); }},
        {"another version", [](const std::string &r, const std::string &, std::vector<char> b,
                               auto w) { b[8] ^= 2, w(r, b); }},
        {"a FIFO", [](const std::string &r, const std::string &, std::vector<char>,
                      auto) { mkfifo(r.c_str(), 0600); }},
        {"in a directory open to others", [](const std::string &r, const std::string &, std::vector<char> b,
                                             auto w) { w(r, b), chmod(r.substr(0, r.rfind('/')).c_str(), 0755); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both names must be free: symlink, link and mkfifo fail on an existing path, and writing
        // through a leftover link would change the other file.
        unlink(record.c_str());
        unlink(victim.c_str());
        c.plant(record, victim, good, write_file);
        // Taken after planting, while the device is still as the killed program left it. A refused
        // record means that init finds exactly this state and release returns to it.
        const Snapshot left = snapshot(dev);
        struct stat victim_before {};
        stat(victim.c_str(), &victim_before);
        kvid fb = blank();
        testing::internal::CaptureStderr();
        ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), 1), 0);
        // Found as it is: nothing put back.
        EXPECT_EQ(fb.bits_per_pixel_was, left.var.bits_per_pixel);
        EXPECT_EQ(fb.yoffset_was, left.var.yoffset);
        EXPECT_EQ(kvid_release(&fb), 1);
        testing::internal::GetCapturedStderr();
        expect_as_found(dev, left, c.what);
        struct stat victim_after {};
        // Only the two link cases create the victim. Its unchanged size and time show that nothing
        // was written through the link.
        if (stat(victim.c_str(), &victim_after) == 0) {
            EXPECT_EQ(victim_after.st_mtime, victim_before.st_mtime);
            EXPECT_EQ(victim_after.st_size, static_cast<off_t>(good.size()));
        }
        // Undoes the last case, which opens the directory to others; for the other cases the mode
        // is simply set again.
        chmod(record.substr(0, record.rfind('/')).c_str(), 0700);
        // Put the device back for the next case as the killed program found it.
        unlink(record.c_str());
        write_file(record, good);
        // The stream creates the file with permissions that depend on the umask, so the owner-only
        // mode is set explicitly.
        chmod(record.c_str(), 0600);
        EXPECT_EQ(kvid_test::run({kvid_test::tool("kvid-reset"), "-d", dev.path()}).status, 0);
        ASSERT_TRUE(killed_program(dev, 16));
        // The new killed program wrote a record of its own, so the bytes for the next case are
        // read again from it.
        std::ifstream in(record, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    unlink(victim.c_str());
}

// ---------------------------------------------------------------------------
// A forked child of a program that has the device open.

enum class Ending { Exit, Release, Signal, Abort, Kill };

struct ChildCase {
    Ending ending;
    const char *what;
};
const ChildCase kChildCases[] = {
    {Ending::Exit, "exit()"},
    {Ending::Release, "kvid_release, then exit()"},
    {Ending::Signal, "SIGTERM (the trap)"},
    {Ending::Abort, "abort() (the trap)"},
    {Ending::Kill, "SIGKILL"},
};

// Forks a child of this process (which has fb open) that ends as c says;
// its status.
int child_of(kvid &fb, Ending ending) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Only the child's descriptors are redirected. Whatever its trap prints stays out of the
        // parent's captured stderr, which the test expects to be empty.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        fb.put_pixel(&fb, 3, 3, fb.white);  // the child draws too
        switch (ending) {
            case Ending::Exit: exit(0);
            // Exit code 0 means that the release succeeded and cleared the child's own copies of
            // the descriptor and the table slot. The parent's copies live in separate memory and
            // are checked by the test.
            case Ending::Release: exit(kvid_release(&fb) == 1 && fb.fd == -1 && !valid_kvid[fb.num] ? 0 : 1);
            case Ending::Signal: raise(SIGTERM); break;
            case Ending::Abort: abort();
            case Ending::Kill: raise(SIGKILL); break;
        }
        // Reached only if a raised signal did not end the process; 99 matches none of the expected
        // statuses.
        _exit(99);
    }
    return kvid_test::wait_child(pid, 10);
}

// Values are raw wait statuses. A trapped signal ends in a normal exit with the signal's number,
// held in the high byte: SIGTERM gives 15 * 256 = 3840. SIGKILL cannot be trapped, so its status
// is the plain 9.
int expected_status(Ending e) {
    switch (e) {
        case Ending::Signal: return SIGTERM << 8;
        case Ending::Abort: return SIGABRT << 8;
        case Ending::Kill: return SIGKILL;
        default: return 0;
    }
}

TEST(ForkedChild, LeavesTheParentsDeviceAlone) {
    Device dev(two_pages(8));
    NEED_MODE(dev);
    const uint32_t other = dev.takes_depth(16) ? 16 : 0;
    const Snapshot found = kvid_test::prepared(dev);
    kvid fb = blank();
    testing::internal::CaptureStderr();
    ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), 0), 0);
    if (other) {
        ASSERT_EQ(kvid_set_bpp(&fb, other), 1);
    }
    ASSERT_EQ(kvid_set_xy_offsets(&fb, 0, 24), 1);
    // Noted rather than required, so the test also runs where no records are kept; each child must
    // leave this answer unchanged.
    const bool kept = recorded(dev);
    for (const ChildCase &c : kChildCases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each child, because the parent keeps one device open through all the
        // cases.
        const Snapshot drawing = snapshot(dev);
        EXPECT_EQ(child_of(fb, c.ending), expected_status(c.ending));
        const Snapshot after = snapshot(dev);
        EXPECT_TRUE(kvid_test::same_mode(after.var, drawing.var)) << mode_text(after.var);
        EXPECT_TRUE(same_palette(after, drawing));
        EXPECT_EQ(after.console, KD_GRAPHICS);
        EXPECT_EQ(recorded(dev), kept);
        // The parent still draws where it did.
        ASSERT_EQ(fb.initialized, 1);
        // The parent's slot must still point to its own record, and a pixel written and read back
        // shows that its mapping still works.
        EXPECT_EQ(valid_kvid[fb.num], &fb);
        const uint32_t v = fb.make_rgb(&fb, 200, 100, 50);
        EXPECT_EQ(fb.put_pixel(&fb, 10, 11, v), 1);
        EXPECT_EQ(fb.get_pixel(&fb, 10, 11), v);
    }
    EXPECT_EQ(kvid_release(&fb), 1);
    // The capture covers the parent from init to release, so a complaint at any point in between
    // fails here.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expect_as_found(dev, found, "the parent's release");
    // Memory is compared separately because expect_as_found leaves it out; both the parent's and
    // the children's pixels must be gone.
    EXPECT_TRUE(snapshot(dev).mem == found.mem);
}

}  // namespace
