// Saving the screen memory and the palette at initialisation and writing
// them back: a short colour map, memory shorter than the device claims, no
// memory for the copy, and faults inside the restore.
#include <gtest/gtest.h>

#include <linux/kd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "kvid.h"
#include "record_life.h"

namespace {

using namespace kvid_test;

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
    kvid fb = blank_record();
    CaptureStderr();
    ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), 1), 0);
    EXPECT_EQ(fb.red_was[15], 15 * 999);
    EXPECT_EQ(kvid_release(&fb), 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    std::vector<uint16_t> r2(16), g2(16), b2(16);
    dev.cmap(r2.data(), g2.data(), b2.data(), nullptr, 16);
    EXPECT_TRUE(r2 == r && g2 == g && b2 == b);
}

TEST(InitFaults, ScreenSaveThatFailsUndoesEverything) {
    if (Device::kernel_mode()) GTEST_SKIP() << "the memory is cut on the virtual framebuffer only";
    // Memory shorter than the device claims: the copy meets a SIGBUS.
    Device dev(two_pages(8));
    Snapshot before = prepared(dev);
    int fds = open_fds(), maps = device_maps();
    cut_memory(dev, 4096);
    kvid fb = blank_record();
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
            big_fb = blank_record();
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
        Snapshot before = prepared(dev);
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

}  // namespace
