// The signal trap: installed once, ending the process with the signal's
// number, and putting the device back whatever the signal interrupts (in
// child processes that draw until a signal comes).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "kvid.h"
#include "record_life.h"

namespace {

using namespace kvid_test;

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

TEST(SignalTrap, InstalledOnceForEachTrappedSignal) {
    const int trapped[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN,
                           SIGFPE,  SIGILL, SIGSEGV, SIGBUS, SIGSYS, SIGABRT};
    // The first initialisation installs the traps, also when it fails.
    kvid fb = blank_record();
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

TEST(SignalTrap, EachTrappedSignalReleasesAndExitsWithItsNumber) {
    Device dev(two_pages(32));
    NEED_MODE(dev);
    const int trapped[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN,
                           SIGFPE,  SIGILL, SIGSEGV, SIGBUS, SIGSYS, SIGABRT};
    for (int sig : trapped) {
        std::string what = kvid_sig_num_to_name(static_cast<unsigned>(sig));
        EXPECT_TRUE(expect_trap_restores(dev, sig, Work::Draw, 16, 2000, what).exit_handler_ran) << what;
    }
}

TEST(SignalTrap, RealFaultReleasesToo) {
    Device dev(two_pages(8));
    NEED_MODE(dev);
    Snapshot before = prepared(dev);
    ChildResult r = run_child(dev, 0, Work::Fault, 16, 0);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == SIGSEGV) << describe_status(r.status);
    expect_restored(dev, before, "write to a page without access");
}

// 24 runs, each its own signal, depth change and moment: a test each, so
// that they run side by side.
class InterruptedWork : public testing::TestWithParam<unsigned> {};

TEST_P(InterruptedWork, AllocatorOrStdioDoesNotHang) {
    Device dev(two_pages(16));
    NEED_MODE(dev);
    const unsigned run = GetParam();
    expect_trap_restores(dev, run % 2 ? SIGINT : SIGTERM, Work::Allocate, run % 3 ? 8 : 0, 300 + run * 397 % 3000,
                         "run " + std::to_string(run));
}

INSTANTIATE_TEST_SUITE_P(SignalTrap, InterruptedWork, testing::Range(0u, 24u));

TEST(SignalTrap, ExitHandlerThatNeverEndsStillEndsWithTheSignal) {
    Device dev(two_pages(16));
    NEED_MODE(dev);
    Snapshot before = prepared(dev);
    ChildResult r = run_child(dev, SIGINT, Work::Draw, 0, 1000, hang_forever);
    EXPECT_FALSE(r.hung);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == SIGINT) << describe_status(r.status);
    EXPECT_LT(r.seconds, 6.0);
    expect_restored(dev, before, "hanging exit handler");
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
        fb = blank_record();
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
                Snapshot before = prepared(dev);
                EXPECT_EXIT(
                    {
                        static kvid fb;
                        fb = blank_record();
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

}  // namespace
