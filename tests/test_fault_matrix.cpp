// Every device call the virtual framebuffer can fail, at each of its uses in
// each phase of a record's life (initialisation, depth change, virtual size,
// pan, release), with a few errnos, once or for good. Afterwards nothing
// leaks, a failed initialisation leaves device and console as found, and a
// life that reported no failure left mode, palette, screen and console as
// they were: no success over damage.
#include <gtest/gtest.h>

#include <linux/kd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "device_record.h"
#include "device_snapshot.h"
#include "kvid.h"
#include "kvid_test.h"
#include "process_state.h"

namespace {

using namespace kvid_test;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

enum Phase { Init, Depth, Virtual, Pan, Release, kPhases };
const char *const kPhaseNames[kPhases] = {"init", "depth change", "virtual size", "pan", "release"};

struct Injectable {
    Call call;
    const char *name;
};
constexpr Injectable kCalls[] = {
    {Call::Open, "open"},         {Call::GetVar, "FBIOGET_VSCREENINFO"}, {Call::PutVar, "FBIOPUT_VSCREENINFO"},
    {Call::GetFix, "FBIOGET_FSCREENINFO"}, {Call::GetCmap, "FBIOGETCMAP"}, {Call::PutCmap, "FBIOPUTCMAP"},
    {Call::Pan, "FBIOPAN_DISPLAY"}, {Call::Mmap, "mmap"},    {Call::TtyOpen, "open /dev/tty0"},
    {Call::KdGetMode, "KDGETMODE"}, {Call::KdSetMode, "KDSETMODE"},
};
constexpr int kCallKinds = sizeof kCalls / sizeof kCalls[0];
constexpr int kErrnos[] = {EIO, EINTR, EAGAIN, EINVAL};

// A life: initialised at bpp with a save mode, changed to `other`, the
// virtual area grown to four pages, panned to the second, released.
struct Trip {
    uint32_t bpp, other;
    int save_mode;
};
constexpr Trip kTrips[] = {{8, 32, 0}, {32, 8, 1}};

Mode trip_mode(const Trip &t) {
    Mode m;
    m.bpp = t.bpp;
    m.yres_virtual = 96;
    m.smem_len = 64 * 192 * 4;
    return m;
}

// The call fails with err from its nth use (1 first) counted from the start
// of the phase on, once or for good.
struct Fault {
    Phase phase;
    int kind;
    int nth;
    int err;
    bool once;
};

struct Life {
    int result[kPhases];
    bool ran[kPhases] = {};
    bool up = false;
    std::string said;  // standard error and standard output
};

void draw(kvid &fb, uint32_t seed) {
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; x += 3) fb.put_pixel(&fb, x, y, seed + static_cast<uint32_t>(x * y));
}

// One life on dev, with the fault (if any) set as its phase begins. When
// uses is given it receives the calls of each kind each phase made.
Life live(Device &dev, const Trip &t, const Fault *fault, int (*uses)[kCallKinds] = nullptr) {
    Life life;
    kvid fb = kvid_test::blank_record();
    CaptureStderr();
    CaptureStdout();
    auto phase = [&](Phase p, auto op) {
        if (fault && fault->phase == p) dev.fail(kCalls[fault->kind].call, fault->err, fault->nth - 1, fault->once);
        int before[kCallKinds] = {};
        if (uses)
            for (int k = 0; k < kCallKinds; ++k) before[k] = dev.calls(kCalls[k].call);
        life.result[p] = op();
        life.ran[p] = true;
        if (uses)
            for (int k = 0; k < kCallKinds; ++k) uses[p][k] = dev.calls(kCalls[k].call) - before[k];
    };
    phase(Init, [&] { return kvid_init_named(&fb, dev.path().c_str(), t.save_mode); });
    life.up = fb.initialized != 0;
    if (life.up) {
        draw(fb, 1);
        phase(Depth, [&] { return kvid_set_bpp(&fb, t.other); });
        draw(fb, 2);
        phase(Virtual, [&] { return kvid_set_xy_virtual(&fb, 64, 192); });
        draw(fb, 3);
        phase(Pan, [&] { return kvid_set_xy_offsets(&fb, 0, 48); });
        draw(fb, 4);
        phase(Release, [&] { return kvid_release(&fb); });
    }
    life.said = GetCapturedStderr() + GetCapturedStdout();
    dev.heal();
    return life;
}

struct Tally {
    int cases = 0, reported = 0, silent = 0, leaks = 0, init_damage = 0;
};

// The one check of a life: what it leaked, and whether what it reported
// covers what it changed.
void check(const std::string &what, Device &dev, const Trip &t, const Snapshot &before, const Life &life, int fds,
           int maps, Tally &tally) {
    ++tally.cases;
    Snapshot after = snapshot(dev);
    if (open_fds() != fds || device_maps() != maps || valid_kvid[0] || num_valid_kvid) {
        ++tally.leaks;
        ADD_FAILURE() << what << ": descriptors " << open_fds() - fds << ", mappings " << device_maps() - maps
                      << ", registered " << num_valid_kvid;
        valid_kvid[0] = nullptr;
        num_valid_kvid = 0;
    }
    // A failed initialisation changed nothing; save mode 1 keeps the virtual
    // area found from its first pixel.
    size_t kept = life.up && t.save_mode == 1 ? size_t{64} * 96 * t.bpp / 8 : after.mem.size();
    bool screen = std::equal(before.mem.begin(), before.mem.begin() + kept, after.mem.begin());
    bool palette = after.r == before.r && after.g == before.g && after.b == before.b;
    bool mode = same_mode(after.var, before.var);
    bool console = after.console == KD_TEXT;
    bool as_found = screen && palette && mode && console;
    bool failed = false;
    for (int p = 0; p < kPhases; ++p) failed |= life.ran[p] && life.result[p] == 0;
    std::string damage = std::string(screen ? "" : " screen") + (palette ? "" : " palette") + (mode ? "" : " mode") +
                         (console ? "" : " console");
    if (!life.up && !as_found) {
        ++tally.init_damage;
        ADD_FAILURE() << what << ": the failed initialisation left" << damage << " changed\n" << life.said;
    }
    if (failed) {
        ++tally.reported;
        EXPECT_FALSE(life.said.empty()) << what << ": a failure without a word";
    } else if (!as_found) {
        ++tally.silent;
        ADD_FAILURE() << what << ": every call succeeded, yet" << damage << " changed\n" << life.said;
    }
}

TEST(FaultMatrix, NoLeakAndNoSuccessOverDamage) {
    if (Device::kernel_mode()) GTEST_SKIP() << "fault injection is virtual only";
    Tally tally;
    for (const Trip &t : kTrips) {
        std::string trip = std::to_string(t.bpp) + " -> " + std::to_string(t.other) + " bpp, save mode " +
                           std::to_string(t.save_mode);
        int uses[kPhases][kCallKinds] = {};
        {
            Device dev(trip_mode(t));
            ASSERT_TRUE(dev.ok()) << dev.why();
            Snapshot before = prepared(dev);
            int fds = open_fds(), maps = device_maps();
            Life clean = live(dev, t, nullptr, uses);
            for (int p = 0; p < kPhases; ++p) ASSERT_EQ(clean.result[p], 1) << trip << " " << kPhaseNames[p] << clean.said;
            check(trip + ", no fault", dev, t, before, clean, fds, maps, tally);
        }
        for (int p = 0; p < kPhases; ++p)
            for (int k = 0; k < kCallKinds; ++k)
                for (int nth = 1; nth <= uses[p][k]; ++nth)
                    for (int err : kErrnos)
                        for (bool once : {true, false}) {
                            Fault f{static_cast<Phase>(p), k, nth, err, once};
                            std::string what = trip + ": " + kPhaseNames[p] + ", " + kCalls[k].name + " use " +
                                               std::to_string(nth) + " fails " + (once ? "once" : "for good") +
                                               " with " + strerrorname_np(err);
                            Device dev(trip_mode(t));
                            Snapshot before = prepared(dev);
                            int fds = open_fds(), maps = device_maps();
                            Life life = live(dev, t, &f);
                            check(what, dev, t, before, life, fds, maps, tally);
                        }
    }
    printf("fault matrix: %d lives, %d reported a failure, %d silent corruptions, %d leaks, %d failed "
           "initialisations that changed something\n",
           tally.cases, tally.reported, tally.silent, tally.leaks, tally.init_damage);
    EXPECT_GT(tally.cases, 200);
    EXPECT_EQ(tally.silent, 0);
    EXPECT_EQ(tally.leaks, 0);
    EXPECT_EQ(tally.init_damage, 0);
}

}  // namespace
